// MPEG-TS packer: result codes, segment records and names, and segments of ffmpeg-made
// H.264/H.265 with AAC read back by ffprobe and ffmpeg, alone and concatenated.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../device_cloud/log_capture.h"
#include "cs_ts_packer.h"
#include "packer_support.h"
#include "ekora/video_sdk/ek_time_manage.h"

namespace {

using ek_test::channel_format;
using ek_test::Frame;

int32_t write_frame(void *packer, const Frame &f) {
    return ek_test::push_frame(nubra_ts_write_file, packer, f);
}

// The half second matters: names use whole seconds, and a start up to 499 ms after this instant
// still falls in second 1700000000.
constexpr uint64_t kCloudMs = 1700000000500ull;

// Gives each test a 4 MiB ring and an H.264 packer writing into it, with the clock set to a known
// time. No segment is open yet, so a test must open one before it writes frames.
class TsPacker : public ::testing::Test {
  protected:
    void SetUp() override {
        nubra_ek_tm_set_current_time_ms(kCloudMs);
        ASSERT_EQ(RB_OK, nubra_cs_rb_init(&rb_, 4 << 20));
        ASSERT_EQ(CS_MUX_OK, nubra_ts_init(&packer_, rb_, channel_format(EK_CM_VENC_TYPE_H264)));
    }
    void TearDown() override {
        // The packer goes before the ring it was made on, and its exit must also null the caller's
        // handle.
        EXPECT_EQ(CS_MUX_OK, nubra_ts_exit(&packer_));
        EXPECT_EQ(nullptr, packer_);
        nubra_cs_rb_exit(&rb_);
    }
    // Takes the closed segment's bytes out of the ring, checking its record against the ring.
    std::vector<uint8_t> drain(const cs_mux_file_info &info) {
        // The used size equals one segment's size only if the ring was empty when that segment
        // began, so drain each segment before writing the next. Both checks come before the read,
        // which empties the ring.
        EXPECT_EQ(static_cast<uint32_t>(info.total_size), nubra_cs_rb_get_used_size(rb_));
        EXPECT_EQ(static_cast<uint32_t>(info.tail_pos), nubra_cs_rb_tell_tail(rb_));
        std::vector<uint8_t> bytes(nubra_cs_rb_get_used_size(rb_));
        if (!bytes.empty()) {
            EXPECT_EQ(RB_OK, nubra_cs_rb_read(rb_, bytes.data(), static_cast<uint32_t>(bytes.size())));
        }
        return bytes;
    }
    cs_rb_handle *rb_ = nullptr;
    void *packer_ = nullptr;
};

TEST_F(TsPacker, ResultCodes) {
    // A non-null start value lets the null check below show that the refused init cleared the
    // handle itself.
    void *h = reinterpret_cast<void *>(1);
    EXPECT_EQ(CS_MUX_PARAM_NULL_PTR, nubra_ts_init(nullptr, rb_, channel_format(EK_CM_VENC_TYPE_H264)));
    EXPECT_EQ(CS_MUX_PARAM_INVALID, nubra_ts_init(&h, nullptr, channel_format(EK_CM_VENC_TYPE_H264)));
    EXPECT_EQ(nullptr, h);

    const uint8_t adts[] = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0x21};
    ek_cm_aenc_pack_s a{const_cast<uint8_t *>(adts), sizeof(adts), 0, 0};
    cs_mux_file_info info{};
    {
        LogCapture log;
        EXPECT_EQ(CS_MUX_FILE_NOT_OPEN, nubra_ts_write_file(packer_, &a, EK_CM_STREAM_TYPE_AUDIO, 0));
        EXPECT_EQ(CS_MUX_FILE_NOT_OPEN, nubra_ts_close_file(packer_, &info, 0));
        EXPECT_TRUE(log.contains("ts_handle is closed"));
    }
    EXPECT_EQ(CS_MUX_PARAM_NULL_PTR, nubra_ts_open_file(nullptr, 0));
    EXPECT_EQ(CS_MUX_PARAM_NULL_PTR, nubra_ts_write_file(nullptr, &a, EK_CM_STREAM_TYPE_AUDIO, 0));
    // The packer is closed here, yet the missing record is what gets reported, so the null check
    // comes ahead of the open check that answered CS_MUX_FILE_NOT_OPEN above.
    EXPECT_EQ(CS_MUX_PARAM_NULL_PTR, nubra_ts_close_file(packer_, nullptr, 0));
    EXPECT_EQ(0, nubra_ts_is_file_open(nullptr));

    ASSERT_EQ(CS_MUX_OK, nubra_ts_open_file(packer_, 0));
    EXPECT_EQ(1, nubra_ts_is_file_open(packer_));
    EXPECT_EQ(CS_MUX_PARAM_NULL_PTR, nubra_ts_write_file(packer_, nullptr, EK_CM_STREAM_TYPE_AUDIO, 0));
    EXPECT_EQ(CS_MUX_OK, nubra_ts_write_file(packer_, &a, EK_CM_STREAM_TYPE_BUTT, 0));  // ignored
    // The ring is still empty, so opening a segment writes nothing by itself, and neither does the
    // ignored pack.
    EXPECT_EQ(0u, nubra_cs_rb_get_used_size(rb_));
    ASSERT_EQ(CS_MUX_OK, nubra_ts_open_file(packer_, 0));  // reopening replaces the writer
    // No frame was written to this segment, and closing it still succeeds.
    ASSERT_EQ(CS_MUX_OK, nubra_ts_close_file(packer_, &info, 0));
    EXPECT_EQ(0, nubra_ts_is_file_open(packer_));
}

// A codec the packer cannot carry fails the open and leaves no segment open.
TEST_F(TsPacker, RefusedCodecLeavesNothingOpen) {
    void *other = nullptr;
    // Init accepts the codec; the refusal comes only at open. This packer shares the fixture's
    // ring, so the used size further down would reveal any bytes it left there.
    ASSERT_EQ(CS_MUX_OK, nubra_ts_init(&other, rb_, channel_format(EK_CM_VENC_TYPE_BUTT)));
    EXPECT_EQ(CS_MUX_PARAM_INVALID, nubra_ts_open_file(other, 0));
    EXPECT_EQ(0, nubra_ts_is_file_open(other));
    const uint8_t adts[] = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0x21};
    ek_cm_aenc_pack_s a{const_cast<uint8_t *>(adts), sizeof(adts), 0, 0};
    EXPECT_EQ(CS_MUX_FILE_NOT_OPEN, nubra_ts_write_file(other, &a, EK_CM_STREAM_TYPE_AUDIO, 0));
    EXPECT_EQ(0u, nubra_cs_rb_get_used_size(rb_));
    EXPECT_EQ(CS_MUX_OK, nubra_ts_exit(&other));
}

// A shift in seconds, passed to both open and close, and the whole second the segment should then
// start in. For -10, 1700000000500 - 10000 = 1699999990500, so start_s is 1699999990.
struct NameCase {
    int32_t shift;
    uint64_t start_s;
};

TEST_F(TsPacker, SegmentTimesAndNames) {
    const NameCase cases[] = {
        {0, kCloudMs / 1000}, {-10, (kCloudMs - 10000) / 1000}, {5, (kCloudMs + 5000) / 1000}};
    for (const NameCase &c : cases) {
        // The previous round left the clock a second back, so each round sets it again before
        // opening.
        nubra_ek_tm_set_current_time_ms(kCloudMs);
        ASSERT_EQ(CS_MUX_OK, nubra_ts_open_file(packer_, c.shift));
        cs_mux_file_info info{};
        LogCapture log(eLOG_WARN);
        // The clock reads no later at the close than at the open (here it stepped back,
        // as a close in the same millisecond would read it), so the segment is given one second.
        nubra_ek_tm_set_current_time_ms(kCloudMs - 1000);
        ASSERT_EQ(CS_MUX_OK, nubra_ts_close_file(packer_, &info, c.shift));
        EXPECT_TRUE(log.contains("wrong video duration, start_ms ")) << log.all();
        EXPECT_EQ(c.start_s, info.start_ms / 1000);
        // The subtraction is unsigned, so a start even 1 ms too early wraps to a huge number and
        // fails too. The accepted range is the shifted time up to 499 ms after it.
        EXPECT_LT(info.start_ms - (kCloudMs + static_cast<int64_t>(c.shift) * 1000), 500u);
        EXPECT_EQ(info.start_ms + 1000, info.stop_ms);
        EXPECT_EQ(1000, info.duration);
        // For a shift of 5 the start is in second 1700000005 and the stop one second later, giving
        // 1700000005_1700000006.ts.
        EXPECT_EQ(std::to_string(c.start_s) + "_" + std::to_string(info.stop_ms / 1000) + ".ts",
                  info.filename);
    }
    // Time that passes between open and close is the duration; no warning then.
    nubra_ek_tm_set_current_time_ms(kCloudMs);
    ASSERT_EQ(CS_MUX_OK, nubra_ts_open_file(packer_, 0));
    nubra_ek_tm_set_current_time_ms(kCloudMs + 9500);
    cs_mux_file_info info{};
    LogCapture log(eLOG_WARN);
    ASSERT_EQ(CS_MUX_OK, nubra_ts_close_file(packer_, &info, 0));
    EXPECT_FALSE(log.contains("wrong video duration"));
    EXPECT_NEAR(9500, info.duration, 400);
}

// The segment's first and last video frames, including a first frame with PTS 0 and sequence 0.
TEST_F(TsPacker, FirstAndLastVideoFrames) {
    std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65, 0x88, 0x84}, p = {0, 0, 0, 1, 0x41, 0x9A};
    const std::vector<Frame> frames = {
        {true, true, 0, 0, idr}, {true, false, 40, 1, p}, {true, false, 80, 2, p}};
    ASSERT_EQ(CS_MUX_OK, nubra_ts_open_file(packer_, 0));
    for (const Frame &f : frames) ASSERT_EQ(CS_MUX_OK, write_frame(packer_, f));
    cs_mux_file_info info{};
    ASSERT_EQ(CS_MUX_OK, nubra_ts_close_file(packer_, &info, 0));
    // Zero is a real first value here. A packer that took 0 to mean "not set yet" would report 40
    // and 1 from the second frame instead.
    EXPECT_EQ(0u, info.pts_a);
    EXPECT_EQ(0u, info.seq_a);
    EXPECT_EQ(80u, info.pts_b);
    EXPECT_EQ(2u, info.seq_b);
    drain(info);

    ASSERT_EQ(CS_MUX_OK, nubra_ts_open_file(packer_, 0));  // a new segment starts its own record
    ASSERT_EQ(CS_MUX_OK, write_frame(packer_, {true, true, 120, 3, idr}));
    ASSERT_EQ(CS_MUX_OK, nubra_ts_close_file(packer_, &info, 0));
    // With a single frame, first and last are the same, and nothing of the earlier segment's 0 and
    // 80 may remain.
    EXPECT_EQ((std::vector<uint64_t>{120, 3, 120, 3}),
              (std::vector<uint64_t>{info.pts_a, info.seq_a, info.pts_b, info.seq_b}));
}

// Packets the ring cannot take are reported and not counted in the segment.
TEST_F(TsPacker, FullRingIsReported) {
    cs_rb_handle *small = nullptr;
    // Room for exactly four 188-byte TS packets. They carry at most 4 * 184 = 736 bytes of
    // payload, so the 1000-byte frame below cannot fit.
    ASSERT_EQ(RB_OK, nubra_cs_rb_init(&small, 188 * 4));
    void *h = nullptr;
    ASSERT_EQ(CS_MUX_OK, nubra_ts_init(&h, small, channel_format(EK_CM_VENC_TYPE_H265)));
    ASSERT_EQ(CS_MUX_OK, nubra_ts_open_file(h, 0));
    std::vector<uint8_t> big(1000, 0x11);
    big[3] = 1;
    ek_cm_venc_pack_s v{big.data(), static_cast<uint32_t>(big.size()), 0, EK_CM_FRAME_TYPE_I, 0};
    EXPECT_EQ(CS_MUX_OTHER_ERR, nubra_ts_write_file(h, &v, EK_CM_STREAM_TYPE_VIDEO, 1));
    cs_mux_file_info info{};
    ASSERT_EQ(CS_MUX_OK, nubra_ts_close_file(h, &info, 0));
    // The failed write is not rolled back: the four packets that fitted stay in the ring and count
    // in the size, 752 bytes, and the segment still closes normally.
    EXPECT_EQ(188 * 4, info.total_size);
    EXPECT_EQ(0u, info.pts_a + info.seq_b);  // the frame did not make it
    nubra_ts_exit(&h);
    nubra_cs_rb_exit(&small);
}

// The parameter is true for H.265 and false for H.264. The fixture's own packer stays unopened;
// the test makes another for the codec on the same ring.
class TsPackerFfmpeg : public TsPacker, public ::testing::WithParamInterface<bool> {};

// Segments cut before key frames, as the recorder does; each one plays on its own and all
// of them concatenated play with rising timestamps.
TEST_P(TsPackerFfmpeg, SegmentsPlayAloneAndConcatenated) {
    const bool hevc = GetParam();
    void *h = nullptr;
    ASSERT_EQ(CS_MUX_OK,
              nubra_ts_init(&h, rb_, channel_format(hevc ? EK_CM_VENC_TYPE_H265 : EK_CM_VENC_TYPE_H264)));
    ek_test::TempDir dir;
    ek_test::AvSource src;
    src.hevc = hevc;
    src.seconds = 3.5;
    std::string err;
    const std::vector<Frame> frames = ek_test::make_av(dir, src, &err);
    ASSERT_FALSE(frames.empty()) << err;

    struct Segment {
        std::string file;
        std::map<int, std::vector<long long>> pushed;  // stream index (0 audio, 1 video) -> PTS
    };
    // One segment exists from the start, so back() is valid before the first cut.
    std::vector<Segment> segments(1);
    std::vector<uint8_t> all;
    // Ends the current segment and empties the ring for the next one. It must run before a new
    // Segment is appended, since it names and fills the last one. An ASSERT failing in here leaves
    // only the lambda, not the test.
    auto close = [&] {
        cs_mux_file_info info{};
        ASSERT_EQ(CS_MUX_OK, nubra_ts_close_file(h, &info, 0));
        const std::vector<uint8_t> bytes = drain(info);
        segments.back().file = dir.file("seg" + std::to_string(segments.size()) + ".ts");
        ek_test::write_file(segments.back().file, bytes);
        all.insert(all.end(), bytes.begin(), bytes.end());
    };
    ASSERT_EQ(CS_MUX_OK, nubra_ts_open_file(h, 0));
    for (const Frame &f : frames) {
        // The check on the time keeps the opening key frame at 0 from closing a segment that has
        // no frames yet.
        if (f.video && f.key && f.pts_ms > 0) {
            close();
            segments.emplace_back();
            ASSERT_EQ(CS_MUX_OK, nubra_ts_open_file(h, 0));
        }
        ASSERT_EQ(CS_MUX_OK, write_frame(h, f));
        // TS timestamps run at 90 kHz, so 40 ms becomes 3600. These are compared unchanged with
        // what ffprobe reads.
        segments.back().pushed[f.video ? 1 : 0].push_back(static_cast<long long>(f.pts_ms) * 90);
    }
    close();
    // The 3.5 seconds of source should have key frames after the first at three points, and three
    // cuts make four segments.
    ASSERT_EQ(4u, segments.size());

    for (const Segment &s : segments) {
        SCOPED_TRACE(s.file);
        const ek_test::Probe p = ek_test::probe(s.file);
        EXPECT_EQ("", p.log);
        EXPECT_EQ((std::map<int, std::string>{{0, "aac"}, {1, hevc ? "hevc" : "h264"}}), p.codecs);
        std::map<int, std::vector<long long>> seen;
        for (const auto &k : p.packets) seen[k.stream].push_back(k.pts);
        // Comparing whole maps catches a lost, repeated, reordered or retimed packet, and also one
        // in an unexpected stream.
        EXPECT_EQ(s.pushed, seen);
        ASSERT_FALSE(p.packets.empty());
        EXPECT_TRUE(p.packets.front().key);
        // ffprobe lists a picture once the next one began, so audio may come first; the
        // segment's first picture is still a key frame.
        const auto first_video = std::find_if(p.packets.begin(), p.packets.end(),
                                              [](const ek_test::Packet &k) { return k.stream == 1; });
        ASSERT_NE(p.packets.end(), first_video);
        EXPECT_TRUE(first_video->key);
        EXPECT_EQ(s.pushed.at(1).front(), first_video->pts);
        EXPECT_EQ("", ek_test::decode_errors(s.file));
        EXPECT_EQ("", ek_test::decode_errors(s.file, "warning"));
    }

    const std::string joined = dir.file("all.ts");
    ek_test::write_file(joined, all);
    const ek_test::Probe p = ek_test::probe(joined);
    std::map<int, std::vector<long long>> seen;
    for (const auto &k : p.packets) seen[k.stream].push_back(k.pts);
    size_t pushed = 0;
    for (const auto &kv : seen) {
        // is_sorted lets equal neighbours pass, so the adjacent_find check after it is what makes
        // the timestamps strictly rising across the joins.
        EXPECT_TRUE(std::is_sorted(kv.second.begin(), kv.second.end())) << "stream " << kv.first;
        EXPECT_EQ(kv.second.end(), std::adjacent_find(kv.second.begin(), kv.second.end()))
            << "stream " << kv.first;
        pushed += kv.second.size();
    }
    // Here pushed counts packets read back from the joined file, so equality means no frame was
    // lost or split where segments meet.
    EXPECT_EQ(frames.size(), pushed);
    EXPECT_EQ("", ek_test::decode_errors(joined));
    nubra_ts_exit(&h);
}

INSTANTIATE_TEST_SUITE_P(Codecs, TsPackerFfmpeg, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "H265" : "H264"; });

}  // namespace
