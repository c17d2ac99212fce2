// Fragmented-MP4 packer: audio configuration, track set-up, ADTS stripping, recovery from a
// failed writer, and init segment plus segments read back by ffprobe, ffmpeg and HLS.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../device_cloud/log_capture.h"
#include "cs_fmp4_packer.h"
#include "packer_support.h"
#include "ekora/video_sdk/ek_time_manage.h"

namespace {

using ek_test::channel_format;
using ek_test::Frame;
using ek_test::take_all;

// Drives the packer through its life: init with a ring buffer and a channel description, open a
// segment, write frames, close it, and exit. Fragments come out through the ring, which the tests
// drain, while the init segment is fetched separately once a key frame has set up the tracks. The
// small parsers here look inside those bytes, and the larger tests put init segment and fragments
// together and let ffprobe and ffmpeg judge them. A segment must be open before a write, and audio
// or dependent pictures are refused until a key frame arrives.
int32_t write_frame(void *packer, const Frame &f) {
    return ek_test::push_frame(nubra_fmp4_write_file, packer, f);
}

// Top-level boxes of a byte run: (type, payload).
std::vector<std::pair<std::string, std::vector<uint8_t>>> boxes(const std::vector<uint8_t> &b) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    // A box starts with eight bytes, a big-endian size and a four-character type, so fewer bytes
    // left over end the walk.
    for (size_t at = 0; at + 8 <= b.size();) {
        const size_t size = static_cast<size_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
        // The size counts its own header. A value below 8 could keep the loop from advancing, and
        // one past the end would read outside the buffer, so both stop here with the boxes found
        // so far.
        if (size < 8 || at + size > b.size()) break;
        out.emplace_back(
            std::string(b.begin() + static_cast<long>(at + 4), b.begin() + static_cast<long>(at + 8)),
            std::vector<uint8_t>(b.begin() + static_cast<long>(at + 8),
                                 b.begin() + static_cast<long>(at + size)));
        at += size;
    }
    return out;
}

// The DecoderSpecificInfo of the esds in an init segment: the AudioSpecificConfig.
std::vector<uint8_t> audio_specific_config(const uint8_t *init, uint32_t size) {
    const std::vector<uint8_t> b(init, init + size);
    for (size_t i = 0; i + 8 < b.size(); i++) {
        if (b[i] == 'e' && b[i + 1] == 's' && b[i + 2] == 'd' && b[i + 3] == 's') {
            // The search begins at the esds name, so a matching byte pattern earlier in the file
            // is not taken for the descriptor.
            for (size_t j = i; j + 6 < b.size(); j++) {
                // Tag 5 is matched only with its length spread over four bytes, the first three
                // being 0x80. The fourth, b[j + 4], holds the length and the content starts at j +
                // 5: 05 80 80 80 02 14 08 yields 14 08.
                if (b[j] == 0x05 && b[j + 1] == 0x80 && b[j + 2] == 0x80 && b[j + 3] == 0x80)
                    return std::vector<uint8_t>(b.begin() + static_cast<long>(j + 5),
                                                b.begin() + static_cast<long>(j + 5 + b[j + 4]));
            }
        }
    }
    return {};
}

// The writer counts each track's decode times from that track's first sample, so ffprobe
// shows every pushed time minus the first one of its track.
// Packet times as ffprobe gives them (track ticks: audio at the channel's 48 kHz, video at
// 90 kHz) against the pushed times in ms: both tracks count from time 0 of the pushed clock.
// Video keeps them exactly; audio runs frame after frame of exactly 1024 samples, which the
// whole milliseconds pushed can only approach, so within the millisecond.
void expect_pushed_times(const std::map<int, std::vector<long long>> &pushed,
                         const std::map<int, std::vector<long long>> &ticks) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(pushed.size(), ticks.size());
    for (const auto &kv : pushed) {
        const std::vector<long long> &got = ticks.at(kv.first);
        ASSERT_EQ(kv.second.size(), got.size()) << "stream " << kv.first;
        for (size_t i = 0; i < got.size(); ++i) {
            // Stream 0 is audio with 48 ticks per millisecond and stream 1 is video with 90. A
            // picture pushed at 40 ms must read exactly 3600 ticks, while the second audio frame,
            // at 1024 ticks, is 21.33 ms against a pushed 21 or 22.
            const double ms = kv.first == 0 ? got[i] / 48.0 : got[i] / 90.0;
            EXPECT_NEAR(double(kv.second[i]), ms, kv.first == 0 ? 1.0 : 0.0)
                << "stream " << kv.first << " #" << i;
        }
    }
}

// The parameter sets travel in the same pack as the slice, so this one pack is enough for the
// packer to set up its tracks. The vector is static, which keeps the returned reference valid.
const std::vector<uint8_t> &h264_idr() {
    // Baseline 320x240 SPS, PPS and a slice, as a camera sends a key frame.
    static const std::vector<uint8_t> f = {
        0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x0D, 0x8C, 0x8D, 0x40, 0xA0, 0xFD, 0x00, 0xF0, 0x88, 0x46, 0xA0,
        0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0,    0,    0,    1,    0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};
    return f;
}

class Fmp4Packer : public ::testing::Test {
  protected:
    void SetUp() override {
        // Sets the time manager to a known moment before each test, half a second past a whole
        // second.
        nubra_ek_tm_set_current_time_ms(1700000000500ull);
        ASSERT_EQ(RB_OK, nubra_cs_rb_init(&rb_, 4 << 20));
    }
    void TearDown() override {
        // Exit must succeed and clear the handle, also for tests that never filled h_. It comes
        // before the ring is released, because the packer was given that ring to write to.
        EXPECT_EQ(CS_MUX_OK, nubra_fmp4_exit(&h_));
        EXPECT_EQ(nullptr, h_);
        nubra_cs_rb_exit(&rb_);
    }
    cs_rb_handle *rb_ = nullptr;
    void *h_ = nullptr;
};

struct AscCase {
    ek_cm_aenc_type_e type;
    uint32_t profile;
    ek_cm_aenc_mode_e mode;
    ek_cm_aenc_sample_rate_e rate;
    std::vector<uint8_t> asc;
};

// The two bytes pack five bits of object type, four of sample-rate index, four of channel count
// and three zero bits. AAC-LC is type 2, 16 kHz has index 8 and mono is 1: 00010 1000 0001 000 is
// 0x14 0x08. The G.711A and PCM rows expect type 2 as well, although their profile is NONE.
TEST_F(Fmp4Packer, AudioSpecificConfigInTheInitSegment) {
    const AscCase cases[] = {
        {EK_CM_AENC_TYPE_AAC,
         EK_CM_AAC_TYPE_LC,
         EK_CM_AENC_MODE_MONO,
         EK_CM_AENC_SAMPLE_RATE_16000,
         {0x14, 0x08}},
        {EK_CM_AENC_TYPE_AAC,
         EK_CM_AAC_TYPE_LC,
         EK_CM_AENC_MODE_STEREO,
         EK_CM_AENC_SAMPLE_RATE_48000,
         {0x11, 0x90}},
        {EK_CM_AENC_TYPE_AAC,
         EK_CM_AAC_TYPE_MAIN,
         EK_CM_AENC_MODE_MONO,
         EK_CM_AENC_SAMPLE_RATE_96000,
         {0x08, 0x08}},
        {EK_CM_AENC_TYPE_G711A,
         EK_CM_AAC_TYPE_NONE,
         EK_CM_AENC_MODE_MONO,
         EK_CM_AENC_SAMPLE_RATE_8000,
         {0x15, 0x88}},
        {EK_CM_AENC_TYPE_PCM,
         EK_CM_AAC_TYPE_NONE,
         EK_CM_AENC_MODE_STEREO,
         EK_CM_AENC_SAMPLE_RATE_11025,
         {0x15, 0x10}},
    };
    for (const AscCase &c : cases) {
        ek_cm_av_data_info_s info = channel_format(EK_CM_VENC_TYPE_H264, c.mode, c.rate);
        info.eAudioType = c.type;
        info.u32AudioCodecOption = c.profile;
        // A local handle per case leaves the fixture's h_ null, so each case begins with a new
        // packer.
        void *h = nullptr;
        ASSERT_EQ(CS_MUX_OK, nubra_fmp4_init(&h, rb_, info));
        ASSERT_EQ(CS_MUX_OK, nubra_fmp4_open_file(h, 0));
        // The init segment does not exist before the first key frame, so even a test about audio
        // has to write one picture.
        ASSERT_EQ(CS_MUX_OK, write_frame(h, {true, true, 0, 0, h264_idr()}));
        uint8_t *init = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(CS_MUX_OK, nubra_fmp4_get_init_mp4(h, &init, &size));
        EXPECT_EQ(c.asc, audio_specific_config(init, size)) << c.rate << " Hz, mode " << c.mode;
        nubra_fmp4_exit(&h);
        // The ring is shared by the cases; emptying it after the packer is gone gives the next one
        // a clean start.
        nubra_cs_rb_reset(rb_);
    }
}

struct BadAudio {
    const char *log;
    ek_cm_av_data_info_s info;
};

TEST_F(Fmp4Packer, RefusedAudioDescriptions) {
    std::vector<BadAudio> cases;
    // Each row starts from the accepted default format and changes one field, so the logged reason
    // can only come from that field.
    auto add = [&](const char *log, auto change) {
        ek_cm_av_data_info_s info = channel_format();
        change(info);
        cases.push_back({log, info});
    };
    // Close to the valid 44100, which shows that the rate has to match a known one exactly.
    add("not support sample rate 44000",
        [](auto &i) { i.eAudioSampleRate = static_cast<ek_cm_aenc_sample_rate_e>(44000); });
    add("not support channel 2", [](auto &i) { i.eAudioMode = EK_CM_AENC_MODE_BUTT; });
    add("not support bit width 3", [](auto &i) { i.eAudioBitWidth = EK_CM_AENC_BIT_WIDTH_BUTT; });
    add("unknown audioObjectType(0)", [](auto &i) { i.u32AudioCodecOption = EK_CM_AAC_TYPE_NONE; });
    add("unknown audioObjectType(10)", [](auto &i) { i.u32AudioCodecOption = EK_CM_AAC_TYPE_BUTT; });
    add("not support format(3)", [](auto &i) { i.eAudioType = EK_CM_AENC_TYPE_G726; });
    for (const BadAudio &c : cases) {
        LogCapture log;
        // A non-null start value makes the check below meaningful: init has to clear the handle
        // itself when it fails.
        void *h = reinterpret_cast<void *>(1);
        EXPECT_EQ(CS_MUX_PARAM_INVALID, nubra_fmp4_init(&h, rb_, c.info)) << c.log;
        EXPECT_EQ(nullptr, h);
        EXPECT_TRUE(log.contains(c.log)) << log.all();
    }
    // The two missing pointers are told apart: no place for the handle is a null-pointer error,
    // while a missing ring counts as an invalid parameter.
    EXPECT_EQ(CS_MUX_PARAM_NULL_PTR, nubra_fmp4_init(nullptr, rb_, channel_format()));
    EXPECT_EQ(CS_MUX_PARAM_INVALID, nubra_fmp4_init(&h_, nullptr, channel_format()));
}

TEST_F(Fmp4Packer, TracksWaitForTheFirstKeyFrame) {
    ASSERT_EQ(CS_MUX_OK, nubra_fmp4_init(&h_, rb_, channel_format()));
    uint8_t *init = nullptr;
    uint32_t size = 0;
    cs_mux_file_info info{};
    const uint8_t adts[] = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0x21, 0x42};
    {
        LogCapture log;
        // Closing without an open segment is an error that is reported and logged, and the packer
        // stays usable for the steps that follow.
        EXPECT_EQ(CS_MUX_FILE_NOT_OPEN, nubra_fmp4_close_file(h_, &info, 0));
        EXPECT_TRUE(log.contains("fmp4_handle is closed"));
    }
    EXPECT_EQ(CS_MUX_FILE_NOT_OPEN, write_frame(h_, {true, true, 0, 0, h264_idr()}));  // no segment open
    EXPECT_EQ(CS_MUX_INIT_MP4_NOT_CREATE, nubra_fmp4_get_init_mp4(h_, &init, &size));
    EXPECT_EQ(CS_MUX_PARAM_NULL_PTR, nubra_fmp4_get_init_mp4(h_, nullptr, &size));
    EXPECT_EQ(CS_MUX_PARAM_NULL_PTR, nubra_fmp4_get_init_mp4(nullptr, &init, &size));
    EXPECT_EQ(0, nubra_fmp4_is_file_open(nullptr));

    ASSERT_EQ(CS_MUX_OK, nubra_fmp4_open_file(h_, 0));
    EXPECT_EQ(1, nubra_fmp4_is_file_open(h_));
    // Audio alone cannot start a segment, and neither can a picture that is not a key frame. Both
    // are turned away without leaving bytes in the ring or creating the init segment.
    EXPECT_EQ(CS_MUX_NEED_KEY_FRAME, write_frame(h_, {false, false, 0, 0, {adts, adts + sizeof(adts)}}));
    EXPECT_EQ(CS_MUX_NEED_KEY_FRAME, write_frame(h_, {true, false, 0, 0, {0, 0, 0, 1, 0x41, 0x9A}}));
    EXPECT_EQ(0u, nubra_cs_rb_get_used_size(rb_));
    EXPECT_EQ(CS_MUX_INIT_MP4_NOT_CREATE, nubra_fmp4_get_init_mp4(h_, &init, &size));

    ASSERT_EQ(CS_MUX_OK, write_frame(h_, {true, true, 40, 1, h264_idr()}));
    ASSERT_EQ(CS_MUX_OK, nubra_fmp4_get_init_mp4(h_, &init, &size));
    std::vector<std::string> types;
    for (const auto &b : boxes(std::vector<uint8_t>(init, init + size))) types.push_back(b.first);
    EXPECT_EQ((std::vector<std::string>{"ftyp", "moov"}), types);
    // A picture's fragment is published with the next write or at the close: until then
    // further packs of its frame may still join its sample.
    EXPECT_EQ(0u, nubra_cs_rb_get_used_size(rb_));
    ASSERT_EQ(CS_MUX_OK, nubra_fmp4_close_file(h_, &info, 0));
    types.clear();
    for (const auto &b : boxes(take_all(rb_))) types.push_back(b.first);
    EXPECT_EQ((std::vector<std::string>{"moof", "mdat"}), types);  // the segment carries no header
    EXPECT_EQ(0, nubra_fmp4_is_file_open(h_));
    // The file name is made of the segment's start and stop times in whole seconds.
    EXPECT_EQ(std::to_string(info.start_ms / 1000) + "_" + std::to_string(info.stop_ms / 1000) + ".m4s",
              info.filename);
    // Only one frame was accepted, so both pairs show its PTS 40 and sequence 1. The packs refused
    // earlier, all at PTS 0, left no trace in the range.
    EXPECT_EQ((std::vector<uint64_t>{40, 1, 40, 1}),
              (std::vector<uint64_t>{info.pts_a, info.seq_a, info.pts_b, info.seq_b}));
}

struct AdtsCase {
    const char *name;
    std::vector<uint8_t> pack;
    int32_t result;
    std::vector<uint8_t> sample;  // what the mdat carries
};

TEST_F(Fmp4Packer, AdtsHeadersAreStripped) {
    ASSERT_EQ(CS_MUX_OK, nubra_fmp4_init(&h_, rb_, channel_format()));
    ASSERT_EQ(CS_MUX_OK, nubra_fmp4_open_file(h_, 0));
    // Audio is accepted only after a key frame, so one goes in before the ADTS cases.
    ASSERT_EQ(CS_MUX_OK, write_frame(h_, {true, true, 0, 0, h264_idr()}));
    const uint8_t one[] = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x3F, 0xFC, 0x21, 0x42};
    ASSERT_EQ(CS_MUX_OK,
              write_frame(h_, {false, false, 40, 0, {one, one + sizeof(one)}}));  // publishes the picture
    // Throws away the picture and the first audio frame, so that each case below sees only its own
    // output.
    take_all(rb_);
    // The low bit of the second byte tells whether a CRC follows: with 0xF1 the header is 7 bytes
    // and a pack of 9 leaves 2, with 0xF0 it is 9 bytes and a pack of 11 leaves the same 2. A pack
    // must hold at least one byte beyond its header.
    const AdtsCase cases[] = {
        {"no CRC: 7 header bytes",
         {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x3F, 0xFC, 0x21, 0x42},
         CS_MUX_OK,
         {0x21, 0x42}},
        {"CRC: 9 header bytes",
         {0xFF, 0xF0, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0xAA, 0xBB, 0x21, 0x42},
         CS_MUX_OK,
         {0x21, 0x42}},
        {"no sync word", {0xFE, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0x21}, CS_MUX_OTHER_ERR, {}},
        {"shorter than its header", {0xFF, 0xF0, 0x50, 0x80, 0x01, 0x7F, 0xFC}, CS_MUX_OTHER_ERR, {}},
        {"header only", {0xFF, 0xF1, 0x50, 0x80, 0x00, 0xFF, 0xFC}, CS_MUX_OTHER_ERR, {}},
        {"one byte", {0xFF}, CS_MUX_OTHER_ERR, {}},
    };
    for (const AdtsCase &c : cases) {
        EXPECT_EQ(c.result, write_frame(h_, {false, false, 80, 0, c.pack})) << c.name;
        const auto b = boxes(take_all(rb_));
        // An empty sample marks a refused pack, which must not leave even part of a fragment in
        // the ring.
        if (c.sample.empty()) {
            EXPECT_TRUE(b.empty()) << c.name;
            continue;
        }
        // An accepted audio frame is published at once as a moof and an mdat, and the mdat payload
        // is the frame without its header.
        ASSERT_EQ(2u, b.size()) << c.name;
        EXPECT_EQ("mdat", b[1].first);
        EXPECT_EQ(c.sample, b[1].second) << c.name;
    }
}

// A writer whose output failed used to swallow everything after it while reporting success.
// Now the failure is reported, frames wait for a key frame, and a new writer carries on.
TEST_F(Fmp4Packer, RecoversFromAFailedOutputAtTheNextKeyFrame) {
    ek_test::TempDir dir;
    ek_test::AvSource src;
    src.seconds = 3;
    std::string err;
    const std::vector<Frame> frames = ek_test::make_av(dir, src, &err);
    ASSERT_FALSE(frames.empty()) << err;

    // Replaces the fixture's 4 MiB ring with one of 8 KiB. The new ring is stored in rb_ again, so
    // TearDown releases it.
    nubra_cs_rb_exit(&rb_);
    ASSERT_EQ(RB_OK, nubra_cs_rb_init(&rb_, 8 * 1024));  // room for a few frames only
    cs_rb_handle *small = rb_;
    ASSERT_EQ(CS_MUX_OK, nubra_fmp4_init(&h_, small, channel_format()));
    ASSERT_EQ(CS_MUX_OK, nubra_fmp4_open_file(h_, 0));
    size_t i = 0;
    while (!frames[i].video) i++;  // audio ahead of the first key frame waits for the video track
    int32_t rc = CS_MUX_OK;
    // The increment still runs after the failing write, so i ends up one past the frame that was
    // lost, and the later loops carry on from there without sending it again.
    for (; i < frames.size() && rc == CS_MUX_OK; i++) rc = write_frame(h_, frames[i]);  // nobody drains
    ASSERT_EQ(CS_MUX_OTHER_ERR, rc);
    take_all(small);  // the uploads catch up
    cs_mux_file_info info{};
    ASSERT_EQ(CS_MUX_OK, nubra_fmp4_close_file(h_, &info, 0));  // the damaged segment still closes
    EXPECT_EQ(0, nubra_fmp4_is_file_open(h_));

    ASSERT_EQ(CS_MUX_OK, nubra_fmp4_open_file(h_, 0));
    // Reopening is not enough: the frames that follow depend on pictures the new writer never saw,
    // so they are refused until the next key frame and the ring has to stay empty.
    for (; i < frames.size() && !(frames[i].video && frames[i].key); i++)
        EXPECT_EQ(CS_MUX_NEED_KEY_FRAME, write_frame(h_, frames[i])) << "frame at " << frames[i].pts_ms;
    EXPECT_EQ(0u, nubra_cs_rb_get_used_size(small));
    // Without another key frame in the source, the recovery below would pass without having
    // written anything.
    ASSERT_LT(i, frames.size());
    std::map<int, std::vector<long long>> pushed;
    std::vector<uint8_t> segment;
    for (; i < frames.size(); i++) {
        ASSERT_EQ(CS_MUX_OK, write_frame(h_, frames[i])) << "frame at " << frames[i].pts_ms;
        pushed[frames[i].video ? 1 : 0].push_back(static_cast<long long>(frames[i].pts_ms));
        // Draining after each write keeps the small ring from filling up a second time.
        const std::vector<uint8_t> b = take_all(small);
        segment.insert(segment.end(), b.begin(), b.end());
    }
    ASSERT_EQ(CS_MUX_OK, nubra_fmp4_close_file(h_, &info, 0));
    EXPECT_EQ(static_cast<size_t>(info.total_size), segment.size());

    // The new writer's fragments play behind the init segment made before the failure.
    uint8_t *init = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(CS_MUX_OK, nubra_fmp4_get_init_mp4(h_, &init, &size));
    // The init segment dates from the first key frame, before the failure, so the file plays only
    // if the new writer kept the same tracks and settings.
    std::vector<uint8_t> file(init, init + size);
    file.insert(file.end(), segment.begin(), segment.end());
    ek_test::write_file(dir.file("recovered.mp4"), file);
    const ek_test::Probe p = ek_test::probe(dir.file("recovered.mp4"));
    std::map<int, std::vector<long long>> seen;
    for (const auto &k : p.packets) seen[k.stream].push_back(k.pts);
    // The recovered fragments must carry the times as pushed, not times restarted from zero at the
    // recovery.
    expect_pushed_times(pushed, seen);
    EXPECT_EQ("", ek_test::decode_errors(dir.file("recovered.mp4")));
}

// Takes over the fixture's ring and handle and adds a codec switch: true stands for H.265, false
// for H.264.
class Fmp4PackerFfmpeg : public Fmp4Packer, public ::testing::WithParamInterface<bool> {};

// Segments cut before key frames behind one init segment: concatenated they play, and an
// HLS playlist with EXT-X-MAP over them plays.
TEST_P(Fmp4PackerFfmpeg, InitAndSegmentsPlay) {
    const bool hevc = GetParam();
    ASSERT_EQ(CS_MUX_OK,
              nubra_fmp4_init(&h_, rb_, channel_format(hevc ? EK_CM_VENC_TYPE_H265 : EK_CM_VENC_TYPE_H264)));
    ek_test::TempDir dir;
    ek_test::AvSource src;
    src.hevc = hevc;
    // With a key frame each second, 3.5 seconds of video give four segments, the last of them half
    // as long.
    src.seconds = 3.5;
    std::string err;
    const std::vector<Frame> frames = ek_test::make_av(dir, src, &err);
    ASSERT_FALSE(frames.empty()) << err;

    std::vector<std::string> names;
    std::vector<uint8_t> all;
    std::map<int, std::vector<long long>> pushed;  // 0 audio, 1 video
    // Closes the current segment and moves it from the ring to a file of its own, while also
    // collecting its bytes for the joined file. The caller has to open the next segment.
    auto close = [&] {
        cs_mux_file_info info{};
        ASSERT_EQ(CS_MUX_OK, nubra_fmp4_close_file(h_, &info, 0));
        // The ring is emptied at each cut, so what it holds now must be exactly the segment just
        // closed.
        EXPECT_EQ(static_cast<uint32_t>(info.total_size), nubra_cs_rb_get_used_size(rb_));
        const std::vector<uint8_t> bytes = take_all(rb_);
        names.push_back("seg" + std::to_string(names.size()) + ".m4s");
        ek_test::write_file(dir.file(names.back()), bytes);
        all.insert(all.end(), bytes.begin(), bytes.end());
    };
    ASSERT_EQ(CS_MUX_OK, nubra_fmp4_open_file(h_, 0));
    for (const Frame &f : frames) {
        // The cut comes before the key frame is written, so that frame opens the new segment. The
        // key frame at time 0 is left out, because the first segment is already open and holds no
        // picture yet.
        if (f.video && f.key && f.pts_ms > 0) {
            close();
            ASSERT_EQ(CS_MUX_OK, nubra_fmp4_open_file(h_, 0));
        }
        const int32_t rc = write_frame(h_, f);
        // A refusal is tolerated only until the first picture has been accepted; after that the
        // same code fails the test at the ASSERT below.
        if (rc == CS_MUX_NEED_KEY_FRAME && pushed.count(1) == 0) {
            ASSERT_FALSE(f.video);  // audio ahead of the first key frame waits for the video track
            continue;
        }
        ASSERT_EQ(CS_MUX_OK, rc) << "frame at " << f.pts_ms;
        pushed[f.video ? 1 : 0].push_back(static_cast<long long>(f.pts_ms));
    }
    close();
    ASSERT_EQ(4u, names.size());
    uint8_t *init = nullptr;
    uint32_t init_size = 0;
    // Fetched after the last close: the init segment belongs to the packer rather than to one
    // segment and is still there when none is open.
    ASSERT_EQ(CS_MUX_OK, nubra_fmp4_get_init_mp4(h_, &init, &init_size));
    const std::vector<uint8_t> init_bytes(init, init + init_size);
    ek_test::write_file(dir.file("init.mp4"), init_bytes);

    std::vector<uint8_t> joined = init_bytes;
    joined.insert(joined.end(), all.begin(), all.end());
    const std::string file = dir.file("all.mp4");
    ek_test::write_file(file, joined);
    const ek_test::Probe p = ek_test::probe(file);
    EXPECT_EQ("", p.log);
    // The init segment lists audio first, as its tracks were added.
    EXPECT_EQ((std::map<int, std::string>{{0, "aac"}, {1, hevc ? "hevc" : "h264"}}), p.codecs);
    std::map<int, std::vector<long long>> seen;
    for (const auto &k : p.packets) seen[k.stream].push_back(k.pts);
    expect_pushed_times(pushed, seen);
    size_t key = 0, video = 0;
    for (const auto &k : p.packets) {
        if (k.stream != 1) continue;
        // The first picture must be marked as a key frame, since a player cannot start on any
        // other.
        if (video++ == 0) {
            EXPECT_TRUE(k.key);
        }
        key += k.key;
    }
    EXPECT_EQ(4u, key);  // one key frame per second
    EXPECT_EQ("", ek_test::decode_errors(file));

    // The playlist names its files without a path, so they are looked up beside it, and this is
    // why the init segment and all segments sit in the same directory.
    std::string list =
        "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
        "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MAP:URI=\"init.mp4\"\n";
    for (const std::string &n : names) list += "#EXTINF:1.0,\n" + n + "\n";
    // The end tag tells the reader that no more segments will come, so it stops after the last
    // instead of polling the list again.
    list += "#EXT-X-ENDLIST\n";
    ek_test::write_file(dir.file("list.m3u8"), std::vector<uint8_t>(list.begin(), list.end()));
    EXPECT_EQ("", ek_test::decode_errors(dir.file("list.m3u8")));
    const ek_test::Probe hls = ek_test::probe(dir.file("list.m3u8"));
    // Played through the list, the total must equal the frames accepted by the packer, so none is
    // lost or doubled where one segment ends and the next begins.
    EXPECT_EQ(pushed[0].size() + pushed[1].size(), hls.packets.size()) << hls.log;
}

// Runs the test once for each codec and puts the codec into the test name instead of an index.
INSTANTIATE_TEST_SUITE_P(Codecs, Fmp4PackerFfmpeg, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "H265" : "H264"; });

}  // namespace
