#ifndef NUBRA_UTILS_LIST_H_
#define NUBRA_UTILS_LIST_H_

/* Doubly linked list of opaque values. The list owns its nodes; it owns the
 * values only when a free hook is set. No locking: the owner serialises. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ListNode {
    struct ListNode *prev;
    struct ListNode *next;
    void *val;
} ListNode;

typedef struct List {
    ListNode *head;
    ListNode *tail;
    unsigned int len;
    void (*free)(void *val);
    int (*match)(void *a, void *b); /* non-zero when a and b match */
} List;

typedef enum {
    NB_LIST_HEAD_E = 0, /* head to tail */
    NB_LIST_TAIL_E = 1  /* tail to head */
} ListDirection;

typedef struct ListIterator {
    ListNode *next;
    ListDirection direction;
} ListIterator;

List *list_new(void);
void list_destroy(List *self);
ListNode *list_node_new(void *val);

ListNode *list_rpush(List *self, ListNode *node);
ListNode *list_lpush(List *self, ListNode *node);
ListNode *list_rpop(List *self);
ListNode *list_lpop(List *self);
void list_remove(List *self, ListNode *node);

ListNode *list_find(List *self, void *val);
/* index >= 0 counts from the head, a negative index from the tail (-1 = tail). */
ListNode *list_at(List *self, int index);

ListIterator *list_iterator_new(List *list, ListDirection direction);
ListIterator *list_iterator_new_from_node(ListNode *node, ListDirection direction);
/* Returns the current node and moves on; a caller may remove the returned node. */
ListNode *list_iterator_next(ListIterator *self);
void list_iterator_destroy(ListIterator *self);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_UTILS_LIST_H_ */
