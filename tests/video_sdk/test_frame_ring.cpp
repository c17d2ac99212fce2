#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../media/media_builders.h"
#include "av/ek_avt_buffer.h"
#include "ek_err.h"

namespace {

using h26x::Bytes;

constexpr int kMaxSize = 4096;  // the ring holds 8192 bytes
constexpr uint32_t kMemory = 2 * kMaxSize;
constexpr uint32_t kHead = 24;

uint32_t step_of(uint32_t flv) {
    return ((flv + 3) & ~3u) + kHead;
}

// A user-data frame of n bytes packs as one script tag of n + 6 data bytes.
uint32_t user_step(int n) {
    return step_of(uint32_t(n) + 6 + 15);
}

ek_cm_av_data_info_s h264_aac() {
    ek_cm_av_data_info_s av{};
    av.eAudioType = EK_CM_AENC_TYPE_AAC;
    av.u32AudioCodecOption = EK_CM_AAC_TYPE_LC;
    av.eAudioBitWidth = EK_CM_AENC_BIT_WIDTH_16;
    av.eAudioSampleRate = EK_CM_AENC_SAMPLE_RATE_16000;
    av.eVideoType = EK_CM_VENC_TYPE_H264;
    av.u32VideoWidth = 1920;
    av.u32VideoHeight = 1080;
    av.u32Framerate = 25;
    return av;
}

Bytes user(int n, uint8_t fill) {
    return Bytes(size_t(n), fill);
}

// A key frame whose SPS is long, so its sequence header takes more than the ring reserves.
Bytes key_frame(size_t slice = 200) {
    Bytes sps = h26x::avc_sps({});
    sps.insert(sps.end(), 160, 0x55);
    return h26x::annexb({sps, h26x::avc_pps(0, 0), h26x::avc_slice(5, slice)});
}

Bytes p_frame(size_t slice = 100) {
    return h26x::annexb({h26x::avc_slice(1, slice)});
}

// The long key frame's entry step in a ring whose first entry was user data, or 0.
uint32_t key_frame_step(const ek_cm_av_data_info_s &av) {
    void *probe = ek_avt_buffer_init(kMaxSize, &av);
    const Bytes d = user(10, 0);
    const Bytes k = key_frame();
    uint8_t *p;
    avt_stream_head_s h{};
    int n = 0;
    if (ek_avt_write_data_to_buffer(probe, 2, 0, d.data(), 10, 0, 0) == 0 &&
        ek_avt_write_data_to_buffer(probe, 1, 0, k.data(), int(k.size()), 1, 0) == 0 &&
        ek_avt_get_data_from_buffer(probe, &p, &h) > 0 && ek_avt_release_data_from_buffer(probe, &h) == 0)
        n = ek_avt_get_data_from_buffer(probe, &p, &h);
    ek_avt_buffer_deinit(probe);
    // More than the ring reserves for it (estimate + 48, the header included).
    EXPECT_GT(uint32_t(n) + kHead, k.size() + 17 + 48);
    return n > 0 ? step_of(uint32_t(n)) : 0;
}

struct Entry {
    uint32_t offset;
    avt_stream_head_s head;
    Bytes flv;
};

struct Ring : ::testing::Test {
    ek_cm_av_data_info_s av = h264_aac();
    void *ring = nullptr;
    const uint8_t *base = nullptr;  // the ring's buffer, known from the first entry (offset 0)

    void SetUp() override {
        ring = ek_avt_buffer_init(kMaxSize, &av);
        ASSERT_NE(ring, nullptr);
    }
    void TearDown() override { ek_avt_buffer_deinit(ring); }

    int write_user(int n, uint8_t fill = 0x11) {
        const Bytes d = user(n, fill);
        return ek_avt_write_data_to_buffer(ring, 2, 0, d.data(), n, 0, 0);
    }
    // Without a time, each frame comes 40 ms after the previous one: video must go forward.
    static constexpr uint64_t kNext = UINT64_MAX;
    uint64_t next_pts = 0;
    int write_video(const Bytes &f, bool key, uint64_t pts = kNext) {
        if (pts == kNext) pts = next_pts;
        next_pts = pts + 40;
        return ek_avt_write_data_to_buffer(ring, 1, EK_CM_VENC_TYPE_H264, f.data(), int(f.size()), key, pts);
    }
    // Lends the oldest entry (false when there is none).
    bool fetch(Entry *e) {
        uint8_t *data = nullptr;
        avt_stream_head_s head{};
        const int n = ek_avt_get_data_from_buffer(ring, &data, &head);
        if (n <= 0) return false;
        if (!base) base = data - kHead;
        e->offset = uint32_t(data - base) - kHead;
        e->head = head;
        e->flv.assign(data, data + n);
        return true;
    }
    Entry take() {
        Entry e{};
        EXPECT_TRUE(fetch(&e));
        EXPECT_EQ(ek_avt_release_data_from_buffer(ring, &e.head), 0);
        return e;
    }
    // Fills the ring with user data until the write offset is `target`, from `w`.
    void fill_to(uint32_t *w, uint32_t target) {
        while (*w < target) {
            const uint32_t gap = target - *w;
            const int n = gap >= 1000 + 48 ? 500 : int(gap) - 45;
            ASSERT_GE(n, 1) << "gap " << gap;
            ASSERT_EQ(write_user(n), 0) << "w " << *w << " target " << target;
            *w += user_step(n);
        }
        ASSERT_EQ(*w, target);
    }
};

TEST_F(Ring, FirstEntryOpensTheStreamAndPFramesWaitForAKeyFrame) {
    EXPECT_EQ(write_video(p_frame(), false), EK_ERR_AVT_NEED_IDR_FRAME);
    const Bytes audio = aac::adts(40, 8);
    ASSERT_EQ(
        ek_avt_write_data_to_buffer(ring, 0, EK_CM_AENC_TYPE_AAC, audio.data(), int(audio.size()), 0, 5), 0);
    EXPECT_EQ(write_video(p_frame(), false), EK_ERR_AVT_NEED_IDR_FRAME);
    ASSERT_EQ(write_video(key_frame(), true, 40), 0);
    EXPECT_EQ(write_video(p_frame(), false, 80), 0);

    Entry first = take();
    EXPECT_EQ(first.offset, 0u);
    ASSERT_GE(first.flv.size(), 13u);
    EXPECT_EQ(std::string(first.flv.begin(), first.flv.begin() + 3), "FLV");
    // seq counts every write that found room: the two refused P-frames took none.
    EXPECT_EQ(first.head.seq, 0u);
    EXPECT_EQ(take().head.seq, 1u);
    Entry p = take();
    EXPECT_EQ(p.head.seq, 2u);
    EXPECT_EQ(p.head.pts_ms, 80u);
}

TEST_F(Ring, KeyFrameWithoutParameterSetsKeepsWaiting) {
    const Bytes bare_idr = h26x::annexb({h26x::avc_slice(5, 100)});
    ASSERT_EQ(write_user(8), 0);                                // the stream header goes out with this entry
    EXPECT_EQ(write_video(bare_idr, true), EK_ERR_AVT_FAILED);  // nothing to decode: no entry
    EXPECT_EQ(write_video(p_frame(), false), EK_ERR_AVT_NEED_IDR_FRAME);
    ASSERT_EQ(write_video(key_frame(), true), 0);
    EXPECT_EQ(write_video(p_frame(), false), 0);
}

TEST_F(Ring, FirstEntryThatIsABareKeyFrameKeepsWaiting) {
    const Bytes bare_idr = h26x::annexb({h26x::avc_slice(5, 100)});
    ASSERT_EQ(write_video(bare_idr, true), 0);  // the stream header alone
    EXPECT_EQ(write_video(p_frame(), false), EK_ERR_AVT_NEED_IDR_FRAME);
    ASSERT_EQ(write_video(key_frame(), true), 0);
    EXPECT_EQ(write_video(p_frame(), false), 0);
}

TEST_F(Ring, FetchLendsTheSameEntryUntilReleasedAndChecksTheSequence) {
    ASSERT_EQ(write_user(10, 0xA1), 0);
    ASSERT_EQ(write_user(10, 0xA2), 0);
    Entry a{}, again{};
    ASSERT_TRUE(fetch(&a));
    ASSERT_TRUE(fetch(&again));
    EXPECT_EQ(a.offset, again.offset);
    EXPECT_EQ(a.head.seq, again.head.seq);
    avt_stream_head_s other = a.head;
    other.seq = a.head.seq + 1;
    EXPECT_EQ(ek_avt_release_data_from_buffer(ring, &other), -1);
    Entry still{};
    ASSERT_TRUE(fetch(&still));
    EXPECT_EQ(still.head.seq, a.head.seq);
    EXPECT_EQ(ek_avt_release_data_from_buffer(ring, &a.head), 0);
    EXPECT_EQ(ek_avt_release_data_from_buffer(ring, &a.head), -1);  // nothing lent any more
    EXPECT_EQ(take().head.seq, 1u);
    Entry none{};
    EXPECT_FALSE(fetch(&none));
}

TEST_F(Ring, FullRingRefusesUntilDrained) {
    int written = 0;
    int r;
    while ((r = write_user(500)) == 0) ++written;
    EXPECT_EQ(r, EK_ERR_AVT_REQ_CHN_BUSY);
    ASSERT_GT(written, 10);
    take();
    take();
    EXPECT_EQ(write_user(500), 0);
}

TEST_F(Ring, ArgumentsAreChecked) {
    uint8_t b = 0;
    EXPECT_EQ(ek_avt_write_data_to_buffer(nullptr, 2, 0, &b, 1, 0, 0), EK_ERR_AVT_INIT_PRM_NULL);
    EXPECT_EQ(ek_avt_write_data_to_buffer(ring, 2, 0, nullptr, 1, 0, 0), EK_ERR_AVT_INIT_PRM_NULL);
    EXPECT_EQ(ek_avt_write_data_to_buffer(ring, 2, 0, &b, 0, 0, 0), EK_ERR_AVT_INIT_PRM_RANGE);
    uint8_t *data;
    avt_stream_head_s head{};
    EXPECT_EQ(ek_avt_get_data_from_buffer(ring, nullptr, &head), EK_ERR_AVT_INIT_PRM_NULL);
    EXPECT_EQ(ek_avt_get_data_from_buffer(nullptr, &data, &head), EK_ERR_AVT_INIT_PRM_NULL);
    EXPECT_EQ(ek_avt_release_data_from_buffer(ring, nullptr), -1);
    EXPECT_EQ(ek_avt_release_data_from_buffer(ring, &head), -1);
}

TEST_F(Ring, KeyFrameTooBigForTheTailGoesToTheStart) {
    const Bytes k = key_frame();
    const uint32_t key_step = key_frame_step(av);
    const uint32_t reserved = (uint32_t(k.size()) + 17 + 48 + 3) & ~3u;  // what the estimate asks for
    ASSERT_LT(reserved + 4, key_step);
    ASSERT_EQ(write_user(10), 0);
    Entry first{};
    ASSERT_TRUE(fetch(&first));
    uint32_t w = step_of(uint32_t(first.flv.size()));
    fill_to(&w, 2400);
    fill_to(&w, kMemory - reserved);  // the tail passes the estimate but cannot hold the entry
    Entry e{};
    while (fetch(&e) && e.offset < 2400) ASSERT_EQ(ek_avt_release_data_from_buffer(ring, &e.head), 0);
    ASSERT_EQ(e.offset, 2400u);
    ASSERT_EQ(write_video(k, true), 0);
    avt_stream_head_s marker;
    std::memcpy(&marker, base + kMemory - reserved, sizeof marker);
    EXPECT_EQ(marker.end, 1);
    Entry last{};
    while (fetch(&last) && last.head.stream_type != 1)
        ASSERT_EQ(ek_avt_release_data_from_buffer(ring, &last.head), 0);
    EXPECT_EQ(last.offset, 0u);
    EXPECT_EQ(last.flv[0], 9);  // the sequence header comes first
    EXPECT_EQ(write_video(p_frame(), false), 0);
}

// How the ring is left before the frame under test goes in; every case then drains the
// ring and checks that each entry comes back whole, in order, where the layout rules put it.
struct LayoutCase {
    const char *name;
    uint32_t tail;   // bytes left at the end before the frame (0: the frame fills the run)
    bool key_fills;  // the frame is the long key frame and exactly fills what is left
    bool at_end;     // ... at the end of the buffer (else before the reader)
    bool marker;     // a wrap marker is left at kMemory - tail
};

void PrintTo(const LayoutCase &c, std::ostream *os) {
    *os << c.name;
}

class RingLayout : public Ring, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(RingLayout, EntriesComeBackWhole) {
    const LayoutCase &c = GetParam();
    const uint32_t key_step = key_frame_step(av);
    ASSERT_GT(key_step, 0u);

    ASSERT_EQ(write_user(10), 0);
    Entry first{};
    ASSERT_TRUE(fetch(&first));  // learns the base
    uint32_t w = step_of(uint32_t(first.flv.size()));
    const Bytes k = key_frame();

    if (c.at_end) {
        // Entries up to kMemory - tail (or - key_step), the oldest two drained for room at the head.
        const uint32_t target = c.key_fills ? kMemory - key_step : kMemory - c.tail;
        fill_to(&w, 1200);
        fill_to(&w, target);
        take();
        Entry e{};
        ASSERT_TRUE(fetch(&e));  // the reader is now somewhere in the first 1200 bytes
        uint32_t r = e.offset;
        if (c.key_fills) {
            ASSERT_EQ(write_video(k, true), 0);
            w += key_step;
            ASSERT_EQ(w, kMemory);
            ASSERT_EQ(write_user(20), 0);  // nothing left at the end: goes to 0, no marker
            EXPECT_LT(user_step(20), r);
        } else {
            ASSERT_EQ(write_user(60), 0);  // does not fit in `tail`
        }
    } else {
        // The reader at 2400, the writer wrapped; the frame then fills up to the reader.
        fill_to(&w, 2400);
        const uint32_t r = 2400;
        fill_to(&w, kMemory - 20);
        while (true) {  // drain up to the reader
            Entry e{};
            ASSERT_TRUE(fetch(&e));
            if (e.offset == r) break;
            ASSERT_EQ(ek_avt_release_data_from_buffer(ring, &e.head), 0);
        }
        uint32_t w2 = 0;
        fill_to(&w2, r - key_step);  // wraps by itself: only 20 bytes were left
        ASSERT_EQ(write_video(k, true), 0);
        EXPECT_EQ(write_user(1), EK_ERR_AVT_REQ_CHN_BUSY);  // the run is exactly full, not empty
        EXPECT_EQ(write_user(1), EK_ERR_AVT_REQ_CHN_BUSY);
    }

    if (c.marker) {
        avt_stream_head_s m;
        std::memcpy(&m, base + kMemory - c.tail, sizeof m);
        EXPECT_EQ(m.end, 1);
        EXPECT_EQ(m.size, 0u);
    }

    // Drain: sequence numbers rise by one, offsets follow the layout rules, tags are whole.
    Entry e{};
    uint32_t last_seq = 0;
    bool have = false, wrapped = false;
    uint32_t prev_end = 0;
    int count = 0;
    while (fetch(&e)) {
        if (have) {
            EXPECT_EQ(e.head.seq, last_seq + 1);
        }
        if (have && e.offset != prev_end) {
            EXPECT_EQ(e.offset, 0u) << "only a wrap may skip";
            EXPECT_TRUE(kMemory - prev_end <= kHead || c.marker || prev_end == kMemory);
            wrapped = true;
        }
        // Every entry's FLV data is a run of complete tags.
        size_t p = e.flv.size() >= 13 && e.flv[0] == 'F' ? 13 : 0;
        while (p + 11 <= e.flv.size()) {
            const uint32_t size = uint32_t(e.flv[p + 1]) << 16 | uint32_t(e.flv[p + 2]) << 8 | e.flv[p + 3];
            p += 11 + size + 4;
        }
        EXPECT_EQ(p, e.flv.size()) << "entry " << e.head.seq;
        last_seq = e.head.seq;
        have = true;
        prev_end = e.offset + step_of(e.head.size);
        ASSERT_EQ(ek_avt_release_data_from_buffer(ring, &e.head), 0);
        ++count;
    }
    EXPECT_TRUE(wrapped);
    EXPECT_GT(count, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RingLayout,
    ::testing::Values(LayoutCase{"TwentyBytesLeftWrapsWithoutMarker", 20, false, true, false},
                      LayoutCase{"FortyBytesLeftGetAMarker", 40, false, true, true},
                      LayoutCase{"KeyFrameFillsTheTail", 0, true, true, false},
                      LayoutCase{"KeyFrameFillsTheRunBeforeTheReader", 0, true, false, false}),
    [](const ::testing::TestParamInfo<LayoutCase> &i) { return std::string(i.param.name); });

// Shedding a slow viewer's backlog: after the stream's opening key frame has gone out, the
// frames in `queued` (P a P-frame, K a key frame, S a key frame with new parameter sets, A an
// audio frame) wait; a shed drops `dropped` of them and leaves `left`; `p_refused`: video then
// waits for the next key frame. `keep` >= 0: a trim that may keep the bytes of that many of the
// oldest queued entries instead of a shed.
struct ShedCase {
    const char *name;
    const char *queued;
    int dropped;
    const char *left;
    bool p_refused;
    int keep = -1;
};

void PrintTo(const ShedCase &c, std::ostream *os) {
    *os << c.name;
}

class RingShed : public Ring, public ::testing::WithParamInterface<ShedCase> {
  public:
    // The sequence header of a key frame whose SPS differs from key_frame()'s.
    static Bytes other_key_frame() {
        Bytes sps = h26x::avc_sps({});
        sps.insert(sps.end(), 160, 0x66);
        return h26x::annexb({sps, h26x::avc_pps(0, 0), h26x::avc_slice(5, 200)});
    }
    int write(char kind) {
        if (kind == 'A') {
            const Bytes audio = aac::adts(40, 8);
            return ek_avt_write_data_to_buffer(ring, 0, EK_CM_AENC_TYPE_AAC, audio.data(), int(audio.size()),
                                               0, next_pts);
        }
        if (kind == 'S') return write_video(other_key_frame(), true);
        return write_video(kind == 'P' ? p_frame() : key_frame(), kind != 'P');
    }
    // What an entry holds, in the letters above.
    static char kind_of(const Entry &e) {
        if (e.head.stream_type == 0) return 'A';
        if (!e.head.key) return 'P';
        // A sequence-header tag (packet type 0) first: new parameter sets.
        return e.flv.size() > 12 && e.flv[12] == 0 ? 'S' : 'K';
    }
};

TEST_P(RingShed, DropsToTheNextKeyFrame) {
    const ShedCase &c = GetParam();
    ASSERT_EQ(write_video(key_frame(), true), 0);
    take();  // the opening entry went out
    size_t budget = 0;
    for (const char *k = c.queued; *k; ++k) {
        ASSERT_EQ(write(*k), 0) << *k;
        if (k - c.queued < c.keep) budget = ek_avt_buffer_queued(ring);
    }
    const size_t before = ek_avt_buffer_queued(ring);
    if (c.keep >= 0) {
        EXPECT_EQ(ek_avt_buffer_trim(ring, budget), c.dropped);
    } else {
        EXPECT_EQ(ek_avt_buffer_shed(ring), c.dropped);
    }
    ek_avt_buffer_stats_s st{};
    ek_avt_buffer_get_stats(ring, &st);
    EXPECT_EQ(st.shed_entries, uint32_t(c.dropped));
    EXPECT_EQ(st.shed_bytes == 0, c.dropped == 0);
    EXPECT_LE(st.shed_bytes, st.written_bytes);
    if (c.dropped > 0) {
        EXPECT_LT(ek_avt_buffer_queued(ring), before);
    }
    EXPECT_EQ(write('P'), c.p_refused ? EK_ERR_AVT_NEED_IDR_FRAME : 0);
    EXPECT_EQ(write('A'), 0);  // sound goes on
    std::string left;
    Entry e{};
    while (fetch(&e)) {
        left += kind_of(e);
        ASSERT_EQ(ek_avt_release_data_from_buffer(ring, &e.head), 0);
    }
    EXPECT_EQ(left, std::string(c.left) + (c.p_refused ? "" : "P") + "A");
    EXPECT_EQ(ek_avt_buffer_queued(ring), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RingShed,
    ::testing::Values(ShedCase{"OldestFramesGoUpToTheKeyFrame", "PPKPP", 2, "KPP", false},
                      ShedCase{"UpToTheNewestKeyFrame", "PKPAKP", 4, "KP", false},
                      ShedCase{"NoKeyFrameEverythingGoesAndVideoWaits", "PAPA", 4, "", true},
                      ShedCase{"OldestIsTheKeyFrameItStaysAlone", "KPAP", 3, "K", true},
                      ShedCase{"NewParameterSetsAreNeverDropped", "PSPSP", 1, "SPKP", false},
                      ShedCase{"NewParameterSetsAtTheHeadStayWithWhatFollows", "SPP", 2, "S", true},
                      ShedCase{"NothingQueuedNothingDropped", "", 0, "", false},
                      ShedCase{"TrimKeepsTheOldestThatFit", "PPPP", 2, "PP", true, 2},
                      ShedCase{"TrimKeepsSoundInsideItsBudget", "PAPA", 2, "PA", true, 2},
                      ShedCase{"TrimStillGoesToANewerKeyFrame", "PPKP", 2, "KP", false, 3},
                      ShedCase{"TrimWithRoomForAllDropsNothing", "PAPA", 0, "PAPA", false, 4},
                      ShedCase{"TrimWithoutRoomIsAShed", "PAPA", 4, "", true, 0},
                      ShedCase{"TrimKeepsNewParameterSetsBeyondItsBudget", "SPP", 2, "S", true, 0}),
    [](const ::testing::TestParamInfo<ShedCase> &i) { return std::string(i.param.name); });

// A lent entry is being written out: nothing is dropped until it is back.
TEST_F(Ring, ShedWaitsForTheLentEntry) {
    ASSERT_EQ(write_video(key_frame(), true), 0);
    ASSERT_EQ(write_video(p_frame(), false), 0);
    Entry e{};
    ASSERT_TRUE(fetch(&e));
    EXPECT_EQ(ek_avt_buffer_shed(ring), 0);
    ASSERT_EQ(ek_avt_release_data_from_buffer(ring, &e.head), 0);
    EXPECT_EQ(ek_avt_buffer_shed(ring), 1);
    EXPECT_EQ(ek_avt_buffer_shed(nullptr), 0);
    EXPECT_EQ(ek_avt_buffer_queued(nullptr), 0u);
}

// Sheds at every place of the buffer, across its wrap: what comes out afterwards is whole
// entries in order, and after every shed the first picture is a key frame.
TEST_F(Ring, ShedAnywhereKeepsTheRingWhole) {
    ASSERT_EQ(write_video(key_frame(), true), 0);
    take();
    uint32_t last_seq = 0;
    for (int round = 0; round < 200; ++round) {
        // A GOP's worth, more or less, then a shed, then the viewer takes a few.
        for (int i = 0; i < 3 + round % 7; ++i) {
            const int r =
                i == 0 && round % 3 == 0 ? write_video(key_frame(), true) : write_video(p_frame(), false);
            ASSERT_TRUE(r == 0 || r == EK_ERR_AVT_NEED_IDR_FRAME || r == EK_ERR_AVT_REQ_CHN_BUSY) << r;
        }
        const bool shed = ek_avt_buffer_shed(ring) > 0;
        bool first = true;
        Entry e{};
        for (int k = 0; k < 2 + round % 4 && fetch(&e); ++k) {
            ASSERT_GT(e.head.seq, last_seq);
            last_seq = e.head.seq;
            ASSERT_GE(e.flv.size(), 15u);
            EXPECT_EQ(e.flv[0], 9);  // a whole video tag
            const uint32_t size = uint32_t(e.flv[1]) << 16 | uint32_t(e.flv[2]) << 8 | e.flv[3];
            EXPECT_EQ(size + 15, e.flv.size());
            if (shed && first) {
                EXPECT_EQ(e.head.key, 1) << "round " << round;
            }
            first = false;
            ASSERT_EQ(ek_avt_release_data_from_buffer(ring, &e.head), 0);
        }
    }
}

// A sender thread writes numbered frames while the engine-side thread drains them: every
// frame that was accepted comes out once, whole, in order. A write refused for want of
// room is tried again until the drain makes room (however slowly the drain runs), so
// every frame gets in.
TEST(FrameRingThreads, ProducerAndConsumer) {
    ek_cm_av_data_info_s av = h264_aac();
    void *ring = ek_avt_buffer_init(kMaxSize, &av);
    ASSERT_NE(ring, nullptr);
    constexpr int kFrames = 4000;
    std::atomic<bool> done{false};
    std::vector<uint32_t> accepted;
    std::thread producer([&] {
        for (int i = 0; i < kFrames; ++i) {
            const int n = 1 + (i * 37) % 900;
            Bytes d(static_cast<size_t>(n), static_cast<uint8_t>(i));
            if (n > 4) std::memcpy(d.data(), &i, 4);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            int r;
            while ((r = ek_avt_write_data_to_buffer(ring, 2, 0, d.data(), n, 0, uint64_t(i))) ==
                       EK_ERR_AVT_REQ_CHN_BUSY &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            if (r == 0)
                accepted.push_back(uint32_t(i));
            else
                ADD_FAILURE() << "write " << r << " of frame " << i;
        }
        done = true;
    });
    std::vector<uint32_t> seen;
    int64_t last_seq = -1;
    while (true) {
        uint8_t *data;
        avt_stream_head_s head{};
        const int n = ek_avt_get_data_from_buffer(ring, &data, &head);
        if (n > 0) {
            EXPECT_GT(int64_t(head.seq), last_seq);
            last_seq = head.seq;
            seen.push_back(uint32_t(head.pts_ms));
            // The script tag's string holds the frame: its first byte is the frame number's.
            const size_t skip = data[0] == 'F' ? 13 : 0;
            size_t p = skip, last_tag = 0;
            while (p + 11 <= size_t(n)) {
                const uint32_t size = uint32_t(data[p + 1]) << 16 | uint32_t(data[p + 2]) << 8 | data[p + 3];
                last_tag = p;
                p += 11 + size + 4;
            }
            ASSERT_EQ(p, size_t(n));
            // The frame's own tag comes last (the first entry has onMetaData in front).
            const uint32_t size =
                uint32_t(data[last_tag + 1]) << 16 | uint32_t(data[last_tag + 2]) << 8 | data[last_tag + 3];
            ASSERT_EQ(data[last_tag], 18);
            EXPECT_EQ(data[last_tag + 11 + size - 4], uint8_t(head.pts_ms)) << "frame " << head.pts_ms;
            ASSERT_EQ(ek_avt_release_data_from_buffer(ring, &head), 0);
        } else if (done.load()) {
            if (ek_avt_get_data_from_buffer(ring, &data, &head) == 0) break;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_EQ(seen, accepted);
    EXPECT_EQ(accepted.size(), size_t(kFrames));
    ek_avt_buffer_deinit(ring);
}

// The stopping thread closes the ring while a sender still writes into it: the sender's
// reference keeps the memory alive, its later writes are refused, nothing is freed twice.
TEST(FrameRingThreads, CloseWhileASenderWrites) {
    ek_cm_av_data_info_s av = h264_aac();
    for (int round = 0; round < 20; ++round) {
        void *ring = ek_avt_buffer_init(kMaxSize, &av);
        ASSERT_NE(ring, nullptr);
        void *held = ek_avt_buffer_hold(ring);
        ASSERT_EQ(held, ring);
        std::atomic<int> writes{0};
        std::atomic<bool> refused{false};
        std::thread sender([&] {
            const Bytes d(100, 0x42);
            while (true) {
                const int r = ek_avt_write_data_to_buffer(held, 2, 0, d.data(), 100, 0, 0);
                writes++;
                if (r == EK_ERR_AVT_CHN_NOT_EXIT) break;
                uint8_t *p;
                avt_stream_head_s h{};
                if (ek_avt_get_data_from_buffer(held, &p, &h) > 0) ek_avt_release_data_from_buffer(held, &h);
            }
            refused = true;
            ek_avt_buffer_drop(held);
        });
        while (writes.load() < 5) std::this_thread::yield();
        ek_avt_buffer_deinit(ring);
        sender.join();
        EXPECT_TRUE(refused.load());
    }
}

TEST(FrameRingThreads, HoldAfterCloseIsRefused) {
    ek_cm_av_data_info_s av = h264_aac();
    void *ring = ek_avt_buffer_init(kMaxSize, &av);
    void *held = ek_avt_buffer_hold(ring);
    ek_avt_buffer_deinit(ring);
    EXPECT_EQ(ek_avt_buffer_hold(held), nullptr);
    const uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(ek_avt_write_data_to_buffer(held, 2, 0, b, 4, 0, 0), EK_ERR_AVT_CHN_NOT_EXIT);
    ek_avt_buffer_drop(held);
}

}  // namespace
