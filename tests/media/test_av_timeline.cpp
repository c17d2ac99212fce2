// The timeline of a pushed stream: re-basing at restarts, jumps and seeks, decode times of
// pictures sent in decode order (declared or learned reorder depth), further packs of a frame.
#include <gtest/gtest.h>

#include <vector>

#include "av_timeline.h"
#include "media_builders.h"

namespace {

using h26x::Bytes;

struct Pic {
    int64_t pts;
    bool key;
};

struct Out {
    int64_t pts, dts;
    int flags;
};

// Runs pictures through a timeline; key frames carry an SPS declaring `declared` (-1: none).
std::vector<Out> run(const std::vector<Pic> &pics, int declared, av_timeline_t *tl = nullptr) {
    h26x::AvcSps sps;
    sps.reorder = declared;
    const Bytes key = h26x::annexb({h26x::avc_sps(sps), h26x::avc_pps(0, 0), h26x::avc_slice(5, 50)});
    const Bytes inter = h26x::annexb({h26x::avc_slice(1, 30)});
    av_timeline_t *own = tl ? nullptr : av_timeline_create(AV_TIMELINE_H264, 25, 64);
    std::vector<Out> out;
    for (const Pic &p : pics) {
        const Bytes &b = p.key ? key : inter;
        const av_part_t part{b.data(), b.size()};
        Out o{};
        o.flags = av_timeline_video(tl ? tl : own, &part, 1, p.key, uint64_t(p.pts), &o.pts, &o.dts);
        out.push_back(o);
    }
    av_timeline_destroy(own);
    return out;
}

// I P B B P B B in decode order (presentation frame numbers), from `base` ms, 40 ms a frame.
std::vector<Pic> b_frames(int64_t base, int gops = 2) {
    std::vector<Pic> p;
    for (int g = 0; g < gops; ++g) {
        const int o = g * 9;
        for (int n : {0, 3, 1, 2, 6, 4, 5, 9 - 1, 7}) p.push_back({base + (o + n) * 40, n == 0});
    }
    return p;
}

void expect_sound(const std::vector<Out> &out, bool allow_early) {
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) {
            EXPECT_LE(out[i - 1].dts, out[i].dts) << i;
        }
        if (!allow_early) {
            EXPECT_LE(out[i].dts, out[i].pts) << i;
        }
        EXPECT_GE(out[i].dts, 0) << i;
    }
}

TEST(AvTimeline, PicturesInPresentationOrderKeepTheirTimes) {
    // Jitter of a millisecond either way is no reordering.
    const std::vector<Pic> pics = {
        {10000, true}, {10041, false}, {10079, false}, {10120, false}, {10160, true}};
    const std::vector<Out> out = run(pics, 0);
    for (size_t i = 0; i < pics.size(); ++i) {
        EXPECT_EQ(pics[i].pts, out[i].pts);
        EXPECT_EQ(pics[i].pts, out[i].dts);
        EXPECT_EQ(0, out[i].flags);
    }
    // Without a declaration either (baseline or no VUI): the same.
    const std::vector<Out> plain = run(pics, -1);
    for (size_t i = 0; i < pics.size(); ++i) EXPECT_EQ(pics[i].pts, plain[i].dts);
}

TEST(AvTimeline, BFramesGetDecodeTimesFromTheDeclaredDepth) {
    const std::vector<Pic> pics = b_frames(10000);
    const std::vector<Out> out = run(pics, 2);
    expect_sound(out, false);
    for (const Out &o : out) EXPECT_EQ(0, o.flags);
    // The first picture is decoded two frames before it is shown; then one frame a step.
    EXPECT_EQ(9920, out[0].dts);
    for (size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out[i - 1].dts + 40, out[i].dts) << i;
}

TEST(AvTimeline, AnUndeclaredDepthIsLearnedWithinTheFirstPictures) {
    const std::vector<Out> out = run(b_frames(10000, 3), -1);
    expect_sound(out, true);
    size_t early = 0, last_early = 0;
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i].flags & AV_TIMELINE_EARLY) {
            ++early;
            last_early = i;
            EXPECT_LT(out[i].pts, out[i].dts);
        }
    EXPECT_GT(early, 0u);
    EXPECT_LT(last_early, 9u) << "learned within the first GOP";
}

TEST(AvTimeline, RestartsJumpsAndSeeksCarryOn) {
    struct Case {
        const char *name;
        std::vector<Pic> pics;
        size_t at;  // the picture where the clock jumps
    };
    std::vector<Pic> first;
    for (int i = 0; i < 25; ++i) first.push_back({10000 + i * 40, i % 10 == 0});
    std::vector<Pic> restart(first), jump(first), seek(first), slow_seek(first);
    for (int i = 0; i < 10; ++i) {
        restart.push_back({10000 + i * 40, i == 0});  // the encoder starts again
        jump.push_back({21000 + i * 40, i == 0});     // 10 s ahead
        seek.push_back({10200 + i * 40, i == 0});     // back to a key frame 0.8 s earlier
        slow_seek.push_back({8000 + i * 40, false});  // back by more than the window, mid-GOP
    }
    for (const Case &c : {Case{"restart", restart, 25}, Case{"jump", jump, 25}, Case{"seek", seek, 25},
                          Case{"back mid-GOP", slow_seek, 25}}) {
        SCOPED_TRACE(c.name);
        const std::vector<Out> out = run(c.pics, 0);
        expect_sound(out, false);
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(i == c.at ? AV_TIMELINE_JUMP : 0, out[i].flags) << i;
            if (i) {
                EXPECT_EQ(out[i - 1].pts + 40, out[i].pts) << i;  // no gap, nothing twice
            }
        }
    }
}

TEST(AvTimeline, WithGapsKeptAJumpAheadStaysAndAStepBackIsStillCarriedOn) {
    struct Case {
        const char *name;
        int64_t second_run;  // pushed time of the second run's key frame
        bool rebased;
        int64_t want;  // its time out
    };
    // The first run: 10000..10960 ms, a key frame every 10 pictures.
    for (const Case &c :
         {Case{"10 s gap", 21000, false, 21000}, Case{"an hour's gap", 3610000, false, 3610000},
          Case{"restart", 10000, true, 11000}, Case{"back mid-stream", 8000, true, 11000}}) {
        SCOPED_TRACE(c.name);
        av_timeline_t *tl = av_timeline_create(AV_TIMELINE_H264, 25, 64);
        av_timeline_keep_gaps(tl, 1);
        std::vector<Pic> pics;
        for (int i = 0; i < 25; ++i) pics.push_back({10000 + i * 40, i % 10 == 0});
        for (int i = 0; i < 5; ++i) pics.push_back({c.second_run + i * 40, i == 0});
        int64_t t = 0;
        for (int i = 0; i < 25; ++i) av_timeline_audio(tl, uint64_t(10000 + i * 40), &t);
        const std::vector<Out> out = run(pics, 0, tl);
        expect_sound(out, false);
        EXPECT_EQ(c.rebased ? AV_TIMELINE_JUMP : 0, out[25].flags);
        EXPECT_EQ(c.want, out[25].pts);
        EXPECT_EQ(c.want + 160, out[29].pts);
        // The audio of the second run lands beside its pictures, gap or not.
        av_timeline_audio(tl, uint64_t(c.second_run), &t);
        EXPECT_NEAR(double(c.want), double(t), 64.0);
        av_timeline_destroy(tl);
    }
}

TEST(AvTimeline, AudioFollowsTheVideoAcrossARestart) {
    av_timeline_t *tl = av_timeline_create(AV_TIMELINE_H264, 25, 64);
    int64_t t = 0;
    for (int i = 0; i < 10; ++i) {
        run({{10000 + i * 40, i == 0}}, 0, tl);
        EXPECT_EQ(0, av_timeline_audio(tl, uint64_t(10000 + i * 32), &t));
    }
    // The encoder starts again: audio first, then the key frame; both carry on together.
    EXPECT_EQ(AV_TIMELINE_JUMP, av_timeline_audio(tl, 10000, &t));
    const int64_t audio_first = t;
    const std::vector<Out> v = run({{10000, true}, {10040, false}}, 0, tl);
    EXPECT_EQ(AV_TIMELINE_JUMP, v[0].flags);
    EXPECT_EQ(10400, v[0].pts);
    EXPECT_EQ(0, av_timeline_audio(tl, 10064, &t));
    EXPECT_EQ(v[0].pts + 64, t) << "the audio now keeps the video's offset";
    EXPECT_GE(t, audio_first);
    EXPECT_EQ(av_timeline_audio_peek(tl, 10128), t + 64);
    av_timeline_destroy(tl);
}

TEST(AvTimeline, FurtherPacksOfAFrameAndALateDeclaration) {
    av_timeline_t *tl = av_timeline_create(AV_TIMELINE_H264, 25, 0);
    h26x::AvcSps sps;
    sps.reorder = 2;
    const Bytes sei = h26x::annexb({Bytes{6, 5, 1, 0x80}}), sps_pack = h26x::annexb({h26x::avc_sps(sps)});
    const Bytes idr = h26x::annexb({h26x::avc_slice(5, 50)}), inter = h26x::annexb({h26x::avc_slice(1, 30)});
    int64_t p0, d0, p1, d1;
    const av_part_t first{sei.data(), sei.size()}, second{sps_pack.data(), sps_pack.size()},
        third{idr.data(), idr.size()};
    EXPECT_EQ(0, av_timeline_video(tl, &first, 1, 1, 10000, &p0, &d0));
    EXPECT_EQ(AV_TIMELINE_SAME, av_timeline_video(tl, &second, 1, 1, 10000, &p1, &d1));
    EXPECT_EQ(std::make_pair(p0, d0), std::make_pair(p1, d1));
    EXPECT_EQ(AV_TIMELINE_SAME, av_timeline_video(tl, &third, 1, 1, 10000, &p1, &d1));
    EXPECT_EQ(2, av_timeline_reorder(tl));
    // The depth came with the frame's second pack: the B-frames that follow are still sound.
    std::vector<Pic> rest = b_frames(10000);
    rest.erase(rest.begin());
    const std::vector<Out> out = run(rest, -1, tl);
    expect_sound(out, false);
    for (const Out &o : out) EXPECT_EQ(0, o.flags & AV_TIMELINE_EARLY);
    av_timeline_destroy(tl);
}

}  // namespace
