// avcC and hvcC records: built from ffmpeg-encoded streams and compared with the
// records ffmpeg itself writes for the same streams; refusals of damaged input.
#include <gtest/gtest.h>

#include "ekora/media/mpeg4_avc.h"
#include "ekora/media/mpeg4_hevc.h"
#include "fmp4_test_util.h"
#include "mr_av_log.h"
#include "mr_isom.h"

using namespace fmp4test;

namespace {

// Checks how H.264 and H.265 parameter sets turn into decoder configuration records. Streams are
// encoded by ffmpeg, split at their start codes and reduced to the leading parameter sets, which
// then go to the record writer. Its output is compared with the record in an MP4 that ffmpeg muxes
// from the same stream, and with the one saved from the media store. Further tests use hand-made
// or damaged sets to pin down exact header and trailer bytes and the refusals. Running them needs
// an ffmpeg with libx264 and libx265.
struct Nal {
    size_t offset;  // of the first byte behind the start code
    size_t size;
    int type;
};

// Searching for the 3-byte code also finds 4-byte ones, whose first zero then looks like the tail
// of the NAL before. A NAL's size stays 0 until the next start code, or the end of the stream,
// closes it.
std::vector<Nal> nal_units(const Bytes &es, bool hevc) {
    std::vector<Nal> out;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] || es[i + 1] || es[i + 2] != 1) continue;
        if (!out.empty()) {
            size_t end = i;
            // Take back at most one zero, the first byte of a 4-byte code. In 00 00 00 01 67 42 00
            // 00 00 01 68 the second match is at index 7, so the end moves to 6 and the first NAL
            // has 2 bytes.
            if (end > out.back().offset && es[end - 1] == 0) --end;
            out.back().size = end - out.back().offset;
        }
        const size_t at = i + 3;
        out.push_back({at, 0, hevc ? (es[at] >> 1) & 0x3F : es[at] & 0x1F});
        // Together with the loop's own increment this moves to the first byte behind the start
        // code.
        i += 2;
    }
    if (!out.empty()) out.back().size = es.size() - out.back().offset;
    return out;
}

// The parameter sets at the head of a stream, each behind a 4-byte start code.
Bytes parameter_sets(const Bytes &es, bool hevc) {
    Bytes out;
    for (const Nal &n : nal_units(es, hevc)) {
        // VPS, SPS and PPS are types 32 to 34 in H.265; SPS and PPS are 7 and 8 in H.264.
        const bool ps = hevc ? (n.type >= 32 && n.type <= 34) : (n.type == 7 || n.type == 8);
        if (!ps) {
            // Delimiters and SEI before or between the sets are skipped, not treated as the end. A
            // slice ends the search only once a set has been found.
            if (!out.empty() && (hevc ? n.type < 32 : n.type <= 5)) break;  // first slice: the head ends
            continue;
        }
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), es.begin() + long(n.offset), es.begin() + long(n.offset + n.size));
    }
    return out;
}

// Runs the record writer for the codec on a fresh buffer. Its status goes to result, and after a
// refusal the returned bytes mean nothing.
Bytes build(const Bytes &annexb, bool hevc, int *result) {
    iobuf_ctx pb;
    EXPECT_EQ(mr_avio_buf_init(&pb, 4096), 0);
    *result = hevc ? mr_ff_isom_write_hvcc(&pb, annexb.data(), int(annexb.size()), 0)
                   : mr_ff_isom_write_avcc(&pb, annexb.data(), int(annexb.size()));
    uint8_t *p = nullptr;
    const int n = mr_avio_get_buf(&pb, &p);
    // Copy before closing, since p points into the buffer that the close gives up.
    Bytes out(p, p + n);
    mr_avio_buf_close(&pb);
    return out;
}

// The record the viewers' FLV sequence header carries: the frame's parameter sets kept in
// media's store, the record written from the store.
Bytes store_record(const Bytes &annexb, bool hevc) {
    nalu_info_t list[NALU_LIST_SIZE];
    int vcl = 0, update = 0, size = -1;
    Bytes out(8192);
    if (hevc) {
        // Static, so it outlives the call; the reset below keeps the sets of an earlier case out
        // of this record.
        static mpeg4_hevc_t store;
        store = {};
        h265_annexbtomp4(&store, annexb.data(), annexb.size(), list, NALU_LIST_SIZE, &vcl, &update);
        size = mpeg4_hevc_decoder_configuration_record_save(&store, out.data(), out.size());
    } else {
        static mpeg4_avc_t store;
        store = {};
        h264_annexbtomp4(&store, annexb.data(), annexb.size(), list, NALU_LIST_SIZE, &vcl, &update);
        size = mpeg4_avc_decoder_configuration_record_save(&store, out.data(), out.size());
    }
    EXPECT_GT(size, 0);
    // A failed save gives an empty record and so a plain mismatch; a negative size cast to size_t
    // would ask for a huge vector.
    out.resize(size_t(size > 0 ? size : 0));
    return out;
}

// The store marks its arrays complete (every set of the stream is in it); ffmpeg's hev1 does not.
Bytes arrays_complete(Bytes hvcc) {
    // The fixed part of hvcC is 23 bytes, the last of them (index 22) being the number of arrays.
    // Each array has one byte of flag and NAL type, a 2-byte count, then every NAL behind a 2-byte
    // length.
    size_t p = 23;
    for (int a = 0; a < hvcc[22] && p + 3 <= hvcc.size(); ++a) {
        // The top bit is the completeness flag; a VPS array goes from 0x20 to 0xA0.
        hvcc[p] |= 0x80;
        const size_t count = size_t(hvcc[p + 1] << 8 | hvcc[p + 2]);
        p += 3;
        for (size_t j = 0; j < count && p + 2 <= hvcc.size(); ++j)
            p += 2 + size_t(hvcc[p] << 8 | hvcc[p + 1]);
    }
    return hvcc;
}

struct RecordCase {
    const char *name;
    bool hevc;
    const char *encoder;  // ffmpeg options
};

// GoogleTest finds this overload by argument lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const RecordCase &c, std::ostream *os) {
    *os << c.name;
}

class RecordsMatchFfmpeg : public ::testing::TestWithParam<RecordCase> {};

// ffmpeg muxes H.265 from a raw stream as hev1, whose parameter-set arrays are not
// marked complete; the writer's caller passes completeness 0 too, so the records
// are equal byte for byte (our sample entry code is hvc1; that is outside the record).
// The FLV packer's record, from its parameter-set store, is the same but for completeness.
TEST_P(RecordsMatchFfmpeg, SameBytes) {
    const RecordCase &c = GetParam();
    TempDir dir;
    const std::string es = dir.file("in.es"), ref = dir.file("ref.mp4");
    int status = 0;
    const std::string log =
        run(std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 3 ") +
                c.encoder + (c.hevc ? " -f hevc " : " -f h264 ") + es + " 2>&1",
            &status);
    ASSERT_EQ(status, 0) << log;
    // Stream copy keeps the parameter sets as encoded, so both records come from the same input.
    // empty_moov still writes the sample entry with its record, though it describes no samples.
    run("ffmpeg -v error -y -i " + es + " -c copy -movflags frag_keyframe+empty_moov " + ref + " 2>&1",
        &status);
    ASSERT_EQ(status, 0);

    const Bytes mp4 = read_file(ref);
    Box box;
    ASSERT_TRUE(find_box(
        mp4, c.hevc ? "moov/trak/mdia/minf/stbl/stsd/hev1/hvcC" : "moov/trak/mdia/minf/stbl/stsd/avc1/avcC",
        &box));
    // Drop the 8-byte box header, because the writer under test produces the record alone.
    const Bytes theirs(mp4.begin() + long(box.body), mp4.begin() + long(box.offset + box.size));

    int result = 0;
    const Bytes ps = parameter_sets(read_file(es), c.hevc);
    const Bytes ours = build(ps, c.hevc, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(store_record(ps, c.hevc), c.hevc ? arrays_complete(theirs) : theirs) << "FLV sequence header";
}

// Rows vary what has to be read from the sets. Pixel formats change the chroma format and bit
// depths, while aspect ratio, HRD and scaling lists add optional fields to step over. Temporal
// layers and wpp touch values that hvcC stores about layering and parallel decoding. The name
// becomes part of the test name, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Encoders, RecordsMatchFfmpeg,
    ::testing::Values(
        RecordCase{"h264_baseline", false, "-c:v libx264 -profile:v baseline"},
        RecordCase{"h264_high_scaling_lists", false, "-c:v libx264 -x264-params cqm=jvt -profile:v high"},
        RecordCase{"h264_high444_extended_sar", false,
                   "-vf setsar=7/5 -c:v libx264 -pix_fmt yuv444p -profile:v high444"},
        RecordCase{"h264_high10", false, "-c:v libx264 -pix_fmt yuv420p10le -profile:v high10"},
        RecordCase{
            "h264_high422_hrd", false,
            "-c:v libx264 -pix_fmt yuv422p -x264-params nal-hrd=cbr -b:v 300k -maxrate 300k -bufsize 300k"},
        RecordCase{"h265_main", true, "-c:v libx265 -x265-params log-level=error"},
        RecordCase{
            "h265_vui_hrd", true,
            "-vf setsar=7/5 -c:v libx265 -x265-params log-level=error:hrd=1:vbv-bufsize=500:vbv-maxrate=500:"
            "colorprim=bt709:transfer=bt709:colormatrix=bt709:chromaloc=1:overscan=show:videoformat=pal"},
        RecordCase{"h265_main10", true, "-c:v libx265 -pix_fmt yuv420p10le -x265-params log-level=error"},
        RecordCase{"h265_444_scaling_list", true,
                   "-c:v libx265 -pix_fmt yuv444p -x265-params log-level=error:scaling-list=default"},
        RecordCase{"h265_temporal_layers", true,
                   "-c:v libx265 -x265-params log-level=error:temporal-layers=1"},
        RecordCase{"h265_no_wpp", true, "-c:v libx265 -x265-params log-level=error:wpp=0"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- built from hand-made parameter sets ----

// Baseline SPS and PPS bytes: copied into the record, never parsed (no chroma trailer).
const Bytes kBaseline = {0,    0,    0,    1,    0x67, 0x42, 0xC0, 0x0D, 0xD9, 0x01, 0x41, 0xFB, 0x01,
                         0x10, 0x00, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xF1, 0x42,
                         0x99, 0x20, 0,    0,    0,    1,    0x68, 0xCB, 0x83, 0xCB, 0x20};

// Encodes a single frame, which is enough because the sets stand before the first slice, and
// returns those sets alone.
Bytes stream(bool hevc, const char *options) {
    TempDir dir;
    int status = 0;
    run(std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 1 ") + options +
            (hevc ? " -f hevc " : " -f h264 ") + dir.file("in.es") + " 2>&1",
        &status);
    EXPECT_EQ(status, 0);
    return parameter_sets(read_file(dir.file("in.es")), hevc);
}

TEST(AvcRecord, BaselineHasNoChromaTrailer) {
    int r = 0;
    const Bytes rec = build(kBaseline, false, &r);
    ASSERT_EQ(r, 0);
    // 5 header bytes, SPS count, 2 + 24 SPS bytes, PPS count, 2 + 5 PPS bytes.
    ASSERT_EQ(rec.size(), 6u + 26u + 1u + 7u);
    // Version 1, then profile, compatibility and level copied from the SPS. 0xFF is six reserved
    // ones and 3, meaning 4-byte NAL lengths; 0xE1 is three reserved ones and an SPS count of 1;
    // 0x0018 is the SPS length, 24.
    const Bytes head = {1, 0x42, 0xC0, 0x0D, 0xFF, 0xE1, 0x00, 0x18};
    EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 8), head);
    EXPECT_EQ(rec[32], 1);  // PPS count
}

TEST(AvcRecord, HighProfileTrailerFor420EightBit) {
    int r = 0;
    const Bytes rec = build(stream(false, "-c:v libx264 -profile:v high -pix_fmt yuv420p"), false, &r);
    ASSERT_EQ(r, 0);
    ASSERT_GT(rec.size(), 4u);
    EXPECT_EQ(rec[1], 100);
    // Reserved ones fill the upper bits: 0xFD ends in chroma format 1 (4:2:0), both 0xF8 in bit
    // depth minus 8 = 0, and the last byte counts no SPS extensions.
    const Bytes tail = {0xFD, 0xF8, 0xF8, 0x00};
    EXPECT_EQ(Bytes(rec.end() - 4, rec.end()), tail);
}

// An SPS extension (NAL type 13) of the frame follows the High-profile trailer's count.
TEST(AvcRecord, SpsExtensionsFollowTheTrailer) {
    Bytes frame = stream(false, "-c:v libx264 -profile:v high -pix_fmt yuv420p");
    const Bytes ext = {0x6D, 0x08, 0x80};  // seq_parameter_set_id 0, aux_format_idc 0
    // Appended by hand, since parameter_sets keeps only types 7 and 8. In the expected tail the
    // count becomes 1, followed by the length 0x0003 and the whole NAL with its header byte.
    frame.insert(frame.end(), {0, 0, 0, 1});
    frame.insert(frame.end(), ext.begin(), ext.end());
    int r = 0;
    const Bytes rec = build(frame, false, &r);
    ASSERT_EQ(r, 0);
    const Bytes tail = {0xFD, 0xF8, 0xF8, 0x01, 0x00, 0x03, 0x6D, 0x08, 0x80};
    ASSERT_GT(rec.size(), tail.size());
    EXPECT_EQ(Bytes(rec.end() - long(tail.size()), rec.end()), tail);
}

TEST(AvcRecord, ReadyRecordIsCopied) {
    // Begins with version 1 where Annex-B input has a start code, and must come out unchanged.
    const Bytes ready = {1,    0x42, 0xC0, 0x0D, 0xFF, 0xE1, 0x00, 0x04,
                         0x67, 0x42, 0xC0, 0x0D, 0x01, 0x00, 0x01, 0x68};
    int r = 0;
    EXPECT_EQ(build(ready, false, &r), ready);
    EXPECT_EQ(r, 0);
}

TEST(AvcRecord, RefusedInput) {
    const Bytes sc = {0, 0, 0, 1};
    auto with = [&](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts) {
            out.insert(out.end(), sc.begin(), sc.end());
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    // The slices leave out the start codes at 0 and 28, as the helper puts its own in front of
    // each part.
    const Bytes sps(kBaseline.begin() + 4, kBaseline.begin() + 28),
        pps(kBaseline.begin() + 32, kBaseline.end());
    Bytes many;
    for (int i = 0; i < 32; ++i) many.insert(many.end(), kBaseline.begin(), kBaseline.begin() + 28);
    Bytes high = stream(false, "-c:v libx264 -profile:v high");
    // Leaves the start code and 8 SPS bytes. Profile and level are still there, so the parser gets
    // past them and runs out of data later.
    high.resize(12);  // a High SPS cut inside its fields

    const std::pair<const char *, Bytes> rows[] = {
        {"shorter than 7 bytes", {0, 0, 1, 0x67, 0x42, 0x00}},
        {"no PPS", with({sps})},
        {"no SPS", with({pps, pps})},
        {"SPS of 3 bytes", with({{0x67, 0x42, 0xC0}, pps})},
        {"32 SPS sets", many},
        {"truncated High SPS", with({Bytes(high.begin() + 4, high.end()), pps})},
    };
    for (const auto &row : rows) {
        int r = 0;
        // Keeps the writer's messages about refused input out of the test output; only the status
        // counts here.
        testing::internal::CaptureStdout();
        build(row.second, false, &r);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, MR_AVERROR_INVALIDDATA) << row.first;
    }
}

TEST(HevcRecord, ReadyRecordIsCopiedAndOthersNeedStartCodes) {
    // At 13 bytes this is shorter than the fixed part of hvcC, so it passes only if a leading 1
    // means copying without parsing.
    const Bytes ready = {1, 1, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 0x3C};
    int r = 0;
    EXPECT_EQ(build(ready, true, &r), ready);
    EXPECT_EQ(r, 0);
    testing::internal::CaptureStdout();
    // Seven bytes that open like a VPS (0x40 >> 1 is 32) but have no start code, so neither
    // accepted form applies.
    build({0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01}, true, &r);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, MR_AVERROR_INVALIDDATA);
    build({0, 0, 0, 1, 0x40}, true, &r);
    EXPECT_EQ(r, MR_AVERROR_INVALIDDATA) << "5 bytes are too few";
}

TEST(HevcRecord, EveryParameterSetTypeIsRequired) {
    const Bytes full = stream(true, "-c:v libx265 -x265-params log-level=error");
    // Each round leaves out one type and keeps the other two intact, so the refusal can only come
    // from the missing set.
    for (int drop = 32; drop <= 34; ++drop) {
        Bytes partial;
        for (const Nal &n : nal_units(full, true)) {
            if (n.type == drop) continue;
            partial.insert(partial.end(), {0, 0, 0, 1});
            partial.insert(partial.end(), full.begin() + long(n.offset),
                           full.begin() + long(n.offset + n.size));
        }
        int r = 0;
        build(partial, true, &r);
        EXPECT_EQ(r, MR_AVERROR_INVALIDDATA) << "without NAL type " << drop;
    }
}

// Every cut of every parameter set either parses or is refused as invalid data.
TEST(HevcRecord, TruncatedParameterSetsAreRefusedNotOverread) {
    const Bytes full = stream(true, "-c:v libx265 -x265-params log-level=error");
    const std::vector<Nal> nals = nal_units(full, true);
    ASSERT_EQ(nals.size(), 3u);
    int refused = 0;
    for (size_t k = 0; k < nals.size(); ++k) {
        // Starts at 2 to keep the two-byte NAL header, so the type is still recognised and the cut
        // falls in the fields behind it.
        for (size_t cut = 2; cut < nals[k].size; ++cut) {
            Bytes damaged;
            for (size_t j = 0; j < nals.size(); ++j) {
                const size_t size = j == k ? cut : nals[j].size;
                // Each cut NAL is copied alone, so that ASan sees a read past its end.
                damaged.insert(damaged.end(), {0, 0, 0, 1});
                damaged.insert(damaged.end(), full.begin() + long(nals[j].offset),
                               full.begin() + long(nals[j].offset + size));
            }
            int r = 0;
            build(damaged, true, &r);
            // Success is allowed too, because a cut may fall behind the last field the record
            // needs.
            EXPECT_TRUE(r == 0 || r == MR_AVERROR_INVALIDDATA) << r;
            refused += r != 0;
        }
    }
    // Without this the test would also pass if no cut were ever noticed.
    EXPECT_GT(refused, 0);
}

TEST(HevcRecord, TraceLevelDumpsTheFields) {
    const Bytes ps = stream(true, "-c:v libx265 -x265-params log-level=error");
    const int saved = mr_av_log_get_level();
    // Raised only after the sets are ready, and restored before the assertion on r, which would
    // otherwise leave the test with the level still at TRACE.
    mr_av_log_set_level(MR_AV_LOG_TRACE);
    testing::internal::CaptureStdout();
    int r = 0;
    build(ps, true, &r);
    const std::string out = testing::internal::GetCapturedStdout();
    mr_av_log_set_level(saved);
    ASSERT_EQ(r, 0);
    // A reverse search limited to position 0 is a prefix test: the dump must open with this line,
    // so nothing may be logged before it.
    EXPECT_EQ(out.rfind("configurationVersion:                1\n", 0), 0u) << out;
    EXPECT_NE(out.find("lengthSizeMinusOne:                  3\n"), std::string::npos);
    // One array each for VPS, SPS and PPS.
    EXPECT_NE(out.find("numOfArrays:                         3\n"), std::string::npos);
}

}  // namespace
