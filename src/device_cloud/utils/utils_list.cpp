// Doubly linked list of opaque values, allocated through the HAL.
#include "utils_list.h"

#include "nubra_iot_import.h"

namespace {

// Assigning T{} clears the raw HAL memory, so pointers start as null and counts as zero. No
// constructor runs, which suits the plain structs used here.
template <typename T>
T *hal_new() {
    auto *p = static_cast<T *>(HAL_Malloc(sizeof(T)));
    if (p) *p = T{};
    return p;
}

}  // namespace

extern "C" {

// The new list has neither a free nor a match hook; the caller sets these fields directly when it
// needs them.
List *list_new(void) {
    return hal_new<List>();
}

void list_destroy(List *self) {
    if (!self) return;
    ListNode *curr = self->head;
    for (unsigned int n = self->len; n > 0 && curr; --n) {
        // The successor is read before the node is freed. Nodes popped earlier are no longer
        // linked, so they stay with whoever popped them.
        ListNode *next = curr->next;
        if (self->free) self->free(curr->val);
        HAL_Free(curr);
        curr = next;
    }
    HAL_Free(self);
}

// Stores the pointer itself, not a copy of what it points to.
ListNode *list_node_new(void *val) {
    auto *node = hal_new<ListNode>();
    if (node) node->val = val;
    return node;
}

// Overwrites both links of the node, so it must not be in a list at the time. With len 0 the node
// becomes head and tail at once.
ListNode *list_rpush(List *self, ListNode *node) {
    if (!self || !node) return nullptr;
    if (self->len) {
        node->prev = self->tail;
        node->next = nullptr;
        self->tail->next = node;
        self->tail = node;
    } else {
        self->head = self->tail = node;
        node->prev = node->next = nullptr;
    }
    ++self->len;
    return node;
}

ListNode *list_lpush(List *self, ListNode *node) {
    if (!self || !node) return nullptr;
    if (self->len) {
        node->next = self->head;
        node->prev = nullptr;
        self->head->prev = node;
        self->head = node;
    } else {
        self->head = self->tail = node;
        node->prev = node->next = nullptr;
    }
    ++self->len;
    return node;
}

// The node passes to the caller, who must free it. The free hook is not called on its value,
// unlike in list_remove.
ListNode *list_rpop(List *self) {
    if (!self || !self->len) return nullptr;
    ListNode *node = self->tail;
    if (--self->len) {
        self->tail = node->prev;
        self->tail->next = nullptr;
    } else {
        self->head = self->tail = nullptr;
    }
    // The links are cleared so that the detached node no longer points into the list.
    node->next = node->prev = nullptr;
    return node;
}

ListNode *list_lpop(List *self) {
    if (!self || !self->len) return nullptr;
    ListNode *node = self->head;
    if (--self->len) {
        self->head = node->next;
        self->head->prev = nullptr;
    } else {
        self->head = self->tail = nullptr;
    }
    node->next = node->prev = nullptr;
    return node;
}

// The node must be linked in this very list, as membership is not checked: a missing neighbour is
// taken to mean that the node is the head or the tail. The node is freed here, and its value too
// when a free hook is set.
void list_remove(List *self, ListNode *node) {
    if (!self || !node) return;
    if (node->prev)
        node->prev->next = node->next;
    else
        self->head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        self->tail = node->prev;
    if (self->free) self->free(node->val);
    HAL_Free(node);
    if (self->len) --self->len;
}

ListNode *list_find(List *self, void *val) {
    if (!self) return nullptr;
    for (ListNode *node = self->head; node; node = node->next) {
        // The sought value is the hook's first argument and the stored one its second. Without a
        // hook, pointers are compared, not contents.
        if (self->match ? self->match(val, node->val) != 0 : val == node->val) return node;
    }
    return nullptr;
}

ListNode *list_at(List *self, int index) {
    if (!self) return nullptr;
    ListDirection direction = NB_LIST_HEAD_E;
    unsigned int steps;
    if (index < 0) {
        direction = NB_LIST_TAIL_E;
        // Adding 1 before negating keeps the smallest int from overflowing. -1 gives 0 steps from
        // the tail and -3 gives 2.
        steps = static_cast<unsigned int>(-(index + 1));
    } else {
        steps = static_cast<unsigned int>(index);
    }
    // In a list of three, index 3 and index -4 both come to 3 steps and give null.
    if (steps >= self->len) return nullptr;
    ListNode *node = direction == NB_LIST_HEAD_E ? self->head : self->tail;
    while (steps-- && node) node = direction == NB_LIST_HEAD_E ? node->next : node->prev;
    return node;
}

ListIterator *list_iterator_new(List *list, ListDirection direction) {
    if (!list) return nullptr;
    return list_iterator_new_from_node(direction == NB_LIST_HEAD_E ? list->head : list->tail, direction);
}

ListIterator *list_iterator_new_from_node(ListNode *node, ListDirection direction) {
    auto *it = hal_new<ListIterator>();
    if (!it) return nullptr;
    it->next = node;
    it->direction = direction;
    return it;
}

ListNode *list_iterator_next(ListIterator *self) {
    if (!self) return nullptr;
    ListNode *curr = self->next;
    // The iterator moves on before the node is handed out, so freeing that node leaves it valid.
    // Removing the node it now points to would not.
    if (curr) self->next = self->direction == NB_LIST_HEAD_E ? curr->next : curr->prev;
    return curr;
}

void list_iterator_destroy(ListIterator *self) {
    HAL_Free(self);
}

}  // extern "C"
