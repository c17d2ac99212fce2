// Fixed-capacity index-linked list; every link operation runs under the list's mutex.
#include "sta_list.h"

#include <stdint.h>
#include <string.h>

#include "ekora/device_cloud/hal_mutex_guard.h"
#include "ekora/device_cloud/nubra_iot_import.h"

namespace {

// Stands both for "no neighbour" in the links and for "no node" in return values.
constexpr sta_node_index kNone = -1;

// False for a list that was zeroed by a failed init or by destroy, so later calls are refused
// before they touch the lock.
bool usable(const sta_list *list) {
    return list && list->lock && list->free_list.list && list->data;
}

bool in_range(const sta_list *list, sta_node_index index) {
    return index >= 0 && index < list->node_num;
}

// The index must already be in range. The multiplication is done in size_t so that large lists
// don't overflow int32.
void *node_data(const sta_list *list, sta_node_index index) {
    return list->data + static_cast<size_t>(index) * static_cast<size_t>(list->node_size);
}

// Unlinked nodes carry no links, so a node with a link belongs to the list; a list of one
// has no links at all and is recognised by its head.
bool on_list(const sta_list_info &l, sta_node_index index) {
    if (l.used == 0) return false;
    // The only node has kNone on both sides, just like an unlinked one, so the link test below
    // would miss it.
    if (l.used == 1) return l.head == index;
    return l.list[index].prev != kNone || l.list[index].next != kNone;
}

// True between sta_list_node_new and a push. A taken node gets back to the free list only by being
// pushed and then popped.
bool is_taken(const sta_list *list, sta_node_index index) {
    return !on_list(list->free_list, index) && !on_list(list->used_list, index);
}

// The link functions trust their caller: the lock is held and the node is on neither list.
void link_head(sta_list_info &l, sta_node_index index) {
    sta_node_info &n = l.list[index];
    n.prev = kNone;
    n.next = l.head;
    if (l.head == kNone) {
        l.tail = index;
    } else {
        l.list[l.head].prev = index;
    }
    l.head = index;
    l.used++;
}

void link_tail(sta_list_info &l, sta_node_index index) {
    sta_node_info &n = l.list[index];
    n.next = kNone;
    n.prev = l.tail;
    if (l.tail == kNone) {
        l.head = index;
    } else {
        l.list[l.tail].next = index;
    }
    l.tail = index;
    l.used++;
}

// Puts index in front of at, which must be on the list.
void link_before(sta_list_info &l, sta_node_index index, sta_node_index at) {
    // The head has no predecessor, so the general path would index the array with -1.
    if (at == l.head) {
        link_head(l, index);
        return;
    }
    sta_node_info &n = l.list[index];
    sta_node_index before = l.list[at].prev;
    n.prev = before;
    n.next = at;
    l.list[before].next = index;
    l.list[at].prev = index;
    l.used++;
}

// Joins the two neighbours, or moves head or tail when one is absent. Taking 5 out of 3, 5, 7 sets
// next of 3 to 7 and prev of 7 to 3.
void unlink(sta_list_info &l, sta_node_index index) {
    sta_node_info &n = l.list[index];
    if (n.prev == kNone) {
        l.head = n.next;
    } else {
        l.list[n.prev].next = n.next;
    }
    if (n.next == kNone) {
        l.tail = n.prev;
    } else {
        l.list[n.next].prev = n.prev;
    }
    // on_list tells membership by the links, so stale ones would make this node look as if it were
    // still listed.
    n.prev = kNone;
    n.next = kNone;
    l.used--;
}

// Walks from the head, so the cost grows with position. With 4, 1, 6 on the list, position 2 gives
// 6 and position 3 gives kNone.
sta_node_index used_at(const sta_list *list, int32_t position) {
    if (position < 0 || position >= list->used_list.used) return kNone;
    sta_node_index index = list->used_list.head;
    for (int32_t i = 0; i < position && index != kNone; i++) index = list->used_list.list[index].next;
    return index;
}

// Used node back to the free list's tail, so nodes are reused in rotation.
void recycle(sta_list *list, sta_node_index index) {
    unlink(list->used_list, index);
    link_tail(list->free_list, index);
}

// Common exit of the lookups: a caller that gets kNone also gets a null data pointer, never an old
// one.
sta_node_index give(const sta_list *list, void **data, sta_node_index index) {
    if (data) *data = index == kNone ? nullptr : node_data(list, index);
    return index;
}

// Shared by both push calls. The index has to come from sta_list_node_new; a node that is free or
// already pushed is refused.
int32_t push(sta_list *list, sta_node_index index, bool at_head) {
    if (!usable(list)) return LIST_PARAM_NULL_PTR;
    if (!in_range(list, index)) return LIST_PARAM_OVERFLOW;
    HalMutexGuard guard(list->lock);
    if (list->used_list.used >= list->used_list.total) return LIST_IS_FULL;
    // Pushing a node that sits on a list would cross-link both lists.
    if (!is_taken(list, index)) return LIST_PARAM_INVALID;
    if (at_head) {
        link_head(list->used_list, index);
    } else {
        link_tail(list->used_list, index);
    }
    return LIST_OK;
}

// The lock covers the links only. The data pointer is used after it is released, so callers must
// themselves keep the node from being popped meanwhile.
sta_node_index read_end(sta_list *list, void **data, bool head) {
    if (!usable(list) || !data) return give(list, data, kNone);
    HalMutexGuard guard(list->lock);
    return give(list, data, head ? list->used_list.head : list->used_list.tail);
}

sta_node_index read_step(sta_list *list, void **data, sta_node_index index, bool forward) {
    if (!usable(list) || !data || !in_range(list, index)) return give(list, data, kNone);
    HalMutexGuard guard(list->lock);
    // A popped node has no place to step from. To remove nodes while walking, read the neighbour
    // before popping the current one.
    if (!on_list(list->used_list, index)) return give(list, data, kNone);
    const sta_node_info &n = list->used_list.list[index];
    return give(list, data, forward ? n.next : n.prev);
}

int32_t pop_end(sta_list *list, bool head) {
    if (!usable(list)) return LIST_PARAM_NULL_PTR;
    HalMutexGuard guard(list->lock);
    if (list->used_list.used == 0) return LIST_IS_EMPTY;
    recycle(list, head ? list->used_list.head : list->used_list.tail);
    return LIST_OK;
}

// Runs f under the lock. An unusable list gives 0, which callers can't tell from a real 0.
int32_t counter(sta_list *list, int32_t (*f)(const sta_list *)) {
    if (!usable(list)) return 0;
    HalMutexGuard guard(list->lock);
    return f(list);
}

}  // namespace

extern "C" {

// Makes one block holding the free links, the used links and then the node data. A node has the
// same index in all three.
int32_t sta_list_init(sta_list *list, int32_t node_num, int32_t node_size, match_cb match) {
    if (!list) return LIST_PARAM_NULL_PTR;
    // Clears without freeing, so a list that is in use must be destroyed before it is initialised
    // again.
    memset(list, 0, sizeof(*list));
    if (node_num <= 0 || node_size <= 0) return LIST_PARAM_OVERFLOW;
    // Computed in 64 bits, where two int32 factors can't overflow, and then checked because
    // HAL_Malloc is given a 32-bit size.
    const uint64_t links = static_cast<uint64_t>(node_num) * sizeof(sta_node_info);
    const uint64_t bytes = 2 * links + static_cast<uint64_t>(node_num) * static_cast<uint64_t>(node_size);
    if (bytes > UINT32_MAX) return LIST_PARAM_OVERFLOW;

    list->lock = HAL_MutexCreate();
    if (!list->lock) return LIST_OTHER_ERR;
    auto *block = static_cast<uint8_t *>(HAL_Malloc(static_cast<uint32_t>(bytes)));
    if (!block) {
        // Releases the mutex and zeroes the struct again.
        sta_list_destroy(list);
        return LIST_MALLOC_FAILED;
    }
    memset(block, 0, static_cast<size_t>(bytes));
    list->node_size = node_size;
    list->node_num = node_num;
    list->free_list = {node_num, 0, kNone, kNone, reinterpret_cast<sta_node_info *>(block)};
    list->used_list = {node_num, 0, kNone, kNone, reinterpret_cast<sta_node_info *>(block + links)};
    list->data = block + 2 * links;
    list->match = match;
    for (sta_node_index i = 0; i < node_num; i++) {
        // The zeroed block would read as links to node 0, so the used links are set to kNone
        // explicitly.
        list->used_list.list[i] = {kNone, kNone};
        link_tail(list->free_list, i);
    }
    return LIST_OK;
}

// Takes no lock, since it destroys the lock itself: no other thread may be using the list, and
// data pointers handed out earlier end here.
int32_t sta_list_destroy(sta_list *list) {
    if (!list) return LIST_PARAM_NULL_PTR;
    HAL_Free(list->free_list.list);  // the block starts with the free-list links
    HAL_MutexDestroy(list->lock);
    memset(list, 0, sizeof(*list));
    return LIST_OK;
}

// Takes the longest-free node without clearing it, so a reused node still holds its former data.
// With no free node it returns kNone.
sta_node_index sta_list_node_new(sta_list *list, void **data) {
    if (!usable(list) || !data) return give(list, data, kNone);
    HalMutexGuard guard(list->lock);
    sta_node_index index = list->free_list.head;
    if (index != kNone) unlink(list->free_list, index);
    return give(list, data, index);
}

int32_t sta_list_head_push(sta_list *list, sta_node_index index) {
    return push(list, index, true);
}

int32_t sta_list_tail_push(sta_list *list, sta_node_index index) {
    return push(list, index, false);
}

// The node ends up at position and those from there on move back by one. With A, B on the list, 0
// to 2 are valid and 2 appends.
int32_t sta_list_push_at(sta_list *list, sta_node_index index, int32_t position) {
    if (!usable(list)) return LIST_PARAM_NULL_PTR;
    if (index == kNone) return LIST_PARAM_INVALID;
    if (!in_range(list, index)) return LIST_PARAM_OVERFLOW;
    HalMutexGuard guard(list->lock);
    sta_list_info &used = list->used_list;
    if (position < 0 || position > used.used) return LIST_PARAM_OVERFLOW;
    if (used.used >= used.total) return LIST_IS_FULL;
    if (!is_taken(list, index)) return LIST_PARAM_INVALID;
    // Position used has no node to insert before; this also covers the empty list.
    if (position == used.used) {
        link_tail(used, index);
        return LIST_OK;
    }
    sta_node_index at = used_at(list, position);
    if (at == kNone) return LIST_OTHER_ERR;
    link_before(used, index, at);
    return LIST_OK;
}

sta_node_index sta_list_head_read(sta_list *list, void **data) {
    return read_end(list, data, true);
}

sta_node_index sta_list_tail_read(sta_list *list, void **data) {
    return read_end(list, data, false);
}

sta_node_index sta_list_read_at(sta_list *list, void **data, int32_t position) {
    if (!usable(list) || !data) return give(list, data, kNone);
    HalMutexGuard guard(list->lock);
    return give(list, data, used_at(list, position));
}

sta_node_index sta_list_read_next(sta_list *list, void **data, sta_node_index index) {
    return read_step(list, data, index, true);
}

sta_node_index sta_list_read_prev(sta_list *list, void **data, sta_node_index index) {
    return read_step(list, data, index, false);
}

// Returns the first match from the head. The callback runs with the lock held, so it should be
// short.
sta_node_index sta_list_find_node(sta_list *list, void **data, void *value) {
    if (!usable(list) || !data) return give(list, data, kNone);
    HalMutexGuard guard(list->lock);
    for (sta_node_index i = list->used_list.head; i != kNone; i = list->used_list.list[i].next) {
        void *d = node_data(list, i);
        // Without a callback, value is compared as an address: it has to be the node's own data
        // pointer, not a copy of its content.
        if (list->match ? list->match(value, d) != 0 : d == value) return give(list, data, i);
    }
    return give(list, data, kNone);
}

int32_t sta_list_head_pop(sta_list *list) {
    return pop_end(list, true);
}

int32_t sta_list_tail_pop(sta_list *list) {
    return pop_end(list, false);
}

int32_t sta_list_pop_at(sta_list *list, int32_t position) {
    if (!usable(list)) return LIST_PARAM_NULL_PTR;
    HalMutexGuard guard(list->lock);
    if (position < 0 || position >= list->used_list.used) return LIST_PARAM_OVERFLOW;
    sta_node_index index = used_at(list, position);
    if (index == kNone) return LIST_OTHER_ERR;
    recycle(list, index);
    return LIST_OK;
}

// Only pushed nodes can be popped; one that is free or merely taken gives LIST_OTHER_ERR.
int32_t sta_list_pop_node(sta_list *list, sta_node_index index) {
    if (!usable(list)) return LIST_PARAM_NULL_PTR;
    if (index == kNone) return LIST_PARAM_INVALID;
    if (!in_range(list, index)) return LIST_PARAM_OVERFLOW;
    HalMutexGuard guard(list->lock);
    if (!on_list(list->used_list, index)) return LIST_OTHER_ERR;
    recycle(list, index);
    return LIST_OK;
}

// The counters take the lock too: a bare read racing with a push is undefined behaviour.
int32_t sta_list_is_full(sta_list *list) {
    // Counts pushed nodes only, so while some are taken but not pushed the list isn't full, even
    // if sta_list_node_new has none left.
    return counter(list,
                   [](const sta_list *l) { return static_cast<int32_t>(l->used_list.used == l->node_num); });
}

int32_t sta_list_is_empty(sta_list *list) {
    return counter(list, [](const sta_list *l) { return static_cast<int32_t>(l->used_list.used == 0); });
}

int32_t sta_list_used_num(sta_list *list) {
    return counter(list, [](const sta_list *l) { return l->used_list.used; });
}

int32_t sta_list_free_num(sta_list *list) {
    return counter(list, [](const sta_list *l) { return l->node_num - l->free_list.used; });
}

}  // extern "C"
