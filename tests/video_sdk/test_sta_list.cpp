// Static list: fixed cases, error codes, and a std::list/std::deque model under random operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "sta_list.h"

namespace {

// Payload of the test nodes: key identifies an item, stamp tells which take wrote the data.
struct Item {
    int32_t key;
    uint32_t stamp;
};

// Match callback for sta_list_find_node: value is the pointer given to the search, here a key, and
// node_data is the storage of the node being compared. Nonzero means found.
int32_t match_key(void *value, void *node_data) {
    return static_cast<Item *>(node_data)->key == *static_cast<int32_t *>(value);
}

class StaList : public ::testing::Test {
  protected:
    // Four nodes are few enough to fill the list by hand, and on a fresh list they come out as 0,
    // 1, 2, 3, which the fixed indices in the tests below rely on.
    void SetUp() override { ASSERT_EQ(LIST_OK, sta_list_init(&list_, 4, sizeof(Item), match_key)); }
    void TearDown() override { EXPECT_EQ(LIST_OK, sta_list_destroy(&list_)); }

    // Takes a node, stores key in it and pushes it at the tail.
    sta_node_index add(int32_t key) {
        void *d = nullptr;
        sta_node_index i = sta_list_node_new(&list_, &d);
        if (i < 0) return i;
        static_cast<Item *>(d)->key = key;
        EXPECT_EQ(LIST_OK, sta_list_tail_push(&list_, i));
        return i;
    }

    // Walks from head to tail and returns node indices, not keys, so a test can see the links
    // themselves. A negative index ends the walk, so an empty list gives an empty vector.
    std::vector<sta_node_index> used_order() {
        std::vector<sta_node_index> out;
        void *d = nullptr;
        for (sta_node_index i = sta_list_head_read(&list_, &d); i >= 0; i = sta_list_read_next(&list_, &d, i))
            out.push_back(i);
        return out;
    }

    sta_list list_{};
};

TEST_F(StaList, NodesAreHandedOutInOrderUntilNoneIsFree) {
    void *d = nullptr;
    // This count grows as nodes leave the free list: 0 on a fresh list, 4 when all are out. Taken
    // nodes that were never pushed are included, while sta_list_used_num counts pushed ones alone.
    EXPECT_EQ(0, sta_list_free_num(&list_));
    for (sta_node_index want = 0; want < 4; want++) {
        EXPECT_EQ(want, sta_list_node_new(&list_, &d));
        EXPECT_EQ(want + 1, sta_list_free_num(&list_));
    }
    EXPECT_EQ(-1, sta_list_node_new(&list_, &d));
    EXPECT_EQ(nullptr, d);
    EXPECT_EQ(0, sta_list_used_num(&list_));
    EXPECT_TRUE(sta_list_is_empty(&list_));
}

TEST_F(StaList, PoppedNodesAreReusedInRotation) {
    for (int k = 0; k < 3; k++) add(k);
    ASSERT_EQ(LIST_OK, sta_list_pop_node(&list_, 1));
    void *d = nullptr;
    // Node 3 still waits at the free head; node 1 went to the free tail.
    EXPECT_EQ(3, sta_list_node_new(&list_, &d));
    EXPECT_EQ(1, sta_list_node_new(&list_, &d));
}

TEST_F(StaList, PushAtPlacesTheNodeAtThatPosition) {
    add(10);
    add(11);
    void *d = nullptr;
    sta_node_index i = sta_list_node_new(&list_, &d);
    static_cast<Item *>(d)->key = 12;
    // Position 1 puts node 2 before the node with key 11, so the keys read 10, 12, 11 and the walk
    // order is 0, 2, 1.
    ASSERT_EQ(LIST_OK, sta_list_push_at(&list_, i, 1));
    i = sta_list_node_new(&list_, &d);
    static_cast<Item *>(d)->key = 13;
    ASSERT_EQ(LIST_OK, sta_list_push_at(&list_, i, 3));  // the used count: appends
    std::vector<int32_t> keys;
    for (sta_node_index n : used_order()) {
        void *p = nullptr;
        ASSERT_EQ(n, sta_list_read_at(&list_, &p, static_cast<int32_t>(keys.size())));
        keys.push_back(static_cast<Item *>(p)->key);
    }
    EXPECT_EQ((std::vector<int32_t>{10, 12, 11, 13}), keys);
    EXPECT_TRUE(sta_list_is_full(&list_));
}

TEST_F(StaList, WalkingEndsWithNullDataAtBothEnds) {
    add(1);
    add(2);
    void *d = reinterpret_cast<void *>(1);
    sta_node_index tail = sta_list_tail_read(&list_, &d);
    EXPECT_EQ(1, tail);
    // d still points at the tail's data here, so a null afterwards shows that the failed read
    // cleared it.
    EXPECT_EQ(-1, sta_list_read_next(&list_, &d, tail));
    EXPECT_EQ(nullptr, d);
    EXPECT_EQ(-1, sta_list_read_prev(&list_, &d, 0));
    EXPECT_EQ(nullptr, d);
    EXPECT_EQ(-1, sta_list_read_next(&list_, &d, 3));  // node 3 is free
}

// How a search compares depends on init: with a match callback the value is passed to it, without
// one the value is taken as a node's data address.
TEST_F(StaList, FindByMatchOrByAddress) {
    add(7);
    add(8);
    void *d = nullptr;
    int32_t key = 8;
    EXPECT_EQ(1, sta_list_find_node(&list_, &d, &key));
    EXPECT_EQ(8, static_cast<Item *>(d)->key);
    key = 9;
    EXPECT_EQ(-1, sta_list_find_node(&list_, &d, &key));

    sta_list plain{};
    ASSERT_EQ(LIST_OK, sta_list_init(&plain, 3, 16, nullptr));
    void *a = nullptr, *b = nullptr;
    sta_node_index ia = sta_list_node_new(&plain, &a);
    ASSERT_EQ(1, sta_list_node_new(&plain, &b));
    sta_list_tail_push(&plain, ia);
    EXPECT_EQ(ia, sta_list_find_node(&plain, &d, a));
    EXPECT_EQ(-1, sta_list_find_node(&plain, &d, b));  // taken, not pushed
    sta_list_destroy(&plain);
}

TEST_F(StaList, RefusesPushesThatWouldCrossLinkTheLists) {
    void *d = nullptr;
    sta_node_index taken = sta_list_node_new(&list_, &d);
    struct Case {
        const char *what;
        int32_t (*op)(sta_list *, sta_node_index);
        sta_node_index index;
        int32_t want;
    };
    // The rows run in order on one list: pushing the taken node succeeds once and makes it used,
    // which is why pushing it again is refused in the last row.
    const Case cases[] = {
        {"free node", sta_list_tail_push, 2, LIST_PARAM_INVALID},
        {"free node at head", sta_list_head_push, 3, LIST_PARAM_INVALID},
        {"index past the end", sta_list_tail_push, 4, LIST_PARAM_OVERFLOW},
        {"negative index", sta_list_head_push, -1, LIST_PARAM_OVERFLOW},
        {"taken node", sta_list_tail_push, taken, LIST_OK},
        {"the same node again", sta_list_head_push, taken, LIST_PARAM_INVALID},
    };
    for (const Case &c : cases) EXPECT_EQ(c.want, c.op(&list_, c.index)) << c.what;
    EXPECT_EQ(LIST_PARAM_INVALID, sta_list_push_at(&list_, -1, 0));
    EXPECT_EQ(LIST_PARAM_OVERFLOW, sta_list_push_at(&list_, 9, 0));
    EXPECT_EQ(LIST_PARAM_INVALID, sta_list_push_at(&list_, 1, 0));  // free
    sta_node_index next = sta_list_node_new(&list_, &d);
    // One node is used, so positions 0 and 1 are open and 2 is past the end. The refused pushes
    // leave next taken and the used order untouched.
    EXPECT_EQ(LIST_PARAM_OVERFLOW, sta_list_push_at(&list_, next, 2));
    EXPECT_EQ(LIST_PARAM_OVERFLOW, sta_list_push_at(&list_, next, -1));
    EXPECT_EQ((std::vector<sta_node_index>{taken}), used_order());
}

TEST_F(StaList, PopErrors) {
    EXPECT_EQ(LIST_IS_EMPTY, sta_list_head_pop(&list_));
    EXPECT_EQ(LIST_IS_EMPTY, sta_list_tail_pop(&list_));
    // A position must be below the used count, so on an empty list even 0 is out of range, and
    // after one add 1 is.
    EXPECT_EQ(LIST_PARAM_OVERFLOW, sta_list_pop_at(&list_, 0));
    add(1);
    EXPECT_EQ(LIST_PARAM_OVERFLOW, sta_list_pop_at(&list_, 1));
    EXPECT_EQ(LIST_PARAM_OVERFLOW, sta_list_pop_at(&list_, -1));
    EXPECT_EQ(LIST_PARAM_INVALID, sta_list_pop_node(&list_, -1));
    EXPECT_EQ(LIST_OTHER_ERR, sta_list_pop_node(&list_, 2));  // free
    EXPECT_EQ(LIST_PARAM_OVERFLOW, sta_list_pop_node(&list_, 40));
    EXPECT_EQ(LIST_OK, sta_list_pop_at(&list_, 0));
    EXPECT_EQ(LIST_OTHER_ERR, sta_list_pop_node(&list_, 0));  // already popped
}

TEST(StaListInit, ArgumentsAndLifecycle) {
    sta_list l{};
    struct Case {
        int32_t num, size, want;
    };
    // Count and size must both be positive and their product must fit: 2^20 x 2^13 is 2^33, which
    // would wrap to 0 in 32 bits and pass for a tiny request.
    const Case cases[] = {
        {0, 8, LIST_PARAM_OVERFLOW},
        {4, 0, LIST_PARAM_OVERFLOW},
        {-1, 8, LIST_PARAM_OVERFLOW},
        {0x7fffffff, 0x7fffffff, LIST_PARAM_OVERFLOW},
        {1 << 20, 1 << 13, LIST_PARAM_OVERFLOW},  // 8 GiB of data
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, sta_list_init(&l, c.num, c.size, nullptr)) << c.num << "x" << c.size;
    EXPECT_EQ(LIST_PARAM_NULL_PTR, sta_list_init(nullptr, 4, 8, nullptr));
    EXPECT_EQ(LIST_PARAM_NULL_PTR, sta_list_destroy(nullptr));

    ASSERT_EQ(LIST_OK, sta_list_init(&l, 2, 8, nullptr));
    ASSERT_EQ(LIST_OK, sta_list_destroy(&l));
    // A destroyed list behaves like a null one instead of touching freed storage.
    void *d = reinterpret_cast<void *>(1);
    EXPECT_EQ(-1, sta_list_node_new(&l, &d));
    EXPECT_EQ(nullptr, d);
    EXPECT_EQ(LIST_PARAM_NULL_PTR, sta_list_tail_push(&l, 0));
    EXPECT_EQ(LIST_PARAM_NULL_PTR, sta_list_head_pop(&l));
    EXPECT_EQ(-1, sta_list_head_read(&l, &d));
    EXPECT_EQ(0, sta_list_used_num(&l));
    EXPECT_EQ(LIST_OK, sta_list_destroy(&l));
    EXPECT_EQ(-1, sta_list_head_read(nullptr, &d));
    EXPECT_EQ(-1, sta_list_head_read(&l, nullptr));
}

// The list against a model: used order in a std::list, free order in a std::deque.
TEST(StaListModel, RandomOperationsMatchTheModel) {
    constexpr int32_t kNodes = 7;
    // The fixed seed repeats the same steps on every run, and a plain remainder instead of a
    // library distribution keeps them equal across standard libraries.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 20; round++) {
        sta_list l{};
        ASSERT_EQ(LIST_OK, sta_list_init(&l, kNodes, sizeof(Item), nullptr));
        std::list<sta_node_index> used;
        std::deque<sta_node_index> free_nodes;
        for (sta_node_index i = 0; i < kNodes; i++) free_nodes.push_back(i);
        // A node is in one of three places: free_nodes, taken after sta_list_node_new, or used
        // after a push; a pop sends it back to the end of free_nodes. The model moves the index in
        // the same step as the list does.
        std::vector<sta_node_index> taken;
        std::vector<uint32_t> stamp(kNodes, 0);
        uint32_t next_stamp = 1;
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
        // Data address of a used node, looked up by its position in the model. i has to be in
        // used, otherwise the position would be one past the last node.
        auto item = [&](sta_node_index i) {
            void *d = nullptr;
            sta_list_read_at(
                &l, &d,
                static_cast<int32_t>(std::distance(used.begin(), std::find(used.begin(), used.end(), i))));
            return static_cast<Item *>(d);
        };

        for (int step = 0; step < 400; step++) {
            // Ops 1 and 2 fall through to the pop branch when nothing is taken. Op 7 matches no
            // branch and just runs the checks below on an unchanged list.
            const int op = pick(8);
            if (op == 0) {  // take
                void *d = nullptr;
                sta_node_index got = sta_list_node_new(&l, &d);
                if (free_nodes.empty()) {
                    ASSERT_EQ(-1, got);
                } else {
                    ASSERT_EQ(free_nodes.front(), got);
                    free_nodes.pop_front();
                    taken.push_back(got);
                    // Each take writes a fresh number into both node and model, so the walk below
                    // detects data that belongs to another node or was overwritten.
                    stamp[got] = next_stamp;
                    static_cast<Item *>(d)->stamp = next_stamp++;
                }
            } else if (op <= 2 && !taken.empty()) {  // push at head, tail or a position
                const int t = pick(static_cast<int>(taken.size()));
                const sta_node_index n = taken[t];
                taken.erase(taken.begin() + t);
                const int how = pick(3);
                if (how == 0) {
                    ASSERT_EQ(LIST_OK, sta_list_head_push(&l, n));
                    used.push_front(n);
                } else if (how == 1) {
                    ASSERT_EQ(LIST_OK, sta_list_tail_push(&l, n));
                    used.push_back(n);
                } else {
                    const int pos = pick(static_cast<int>(used.size()) + 1);
                    ASSERT_EQ(LIST_OK, sta_list_push_at(&l, n, pos));
                    used.insert(std::next(used.begin(), pos), n);
                }
            } else if (op <= 4) {  // pop from an end, a position or a node
                const int how = pick(4);
                if (used.empty()) {
                    ASSERT_EQ(LIST_IS_EMPTY, how & 1 ? sta_list_tail_pop(&l) : sta_list_head_pop(&l));
                    continue;
                }
                sta_node_index n;
                if (how == 0) {
                    n = used.front();
                    ASSERT_EQ(LIST_OK, sta_list_head_pop(&l));
                } else if (how == 1) {
                    n = used.back();
                    ASSERT_EQ(LIST_OK, sta_list_tail_pop(&l));
                } else if (how == 2) {
                    const int pos = pick(static_cast<int>(used.size()));
                    n = *std::next(used.begin(), pos);
                    ASSERT_EQ(LIST_OK, sta_list_pop_at(&l, pos));
                } else {
                    n = *std::next(used.begin(), pick(static_cast<int>(used.size())));
                    ASSERT_EQ(LIST_OK, sta_list_pop_node(&l, n));
                }
                used.remove(n);
                free_nodes.push_back(n);
            } else if (op == 5) {  // a node that is not taken cannot be pushed
                // If n is not taken it is either free or already used, and both must be refused; a
                // taken n is left alone since its push would succeed.
                const sta_node_index n = static_cast<sta_node_index>(pick(kNodes));
                if (std::find(taken.begin(), taken.end(), n) == taken.end()) {
                    ASSERT_EQ(LIST_PARAM_INVALID, sta_list_tail_push(&l, n));
                }
            } else if (op == 6 && !used.empty()) {  // find by data address
                const sta_node_index n = *std::next(used.begin(), pick(static_cast<int>(used.size())));
                void *d = nullptr;
                ASSERT_EQ(n, sta_list_find_node(&l, &d, item(n)));
            }

            // Forward and backward walks, counters and stamps agree with the model.
            std::vector<sta_node_index> fwd, back;
            void *d = nullptr;
            for (sta_node_index i = sta_list_head_read(&l, &d); i >= 0; i = sta_list_read_next(&l, &d, i)) {
                fwd.push_back(i);
                ASSERT_EQ(stamp[i], static_cast<Item *>(d)->stamp);
            }
            // The backward walk follows the links the other way, so a push or pop that mended just
            // one direction shows up once back is reversed and compared.
            for (sta_node_index i = sta_list_tail_read(&l, &d); i >= 0; i = sta_list_read_prev(&l, &d, i))
                back.push_back(i);
            std::reverse(back.begin(), back.end());
            ASSERT_EQ(std::vector<sta_node_index>(used.begin(), used.end()), fwd) << "step " << step;
            ASSERT_EQ(fwd, back);
            ASSERT_EQ(static_cast<int32_t>(used.size()), sta_list_used_num(&l));
            // Nodes out of the free list are the taken and the used ones together: with 7 nodes
            // and 3 free the count is 4.
            ASSERT_EQ(kNodes - static_cast<int32_t>(free_nodes.size()), sta_list_free_num(&l));
            ASSERT_EQ(used.empty(), sta_list_is_empty(&l) != 0);
            ASSERT_EQ(static_cast<int32_t>(used.size()) == kNodes, sta_list_is_full(&l) != 0);
        }
        sta_list_destroy(&l);
    }
}

// One producer and one consumer, as the cloud-storage queues are used: nothing lost or reordered.
TEST(StaListThreads, ProducerAndConsumerKeepOrder) {
    sta_list l{};
    ASSERT_EQ(LIST_OK, sta_list_init(&l, 16, sizeof(Item), nullptr));
    constexpr int32_t kCount = 20000;
    std::thread producer([&] {
        // k grows only after a node was obtained, so when all 16 are out the same number is tried
        // again and none is skipped.
        for (int32_t k = 0; k < kCount;) {
            void *d = nullptr;
            sta_node_index i = sta_list_node_new(&l, &d);
            if (i < 0) {
                std::this_thread::yield();
                continue;
            }
            // The key goes in before the push, because the push makes the node visible to the
            // consumer.
            static_cast<Item *>(d)->key = k++;
            sta_list_tail_push(&l, i);
        }
    });
    int32_t expect = 0;
    while (expect < kCount) {
        void *d = nullptr;
        if (sta_list_head_read(&l, &d) < 0) {
            std::this_thread::yield();
            continue;
        }
        // The data is checked before the pop: once popped, the node is free and the producer may
        // take it and overwrite the key.
        ASSERT_EQ(expect, static_cast<Item *>(d)->key);
        expect++;
        ASSERT_EQ(LIST_OK, sta_list_head_pop(&l));
    }
    // The consumer can have the last item while the producer is still returning from its push, so
    // the thread must end before the list is destroyed.
    producer.join();
    EXPECT_TRUE(sta_list_is_empty(&l));
    sta_list_destroy(&l);
}

}  // namespace
