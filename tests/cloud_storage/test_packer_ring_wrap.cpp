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

// Video packs carry one time each: a stream in decode order with B-frames (times falling
// back) is refused frame by frame, nothing of the refused frame reaches the ring, and the
// order holds across segments.
TEST(PackerOrder, VideoTimesThatDoNotRiseAreRefused) {
    nubra_ek_tm_set_current_time_ms(1700000000000ull);
    ek_test::TempDir dir;
    ek_test::AvSource src;
    src.seconds = 1;
    std::string err;
    std::vector<Frame> video;
    for (const Frame &f : ek_test::make_av(dir, src, &err))
        if (f.video) video.push_back(f);
    ASSERT_GE(video.size(), 4u) << err;
    for (const PackerOps &p : kPackers) {
        SCOPED_TRACE(p.name);
        cs_rb_handle *rb = nullptr;
        ASSERT_EQ(RB_OK, nubra_cs_rb_init(&rb, 4 << 20));
        void *h = nullptr;
        ASSERT_EQ(CS_MUX_OK, p.init(&h, rb, ek_test::channel_format()));
        ASSERT_EQ(CS_MUX_OK, p.open(h, 0));
        auto push = [&](size_t i, uint64_t pts) {
            Frame f = video[i];
            f.pts_ms = pts;
            return ek_test::push_frame(p.write, h, f);
        };
        EXPECT_EQ(CS_MUX_OK, push(0, 1000));
        EXPECT_EQ(CS_MUX_OK, push(1, 1120));  // P, presented after the two B-frames that follow
        const uint32_t used = nubra_cs_rb_get_used_size(rb);
        EXPECT_EQ(CS_MUX_PARAM_INVALID, push(2, 1040));
        EXPECT_EQ(CS_MUX_PARAM_INVALID, push(3, 1120));  // equal: no duration to give
        EXPECT_EQ(used, nubra_cs_rb_get_used_size(rb));
        cs_mux_file_info info{};
        ASSERT_EQ(CS_MUX_OK, p.close(h, &info, 0));
        ASSERT_EQ(CS_MUX_OK, p.open(h, 0));
        EXPECT_EQ(CS_MUX_PARAM_INVALID, push(0, 1080)) << "the next segment goes on from the last";
        EXPECT_EQ(CS_MUX_OK, push(0, 1160));
        ASSERT_EQ(CS_MUX_OK, p.close(h, &info, 0));
        p.exit(&h);
        nubra_cs_rb_exit(&rb);
    }
}

}  // namespace
