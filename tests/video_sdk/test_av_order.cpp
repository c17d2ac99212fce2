// A stream's frames on their way to a container: handed on at once from the caller's buffers
// when nothing waits, held only while the other track is behind (converted audio's delay,
// pictures whose decode times lag, a recording waiting for its key frame), merged in time
// order, and drained at the end of a run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../media/media_builders.h"
#include "ek_aac_convert.h"
#include "ek_av_order.h"

namespace {

using h26x::Bytes;

struct Seen {
    ek_cm_stream_type_e type;
    int64_t pts, dts;
    uint32_t flags;
    Bytes data;
    bool from_caller;  // the bytes are the caller's own (not a copy)
};

struct Sink {
    std::vector<Seen> out;
    std::vector<const uint8_t *> caller;  // buffers the test lent in the call being made
    int result = 0;

    static int emit(void *user, const ek_av_frame_s *f) {
        Sink *s = static_cast<Sink *>(user);
        Seen e{f->type, f->pts, f->dts, f->flags, {}, false};
        for (uint32_t i = 0; i < f->count; ++i) {
            e.data.insert(e.data.end(), f->parts[i].data, f->parts[i].data + f->parts[i].bytes);
            for (const uint8_t *p : s->caller) e.from_caller = e.from_caller || p == f->parts[i].data;
        }
        s->out.push_back(e);
        return s->result;
    }
};

ek_cm_av_data_info_s format(ek_cm_aenc_type_e audio, uint32_t rate = 16000) {
    ek_cm_av_data_info_s f{};
    f.eAudioType = audio;
    f.u32AudioCodecOption = EK_CM_AAC_TYPE_LC;
    f.eAudioMode = EK_CM_AENC_MODE_MONO;
    f.eAudioBitWidth = EK_CM_AENC_BIT_WIDTH_16;
    f.eAudioSampleRate = static_cast<ek_cm_aenc_sample_rate_e>(rate);
    f.u32SampleNumPerFrame = 1024;
    f.eVideoType = EK_CM_VENC_TYPE_H264;
    f.u32Framerate = 25;
    return f;
}

struct Stream {
    Sink sink;
    void *order = nullptr;
    Bytes key = h26x::annexb({h26x::avc_sps(h26x::AvcSps{}), h26x::avc_pps(0, 0), h26x::avc_slice(5, 60)});
    Bytes inter = h26x::annexb({h26x::avc_slice(1, 40)});
    Bytes adts = aac::adts(20, 8, 0x21);
    Bytes g711 = Bytes(1024, 0xD5);

    Stream(ek_cm_aenc_type_e audio, unsigned options, uint32_t rate = 16000) {
        const ek_cm_av_data_info_s f = format(audio, rate);
        EXPECT_EQ(0, ek_av_order_create(&order, &f, options, Sink::emit, &sink));
    }
    ~Stream() { ek_av_order_destroy(&order); }

    int video(int64_t pts, bool is_key, const Bytes *data = nullptr) {
        const Bytes &b = data ? *data : is_key ? key : inter;
        ek_cm_venc_pack_s p{const_cast<uint8_t *>(b.data()), uint32_t(b.size()), uint64_t(pts),
                            is_key ? EK_CM_FRAME_TYPE_I : EK_CM_FRAME_TYPE_P, 0};
        ek_cm_venc_pack_s *packs[1] = {&p};
        sink.caller = {b.data()};
        return ek_av_order_video(order, packs, 1);
    }
    int audio(int64_t pts) {
        Bytes &b = sink_audio();
        ek_cm_aenc_pack_s p{b.data(), uint32_t(b.size()), uint64_t(pts), 0};
        sink.caller = {b.data()};
        return ek_av_order_audio(order, &p);
    }
    Bytes &sink_audio() { return converted ? g711 : adts; }
    bool converted = false;
};

std::vector<int64_t> times_of(const std::vector<Seen> &out, ek_cm_stream_type_e type) {
    std::vector<int64_t> t;
    for (const Seen &s : out)
        if (s.type == type) t.push_back(type == EK_CM_STREAM_TYPE_VIDEO ? s.dts : s.pts);
    return t;
}

bool in_time_order(const std::vector<Seen> &out) {
    for (size_t i = 1; i < out.size(); ++i) {
        const int64_t a = out[i - 1].type == EK_CM_STREAM_TYPE_VIDEO ? out[i - 1].dts : out[i - 1].pts;
        const int64_t b = out[i].type == EK_CM_STREAM_TYPE_VIDEO ? out[i].dts : out[i].pts;
        if (b < a) return false;
    }
    return true;
}

TEST(AvOrder, NothingWaitsForARecordingOfAacAndPlainVideo) {
    Stream s(EK_CM_AENC_TYPE_AAC, 0);
    for (int i = 0; i < 10; ++i) {
        s.sink.result = -1000 - i;
        EXPECT_EQ(-1000 - i, s.video(1000 + i * 40, i == 0)) << "the frame's own result";
        EXPECT_EQ(-1000 - i, s.audio(1010 + i * 64));
    }
    ASSERT_EQ(20u, s.sink.out.size());
    for (const Seen &e : s.sink.out) EXPECT_TRUE(e.from_caller) << "handed on from the caller's buffer";
    EXPECT_EQ(0u, ek_av_order_held_bytes(s.order));
}

TEST(AvOrder, LiveAudioAheadOfItsPicturesWaitsForThem) {
    Stream s(EK_CM_AENC_TYPE_AAC, EK_AV_ORDER_LIVE);
    s.video(1000, true);
    s.audio(1030);  // pushed in time order: out at once, from the caller's buffer
    ASSERT_EQ(2u, s.sink.out.size());
    EXPECT_TRUE(s.sink.out[1].from_caller);
    s.audio(1094);  // ahead of the pictures of its time, as from an encoder thread that runs early
    EXPECT_EQ(2u, s.sink.out.size());
    EXPECT_GT(ek_av_order_held_bytes(s.order), 0u);
    s.video(1040, false);
    s.video(1080, false);
    s.audio(1078);  // behind the audio before it: moved up to its time, a track never goes back
    s.video(1120, false);
    EXPECT_TRUE(in_time_order(s.sink.out));
    EXPECT_EQ((std::vector<int64_t>{1030, 1094, 1094}), times_of(s.sink.out, EK_CM_STREAM_TYPE_AUDIO));
    EXPECT_EQ(0u, ek_av_order_held_bytes(s.order));
    // Video that stops holds audio up for a second at most.
    for (int i = 0; i < 20; ++i) s.audio(1200 + i * 64);
    EXPECT_GE(times_of(s.sink.out, EK_CM_STREAM_TYPE_AUDIO).back(), 1200 + 19 * 64 - 1000 - 64);
}

TEST(AvOrder, WhatWaitsForATrackThatStoppedGoesOutASecondLater) {
    struct Case {
        const char *name;
        ek_cm_aenc_type_e audio;
        uint32_t rate;
        bool audio_last;  // the camera's last sounds come after its last picture, else the reverse
    };
    for (const Case &c : {Case{"aac, sound last", EK_CM_AENC_TYPE_AAC, 16000, true},
                          Case{"g711a, pictures last", EK_CM_AENC_TYPE_G711A, 8000, false}}) {
        SCOPED_TRACE(c.name);
        Stream s(c.audio, EK_AV_ORDER_LIVE, c.rate);
        s.converted = c.audio != EK_CM_AENC_TYPE_AAC;
        const int64_t step = 1024 * 1000 / c.rate;
        const int64_t audio_end = c.audio_last ? 1600 : 1400, video_end = c.audio_last ? 1400 : 1600;
        for (int64_t a = 1000, v = 1000; a < audio_end || v < video_end;) {
            if (a < audio_end && (a <= v || v >= video_end)) {
                s.audio(a);
                a += step;
            } else {
                s.video(v, v == 1000);
                v += 40;
            }
        }
        // Then it pushes nothing more.
        const size_t before = s.sink.out.size();
        ASSERT_GT(ek_av_order_held_bytes(s.order), 0u);
        // A poll within the second hands on nothing: the other track may still come.
        EXPECT_EQ(0, ek_av_order_poll(s.order, ek_av_order_now_ms()));
        EXPECT_EQ(before, s.sink.out.size());
        EXPECT_EQ(0, ek_av_order_poll(s.order, ek_av_order_now_ms() + 1001));
        EXPECT_GT(s.sink.out.size(), before);
        EXPECT_EQ(0u, ek_av_order_held_bytes(s.order));
        EXPECT_TRUE(in_time_order(s.sink.out));
        const std::vector<int64_t> tail =
            times_of(s.sink.out, c.audio_last ? EK_CM_STREAM_TYPE_AUDIO : EK_CM_STREAM_TYPE_VIDEO);
        ASSERT_FALSE(tail.empty());
        EXPECT_GE(tail.back(), (c.audio_last ? audio_end - step : video_end - 40));
    }
}

TEST(AvOrder, VideoWaitsForConvertedAudioAndTheEndDrainsIt) {
    Stream s(EK_CM_AENC_TYPE_G711A, EK_AV_ORDER_LIVE, 8000);
    s.converted = true;
    const int packs = 16;  // 128 ms each, 2 s
    for (int i = 0, v = 0; i < packs; ++i) {
        s.audio(1000 + i * 128);
        for (; 1000 + v * 40 < 1000 + (i + 1) * 128; ++v) s.video(1000 + v * 40, v == 0);
    }
    // The encoder's frames come three packs late: the pictures of their time waited for them.
    EXPECT_TRUE(in_time_order(s.sink.out));
    const std::vector<int64_t> video = times_of(s.sink.out, EK_CM_STREAM_TYPE_VIDEO);
    ASSERT_FALSE(video.empty());
    EXPECT_LT(video.back(), 1000 + packs * 128 - 3 * 128) << "the latest pictures still wait";
    EXPECT_GT(ek_av_order_held_bytes(s.order), 0u);
    EXPECT_EQ(0, ek_av_order_flush(s.order));
    EXPECT_TRUE(in_time_order(s.sink.out));
    EXPECT_EQ(0u, ek_av_order_held_bytes(s.order));
    // Every pack reached the output, behind the encoder's priming frame.
    std::vector<int64_t> want = {1000 - 128};
    for (int i = 0; i < packs; ++i) want.push_back(1000 + i * 128);
    EXPECT_EQ(want, times_of(s.sink.out, EK_CM_STREAM_TYPE_AUDIO));
    EXPECT_EQ(52u, times_of(s.sink.out, EK_CM_STREAM_TYPE_VIDEO).size());
    // A new run starts with a fresh encoder, primed again.
    s.sink.out.clear();
    for (int i = 0; i < 6; ++i) s.audio(5000 + i * 128);
    EXPECT_EQ(3u, s.sink.out.size());
}

TEST(AvOrder, ARecordingStartsAtItsKeyFrame) {
    Stream s(EK_CM_AENC_TYPE_AAC, EK_AV_ORDER_GATE);
    Sink dropped;  // every audio frame the gate lets go of is told, once
    ek_av_order_on_drop(s.order, Sink::emit, &dropped);
    const Bytes sps = h26x::annexb({h26x::avc_sps(h26x::AvcSps{})}),
                idr = h26x::annexb({h26x::avc_slice(5, 60)});
    for (int i = 0; i < 30; ++i) s.audio(i * 64);  // nearly 2 s before any picture: 1 s is kept at most
    EXPECT_TRUE(s.sink.out.empty());
    EXPECT_EQ(0, s.video(1900, true, &sps));  // the key frame's packs: parameter sets, then its slice
    EXPECT_EQ(0, s.audio(1920));
    EXPECT_EQ(0, s.video(1900, true, &idr));
    EXPECT_EQ(0, s.video(1940, false));
    ASSERT_GE(s.sink.out.size(), 4u);
    EXPECT_EQ(EK_CM_STREAM_TYPE_VIDEO, s.sink.out[0].type);
    EXPECT_EQ(sps, s.sink.out[0].data);
    EXPECT_EQ(EK_AV_FRAME_MORE, s.sink.out[1].flags & EK_AV_FRAME_MORE)
        << "the key frame is whole before audio";
    // The audio that plays with the key frame follows it; what ended before it is not recorded.
    const std::vector<int64_t> audio = times_of(s.sink.out, EK_CM_STREAM_TYPE_AUDIO);
    EXPECT_EQ((std::vector<int64_t>{1856, 1920}), audio);
    std::vector<int64_t> before;
    for (int i = 0; i < 29; ++i) before.push_back(i * 64);
    EXPECT_EQ(before, times_of(dropped.out, EK_CM_STREAM_TYPE_AUDIO));
    dropped.out.clear();
    // At the end of the event the order is drained; the next run waits for a key frame again.
    EXPECT_EQ(0, ek_av_order_flush(s.order));
    ek_av_order_wait_key(s.order);
    s.sink.out.clear();
    s.audio(3000);
    EXPECT_TRUE(s.sink.out.empty());
    EXPECT_EQ(0, ek_av_order_flush(s.order));
    EXPECT_TRUE(s.sink.out.empty()) << "audio of a run without pictures is dropped";
    EXPECT_EQ((std::vector<int64_t>{3000}), times_of(dropped.out, EK_CM_STREAM_TYPE_AUDIO));
}

TEST(AvOrder, ConverterFailuresAreReportedAsSuch) {
    Stream s(EK_CM_AENC_TYPE_G711U, 0, 8000);
    Bytes short_pack(1000, 0xFF);
    ek_cm_aenc_pack_s p{short_pack.data(), uint32_t(short_pack.size()), 0, 0};
    EXPECT_EQ(EK_AAC_CONVERT_INPUT_DATA_ERR, ek_av_order_audio(s.order, &p));
    void *h = nullptr;
    ek_cm_av_data_info_s bad = format(EK_CM_AENC_TYPE_PCM);
    bad.u32SampleNumPerFrame = 320;
    EXPECT_EQ(EK_AAC_CONVERT_INPUT_DATA_ERR, ek_av_order_create(&h, &bad, 0, Sink::emit, nullptr));
    EXPECT_EQ(nullptr, h);
}

}  // namespace
