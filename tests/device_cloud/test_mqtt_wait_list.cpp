// The MQTT client's wait lists on their own: what a push records, what an
// acknowledgement and a sweep leave, and who owns a filter copy when.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "nubra_iot_export_error.h"
#include "protocol/mqtt/mqtt_wait_list.h"

namespace {

constexpr uint32_t kLongWaitMs = 600000;  // never runs out during a test
// A QoS 1 PUBLISH to topic t with packet id 7 and a remaining length of 5. The lists treat it as
// plain bytes: the id they wait for is the push argument, so the tests can store it under 42 or as
// a SUBSCRIBE.
constexpr unsigned char kPacket[] = {0x32, 0x05, 0x00, 0x01, 't', 0x00, 0x07};

// Allocated with HAL_Malloc because whoever ends up owning the copy releases it with HAL_Free.
char *filter_copy(const char *text) {
    char *copy = static_cast<char *>(HAL_Malloc(static_cast<uint32_t>(strlen(text) + 1)));
    strcpy(copy, text);
    return copy;
}

class WaitList : public ::testing::Test {
  protected:
    void SetUp() override {
        pub = mqtt_wait_list_new();
        sub = mqtt_wait_list_new();
        ASSERT_NE(pub, nullptr);
        ASSERT_NE(sub, nullptr);
    }
    // The sub-list's entries free their filter copies here: LeakSanitizer
    // catches a copy whose ownership went nowhere.
    void TearDown() override {
        mqtt_wait_list_free_pub(pub);
        mqtt_wait_list_free_sub(sub);
    }

    // A successful push hands the filter copy to the list; after a refused one it still belongs to
    // the caller, hence the free here. A timeout of 0 makes the entry overdue at once.
    int push_sub(uint16_t id, uint32_t timeout_ms, ListNode **node = nullptr) {
        SubTopicHandle h{};
        h.topic_filter = filter_copy("dev/+/state");
        h.qos = QOS1;
        h.handler_user_data = this;
        ListNode *n = nullptr;
        int rc = mqtt_wait_push_sub(sub, kPacket, sizeof kPacket, id, SUBSCRIBE, &h, timeout_ms, &n);
        if (rc != NUBRA_RET_SUCCESS) HAL_Free(const_cast<char *>(h.topic_filter));
        if (node) *node = n;
        return rc;
    }

    List *pub = nullptr;
    List *sub = nullptr;
};

TEST_F(WaitList, PushKeepsACopyOfThePacketBehindTheRecord) {
    unsigned char packet[sizeof kPacket];
    memcpy(packet, kPacket, sizeof packet);
    ListNode *node = nullptr;
    ASSERT_EQ(mqtt_wait_push_pub(pub, packet, sizeof packet, 7, kLongWaitMs, &node), NUBRA_RET_SUCCESS);
    memset(packet, 0, sizeof packet);  // the caller's buffer is reused for the next packet
    auto *info = static_cast<NubraIotPubInfo *>(node->val);
    EXPECT_EQ(info->msg_id, 7);
    EXPECT_EQ(info->node_state, MQTT_NODE_STATE_NORMANL);
    ASSERT_EQ(info->len, sizeof kPacket);
    EXPECT_EQ(memcmp(info->buf, kPacket, sizeof kPacket), 0);
    // Record and packet copy share one block, with the bytes starting right behind the struct, so
    // the copy lives exactly as long as the record.
    EXPECT_EQ(info->buf, reinterpret_cast<unsigned char *>(info + 1));
}

// One entry through an acknowledgement (or none) and a sweep.
struct SweepCase {
    const char *name;
    uint32_t timeout_ms;
    bool acknowledged;
    bool connected;
    int timed_out;  // entries the sweep hands out
    unsigned left;  // entries still waiting after it
};

// An acknowledgement removes the entry whether or not its time has run out and whether or not the
// client is connected. In these rows the connection matters only for an overdue entry that got no
// answer: the sweep hands it out when connected and keeps it when not.
constexpr SweepCase kSweepCases[] = {
    {"waiting in time", kLongWaitMs, false, true, 0, 1},
    {"acknowledged", kLongWaitMs, true, true, 0, 0},
    {"acknowledged while disconnected", kLongWaitMs, true, false, 0, 0},
    {"time ran out", 0, false, true, 1, 0},
    {"time ran out while disconnected: kept for the next session", 0, false, false, 0, 1},
    {"acknowledged after its time ran out", 0, true, true, 0, 0},
};

TEST_F(WaitList, PublishSweep) {
    for (const SweepCase &c : kSweepCases) {
        ListNode *node = nullptr;
        ASSERT_EQ(mqtt_wait_push_pub(pub, kPacket, sizeof kPacket, 42, c.timeout_ms, &node),
                  NUBRA_RET_SUCCESS);
        if (c.acknowledged) mqtt_wait_ack_pub(pub, 42);
        mqtt_wait_ack_pub(pub, 43);  // another id acknowledges nothing here
        uint16_t ids[MAX_REPUB_NUM] = {};
        EXPECT_EQ(mqtt_wait_sweep_pub(pub, c.connected, ids, MAX_REPUB_NUM), c.timed_out) << c.name;
        if (c.timed_out == 1) {
            EXPECT_EQ(ids[0], 42) << c.name;
        }
        EXPECT_EQ(pub->len, c.left) << c.name;
        // An entry the sweep kept would otherwise count in the next row, which expects a list
        // holding only its own.
        mqtt_wait_list_free_pub(pub);
        pub = mqtt_wait_list_new();
        ASSERT_NE(pub, nullptr);
    }
}

TEST_F(WaitList, SubscribeSweep) {
    for (const SweepCase &c : kSweepCases) {
        ASSERT_EQ(push_sub(9, c.timeout_ms), NUBRA_RET_SUCCESS);
        SubTopicHandle taken{};
        if (c.acknowledged) {
            // The handle comes out together with its filter copy, so the sweep that follows must
            // drop the entry without freeing that string.
            ASSERT_TRUE(mqtt_wait_ack_sub(sub, 9, &taken)) << c.name;
            EXPECT_STREQ(taken.topic_filter, "dev/+/state") << c.name;
            EXPECT_EQ(taken.handler_user_data, this) << c.name;
        }
        MqttSubTimeout out[MAX_SUB_WAIT_ACK] = {};
        EXPECT_EQ(mqtt_wait_sweep_sub(sub, c.connected, out, MAX_SUB_WAIT_ACK), c.timed_out) << c.name;
        if (c.timed_out == 1) {
            EXPECT_EQ(out[0].id, 9) << c.name;
            EXPECT_EQ(out[0].type, SUBSCRIBE) << c.name;
            EXPECT_EQ(out[0].user_data, this) << c.name;
        }
        EXPECT_EQ(sub->len, c.left) << c.name;
        // Still null in the rows without an acknowledgement, where the filter copy stayed with the
        // list.
        HAL_Free(const_cast<char *>(taken.topic_filter));  // the acknowledgement made it ours
        mqtt_wait_list_free_sub(sub);
        sub = mqtt_wait_list_new();
        ASSERT_NE(sub, nullptr);
    }
}

TEST_F(WaitList, ASubscriptionIsAcknowledgedOnce) {
    ASSERT_EQ(push_sub(3, kLongWaitMs), NUBRA_RET_SUCCESS);
    SubTopicHandle taken{};
    EXPECT_FALSE(mqtt_wait_ack_sub(sub, 4, &taken));
    ASSERT_TRUE(mqtt_wait_ack_sub(sub, 3, &taken));
    // The refused call has to leave this zeroed; two handles with the same filter pointer would
    // lead to a double free.
    SubTopicHandle again{};
    EXPECT_FALSE(mqtt_wait_ack_sub(sub, 3, &again));
    EXPECT_EQ(again.topic_filter, nullptr);
    HAL_Free(const_cast<char *>(taken.topic_filter));
}

TEST_F(WaitList, FullListsRefuseAndAcknowledgedEntriesMakeRoom) {
    for (int i = 0; i < MAX_REPUB_NUM; ++i) {
        ListNode *node = nullptr;
        ASSERT_EQ(mqtt_wait_push_pub(pub, kPacket, sizeof kPacket, uint16_t(i + 1), kLongWaitMs, &node),
                  NUBRA_RET_SUCCESS);
    }
    ListNode *node = nullptr;
    // The entries in the list are all unanswered and in time, so none can be cleared to make room
    // for this one.
    EXPECT_EQ(mqtt_wait_push_pub(pub, kPacket, sizeof kPacket, 100, kLongWaitMs, &node), NUBRA_ERR_FAILURE);
    mqtt_wait_ack_pub(pub, 5);  // no sweep yet: the push itself clears it out
    EXPECT_EQ(mqtt_wait_push_pub(pub, kPacket, sizeof kPacket, 100, kLongWaitMs, &node), NUBRA_RET_SUCCESS);
    EXPECT_EQ(pub->len, static_cast<unsigned>(MAX_REPUB_NUM));

    for (int i = 0; i < MAX_SUB_WAIT_ACK; ++i)
        ASSERT_EQ(push_sub(uint16_t(i + 1), kLongWaitMs), NUBRA_RET_SUCCESS);
    // The subscribe list has its own error code for being full, and push_sub frees the refused
    // copy.
    EXPECT_EQ(push_sub(100, kLongWaitMs), NUBRA_ERR_MQTT_MAX_SUBSCRIPTIONS);
}

TEST_F(WaitList, RemoveUnlinksOnlyANodeStillThere) {
    ListNode *first = nullptr, *second = nullptr;
    ASSERT_EQ(push_sub(1, kLongWaitMs, &first), NUBRA_RET_SUCCESS);
    ASSERT_EQ(push_sub(2, kLongWaitMs, &second), NUBRA_RET_SUCCESS);
    // The sender takes its filter copy back when the node is still there.
    const char *filter = static_cast<NubraIotSubInfo *>(first->val)->handler.topic_filter;
    ASSERT_TRUE(mqtt_wait_remove(sub, first));
    HAL_Free(const_cast<char *>(filter));
    EXPECT_EQ(sub->len, 1u);
    // A node the sweep already took is not touched again.
    MqttSubTimeout out[MAX_SUB_WAIT_ACK];
    // With a timeout of 0 the sweep takes this entry while the second, with its long wait, stays.
    // New entries go to the tail, so that is where this one is found.
    ASSERT_EQ(push_sub(3, 0), NUBRA_RET_SUCCESS);
    ListNode *gone = sub->tail;
    EXPECT_EQ(mqtt_wait_sweep_sub(sub, true, out, MAX_SUB_WAIT_ACK), 1);
    // gone now points to a node the list has let go, so the call may only compare the address and
    // must not read through it.
    EXPECT_FALSE(mqtt_wait_remove(sub, gone));
    EXPECT_EQ(sub->len, 1u);
}

}  // namespace
