/*
 * Checks the table that records connected viewers and the stream slots they hold. A slot is
 * claimed by peer name, channel and stream type, found again by those or by its visitor index, and
 * given back by its handle. A viewer counts as connected while at least one of its slots is held.
 * Later tests cover what outlives a slot: the generation that exposes a stale handle, and held
 * ring buffers that stay valid after the table is gone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "av/ek_avt_buffer.h"
#include "av/ek_avt_chn_mgmt.h"
#include "ek_avt_flv_demuxer.h"
#include "ek_cm.h"
#include "ek_err.h"

namespace {

// Every test starts with a new table for 3 viewers with 2 channel entries each. The deinit in
// TearDown matters because a second init on a live table is refused, which would fail the next
// test's SetUp.
struct Tables : ::testing::Test {
    static constexpr int kViewers = 3;
    static constexpr int kChannels = 2;
    void SetUp() override { ASSERT_EQ(nubra_ek_avt_chn_mgmt_init(kViewers, kChannels), 0); }
    void TearDown() override { nubra_ek_avt_chn_mgmt_deinit(); }
};

TEST_F(Tables, ClaimLookUpAndRelease) {
    avt_stream_info_s *live = nubra_ek_avt_get_idle_stream("viewer-a", 1, eAVT_VIDEO_RES_HD);
    ASSERT_NE(live, nullptr);
    // This counts viewers and not streams, so it stays at 1 when the same viewer claims a second
    // slot below.
    EXPECT_EQ(nubra_ek_avt_get_app_connect_num(), 1);
    EXPECT_EQ(nubra_ek_avt_get_idle_stream("viewer-a", 1, eAVT_VIDEO_RES_HD), nullptr);  // repeated request
    // The stream type is part of the key: the same viewer and channel get a second, separate slot
    // for talk-back.
    avt_stream_info_s *talk = nubra_ek_avt_get_idle_stream("viewer-a", 1, eAVT_RECV_STREAM);
    ASSERT_NE(talk, nullptr);
    EXPECT_EQ(nubra_ek_avt_get_app_connect_num(), 1);

    EXPECT_EQ(nubra_ek_avt_get_used_stream_by_peer("viewer-a", 1, eAVT_VIDEO_RES_HD), live);
    uint32_t channel = 99, visitor = 99;
    // Channel comes back as the number the viewer asked for, while visitor is the viewer's place
    // in the table. That place is the key for the lookup by id below. Starting both at 99 shows
    // that they were written.
    ASSERT_EQ(nubra_ek_avt_get_channel_by_stream(live, &channel, &visitor), 0);
    EXPECT_EQ(channel, 1u);
    EXPECT_EQ(nubra_ek_avt_get_used_stream_by_id(visitor, 1, eAVT_RECV_STREAM), talk);
    // Both outputs are optional, so a caller can ask just whether the slot belongs to the table.
    EXPECT_EQ(nubra_ek_avt_get_channel_by_stream(live, nullptr, nullptr), 0);

    // 7 is neither state of the flag, so the check for 1 passes only if the getter wrote the
    // value.
    uint8_t recving = 7;
    ASSERT_EQ(nubra_ek_avt_set_recv_status_by_stream(talk, 1), 0);
    ASSERT_EQ(nubra_ek_avt_get_recv_status_by_stream(live, &recving), 0);  // one flag per viewer
    EXPECT_EQ(recving, 1);

    EXPECT_EQ(nubra_ek_avt_release_stream_handle(live), 0);
    EXPECT_EQ(nubra_ek_avt_get_app_connect_num(), 1);  // the talk-back session still runs
    EXPECT_EQ(nubra_ek_avt_get_used_stream_by_peer("viewer-a", 1, eAVT_VIDEO_RES_HD), nullptr);
    EXPECT_EQ(nubra_ek_avt_release_stream_handle(talk), 0);
    EXPECT_EQ(nubra_ek_avt_get_app_connect_num(), 0);
    EXPECT_EQ(nubra_ek_avt_get_used_app_by_peer("viewer-a"), nullptr);

    EXPECT_EQ(nubra_ek_avt_release_stream_handle(nullptr), EK_ERR_AVT_INPUT_PARAM_NULL);
    // This slot has the right type but lies outside the table. It gets the same error code as a
    // null handle, so membership is checked by address.
    avt_stream_info_s outside{};
    EXPECT_EQ(nubra_ek_avt_release_stream_handle(&outside), EK_ERR_AVT_INPUT_PARAM_NULL);
    EXPECT_EQ(nubra_ek_avt_get_channel_by_stream(&outside, &channel, nullptr), EK_ERR_AVT_INPUT_PARAM_NULL);
}

TEST_F(Tables, FullTableStillServesConnectedViewers) {
    for (int i = 0; i < kViewers; ++i)
        ASSERT_NE(nubra_ek_avt_get_idle_stream(("viewer-" + std::to_string(i)).c_str(), 0, eAVT_VIDEO_RES_SD),
                  nullptr);
    EXPECT_EQ(nubra_ek_avt_get_app_connect_num(), kViewers);
    EXPECT_EQ(nubra_ek_avt_get_max_connect_num(), kViewers);
    // Both ways of adding a viewer refuse the fourth name, while a known name can still claim
    // slots below.
    EXPECT_EQ(nubra_ek_avt_get_idle_stream("viewer-new", 0, eAVT_VIDEO_RES_SD), nullptr);
    EXPECT_EQ(nubra_ek_avt_get_idle_app("viewer-new"), nullptr);
    // An existing viewer opens a second channel; a third one has no channel entry left.
    EXPECT_NE(nubra_ek_avt_get_idle_stream("viewer-1", 5, eAVT_VIDEO_RES_SD), nullptr);
    EXPECT_EQ(nubra_ek_avt_get_idle_stream("viewer-1", 6, eAVT_VIDEO_RES_SD), nullptr);
    // Neither the second channel nor the refused third one changes the viewer count.
    EXPECT_EQ(nubra_ek_avt_get_app_connect_num(), kViewers);
}

TEST_F(Tables, PeerNamesMatchExactly) {
    // The names tried below are an inner part, a shorter prefix, a longer extension and the empty
    // string. They would catch a substring search or a comparison limited to one name's length.
    ASSERT_NE(nubra_ek_avt_get_idle_stream("camera-viewer-12", 0, eAVT_VIDEO_RES_HD), nullptr);
    // A self-chosen name that is part of another viewer's name is another viewer.
    for (const char *other : {"viewer", "camera-viewer-1", "camera-viewer-123", ""}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(nubra_ek_avt_get_used_app_by_peer(other), nullptr);
        EXPECT_EQ(nubra_ek_avt_get_used_stream_by_peer(other, 0, eAVT_VIDEO_RES_HD), nullptr);
    }
    avt_stream_info_s *s = nubra_ek_avt_get_idle_stream("camera-viewer-1", 0, eAVT_VIDEO_RES_HD);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(nubra_ek_avt_get_app_connect_num(), 2);
}

TEST_F(Tables, LongPeerNamesAreCutTo127Characters) {
    // 200 characters are stored as 127 plus the terminator. The lookup cuts its argument the same
    // way, so the full name and its first 127 characters find the same viewer, while 126
    // characters are a different name.
    const std::string name(200, 'n');
    ASSERT_NE(nubra_ek_avt_get_idle_stream(name.c_str(), 0, eAVT_VIDEO_RES_HD), nullptr);
    avt_app_info_s *app = nubra_ek_avt_get_used_app_by_peer(name.c_str());
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(std::strlen(app->app_peer_name), 127u);
    EXPECT_EQ(nubra_ek_avt_get_used_app_by_peer(name.substr(0, 127).c_str()), app);
    EXPECT_EQ(nubra_ek_avt_get_used_app_by_peer(name.substr(0, 126).c_str()), nullptr);
}

TEST_F(Tables, SlotWithPendingStatusIsNotReused) {
    avt_stream_info_s *a = nubra_ek_avt_get_idle_stream("v", 0, eAVT_VIDEO_RES_HD);
    ASSERT_NE(a, nullptr);
    // With running cleared but a status still set, the slot is neither in use nor idle. The same
    // request is therefore no longer refused as a repeat, yet it must get another slot, or the
    // pending hang-up would hit the new session.
    a->status = eP2P_DEVICE_HANGUP_STATUS;  // the session ends at its next fetch
    a->running = 0;
    avt_stream_info_s *b = nubra_ek_avt_get_idle_stream("v", 0, eAVT_VIDEO_RES_HD);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
}

TEST_F(Tables, GenerationTellsAStaleHandleFromTheNewSession) {
    avt_stream_info_s *old_slot = nubra_ek_avt_get_idle_stream("v", 0, eAVT_VIDEO_RES_HD);
    ASSERT_NE(old_slot, nullptr);
    // The generation is copied before the release, because the slot's memory is reused and its own
    // field then belongs to the next session.
    const uint32_t old_gen = old_slot->generation;
    EXPECT_EQ(nubra_ek_avt_stream_is_current(old_slot, old_gen), 1);
    ASSERT_EQ(nubra_ek_avt_release_stream_handle(old_slot), 0);
    EXPECT_EQ(nubra_ek_avt_stream_is_current(old_slot, old_gen), 0);

    avt_stream_info_s *reused = nubra_ek_avt_get_idle_stream("w", 0, eAVT_VIDEO_RES_HD);
    // Getting the same address back is what gives the test its meaning: comparing pointers alone
    // could not tell the two sessions apart.
    ASSERT_EQ(reused, old_slot);  // same address, another session
    EXPECT_NE(reused->generation, old_gen);
    EXPECT_EQ(nubra_ek_avt_stream_is_current(old_slot, old_gen), 0);
    EXPECT_EQ(nubra_ek_avt_stream_is_current(reused, reused->generation), 1);
    // The zeroed slot has generation 0 and is asked about with 0, so only its address can make the
    // answer 0.
    avt_stream_info_s outside{};
    EXPECT_EQ(nubra_ek_avt_stream_is_current(&outside, 0), 0);
}

TEST_F(Tables, CollectingStopsAtTheCallersRoom) {
    for (int i = 0; i < kViewers; ++i)
        ASSERT_NE(nubra_ek_avt_get_idle_stream(("v" + std::to_string(i)).c_str(), 3, eAVT_VIDEO_RES_FL),
                  nullptr);
    avt_stream_info_s *slots[kViewers] = {};
    int num = -1;
    // Three slots match but there is room for two, so num reports the entries stored and not the
    // matches found. A full array may therefore mean that more exist.
    ASSERT_EQ(nubra_ek_avt_get_all_used_stream(3, eAVT_VIDEO_RES_FL, slots, 2, &num), 0);
    EXPECT_EQ(num, 2);
    ASSERT_EQ(nubra_ek_avt_get_all_used_stream(3, eAVT_VIDEO_RES_FL, slots, kViewers, &num), 0);
    EXPECT_EQ(num, kViewers);
    // No match is a success with num 0; the -1 below is kept for null arguments.
    ASSERT_EQ(nubra_ek_avt_get_all_used_stream(3, eAVT_VIDEO_RES_SD, slots, kViewers, &num), 0);
    EXPECT_EQ(num, 0);
    EXPECT_EQ(nubra_ek_avt_get_all_used_stream(3, eAVT_VIDEO_RES_FL, nullptr, 1, &num), -1);
    EXPECT_EQ(nubra_ek_avt_get_all_used_stream(3, eAVT_VIDEO_RES_FL, slots, 1, nullptr), -1);
}

// A sender holds the rings it writes into; the viewers' sessions end and the table goes
// away meanwhile: its writes are refused, nothing is read after it was freed.
TEST_F(Tables, HeldRingsOutliveTheirSlots) {
    ek_cm_av_data_info_s av{};
    av.eAudioType = EK_CM_AENC_TYPE_AAC;
    for (const char *peer : {"a", "b"}) {
        avt_stream_info_s *s = nubra_ek_avt_get_idle_stream(peer, 0, eAVT_VIDEO_RES_HD);
        ASSERT_NE(s, nullptr);
        s->buf_handle = ek_avt_buffer_init(8192, &av);
    }
    // This slot shares viewer and channel with the first ring but holds another kind of buffer, so
    // deinit has to choose the matching free for each slot.
    avt_stream_info_s *talk = nubra_ek_avt_get_idle_stream("a", 0, eAVT_RECV_STREAM);
    ASSERT_NE(talk, nullptr);
    talk->buf_handle = nubra_ek_avt_demux_buf_init(4096);  // freed by deinit as an unpacking buffer

    // There is room for four, yet two come back: the talk-back slot has another stream type and is
    // not held.
    void *held[4] = {};
    int num = 0;
    ASSERT_EQ(nubra_ek_avt_hold_all_stream_buffers(0, eAVT_VIDEO_RES_HD, held, 4, &num), 0);
    ASSERT_EQ(num, 2);
    const uint8_t data[16] = {1};
    EXPECT_EQ(ek_avt_write_data_to_buffer(held[0], 2, 0, data, 16, 0, 0), 0);

    nubra_ek_avt_chn_mgmt_deinit();  // frees every running slot's buffer
    // The hold keeps the memory alive after deinit, so a late write gets an error code instead of
    // touching freed memory. Each hold needs its own drop, and the handle must not be used after
    // it.
    for (int i = 0; i < num; ++i) {
        EXPECT_EQ(ek_avt_write_data_to_buffer(held[i], 2, 0, data, 16, 0, 0), EK_ERR_AVT_CHN_NOT_EXIT);
        ek_avt_buffer_drop(held[i]);
    }
    ASSERT_EQ(nubra_ek_avt_chn_mgmt_init(kViewers, kChannels), 0);  // for TearDown
}

// Runs without the fixture, since SetUp would already have made a table. The refused sizes leave
// nothing behind, as the valid init after them succeeds.
TEST(TablesInit, RefusesBadSizesAndASecondInit) {
    EXPECT_NE(nubra_ek_avt_chn_mgmt_init(0, 1), 0);
    EXPECT_NE(nubra_ek_avt_chn_mgmt_init(1, 0), 0);
    ASSERT_EQ(nubra_ek_avt_chn_mgmt_init(1, 1), 0);
    EXPECT_NE(nubra_ek_avt_chn_mgmt_init(1, 1), 0);
    nubra_ek_avt_chn_mgmt_deinit();
    nubra_ek_avt_chn_mgmt_deinit();  // harmless
    EXPECT_EQ(nubra_ek_avt_get_idle_stream("v", 0, 0), nullptr);
}

// A file name of the full 128 characters keeps its terminator.
TEST(MediaRecords, FileNameHoldsOneHundredTwentyEightCharacters) {
    // snprintf returns the length it wanted to write, so a result below the array size proves
    // nothing was cut. For 128 characters the array needs at least 129 bytes.
    const std::string name(EK_CM_FILE_NAME_LEN, 'f');
    ek_cm_download_param_s d{};
    ek_cm_file_info_s f{};
    ASSERT_LT(std::snprintf(d.file_name, sizeof d.file_name, "%s", name.c_str()), int(sizeof d.file_name));
    ASSERT_LT(std::snprintf(f.file_name, sizeof f.file_name, "%s", name.c_str()), int(sizeof f.file_name));
    EXPECT_EQ(std::string(d.file_name), name);
    EXPECT_EQ(std::string(f.file_name), name);
}

}  // namespace
