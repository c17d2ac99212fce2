// Both packers write a frame's bytes straight into the ring's free space: wherever the ring's
// end falls (inside a TS packet, inside an fMP4 box or NAL length), the bytes an upload reads
// in place are those of a packer writing into an empty ring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cs_fmp4_packer.h"
#include "cs_ts_packer.h"
#include "ekora/video_sdk/ek_time_manage.h"
#include "packer_support.h"

namespace {

using ek_test::Frame;

using ek_test::PackerOps;

const PackerOps kPackers[] = {ek_test::kTsPacker, ek_test::kFmp4Packer};

// One segment of the frames through a ring of `size` bytes whose positions start at `offset`;
// the upload stand-in takes out in place what each frame added.
std::vector<uint8_t> pack(const PackerOps &p, const std::vector<Frame> &frames, uint32_t size,
                          uint32_t offset, int32_t *total_size) {
    cs_rb_handle *rb = nullptr;
    EXPECT_EQ(RB_OK, nubra_cs_rb_init(&rb, size));
    if (offset) {
        std::vector<uint8_t> fill(offset);
        EXPECT_EQ(RB_OK, nubra_cs_rb_write(rb, fill.data(), offset));
        EXPECT_EQ(RB_OK, nubra_cs_rb_read_free(rb, offset));
    }
    void *h = nullptr;
    EXPECT_EQ(CS_MUX_OK, p.init(&h, rb, ek_test::channel_format()));
    EXPECT_EQ(CS_MUX_OK, p.open(h, 0));
    std::vector<uint8_t> out;
    auto take = [&] {
        for (uint32_t n = nubra_cs_rb_get_used_size(rb); n; n = nubra_cs_rb_get_used_size(rb)) {
            const uint8_t *at = nubra_cs_rb_read_no_cp(rb, &n);
            out.insert(out.end(), at, at + n);
            nubra_cs_rb_read_free(rb, n);
        }
    };
    for (const Frame &f : frames) {
        const int32_t rc = ek_test::push_frame(p.write, h, f);
        // fMP4 takes audio only once the first key frame made the video track
        EXPECT_TRUE(rc == CS_MUX_OK || (rc == CS_MUX_NEED_KEY_FRAME && !f.video)) << p.name << " " << rc;
        take();
    }
    cs_mux_file_info info{};
    EXPECT_EQ(CS_MUX_OK, p.close(h, &info, 0));
    take();
    *total_size = info.total_size;
    p.exit(&h);
    nubra_cs_rb_exit(&rb);
    return out;
}

TEST(PackerRing, BytesDoNotDependOnWhereTheRingWraps) {
    nubra_ek_tm_set_current_time_ms(1700000000000ull);
    ek_test::TempDir dir;
    ek_test::AvSource src;
    src.seconds = 2;
    std::string err;
    const std::vector<Frame> frames = ek_test::make_av(dir, src, &err);
    ASSERT_FALSE(frames.empty()) << err;
    size_t largest = 0;
    for (const Frame &f : frames) largest = std::max(largest, f.data.size());
    const uint32_t small = static_cast<uint32_t>(largest + largest / 16 + 1024);

    for (const PackerOps &p : kPackers) {
        int32_t want_total = 0;
        const std::vector<uint8_t> want = pack(p, frames, 8 << 20, 0, &want_total);
        ASSERT_GT(want.size(), 3u * small) << p.name;  // the small ring wraps many times
        EXPECT_EQ(static_cast<int32_t>(want.size()), want_total);
        for (uint32_t offset : {0u, 1u, 4u, 100u, 187u, small - 3}) {
            SCOPED_TRACE(std::string(p.name) + " offset " + std::to_string(offset));
            int32_t total = 0;
            EXPECT_TRUE(want == pack(p, frames, small, offset, &total));
            EXPECT_EQ(want_total, total);
        }
    }
}

// Frames as the recording controller hands them over: decode and presentation times of a
// B-frame stream (PTS and DTS in the PES, composition offsets in fMP4), a key frame in packs
// of its own (parameter sets, then the slice: one PES, one sample), and, for TS only, the
// refusal of a picture shown before its decode time, which writes nothing.
TEST(PackerFrames, DecodeTimesAndPacksOfOneFrame) {
    nubra_ek_tm_set_current_time_ms(1700000000000ull);
    ek_test::TempDir dir;
    ek_test::AvSource src;
    src.seconds = 1;
    std::string err;
    std::vector<Frame> video;
    for (const Frame &f : ek_test::make_av(dir, src, &err))
        if (f.video) video.push_back(f);
    ASSERT_GE(video.size(), 5u) << err;
    ASSERT_TRUE(video[0].key);
    // (pts, dts) in decode order: I P B B P, as with two B-frames.
    const std::vector<std::pair<int64_t, int64_t>> times = {
        {10000, 9920}, {10120, 9960}, {10040, 10000}, {10080, 10040}, {10240, 10080}};
    for (const PackerOps &p : kPackers) {
        SCOPED_TRACE(p.name);
        const bool fmp4 = std::string(p.name) == "fmp4";
        cs_rb_handle *rb = nullptr;
        ASSERT_EQ(RB_OK, nubra_cs_rb_init(&rb, 4 << 20));
        void *h = nullptr;
        ASSERT_EQ(CS_MUX_OK, p.init(&h, rb, ek_test::channel_format()));
        ASSERT_EQ(CS_MUX_OK, p.open(h, 0));
        auto write = fmp4 ? nubra_fmp4_write_frame : nubra_ts_write_frame;
        auto frame = [&](const uint8_t *data, size_t len, int64_t pts, int64_t dts, uint32_t flags) {
            cs_mux_frame_s f{};
            f.type = EK_CM_STREAM_TYPE_VIDEO;
            f.data = data;
            f.len = static_cast<uint32_t>(len);
            f.pts = pts;
            f.dts = dts;
            f.flags = flags;
            f.src_pts = static_cast<uint64_t>(pts);
            return write(h, &f);
        };
        // The key frame in one pack per NAL unit.
        const std::vector<uint8_t> &key = video[0].data;
        const auto spans = ek_test::nal_spans(key);
        ASSERT_GE(spans.size(), 3u);
        for (size_t i = 0; i < spans.size(); ++i)
            ASSERT_EQ(CS_MUX_OK,
                      frame(key.data() + spans[i].first, spans[i].second - spans[i].first, times[0].first,
                            times[0].second, CS_MUX_FRAME_KEY | (i ? CS_MUX_FRAME_MORE : 0)));
        for (size_t i = 1; i < times.size(); ++i)
            ASSERT_EQ(CS_MUX_OK,
                      frame(video[i].data.data(), video[i].data.size(), times[i].first, times[i].second, 0));
        const uint32_t used = nubra_cs_rb_get_used_size(rb);
        const int32_t early = frame(video[1].data.data(), video[1].data.size(), 10000, 10120, 0);
        if (!fmp4) {
            EXPECT_EQ(CS_MUX_PARAM_INVALID, early);
            EXPECT_EQ(used, nubra_cs_rb_get_used_size(rb));
        } else {
            EXPECT_EQ(CS_MUX_OK, early);  // a negative composition offset
        }
        cs_mux_file_info info{};
        ASSERT_EQ(CS_MUX_OK, p.close(h, &info, 0));
        uint8_t *init = nullptr;
        uint32_t init_size = 0;
        std::vector<uint8_t> file;
        if (fmp4 && nubra_fmp4_get_init_mp4(h, &init, &init_size) == CS_MUX_OK)
            file.assign(init, init + init_size);
        const std::vector<uint8_t> seg = ek_test::take_all(rb);
        file.insert(file.end(), seg.begin(), seg.end());
        const std::string path = dir.file(std::string("frames.") + (fmp4 ? "mp4" : "ts"));
        ek_test::write_file(path, file);
        const ek_test::Probe pr = ek_test::probe(path, "-show_entries stream=time_base");
        std::vector<std::pair<long long, long long>> got;
        for (const ek_test::Packet &k : pr.packets) got.emplace_back(k.pts, k.dts);
        ASSERT_EQ(times.size() + (fmp4 ? 1 : 0), got.size()) << "one packet per frame";
        // Both on the 90 kHz clock, taken from the first frame's (ffprobe moves an MP4 track's
        // decode times back by its most negative composition offset).
        for (size_t i = 0; i < times.size(); ++i) {
            EXPECT_EQ((times[i].first - times[0].first) * 90, got[i].first - got[0].first) << i;
            EXPECT_EQ((times[i].second - times[0].second) * 90, got[i].second - got[0].second) << i;
        }
        EXPECT_EQ(10000u, info.pts_a);
        p.exit(&h);
        nubra_cs_rb_exit(&rb);
    }
}

}  // namespace
