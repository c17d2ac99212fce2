/*
 * Checks a doubly linked list: pushing and popping at both ends, signed indexes, removal,
 * iteration both ways and lookup. A fixture gives each test a fresh list and five integers; the
 * nodes hold the addresses of integers, so a test can compare either pointers or values. Several
 * results are read back by walking from the head and again from the tail, which shows that the
 * links in both directions agree. The free and match hooks are fields of the list, set by a test
 * before the calls that use them.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "nubra_iot_import.h"
#include "utils_list.h"

namespace {

class ListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        list = list_new();
        ASSERT_NE(list, nullptr);
    }
    // Destroys whatever the pointer holds, so a test that destroys the list itself must set it to
    // null afterwards.
    void TearDown() override { list_destroy(list); }

    // Values walked with an iterator in the given direction.
    std::vector<int> walk(ListDirection dir) {
        std::vector<int> out;
        ListIterator *it = list_iterator_new(list, dir);
        for (ListNode *n; (n = list_iterator_next(it));) out.push_back(*static_cast<int *>(n->val));
        list_iterator_destroy(it);
        return out;
    }

    ListNode *push_back(int *v) { return list_rpush(list, list_node_new(v)); }

    List *list = nullptr;
    int v[5] = {10, 11, 12, 13, 14};
};

TEST_F(ListTest, PushPopKeepOrderAndLinks) {
    push_back(&v[1]);
    push_back(&v[2]);
    list_lpush(list, list_node_new(&v[0]));
    EXPECT_EQ(list->len, 3u);
    EXPECT_EQ(walk(NB_LIST_HEAD_E), (std::vector<int>{10, 11, 12}));
    EXPECT_EQ(walk(NB_LIST_TAIL_E), (std::vector<int>{12, 11, 10}));

    ListNode *tail = list_rpop(list);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(tail->val, &v[2]);
    EXPECT_EQ(tail->prev, nullptr);
    EXPECT_EQ(tail->next, nullptr);
    ListNode *head = list_lpop(list);
    EXPECT_EQ(head->val, &v[0]);
    EXPECT_EQ(list->len, 1u);
    EXPECT_EQ(list->head, list->tail);
    EXPECT_EQ(list->head->prev, nullptr);
    EXPECT_EQ(list->head->next, nullptr);
    // A popped node comes back unlinked and belongs to the caller, who releases it with HAL_Free.
    HAL_Free(tail);
    HAL_Free(head);

    ListNode *last = list_lpop(list);
    EXPECT_NE(last, nullptr);
    HAL_Free(last);
    EXPECT_EQ(list_lpop(list), nullptr);
    EXPECT_EQ(list_rpop(list), nullptr);
    EXPECT_EQ(list_rpush(list, nullptr), nullptr);
    EXPECT_EQ(list->len, 0u);
}

TEST_F(ListTest, AtCountsFromBothEnds) {
    for (int &x : v) push_back(&x);
    struct Case {
        int index;
        int *want;
    };
    // Negative indexes count from the tail: with five nodes -1 is the last, -5 the first and -6 is
    // outside. The final case is the lowest int, whose negation does not fit in an int.
    const Case cases[] = {{0, &v[0]},  {4, &v[4]},  {5, nullptr},  {-1, &v[4]},
                          {-2, &v[3]}, {-5, &v[0]}, {-6, nullptr}, {static_cast<int>(0x80000000u), nullptr}};
    for (const Case &c : cases) {
        ListNode *n = list_at(list, c.index);
        EXPECT_EQ(n ? n->val : nullptr, c.want) << c.index;
    }
}

int g_freed = 0;
void count_free(void *) {
    ++g_freed;
}
int same_int(void *a, void *b) {
    return *static_cast<int *>(a) == *static_cast<int *>(b);
}

TEST_F(ListTest, RemoveCallsFreeHookAndClearsEnds) {
    g_freed = 0;
    // The hook just counts, since the values are members of the fixture and not heap memory.
    list->free = count_free;
    ListNode *only = push_back(&v[0]);
    list_remove(list, only);
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(list->tail, nullptr);
    EXPECT_EQ(list->len, 0u);

    for (int &x : v) push_back(&x);
    list_remove(list, list_at(list, 2));  // middle
    list_remove(list, list->tail);
    list_remove(list, list->head);
    EXPECT_EQ(walk(NB_LIST_HEAD_E), (std::vector<int>{11, 13}));
    EXPECT_EQ(walk(NB_LIST_TAIL_E), (std::vector<int>{13, 11}));
    EXPECT_EQ(g_freed, 4);
    // destroy frees the remaining two elements through the hook
    list_destroy(list);
    list = nullptr;
    // One lone node, three picked removals and the two nodes left for list_destroy make six.
    EXPECT_EQ(g_freed, 6);
}

TEST_F(ListTest, RemovingTheCurrentNodeWhileIterating) {
    for (int &x : v) push_back(&x);
    ListIterator *it = list_iterator_new(list, NB_LIST_HEAD_E);
    std::vector<int> seen;
    for (ListNode *n; (n = list_iterator_next(it));) {
        seen.push_back(*static_cast<int *>(n->val));
        // 10, 12 and 14 are removed right after the iterator returned them, so the walk has to go
        // on without the node it just gave out. The value is read before the removal, as n is gone
        // after it.
        if (*static_cast<int *>(n->val) % 2 == 0) list_remove(list, n);
    }
    list_iterator_destroy(it);
    EXPECT_EQ(seen, (std::vector<int>{10, 11, 12, 13, 14}));
    EXPECT_EQ(walk(NB_LIST_HEAD_E), (std::vector<int>{11, 13}));

    // Such an iterator starts with the given node itself: the tail is 13 by now, then comes 11.
    ListIterator *from = list_iterator_new_from_node(list->tail, NB_LIST_TAIL_E);
    EXPECT_EQ(list_iterator_next(from)->val, &v[3]);
    EXPECT_EQ(list_iterator_next(from)->val, &v[1]);
    EXPECT_EQ(list_iterator_next(from), nullptr);
    list_iterator_destroy(from);
}

TEST_F(ListTest, FindByPointerOrThroughMatchHook) {
    for (int &x : v) push_back(&x);
    int probe = 12;
    EXPECT_EQ(list_find(list, &probe), nullptr);  // no hook: pointer identity
    EXPECT_EQ(list_find(list, &v[2])->val, &v[2]);
    list->match = same_int;
    ListNode *n = list_find(list, &probe);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->val, &v[2]);
    int absent = 99;
    EXPECT_EQ(list_find(list, &absent), nullptr);
}

}  // namespace
