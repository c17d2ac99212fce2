#ifndef STA_LIST_H_
#define STA_LIST_H_

/*
 * Fixed-capacity list of fixed-size nodes, allocated once, nodes linked by index.
 *
 * A node is always in exactly one of three states:
 *
 *   free list --sta_list_node_new--> taken --*_push--> used list --*_pop--> free list (tail)
 *
 * The producer fills a taken node's data in place before pushing it; readers get data
 * addresses under the list's lock and use them outside it, so callers coordinate who
 * touches a node's data (one consumer per queue).
 *
 * Storage, one block:
 *
 *   +-----------------------+-----------------------+--------------------------------+
 *   | free-list links       | used-list links       | node data                      |
 *   | node_num x {prev,next}| node_num x {prev,next}| node_num x node_size bytes     |
 *   +-----------------------+-----------------------+--------------------------------+
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t sta_node_index;

typedef struct {
    sta_node_index prev; /* -1 for none */
    sta_node_index next; /* -1 for none */
} sta_node_info;

typedef struct {
    int32_t total;       /* capacity */
    int32_t used;        /* nodes on this list */
    sta_node_index head; /* -1 when empty */
    sta_node_index tail; /* -1 when empty */
    sta_node_info *list; /* node_num links */
} sta_list_info;

/* Non-zero when the node's data matches the value. */
typedef int32_t (*match_cb)(void *value, void *node_data);

typedef struct {
    int32_t node_size;
    int32_t node_num;
    sta_list_info free_list;
    sta_list_info used_list;
    uint8_t *data;
    match_cb match;
    void *lock;
} sta_list;

typedef enum {
    LIST_OK = 0,
    LIST_PARAM_NULL_PTR = 1,
    LIST_PARAM_OVERFLOW = 2,
    LIST_PARAM_INVALID = 3,
    LIST_MALLOC_FAILED = 4,
    LIST_IS_FULL = 5,
    LIST_IS_EMPTY = 6,
    LIST_OTHER_ERR = 7
} sta_list_err_code;

int32_t sta_list_init(sta_list *list, int32_t node_num, int32_t node_size, match_cb match);
int32_t sta_list_destroy(sta_list *list);

/* Takes the node at the free-list head; -1 when none is free or an argument is null. */
sta_node_index sta_list_node_new(sta_list *list, void **data);

/* Push a taken node; LIST_PARAM_INVALID for a node that is free or already used. */
int32_t sta_list_head_push(sta_list *list, sta_node_index index);
int32_t sta_list_tail_push(sta_list *list, sta_node_index index);
/* Links the node so that it ends at position (0 = head, used count = tail). */
int32_t sta_list_push_at(sta_list *list, sta_node_index index, int32_t position);

/* Readers return the node index and its data address, or -1 (data then not valid). */
sta_node_index sta_list_head_read(sta_list *list, void **data);
sta_node_index sta_list_tail_read(sta_list *list, void **data);
sta_node_index sta_list_read_at(sta_list *list, void **data, int32_t position);
/* -1 with a null data address at the end of the list; -1 for a node not on the used list. */
sta_node_index sta_list_read_next(sta_list *list, void **data, sta_node_index index);
sta_node_index sta_list_read_prev(sta_list *list, void **data, sta_node_index index);
/* First used node the match callback accepts; without a callback, the node whose data is value. */
sta_node_index sta_list_find_node(sta_list *list, void **data, void *value);

/* Move used nodes back to the free list. */
int32_t sta_list_head_pop(sta_list *list);
int32_t sta_list_tail_pop(sta_list *list);
int32_t sta_list_pop_at(sta_list *list, int32_t position);
int32_t sta_list_pop_node(sta_list *list, sta_node_index index);

int32_t sta_list_is_full(sta_list *list);
int32_t sta_list_is_empty(sta_list *list);
int32_t sta_list_used_num(sta_list *list);
/* Nodes not on the free list: used plus taken. */
int32_t sta_list_free_num(sta_list *list);

#ifdef __cplusplus
}
#endif

#endif /* STA_LIST_H_ */
