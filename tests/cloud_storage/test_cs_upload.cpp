// Upload slots and the communication thread's bookkeeping on a real channel (ring, queues,
// lists), without a network: what a failure leaves behind and what the application is told.
#include <gtest/gtest.h>

#include <algorithm>
#include <string.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "cs_comm.h"
#include "cs_push.h"
#include "cs_upload.h"
#include "cs_video.h"
#include "ekora/video_sdk/ek_err.h"
#include "ekora/video_sdk/ek_time_manage.h"
#include "packer_support.h"
#include "utils_timer.h"

namespace {

constexpr uint64_t kNowMs = 1700000000000ULL;

std::mutex g_lock;
std::vector<int> g_notices;
std::vector<ek_cs_upload_slice_info_s> g_slices;

int on_notify(int, ek_cs_notify_msg_type_e type, ek_cs_notify_msg_data *data) {
    std::lock_guard<std::mutex> g(g_lock);
    if (type == EK_CS_AV_UPLOAD_STATE_MSG) {
        for (int i = 0; i < data->av_result_info->num; ++i)
            g_slices.push_back(data->av_result_info->slice_info[i]);
    } else {
        g_notices.push_back(type);
    }
    return 0;
}

class Channel : public ::testing::Test {
  protected:
    void SetUp() override {
        g_notices.clear();
        g_slices.clear();
        m_.reset(new cs_global_manage_s());
        memset(m_.get(), 0, sizeof(*m_));
        pthread_mutex_init(&m_->vc_lock, nullptr);
        m_->chl_num = 1;
        m_->func_cb.ek_cs_notify_cb = on_notify;
        cs_video_channel_s &vc = m_->vc[0];
        vc.chl_params.channel_id = CS_SINGLE_CH;
        vc.chl_params.u32MaxGopSize = 8400;  // pieces of 100 bytes
        vc.chl_params.av_fmt = ek_test::channel_format();
        vc.chl_params.congestion_cfg.enable = 1;
        vc.chl_params.congestion_cfg.low_mark = 100;
        vc.chl_params.congestion_cfg.warn_mark = 200;
        vc.chl_params.congestion_cfg.high_mark = 300;
        ASSERT_EQ(0, cs_video_channel_setup(&vc));
        vc.is_enabled = 1;
        nubra_ek_cs_set_manage(m_.get());
        cs_replies_open();
        nubra_ek_tm_set_current_time_ms(kNowMs);
    }
    void TearDown() override {
        nubra_cs_video_deinit(m_.get());
        cs_replies_close();
        nubra_ek_cs_set_manage(nullptr);
        pthread_mutex_destroy(&m_->vc_lock);
    }

    cs_video_channel_s *vc() { return &m_->vc[0]; }
    cs_video_manage_s *vm() { return &m_->vc[0].video_manage; }
    // Slot 0 uploading cache_5.tmp, 100 bytes sent, with no connection: its next pass starts it over.
    uploading_info &upload_cut_after_100_bytes() {
        uploading_info &slot = vm()->upload_info[0];
        slot.up_state = UPLOAD_RUN;
        slot.restarted = 0;
        slot.uploaded_size = 100;
        snprintf(slot.cache_name, sizeof(slot.cache_name), "cache_5.tmp");
        vm()->cache_name_index = 0x20;
        return slot;
    }
    cs_rb_handle *rb() { return vm()->mux_rb_handle; }

    void fill(uint32_t n, uint8_t byte) {
        std::vector<uint8_t> b(n, byte);
        ASSERT_EQ(0, nubra_cs_rb_write(rb(), b.data(), n));
    }
    void set_used(uint32_t used) {
        const uint32_t now = nubra_cs_rb_get_used_size(rb());
        if (used > now) fill(used - now, 0);
        if (used < now) nubra_cs_rb_read_free(rb(), now - used);
    }
    void queue(upload_state_e state) {
        void *data = nullptr;
        sta_node_index i = sta_list_node_new(&vm()->mq_push_to_upload, &data);
        ASSERT_GE(i, 0);
        memset(data, 0, sizeof(msg_push_to_upload_s));
        static_cast<msg_push_to_upload_s *>(data)->state = state;
        sta_list_tail_push(&vm()->mq_push_to_upload, i);
    }
    upload_state_e state(int slot) {
        upload_state_e s = vm()->upload_info[slot].up_state;
        return s;
    }
    cs_http_status_e conn(int slot) {
        cs_http_status_e s = CS_HTTP_NONE;
        nubra_ek_cs_http_opt(&vm()->upload_info[slot].upload_httpc_m, HTTP_GET_STATUS, &s);
        return s;
    }
    // One pass on `slot`, errors' skipping undone.
    int32_t pass(int slot) {
        vm()->next_up_info_index = slot;
        vm()->skip_count = 0;
        return _upload_channel(vc());
    }

    std::unique_ptr<cs_global_manage_s> m_;
};

TEST(UploadRing, BytesToTheSegmentEnd) {
    struct Case {
        uint32_t size, head, used;
        int32_t end, want;
    } cases[] = {
        {1000, 0, 600, 400, 400},   {1000, 0, 600, 600, 600},   {1000, 0, 600, 601, -1},
        {1000, 800, 400, 100, 300}, {1000, 800, 400, 900, 100}, {1000, 800, 400, 300, -1},
        {1000, 300, 0, 300, 0},     {1000, 0, 1000, 0, 1000},   {1000, 0, 600, -1, -1},
        {1000, 500, 200, 500, 0},   {1000, 999, 2, 1, 2},       {1000, 0, 10, 1001, -1},
    };
    for (const Case &c : cases) {
        cs_rb_handle *rb = nullptr;
        ASSERT_EQ(0, nubra_cs_rb_init(&rb, c.size));
        std::vector<uint8_t> b(c.size, 1);
        if (c.head) {
            nubra_cs_rb_write(rb, b.data(), c.head);
            nubra_cs_rb_read_free(rb, c.head);
        }
        if (c.used) nubra_cs_rb_write(rb, b.data(), c.used);
        EXPECT_EQ(c.want, cs_upload_bytes_to(rb, c.end)) << c.head << "+" << c.used << " to " << c.end;
        nubra_cs_rb_exit(&rb);
    }
}

TEST(UploadCacheNames, ReleaseTakesOnlyWellFormedNamesInUse) {
    struct Case {
        const char *name;
        uint8_t before, after;
        int32_t rc;
    } cases[] = {
        {"cache_3.tmp", 0x0f, 0x07, 0},
        {"cache_0.tmp", 0x01, 0x00, 0},
        {"cache_7.tmp", 0x80, 0x00, 0},
        {"cache_3.tmp", 0x07, 0x07, EK_ERR_CS_UPLOAD_OPEN_FILE_FAIL},  // not in use
        {"cache_8.tmp", 0xff, 0xff, EK_ERR_CS_UPLOAD_OPEN_FILE_FAIL},
        {"cache_-1.tmp", 0xff, 0xff, EK_ERR_CS_UPLOAD_OPEN_FILE_FAIL},
        {"cachx_1.tmp", 0xff, 0xff, EK_ERR_CS_UPLOAD_OPEN_FILE_FAIL},
        {"cache_1", 0xff, 0xff, EK_ERR_CS_UPLOAD_OPEN_FILE_FAIL},
        {"", 0xff, 0xff, EK_ERR_CS_UPLOAD_OPEN_FILE_FAIL},
    };
    for (const Case &c : cases) {
        uint8_t index = c.before;
        EXPECT_EQ(c.rc, _cs_release_video_cache_index(&index, c.name)) << c.name;
        EXPECT_EQ(c.after, index) << c.name;
    }
}

TEST_F(Channel, BoundariesOutOfOrderEndTheSegmentAsFailed) {
    // A slot sends segment A; what reaches the head of the queue next is not A's FINISH. The
    // push path never queues that, but a segment the slot cannot finish must still reach the
    // application as failed with its span, and its bytes must not begin the next object.
    struct Case {
        const char *name;
        upload_state_e head;    // the boundary at the head of the queue
        upload_state_e before;  // slot 0
        int32_t open_slot;      // 1 + the slot that took the open segment's NEW, 0 none
        upload_state_e after;   // slot 0 after one pass (expired credentials: nothing is sent)
        uint32_t used_after;    // ring bytes left: the next segment's 300
    } cases[] = {
        {"NEW while A is sent", UPLOAD_NEW, UPLOAD_RUN, 1, UPLOAD_NEW, 300},
        {"NEW while A waits to open", UPLOAD_NEW, UPLOAD_NEW, 1, UPLOAD_NEW, 300},
        {"FINISH with no NEW taken", UPLOAD_FINISH, UPLOAD_IDLE, 0, UPLOAD_IDLE, 300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_slices.clear();
        set_used(0);
        fill(700, 1);  // segment A
        const int32_t next_start = static_cast<int32_t>(nubra_cs_rb_tell_tail(rb()));
        fill(300, 2);  // the next segment
        uploading_info &slot = vm()->upload_info[0];
        slot.up_state = c.before;
        slot.seg_start_ms = kNowMs - 8000;
        cs_http_status_e work = CS_HTTP_WORK;
        nubra_ek_cs_http_opt(&slot.upload_httpc_m, HTTP_SET_STATUS, &work);
        snprintf(slot.cache_name, sizeof(slot.cache_name), "cache_2.tmp");
        vm()->cache_name_index = 0x04;
        vm()->open_boundary_slot = c.open_slot;
        void *data = nullptr;
        const sta_node_index node = sta_list_node_new(&vm()->mq_push_to_upload, &data);
        ASSERT_GE(node, 0);
        auto *msg = static_cast<msg_push_to_upload_s *>(data);
        memset(msg, 0, sizeof(*msg));
        msg->state = c.head;
        msg->mux_file_info.start_ms = c.head == UPLOAD_NEW ? kNowMs : kNowMs - 8000;
        msg->mux_file_info.stop_ms = kNowMs;
        msg->mux_file_info.total_size = 700;
        msg->mux_file_info.tail_pos = next_start;
        sta_list_tail_push(&vm()->mq_push_to_upload, node);
        EXPECT_EQ(0, pass(0));
        EXPECT_TRUE(sta_list_is_empty(&vm()->mq_push_to_upload));
        EXPECT_EQ(c.after, state(0));
        EXPECT_EQ(c.used_after, nubra_cs_rb_get_used_size(rb()));
        EXPECT_EQ(static_cast<uint32_t>(next_start), nubra_cs_rb_tell_head(rb()));
        _cs_state_report_to_user(vc(), m_.get());
        ASSERT_EQ(1u, g_slices.size());
        EXPECT_EQ(EK_CS_UPLOAD_ERR, g_slices[0].state);
        EXPECT_EQ((kNowMs - 8000) / 1000, g_slices[0].utc_sec_a);
        EXPECT_EQ(kNowMs / 1000, g_slices[0].utc_sec_b);
        if (c.head == UPLOAD_NEW) {
            // The new segment is taken by the same slot: its object opens afresh.
            EXPECT_EQ(0, vm()->cache_name_index);
            EXPECT_EQ(CS_HTTP_NEED_UPDATE, conn(0));
            EXPECT_EQ(1, vm()->open_boundary_slot);
        } else {
            EXPECT_EQ(0, vm()->open_boundary_slot);
        }
        vm()->cache_name_index = 0;
        while (!sta_list_is_empty(&vm()->mq_push_to_upload)) sta_list_head_pop(&vm()->mq_push_to_upload);
    }
}

TEST_F(Channel, SlotsTakeTheBoundaryThatIsDue) {
    // The head of the queue against slot 0's state, the other slot's, and which slot holds the
    // open segment. Expired credentials keep a NEW from the network; a FINISH here closes a
    // segment with no bytes, which ends the upload at once (IDLE).
    struct Case {
        const char *name;
        upload_state_e head, slot, other;
        int32_t open_slot;  // 1 + the slot that took the open segment's NEW
        bool taken;
        upload_state_e after;
        int32_t open_after;
    } cases[] = {
        {"NEW into an idle slot", UPLOAD_NEW, UPLOAD_IDLE, UPLOAD_IDLE, 0, true, UPLOAD_NEW, 1},
        {"NEW after a drained connection", UPLOAD_NEW, UPLOAD_CLEANUP, UPLOAD_WAIT_RESP, 0, true, UPLOAD_NEW,
         1},
        {"NEW while the other still sends", UPLOAD_NEW, UPLOAD_IDLE, UPLOAD_FINISH, 0, false, UPLOAD_IDLE, 0},
        {"FINISH of its own segment", UPLOAD_FINISH, UPLOAD_RUN, UPLOAD_IDLE, 1, true, UPLOAD_IDLE, 0},
        {"FINISH of the other slot's segment", UPLOAD_FINISH, UPLOAD_RUN, UPLOAD_RUN, 2, false, UPLOAD_RUN,
         2},
        {"FINISH while its upload waits to open", UPLOAD_FINISH, UPLOAD_NEW, UPLOAD_IDLE, 1, false,
         UPLOAD_NEW, 1},
        {"FINISH to an idle slot, the other's", UPLOAD_FINISH, UPLOAD_IDLE, UPLOAD_RUN, 2, false, UPLOAD_IDLE,
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_used(0);
        vm()->upload_info[0].up_state = c.slot;
        vm()->upload_info[1].up_state = c.other;
        vm()->open_boundary_slot = c.open_slot;
        void *data = nullptr;
        const sta_node_index node = sta_list_node_new(&vm()->mq_push_to_upload, &data);
        ASSERT_GE(node, 0);
        auto *msg = static_cast<msg_push_to_upload_s *>(data);
        memset(msg, 0, sizeof(*msg));
        msg->state = c.head;
        msg->mux_file_info.tail_pos = static_cast<int32_t>(nubra_cs_rb_tell_head(rb()));
        msg->mux_file_info.start_ms = kNowMs - 10000;
        msg->mux_file_info.stop_ms = kNowMs;
        sta_list_tail_push(&vm()->mq_push_to_upload, node);
        pass(0);
        EXPECT_EQ(c.taken, sta_list_is_empty(&vm()->mq_push_to_upload));
        EXPECT_EQ(c.after, state(0));
        EXPECT_EQ(c.open_after, vm()->open_boundary_slot);
        while (!sta_list_is_empty(&vm()->mq_push_to_upload)) sta_list_head_pop(&vm()->mq_push_to_upload);
        vm()->cache_name_index = 0;
    }
}

TEST_F(Channel, NewUploadWaitsForAFreeTemporaryName) {
    // All eight names are in use by uploads waiting for their copy: no object may be opened
    // on the storage path itself.
    vm()->duro_video_info.expires_utc = kNowMs / 1000 + 3600;
    vm()->cache_name_index = 0xff;
    vm()->upload_info[0].up_state = UPLOAD_NEW;
    EXPECT_EQ(EK_ERR_CS_UPLOAD_OPEN_FILE_FAIL, pass(0));
    EXPECT_EQ(UPLOAD_NEW, state(0));
    EXPECT_EQ(0xff, vm()->cache_name_index);
    EXPECT_EQ(60, vm()->skip_count);
    EXPECT_TRUE(g_notices.empty());
}

TEST_F(Channel, UploadNotOpenedIsTriedAgainAfterAGrowingWait) {
    // The credentials name no storage, so every open fails; the passes in between, as many as
    // a busy upload thread makes, try nothing: each wait is at least half of 250, 500, 1000 ms.
    vm()->duro_video_info.expires_utc = kNowMs / 1000 + 3600;
    vm()->upload_info[0].up_state = UPLOAD_NEW;
    std::vector<std::chrono::steady_clock::time_point> tries;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (tries.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        const auto at = std::chrono::steady_clock::now();
        if (pass(0) != 0) tries.push_back(at);
        ASSERT_EQ(UPLOAD_NEW, state(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a busy thread's pace
    }
    ASSERT_EQ(4u, tries.size());
    for (size_t i = 1; i < tries.size(); ++i) {
        const auto gap =
            std::chrono::duration_cast<std::chrono::milliseconds>(tries[i] - tries[i - 1]).count();
        EXPECT_GE(gap, 125 << (i - 1)) << i;
    }
    EXPECT_EQ(0, vm()->cache_name_index);  // each failed open gave its name back
}

TEST_F(Channel, NewSegmentWaitsWhileTheOtherSlotStillSends) {
    struct Case {
        upload_state_e other;
        bool taken;
    } cases[] = {{UPLOAD_IDLE, true}, {UPLOAD_WAIT_RESP, true}, {UPLOAD_DOING_WAIT_RESP, true},
                 {UPLOAD_RUN, false}, {UPLOAD_FINISH, false},   {UPLOAD_DOING_FINISH, false},
                 {UPLOAD_NEW, false}};
    for (const Case &c : cases) {
        vm()->upload_info[0].up_state = UPLOAD_IDLE;
        vm()->upload_info[1].up_state = c.other;
        queue(UPLOAD_NEW);
        pass(0);
        EXPECT_EQ(c.taken ? UPLOAD_NEW : UPLOAD_IDLE, state(0)) << c.other;
        EXPECT_EQ(c.taken, sta_list_is_empty(&vm()->mq_push_to_upload)) << c.other;
        while (!sta_list_is_empty(&vm()->mq_push_to_upload)) sta_list_head_pop(&vm()->mq_push_to_upload);
    }
}

TEST_F(Channel, FailedFinishDropsOnlyItsOwnSegment) {
    // 700 bytes of the closing segment are left, 500 of the next one follow. The slot's
    // connection is not open, so the first chunk fails.
    fill(700, 1);
    fill(500, 2);
    uploading_info &slot = vm()->upload_info[0];
    slot.up_state = UPLOAD_RUN;
    snprintf(slot.cache_name, sizeof(slot.cache_name), "cache_0.tmp");
    vm()->cache_name_index = 0x01;
    void *data = nullptr;
    sta_node_index i = sta_list_node_new(&vm()->mq_push_to_upload, &data);
    auto *msg = static_cast<msg_push_to_upload_s *>(data);
    memset(msg, 0, sizeof(*msg));
    msg->state = UPLOAD_FINISH;
    msg->mux_file_info.tail_pos = 700;
    msg->mux_file_info.total_size = 700;
    msg->mux_file_info.start_ms = kNowMs - 10000;
    msg->mux_file_info.stop_ms = kNowMs;
    sta_list_tail_push(&vm()->mq_push_to_upload, i);
    vm()->open_boundary_slot = 1;  // slot 0 took the segment's NEW
    EXPECT_NE(0, pass(0));
    EXPECT_TRUE(state(0) == UPLOAD_IDLE || state(0) == UPLOAD_CLEANUP) << state(0);
    EXPECT_EQ(500u, nubra_cs_rb_get_used_size(rb()));
    EXPECT_EQ(700u, nubra_cs_rb_tell_head(rb()));
    EXPECT_EQ(0, vm()->cache_name_index);
    EXPECT_EQ(CS_HTTP_NEED_UPDATE, conn(0));
    // Later passes leave the next segment's bytes for its upload.
    for (int k = 0; k < 3; ++k) pass(0);
    EXPECT_EQ(500u, nubra_cs_rb_get_used_size(rb()));
    // The application learns of the segment as failed, nothing counted as uploaded.
    _cs_state_report_to_user(vc(), m_.get());
    ASSERT_EQ(1u, g_slices.size());
    EXPECT_EQ(EK_CS_UPLOAD_ERR, g_slices[0].state);
    EXPECT_EQ(0u, g_slices[0].upload_size);
    EXPECT_EQ(700u, g_slices[0].total_size);
}

TEST_F(Channel, FailedPieceStartsOverAtTheOldestKeyFrame) {
    // Pieces are 100 bytes; the slot's connection is not open, so the piece fails.
    struct Case {
        int32_t key;  // oldest stored key-frame position, -1 none
        uint32_t used_after;
    } cases[] = {{400, 600}, {0, 1000}, {-1, 0}};
    for (const Case &c : cases) {
        set_used(0);
        cs_frame_info_clear(&vm()->i_frame_list);
        fill(1000, 3);
        const uint32_t head = nubra_cs_rb_tell_head(rb());
        if (c.key >= 0)
            cs_frame_info_push(
                &vm()->i_frame_list,
                static_cast<int32_t>((head + static_cast<uint32_t>(c.key)) % nubra_cs_rb_tell_size(rb())));
        uploading_info &slot = vm()->upload_info[0];
        slot.up_state = UPLOAD_RUN;
        slot.uploaded_size = 100;
        snprintf(slot.cache_name, sizeof(slot.cache_name), "cache_5.tmp");
        vm()->cache_name_index = 0x20;
        EXPECT_NE(0, pass(0)) << c.key;
        EXPECT_EQ(UPLOAD_NEW, state(0)) << c.key;
        EXPECT_EQ(c.used_after, nubra_cs_rb_get_used_size(rb())) << c.key;
        EXPECT_EQ(0, slot.uploaded_size);
        EXPECT_EQ(0, vm()->cache_name_index) << c.key;
        EXPECT_EQ(CS_HTTP_NEED_UPDATE, conn(0)) << c.key;
        EXPECT_EQ(60, vm()->skip_count);  // the channel's next passes return at once
    }
}

TEST_F(Channel, FinishWithNothingLeftEndsTheUpload) {
    // Every byte of the segment went out in pieces already: the end chunk follows at once
    // (a zero-length chunk would have ended the body and failed the segment).
    fill(300, 1);
    nubra_cs_rb_read_free(rb(), 300);
    fill(200, 2);  // the next segment
    uploading_info &slot = vm()->upload_info[0];
    slot.up_state = UPLOAD_FINISH;
    slot.uploaded_size = 300;
    slot.mux_file_info.tail_pos = 300;
    slot.mux_file_info.total_size = 300;
    snprintf(slot.cache_name, sizeof(slot.cache_name), "cache_0.tmp");
    vm()->cache_name_index = 0x01;
    pass(0);
    // The end chunk follows and, without a connection, gets no answer: the segment is lost
    // there, not at a refused zero-length chunk of its body.
    EXPECT_EQ(UPLOAD_IDLE, state(0));
    EXPECT_EQ(200u, nubra_cs_rb_get_used_size(rb()));
    EXPECT_EQ(0, vm()->cache_name_index);
    void *data = nullptr;
    ASSERT_GE(sta_list_head_read(&vm()->upload_slice_info, &data), 0);
    auto *r = static_cast<cs_upload_info_internal *>(data);
    EXPECT_EQ(CS_UPLOAD_RESP_ERR, r->state);
    EXPECT_EQ(300u, r->state_info.upload_size);
    EXPECT_TRUE(sta_list_is_empty(&vm()->mq_upload_to_rename));
}

TEST_F(Channel, SegmentWithNoBytesIsNeitherSentNorReported) {
    struct Case {
        int32_t total_size;  // what the packer wrote for it; all of it is gone from the ring
        bool told;           // the application hears of a failed segment
    } cases[] = {{0, false}, {900, true}};
    for (const Case &c : cases) {
        g_slices.clear();
        set_used(0);
        fill(200, 2);  // the next segment's bytes, ahead of the closing segment's end
        const uint32_t head = nubra_cs_rb_tell_head(rb());
        uploading_info &slot = vm()->upload_info[0];
        slot.up_state = UPLOAD_FINISH;
        slot.uploaded_size = 0;
        memset(&slot.mux_file_info, 0, sizeof(slot.mux_file_info));
        slot.mux_file_info.tail_pos = static_cast<int32_t>(head);
        slot.mux_file_info.total_size = c.total_size;
        slot.mux_file_info.start_ms = kNowMs - 10000;
        slot.mux_file_info.stop_ms = kNowMs;
        snprintf(slot.cache_name, sizeof(slot.cache_name), "cache_0.tmp");
        vm()->cache_name_index = 0x01;
        cs_http_status_e work = CS_HTTP_WORK;
        nubra_ek_cs_http_opt(&slot.upload_httpc_m, HTTP_SET_STATUS, &work);
        EXPECT_EQ(0, pass(0)) << c.total_size;
        // The PUT opened for it is dropped unfinished: nothing is stored, copied or reported.
        EXPECT_EQ(UPLOAD_IDLE, state(0)) << c.total_size;
        EXPECT_EQ(CS_HTTP_INVAILD, conn(0)) << c.total_size;
        EXPECT_EQ(0, vm()->cache_name_index);
        EXPECT_TRUE(sta_list_is_empty(&vm()->mq_upload_to_rename));
        EXPECT_EQ(200u, nubra_cs_rb_get_used_size(rb()));
        EXPECT_EQ(0, vm()->skip_count);
        _cs_state_report_to_user(vc(), m_.get());
        ASSERT_EQ(c.told ? 1u : 0u, g_slices.size()) << c.total_size;
        if (c.told) {
            EXPECT_EQ(EK_CS_UPLOAD_ERR, g_slices[0].state);
            EXPECT_EQ(0u, g_slices[0].upload_size);
        }
    }
}

TEST_F(Channel, ConnectionNoticesOncePerChange) {
    for (int normal : {1, 0, 0, 1, 1, 0}) _cs_upload_connect_notify(vc(), normal);
    EXPECT_EQ((std::vector<int>{EK_CS_AV_UPLOAD_CONNECT_FAIL, EK_CS_AV_UPLOAD_CONNECT_RECOVER,
                                EK_CS_AV_UPLOAD_CONNECT_FAIL}),
              g_notices);
}

TEST_F(Channel, WatermarkNotices) {
    struct Case {
        std::vector<uint32_t> used;
        std::vector<int> notices;
    } cases[] = {
        {{250}, {EK_CS_AV_UPLOAD_WATERMARK_WARN}},
        {{250, 350}, {EK_CS_AV_UPLOAD_WATERMARK_WARN, EK_CS_AV_UPLOAD_WATERMARK_HIGH}},
        {{350}, {EK_CS_AV_UPLOAD_WATERMARK_WARN, EK_CS_AV_UPLOAD_WATERMARK_HIGH}},
        {{350, 100},
         {EK_CS_AV_UPLOAD_WATERMARK_WARN, EK_CS_AV_UPLOAD_WATERMARK_HIGH, EK_CS_AV_UPLOAD_WATERMARK_LOW}},
        {{250, 100}, {EK_CS_AV_UPLOAD_WATERMARK_WARN}},  // no low notice without a high one
        {{350, 350, 250, 150}, {EK_CS_AV_UPLOAD_WATERMARK_WARN, EK_CS_AV_UPLOAD_WATERMARK_HIGH}},
        {{350, 50, 250},
         {EK_CS_AV_UPLOAD_WATERMARK_WARN, EK_CS_AV_UPLOAD_WATERMARK_HIGH, EK_CS_AV_UPLOAD_WATERMARK_LOW,
          EK_CS_AV_UPLOAD_WATERMARK_WARN}},
    };
    for (const Case &c : cases) {
        g_notices.clear();
        vm()->warn_mark_flag = vm()->high_mark_flag = 0;
        set_used(0);
        for (uint32_t u : c.used) {
            set_used(u);
            _cs_buf_watermark_notify(vc(), m_.get());
        }
        EXPECT_EQ(c.notices, g_notices) << c.used.size() << " steps from " << c.used[0];
    }
}

// A reported segment (report list) and what the application is told of its slice.
TEST_F(Channel, SliceResultsFollowTheirReports) {
    constexpr uint64_t kA = kNowMs / 1000 - 20, kB = kNowMs / 1000 - 10;
    struct Case {
        const char *what;
        cs_upload_state_internal state;
        int32_t upload, total;
        int age_s;                 // how long ago the slice result was added
        cs_msg_state_e report;     // of the kept report message (IDLE: none)
        bool meets;                // its span meets the slice's
        int delivered;             // slices given to the application
        ek_cs_upload_state_e out;  // their state
        uint32_t out_upload;
    } cases[] = {
        {"reported", CS_UPLOAD_WAIT_REPORT, 500, 500, 0, CS_MSG_STATE_RESP_OK, true, 1, EK_CS_UPLOAD_OK, 500},
        {"not yet answered", CS_UPLOAD_WAIT_REPORT, 500, 500, 0, CS_MSG_STATE_IDLE, true, 0, EK_CS_UPLOAD_OK,
         0},
        {"other span", CS_UPLOAD_WAIT_REPORT, 500, 500, 0, CS_MSG_STATE_RESP_OK, false, 0, EK_CS_UPLOAD_OK,
         0},
        {"report given up", CS_UPLOAD_WAIT_REPORT, 500, 500, 0, CS_MSG_STATE_FAIL, true, 1, EK_CS_UPLOAD_ERR,
         0},
        {"more sent than packed", CS_UPLOAD_WAIT_REPORT, 600, 500, 0, CS_MSG_STATE_RESP_OK, true, 1,
         EK_CS_UPLOAD_ERR, 500},
        {"less sent than packed", CS_UPLOAD_WAIT_REPORT, 400, 500, 0, CS_MSG_STATE_RESP_OK, true, 1,
         EK_CS_UPLOAD_ERR, 400},
        {"never reported", CS_UPLOAD_WAIT_REPORT, 500, 500, 51, CS_MSG_STATE_IDLE, true, 1, EK_CS_UPLOAD_ERR,
         500},
        {"send failed", CS_UPLOAD_HTTP_ERR, 300, 500, 0, CS_MSG_STATE_IDLE, true, 1, EK_CS_UPLOAD_ERR, 300},
        {"end chunk failed", CS_UPLOAD_RESP_ERR, 300, 500, 0, CS_MSG_STATE_IDLE, true, 1, EK_CS_UPLOAD_ERR,
         0},
        {"copy failed", CS_UPLOAD_RENAME_ERR, 500, 500, 0, CS_MSG_STATE_IDLE, true, 1, EK_CS_UPLOAD_ERR, 0},
    };
    for (const Case &c : cases) {
        g_slices.clear();
        nubra_ek_tm_set_current_time_ms(kNowMs - static_cast<uint64_t>(c.age_s) * 1000);
        _add_cs_upload_state(vm(), kA * 1000, kB * 1000, c.total, 1, 2, 3, 4, c.upload, c.state);
        nubra_ek_tm_set_current_time_ms(kNowMs);
        if (c.report != CS_MSG_STATE_IDLE) {
            void *data = nullptr;
            sta_node_index i = sta_list_node_new(&vm()->cs_report_msg_list, &data);
            auto *msg = static_cast<cs_report_msg *>(data);
            memset(msg, 0, sizeof(*msg));
            msg->start = static_cast<int64_t>(c.meets ? kA : kB + 100);
            msg->stop = static_cast<int64_t>(c.meets ? kB : kB + 110);
            // A failed report is one that timed out after its last retry.
            msg->state = c.report == CS_MSG_STATE_FAIL ? CS_MSG_STATE_RESP_TIMEOUT : c.report;
            msg->retrycount = c.report == CS_MSG_STATE_FAIL ? 4 : 1;
            sta_list_tail_push(&vm()->cs_report_msg_list, i);
        }
        _cs_state_report_to_user(vc(), m_.get());
        ASSERT_EQ(static_cast<size_t>(c.delivered), g_slices.size()) << c.what;
        if (c.delivered) {
            EXPECT_EQ(c.out, g_slices[0].state) << c.what;
            EXPECT_EQ(c.out_upload, g_slices[0].upload_size) << c.what;
            EXPECT_EQ(kA, g_slices[0].utc_sec_a) << c.what;
        }
        while (!sta_list_is_empty(&vm()->upload_slice_info)) sta_list_head_pop(&vm()->upload_slice_info);
        while (!sta_list_is_empty(&vm()->cs_report_msg_list)) sta_list_head_pop(&vm()->cs_report_msg_list);
    }
}

// More failures at once than the slice queue holds (frames refused gap after gap while the
// uploads lag): none goes untold; those beyond the queue come as one span with the next results.
TEST_F(Channel, FailedSpansBeyondTheSliceQueueAreAllTold) {
    const uint64_t from = kNowMs / 1000 - 100;
    constexpr int kSpans = CS_UPLOAD_SLICE_NUM + 5;
    for (int k = 0; k < kSpans; ++k)
        _add_cs_upload_state(vm(), (from + 2 * k) * 1000, (from + 2 * k + 1) * 1000, 0, 0, 0, 0, 0, 0,
                             CS_UPLOAD_OTHER_ERR);
    for (int k = 0; k < 3; ++k) _cs_state_report_to_user(vc(), m_.get());
    for (int k = 0; k < kSpans; ++k) {
        const uint64_t a = from + 2 * k, b = a + 1;
        EXPECT_TRUE(std::any_of(g_slices.begin(), g_slices.end(),
                                [&](const ek_cs_upload_slice_info_s &s) {
                                    return s.state == EK_CS_UPLOAD_ERR && s.utc_sec_a <= a &&
                                           b <= s.utc_sec_b;
                                }))
            << "span " << k << " untold";
    }
    EXPECT_TRUE(sta_list_is_empty(&vm()->upload_slice_info));
}

TEST_F(Channel, FailuresLeaveRoomForAStoredSegmentsSlice) {
    // The copy checks for room, then copies; failures told meanwhile (refused frames, the other
    // slot's upload) must not take the entry its stored segment needs.
    const uint64_t from = kNowMs / 1000 - 100;
    for (int k = 0; k < CS_UPLOAD_SLICE_NUM + 3; ++k)
        _add_cs_upload_state(vm(), (from + 2 * k) * 1000, (from + 2 * k + 1) * 1000, 0, 0, 0, 0, 0, 0,
                             CS_UPLOAD_OTHER_ERR);
    ASSERT_LT(sta_list_free_num(&vm()->upload_slice_info), CS_UPLOAD_SLICE_NUM);
    _add_cs_upload_state(vm(), (from + 60) * 1000, (from + 70) * 1000, 100, 1, 2, 0, 0, 100,
                         CS_UPLOAD_WAIT_REPORT);
    int stored = 0;
    void *d = nullptr;
    for (sta_node_index i = sta_list_head_read(&vm()->upload_slice_info, &d); i >= 0;
         i = sta_list_read_next(&vm()->upload_slice_info, &d, i))
        if (static_cast<cs_upload_info_internal *>(d)->state == CS_UPLOAD_WAIT_REPORT) ++stored;
    EXPECT_EQ(stored, 1);
}

TEST_F(Channel, StoredSegmentsAreReportedUntilTheirCredentialsExpire) {
    // No gateway handle: every send fails at once, as while the gateway answers 503. A stored
    // segment is sent again, ever more widely spaced and never two at once on a schedule, until
    // the credentials it was stored with expire; only then is it given up. Full lists would
    // stop the copies for good, so every message leaves in the end.
    m_->comm_handle = nullptr;
    nubra_ek_cs_set_comm_handle(nullptr);
    const uint64_t now_s = kNowMs / 1000;
    for (int k = 0; k < CS_MSG_LIST_NUM; ++k) {
        void *data = nullptr;
        sta_node_index i = sta_list_node_new(&vm()->cs_report_msg_list, &data);
        ASSERT_GE(i, 0);
        auto *msg = static_cast<cs_report_msg *>(data);
        memset(msg, 0, sizeof(*msg));
        msg->start = static_cast<int64_t>(now_s - 100 + 10 * k);
        msg->stop = msg->start + 10;
        msg->retrycount = 1;
        msg->state = CS_MSG_STATE_RESP_TIMEOUT;
        msg->expires_utc = now_s + 600 + 60 * static_cast<uint64_t>(k);  // each a minute after the one before
        sta_list_tail_push(&vm()->cs_report_msg_list, i);
    }
    std::vector<std::vector<uint64_t>> sends(CS_MSG_LIST_NUM);
    uint64_t t = kNowMs;
    for (int step = 0; step < 4000 && !sta_list_is_empty(&vm()->cs_report_msg_list); ++step) {
        nubra_ek_tm_set_current_time_ms(t);
        std::vector<int8_t> before(CS_MSG_LIST_NUM, 0);
        void *data = nullptr;
        for (sta_node_index i = sta_list_head_read(&vm()->cs_report_msg_list, &data); i >= 0 && data;
             i = sta_list_read_next(&vm()->cs_report_msg_list, &data, i)) {
            auto *msg = static_cast<cs_report_msg *>(data);
            before[static_cast<size_t>((static_cast<uint64_t>(msg->start) - (now_s - 100)) / 10)] =
                msg->retrycount;
        }
        _cs_state_report_to_user(vc(), m_.get());
        for (sta_node_index i = sta_list_head_read(&vm()->cs_report_msg_list, &data); i >= 0 && data;
             i = sta_list_read_next(&vm()->cs_report_msg_list, &data, i)) {
            auto *msg = static_cast<cs_report_msg *>(data);
            const size_t k = static_cast<size_t>((static_cast<uint64_t>(msg->start) - (now_s - 100)) / 10);
            if (msg->retrycount != before[k]) sends[k].push_back(t);
            EXPECT_LT(t / 1000, msg->expires_utc) << k;  // still here: not yet expired
        }
        t += 500;
    }
    EXPECT_TRUE(sta_list_is_empty(&vm()->cs_report_msg_list));
    EXPECT_LT(t / 1000, now_s + 600 + 60 * CS_MSG_LIST_NUM + 5);
    for (size_t k = 0; k < sends.size(); ++k) {
        // Sent for as long as the credentials lived, the gaps growing to about a minute.
        ASSERT_GE(sends[k].size(), 10u) << k;
        EXPECT_GE(sends[k].back(), kNowMs + (600 + 60 * k - 61) * 1000) << k;
        for (size_t n = 1; n < sends[k].size(); ++n) EXPECT_LE(sends[k][n] - sends[k][n - 1], 60500u) << k;
        EXPECT_GE(sends[k].back() - sends[k][sends[k].size() - 2], 15000u) << k;
    }
    // Not all on one schedule: the jitter spreads them.
    std::set<uint64_t> seconds;
    for (const auto &v : sends) seconds.insert(v[5]);
    EXPECT_GT(seconds.size(), 3u);
}

TEST_F(Channel, PeriodicTerminateClosesTheReportedSpan) {
    m_->comm_handle = nullptr;  // sends fail at once: the retries still end the message
    nubra_ek_cs_set_comm_handle(nullptr);
    struct Case {
        uint64_t start, end;
        bool expired;
        bool sent;
    } cases[] = {{1700000000, 1700000020, true, true},
                 {1700000000, 1700000020, false, false},
                 {3600, 3700, true, false},
                 {1700000000, 0, true, false}};
    for (const Case &c : cases) {
        vm()->terminal_start = c.start;
        vm()->terminal_end = c.end;
        countdown_ms(&vm()->terminal_upload_timer, c.expired ? 0 : 60000);
        cs_comm_terminate_periodic(vc(), m_.get());
        void *data = nullptr;
        if (!c.sent) {
            EXPECT_TRUE(sta_list_is_empty(&vm()->cs_terminate_msg_list)) << c.start;
            EXPECT_EQ(c.start, vm()->terminal_start);
            continue;
        }
        ASSERT_GE(sta_list_head_read(&vm()->cs_terminate_msg_list, &data), 0);
        auto *msg = static_cast<cs_ternimate_msg *>(data);
        EXPECT_EQ(static_cast<int64_t>(c.start - 3600), msg->start);
        EXPECT_EQ(static_cast<int64_t>(c.end), msg->stop);
        EXPECT_EQ(CS_MSG_STATE_RESP_TIMEOUT, msg->state);
        EXPECT_EQ(0u, vm()->terminal_start + vm()->terminal_end);
        EXPECT_FALSE(expired(&vm()->terminal_upload_timer));
        int visits = 0;
        while (!sta_list_is_empty(&vm()->cs_terminate_msg_list) && visits < 20) {
            cs_comm_terminate_retry(vc(), m_.get());
            ++visits;
        }
        EXPECT_EQ(4, visits);  // three more sends, then given up
    }
}

TEST_F(Channel, StalledStreamIsSuspendedTemporarily) {
    cs_video_channel_release(vc());
    vc()->chl_params.u32MaxGopSize = 4 << 20;
    ASSERT_EQ(0, cs_video_channel_setup(vc()));
    nubra_ek_cs_set_status(EK_CS_WORKING_STATUS);
    nubra_ek_cs_set_balance_type(0, EK_CS_BALANCE_RUN_FULLTIME);
    ek_test::TempDir dir;
    std::string error;
    ek_test::AvSource src;
    src.seconds = 1;
    const std::vector<ek_test::Frame> frames = ek_test::make_av(dir, src, &error);
    ASSERT_FALSE(frames.empty()) << error;
    for (const ek_test::Frame &f : frames) {
        nubra_ek_tm_set_current_time_ms(kNowMs + f.pts_ms);
        ek_test::push_frame(
            [](void *, void *pack, ek_cm_stream_type_e type, int) {
                return static_cast<int32_t>(ek_cs_push_stream(CS_SINGLE_CH, type, pack));
            },
            nullptr, f);
    }
    // Frames still coming: nothing happens.
    cs_comm_channel_step(vc(), m_.get());
    EXPECT_EQ(1, sta_list_used_num(&vm()->mq_push_to_upload));
    // No frame for the stall time: the open segment is closed, its bytes freed even if their
    // upload fails, and the stream starts a new segment with its next frame.
    countdown_ms(&vm()->video_push_timer, 0);
    cs_comm_channel_step(vc(), m_.get());
    ASSERT_EQ(2, sta_list_used_num(&vm()->mq_push_to_upload));
    void *data = nullptr;
    sta_list_read_at(&vm()->mq_push_to_upload, &data, 1);
    auto *msg = static_cast<msg_push_to_upload_s *>(data);
    EXPECT_EQ(UPLOAD_FINISH, msg->state);
    EXPECT_EQ(SUSPEND_TEMPORARY, msg->suspend_type);
    EXPECT_EQ(1, msg->enable_discard);
    EXPECT_GT(msg->mux_file_info.total_size, 0);
    EXPECT_FALSE(expired(&vm()->video_push_timer));
    EXPECT_EQ(0, vc()->mux_func.cs_muxer_is_file_open(vm()->mux_pack_handle));
    nubra_ek_cs_set_status(EK_CS_IDLE_STATUS);
    nubra_ek_cs_set_balance_type(0, EK_CS_BALANCE_STOP_NONE);
}

int g_starts = 0, g_stops = 0;

TEST_F(Channel, PlanOpenAndClose) {
    m_->comm_handle = nullptr;  // credential requests fail at once
    m_->func_cb.ek_cs_push_stream_start_cb = [](int) { return ++g_starts, 0; };
    m_->func_cb.ek_cs_push_stream_stop_cb = [](int) { return ++g_stops, 0; };
    nubra_ek_cs_set_status(EK_CS_WORKING_STATUS);
    struct Case {
        cs_balance_info plan;
        cs_balance_status_e balance;
        int starts;
        bool duro_wrong;  // the application told the credentials could not be had
    } cases[] = {
        {{1, 1, 7}, EK_CS_BALANCE_RUN_FULLTIME, 1, true},
        {{2, 1, 3}, EK_CS_BALANCE_RUN_EVENT, 0, true},
        {{1, 0, 7}, EK_CS_BALANCE_STOP_NONE, 0, false},  // switched off
        {{0, 1, 7}, EK_CS_BALANCE_STOP_NONE, 0, false},
        {{5, 1, 7}, EK_CS_BALANCE_STOP_NONE, 0, true},  // a type this device does not know
    };
    for (const Case &c : cases) {
        g_starts = 0;
        g_notices.clear();
        cs_http_status_e idle = CS_HTTP_IDLE;
        nubra_ek_cs_http_opt(&vm()->copy_httpc_m, HTTP_SET_STATUS, &idle);
        _cs_balance_open(vc(), m_.get(), &c.plan);
        EXPECT_EQ(c.balance, nubra_ek_cs_get_balance_type(0)) << c.plan.cs_type;
        EXPECT_EQ(c.starts, g_starts) << c.plan.cs_type;
        EXPECT_EQ(c.duro_wrong, g_notices == std::vector<int>{EK_CS_DURO_SERVICE_WRONG}) << c.plan.cs_type;
        if (c.balance == EK_CS_BALANCE_RUN_FULLTIME) {
            EXPECT_STREQ("604800", vm()->meta_shiftduration_buf);
            EXPECT_EQ(CS_HTTP_NEED_UPDATE, conn(0));  // every kept connection renewed
            cs_http_status_e copy = CS_HTTP_NONE;
            nubra_ek_cs_http_opt(&vm()->copy_httpc_m, HTTP_GET_STATUS, &copy);
            EXPECT_EQ(CS_HTTP_NEED_UPDATE, copy);
        }
    }
    // Closing a plan while a segment is open stops the stream and closes the segment for good.
    cs_video_channel_release(vc());
    vc()->chl_params.u32MaxGopSize = 4 << 20;
    ASSERT_EQ(0, cs_video_channel_setup(vc()));
    nubra_ek_cs_set_balance_type(0, EK_CS_BALANCE_RUN_FULLTIME);
    ek_test::TempDir dir;
    std::string error;
    ek_test::AvSource src;
    src.seconds = 1;
    for (const ek_test::Frame &f : ek_test::make_av(dir, src, &error)) {
        nubra_ek_tm_set_current_time_ms(kNowMs + f.pts_ms);
        ek_test::push_frame(
            [](void *, void *pack, ek_cm_stream_type_e type, int) {
                return static_cast<int32_t>(ek_cs_push_stream(CS_SINGLE_CH, type, pack));
            },
            nullptr, f);
    }
    ASSERT_EQ(1, sta_list_used_num(&vm()->mq_push_to_upload)) << error;
    g_stops = 0;
    _cs_balance_close(vc(), m_.get());
    EXPECT_EQ(1, g_stops);
    EXPECT_EQ(EK_CS_BALANCE_STOP_NONE, nubra_ek_cs_get_balance_type(0));
    ASSERT_EQ(2, sta_list_used_num(&vm()->mq_push_to_upload));
    void *data = nullptr;
    sta_list_read_at(&vm()->mq_push_to_upload, &data, 1);
    EXPECT_EQ(UPLOAD_FINISH, static_cast<msg_push_to_upload_s *>(data)->state);
    EXPECT_EQ(SUSPEND_PERPETUAL, static_cast<msg_push_to_upload_s *>(data)->suspend_type);
    // Nothing open: closing again only sets the plan.
    _cs_balance_close(vc(), m_.get());
    EXPECT_EQ(1, g_stops);
    nubra_ek_cs_set_status(EK_CS_IDLE_STATUS);
}

int g_creates = 0;
int g_fail_at = 0;
int failing_create(ThreadParams *p) {
    return ++g_creates == g_fail_at ? -1 : HAL_ThreadCreate(p);
}

TEST_F(Channel, FailedThreadStartEndsTheThreadsItStarted) {
    m_->chl_num = 2;  // four upload threads
    for (int fail_at : {1, 2, 4}) {
        g_creates = 0;
        g_fail_at = fail_at;
        EXPECT_EQ(EK_ERR_CS_PRM_MALLOC_FAIL, cs_threads_start_with(m_.get(), failing_create)) << fail_at;
        // Every thread that did start has ended: the caller may free the channels now.
        EXPECT_EQ(0, m_->run_cs_flag);
        EXPECT_EQ(fail_at > 1 ? 1 : 0, m_->thr_msg_comm_exit) << fail_at;
        EXPECT_EQ(fail_at > 2 ? fail_at - 2 : 0, m_->thr_upload_exit) << fail_at;
    }
    g_fail_at = 0;
    ASSERT_EQ(0, cs_threads_start_with(m_.get(), failing_create));
    EXPECT_EQ(0, cs_threads_stop(m_.get()));
    EXPECT_EQ(1, m_->thr_msg_comm_exit);
    EXPECT_EQ(4, m_->thr_upload_exit);
}

}  // namespace

TEST_F(Channel, UploadStartedOverIsToldFromItsKeyFrameOn) {
    // The segment held frames 50 to 299 (PTS 2000 to 11960 ms) over the ten seconds before now;
    // a piece failed and the upload started over at the oldest key frame still in the ring.
    struct Case {
        uint64_t key_pts;
        uint32_t key_seq;
        uint64_t from_ms;  // where the stored object begins; 0: nothing of the segment is left
    } cases[] = {{6000, 150, kNowMs - 6000}, {12000, 300, 0}};
    for (const Case &c : cases) {
        g_slices.clear();
        set_used(0);
        cs_frame_info_clear(&vm()->i_frame_list);
        fill(1000, 3);
        const uint32_t head = nubra_cs_rb_tell_head(rb());
        cs_frame_info_push_at(&vm()->i_frame_list,
                              static_cast<int32_t>((head + 400) % nubra_cs_rb_tell_size(rb())), c.key_pts,
                              c.key_seq);
        uploading_info &slot = upload_cut_after_100_bytes();
        EXPECT_NE(0, pass(0));
        ASSERT_EQ(UPLOAD_NEW, state(0));
        // The segment closes; its FINISH reaches the slot with the record the packer made.
        cs_mux_file_info &f = slot.mux_file_info;
        memset(&f, 0, sizeof(f));
        f.start_ms = kNowMs - 10000;
        f.stop_ms = kNowMs;
        f.duration = 10000;
        f.pts_a = 2000;
        f.pts_b = 11960;
        f.seq_a = 50;
        f.seq_b = 299;
        f.total_size = 1100;
        f.tail_pos = static_cast<int32_t>(nubra_cs_rb_tell_tail(rb()));
        snprintf(f.filename, sizeof(f.filename), "%llu_%llu.ts", (kNowMs - 10000) / 1000ULL,
                 kNowMs / 1000ULL);
        slot.up_state = UPLOAD_FINISH;
        pass(0);  // without a connection the rest fails too, and is told with its own span
        _cs_state_report_to_user(vc(), m_.get());
        if (c.from_ms == 0) {
            ASSERT_EQ(1u, g_slices.size()) << c.key_pts;
            EXPECT_EQ((kNowMs - 10000) / 1000, g_slices[0].utc_sec_a);
            EXPECT_EQ(kNowMs / 1000, g_slices[0].utc_sec_b);
            continue;
        }
        EXPECT_EQ(c.from_ms, f.start_ms);
        EXPECT_EQ(c.key_pts, f.pts_a);
        EXPECT_EQ(c.key_seq, f.seq_a);
        char name[32];
        snprintf(name, sizeof(name), "%llu_%llu.ts", c.from_ms / 1000ULL, kNowMs / 1000ULL);
        EXPECT_STREQ(name, f.filename);
        ASSERT_EQ(2u, g_slices.size()) << c.key_pts;
        EXPECT_EQ((kNowMs - 10000) / 1000, g_slices[0].utc_sec_a);  // lost before the key frame
        EXPECT_EQ(c.from_ms / 1000, g_slices[0].utc_sec_b);
        EXPECT_EQ(EK_CS_UPLOAD_ERR, g_slices[0].state);
        // The frames told lost are those before the key frame, which is stored: none is both.
        EXPECT_EQ(50u, g_slices[0].frame_seq_a);
        EXPECT_EQ(c.key_seq - 1, g_slices[0].frame_seq_b);
        EXPECT_EQ(2000u, g_slices[0].pts_ms_a);
        EXPECT_LT(g_slices[0].pts_ms_b, c.key_pts);
        EXPECT_GT(g_slices[0].pts_ms_b, c.key_pts - 40);
        EXPECT_EQ(c.from_ms / 1000, g_slices[1].utc_sec_a);
        EXPECT_EQ(kNowMs / 1000, g_slices[1].utc_sec_b);
    }
}

TEST_F(Channel, UploadStartedOverWithoutAKeyFrameBeginsAtTheNextOne) {
    set_used(0);
    cs_frame_info_clear(&vm()->i_frame_list);
    fill(1000, 3);
    uploading_info &slot = upload_cut_after_100_bytes();
    EXPECT_NE(0, pass(0));
    ASSERT_EQ(0u, nubra_cs_rb_get_used_size(rb()));
    // The reopened upload drops what comes before the next key frame, then sends from it.
    slot.up_state = UPLOAD_RUN;
    fill(300, 4);
    EXPECT_EQ(0, pass(0));
    EXPECT_EQ(0u, nubra_cs_rb_get_used_size(rb()));
    EXPECT_EQ(2, slot.restarted);
    const uint32_t head = nubra_cs_rb_tell_head(rb());
    fill(500, 5);
    cs_frame_info_push_at(&vm()->i_frame_list,
                          static_cast<int32_t>((head + 200) % nubra_cs_rb_tell_size(rb())), 8000, 200);
    EXPECT_EQ(0, pass(0));
    EXPECT_EQ(300u, nubra_cs_rb_get_used_size(rb()));
    EXPECT_EQ(1, slot.restarted);
    EXPECT_EQ(8000u, slot.restart_pts);
    EXPECT_EQ(200u, slot.restart_seq);
    EXPECT_EQ(UPLOAD_RUN, state(0));
}
