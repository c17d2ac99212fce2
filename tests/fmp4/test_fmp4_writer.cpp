// The writer's segments box by box: header placement, fragment boxes and their flags,
// refusals that leave the writer usable, and the latched output error.
#include <gtest/gtest.h>

#include <iterator>

#include "fmp4_test_util.h"
#include "fmp4_writer.h"

using namespace fmp4test;

namespace {

// Feeds the writer small hand-made frames and compares the bytes it sends out, box by box, with
// expected layouts, field values and result codes. A Capture collects the output; the fixture's
// write helpers clear it first, so a check sees the bytes of the last write alone. The fixture
// adds audio as track 0 and video as track 1, which appear in the file as track IDs 1 and 2.
// fragment_fields pulls the timing and flag fields out of one fragment for the timeline tests. The
// remaining tests cover the init segment, refusals after which writing goes on, and output errors
// that stay until a new writer is made.
const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBB};
const Bytes kPps = {0x68, 0xEB, 0xE3, 0xCB};
// InitSegmentLayout expects these 16 bytes back unchanged as the body of avcC, and derives its box
// sizes from their number.
const Bytes kRecord = {1,    0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x04,
                       0x67, 0x64, 0x00, 0x1F, 0x01, 0x00, 0x01, 0x68};
const uint8_t kAsc[2] = {0x14, 0x08};

// size must be at least 1, because the header replaces the first byte. Past 240 bytes the pattern
// wraps through FF 00 01 02; that is a single zero, so no start code forms in the 3000-byte unit
// of WriterSpan either.
Bytes nal(uint8_t header, size_t size) {
    Bytes n(size);
    for (size_t i = 0; i < size; ++i) n[i] = uint8_t(0x10 + i);  // never 0 or 1: no start code inside
    n[0] = header;
    return n;
}

// Puts 00 00 00 01 before each unit, or 00 00 01 when four is false.
Bytes annexb(std::initializer_list<Bytes> nals, bool four = true) {
    Bytes out;
    for (const Bytes &n : nals) {
        if (four) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// The form expected inside mdat: each start code gives way to a 4-byte big-endian length, so a
// 50-byte unit begins with 00 00 00 32 in hex.
Bytes length_prefixed(std::initializer_list<Bytes> nals) {
    Bytes out;
    for (const Bytes &n : nals) {
        const uint32_t s = uint32_t(n.size());
        out.insert(out.end(), {uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

std::vector<std::string> top_level(const Bytes &b) {
    std::vector<std::string> types;
    for (const Box &x : boxes_in(b.data(), 0, b.size())) types.push_back(x.type);
    return types;
}

using Types = std::vector<std::string>;

// The writer is given the address of out, so it must be destroyed while the fixture's members
// still exist; TearDown sees to that.
class Writer : public ::testing::Test {
  protected:
    Capture out;
    const mov_buffer_t buffer = Capture::buffer();
    fmp4_writer_t *w = nullptr;
    int audio = -1, video = -1;
    const Bytes idr = nal(0x65, 50), slice = nal(0x41, 30);
    const Bytes key_frame = annexb({kSps, kPps, idr});
    const Bytes p_frame = annexb({slice});

    void SetUp() override { open(0); }
    void TearDown() override { mr_fmp4_writer_destroy(w); }

    // Replaces the current writer, so a test can call it again for other flags or a fresh start.
    // SetUp's call arrives with w still null. The captured output is left as it is.
    void open(int flags, const Bytes &record = kRecord) {
        mr_fmp4_writer_destroy(w);
        w = mr_fmp4_writer_create(&buffer, &out, flags);
        ASSERT_NE(w, nullptr);
        audio = mr_fmp4_writer_add_audio(w, MOV_OBJECT_AAC, 1, 16, 16000, kAsc, 2);
        video = mr_fmp4_writer_add_video(w, MOV_OBJECT_H264, 640, 360, record.data(), record.size());
        ASSERT_EQ(audio, 0);
        ASSERT_EQ(video, 1);
    }
    // Passes ms as both presentation and decode time. Clearing first means that an empty out.all
    // after a refusal proves this very call wrote nothing.
    int write_video(const Bytes &frame, int64_t ms, bool key) {
        out.clear();
        return mr_fmp4_writer_write(w, video, frame.data(), frame.size(), ms, ms,
                                    key ? MOV_AV_FLAG_KEYFRAME : 0);
    }
    // The content is filler; the tests look at the byte count, which has to come back as the
    // sample size in tfhd.
    int write_audio(size_t bytes, int64_t ms) {
        const Bytes frame(bytes, 0x21);
        out.clear();
        return mr_fmp4_writer_write(w, audio, frame.data(), frame.size(), ms, ms, 0);
    }
    // The writer hands its init segment out once and reports size 0 after that, so call this once
    // per writer.
    Bytes init_segment() {
        uint8_t buf[4096];
        int size = sizeof(buf);
        EXPECT_EQ(mr_fmp4_generate_init_mp4(w, buf, &size), 0);
        return Bytes(buf, buf + size);
    }
};

TEST_F(Writer, FirstWriteOfANewWriterCarriesFtypFreeMoov) {
    ASSERT_EQ(write_video(key_frame, 1000, true), 0);
    EXPECT_EQ(top_level(out.all), (Types{"ftyp", "free", "moov", "moof", "mdat"}));

    // 36 bytes: 8 of box header, 4 of major brand, 4 of minor version and five compatible brands
    // of 4 each.
    const Bytes ftyp = {0,   0,   0,   36,  'f', 't', 'y', 'p', 'i', 's', 'o', 'm',
                        0,   0,   0,   1,   'i', 's', 'o', 'm', 'm', 'p', '4', '2',
                        'a', 'v', 'c', '1', 'd', 'a', 's', 'h', 'i', 's', 'o', '5'};
    EXPECT_EQ(Bytes(out.all.begin(), out.all.begin() + 36), ftyp);
    const std::string free_box(out.all.begin() + 36, out.all.begin() + 64);
    // The literal is split after \x1c because the f of "free" would otherwise be read as another
    // hex digit. The length is given because the text starts with zero bytes: 8 of header plus 20
    // of text make 28, or 0x1c.
    EXPECT_EQ(free_box, std::string("\0\0\0\x1c"
                                    "freeboxwriter-fmp4-build",
                                    28));

    Box mfhd;
    ASSERT_TRUE(find_box(out.all, "moof/mfhd", &mfhd));
    EXPECT_EQ(rb32(out.all.data() + mfhd.body + 4), 1u) << "the first fragment is number 1";

    // Boxes go out in one write, the payload behind them as length-prefixed NAL units.
    Box mdat;
    ASSERT_TRUE(find_box(out.all, "mdat", &mdat));
    // The first write ends exactly where the payload begins, so it includes the 8-byte mdat
    // header.
    EXPECT_EQ(out.writes[0].size(), mdat.body);
    const Bytes payload(out.all.begin() + long(mdat.body), out.all.end());
    EXPECT_EQ(payload, length_prefixed({kSps, kPps, idr}));
    // 8 + 10 + 4 + 50 + 12 = 84, where 12 stands for three 4-byte lengths.
    EXPECT_EQ(mdat.size, 8 + kSps.size() + kPps.size() + idr.size() + 12);
}

// Offsets are counted from the box body and so include the 4 bytes of version and flags. Unlike
// the header sent with a first write, the init segment that is handed out has no free box.
TEST_F(Writer, InitSegmentLayout) {
    const Bytes init = init_segment();
    EXPECT_EQ(top_level(init), (Types{"ftyp", "moov"}));
    Box b;
    ASSERT_TRUE(find_box(init, "moov/mvhd", &b));
    EXPECT_EQ(b.size, 108u);
    EXPECT_EQ(rb32(init.data() + b.body + 12), 1000u);  // timescale
    // Counted from the start of the box: next_track_ID is the last 4 of the 108 bytes.
    EXPECT_EQ(rb32(init.data() + b.offset + 104), 3u);  // next_track_ID after two tracks
    ASSERT_TRUE(find_box(init, "moov/mvex", &b));
    // 8 bytes of header plus two trex boxes of 32, one per track.
    EXPECT_EQ(b.size, 72u);
    ASSERT_TRUE(find_box(init, "moov/mvex/trex[1]", &b));
    EXPECT_EQ(rb32(init.data() + b.body + 4), 2u);

    struct Row {
        const char *path;
        size_t size;  // 0: only present
    };
    // The sample tables are empty, since the samples are described in the fragments: stts is 8
    // bytes of header, 4 of version and flags and a zero count, 16 in all. stsz has a sample size
    // field as well, hence 20. hdlr is 32 bytes plus the 13 of its name.
    const Row audio_rows[] = {
        {"moov/trak[0]/tkhd", 92},
        {"moov/trak[0]/mdia/mdhd", 32},
        {"moov/trak[0]/mdia/hdlr", 45},
        {"moov/trak[0]/mdia/minf/smhd", 16},
        {"moov/trak[0]/mdia/minf/dinf", 36},
        {"moov/trak[0]/mdia/minf/stbl/stsd/mp4a/esds", 51},
        {"moov/trak[0]/mdia/minf/stbl/stts", 16},
        {"moov/trak[0]/mdia/minf/stbl/stsc", 16},
        {"moov/trak[0]/mdia/minf/stbl/stsz", 20},
        {"moov/trak[0]/mdia/minf/stbl/stco", 16},
    };
    for (const Row &r : audio_rows) {
        ASSERT_TRUE(find_box(init, r.path, &b)) << r.path;
        EXPECT_EQ(b.size, r.size) << r.path;
    }
    EXPECT_FALSE(find_box(init, "moov/trak[0]/mdia/minf/stbl/stss", &b)) << "audio has no sync table";
    // With no edit list nothing shifts the timeline, so the tfdt values are the times a player
    // sees.
    EXPECT_FALSE(find_box(init, "moov/trak[0]/edts", &b));

    ASSERT_TRUE(find_box(init, "moov/trak[0]/tkhd", &b));
    EXPECT_EQ(rb32(init.data() + b.body + 12), 1u);      // track_ID
    EXPECT_EQ(rb16(init.data() + b.body + 36), 0x0100);  // volume
    ASSERT_TRUE(find_box(init, "moov/trak[0]/mdia/hdlr", &b));
    EXPECT_EQ(std::string(init.begin() + long(b.body + 8), init.begin() + long(b.body + 12)), "soun");
    // The name runs to the end of the box and includes its closing zero byte, so the length 13 is
    // spelled out.
    EXPECT_EQ(std::string(init.begin() + long(b.body + 24), init.begin() + long(b.offset + b.size)),
              std::string("SoundHandler\0", 13));
    ASSERT_TRUE(find_box(init, "moov/trak[0]/mdia/mdhd", &b));
    // Three letters of 5 bits, each less 0x60: u is 21, n is 14, d is 4, and 21 << 10 | 14 << 5 |
    // 4 is 0x55C4.
    EXPECT_EQ(rb16(init.data() + b.body + 20), 0x55C4) << "language und";

    const Row video_rows[] = {
        {"moov/trak[1]/mdia/minf/vmhd", 20},
        {"moov/trak[1]/mdia/minf/stbl/stss", 16},
        {"moov/trak[1]/mdia/minf/stbl/stsd/avc1/avcC", 8 + kRecord.size()},
    };
    for (const Row &r : video_rows) {
        ASSERT_TRUE(find_box(init, r.path, &b)) << r.path;
        EXPECT_EQ(b.size, r.size) << r.path;
    }
    ASSERT_TRUE(find_box(init, "moov/trak[1]/mdia/minf/stbl/stsd/avc1/avcC", &b));
    EXPECT_EQ(Bytes(init.begin() + long(b.body), init.begin() + long(b.offset + b.size)), kRecord);
    ASSERT_TRUE(find_box(init, "moov/trak[1]/mdia/minf/stbl/stsd/avc1", &b));
    EXPECT_EQ(rb16(init.data() + b.body + 24), 640);
    EXPECT_EQ(rb16(init.data() + b.body + 26), 360);
    // 86 bytes of sample entry with its header, then avcC as the one child box: 86 + 8 + 16 = 110.
    EXPECT_EQ(b.size, 86 + 8 + kRecord.size());
    ASSERT_TRUE(find_box(init, "moov/trak[1]/tkhd", &b));
    EXPECT_EQ(rb32(init.data() + b.body + 12), 2u) << "the second track gets ID 2";
    // tkhd stores width as 16.16 fixed point, while avc1 above holds plain pixels.
    EXPECT_EQ(rb32(init.data() + b.body + 76), 640u << 16);
}

// The mp4a rate is a 16.16 field whose whole part ends at 65535. 48000 fits; 96000 does not, and 0
// is expected there rather than a value with its top bits lost.
TEST(WriterTracks, AudioSampleRateField) {
    const std::pair<int, uint32_t> rows[] = {{16000, 16000u << 16}, {48000, 48000u << 16}, {96000, 0}};
    for (const auto &row : rows) {
        Capture out;
        const mov_buffer_t buffer = Capture::buffer();
        fmp4_writer_t *w = mr_fmp4_writer_create(&buffer, &out, 0);
        ASSERT_EQ(mr_fmp4_writer_add_audio(w, MOV_OBJECT_AAC, 2, 16, row.first, kAsc, 2), 0);
        uint8_t buf[4096];
        int size = sizeof(buf);
        ASSERT_EQ(mr_fmp4_generate_init_mp4(w, buf, &size), 0);
        const Bytes init(buf, buf + size);
        Box b;
        ASSERT_TRUE(find_box(init, "moov/trak/mdia/minf/stbl/stsd/mp4a", &b));
        EXPECT_EQ(rb16(init.data() + b.body + 16), 2) << "channel count";
        EXPECT_EQ(rb32(init.data() + b.body + 24), row.second) << row.first;
        mr_fmp4_writer_destroy(w);
    }
}

TEST(WriterTracks, UnknownObjectTypeIsRefused) {
    Capture out;
    const mov_buffer_t buffer = Capture::buffer();
    fmp4_writer_t *w = mr_fmp4_writer_create(&buffer, &out, 0);
    EXPECT_EQ(mr_fmp4_writer_add_audio(w, 0x99, 1, 16, 16000, nullptr, 0), MOV_ERR_INVALID);
    EXPECT_EQ(mr_fmp4_writer_add_video(w, 0x00, 64, 64, nullptr, 0), MOV_ERR_INVALID);
    // Getting index 0 proves that neither refusal above used up a track number. It also shows that
    // a video track may be added without a record.
    EXPECT_EQ(mr_fmp4_writer_add_video(w, MOV_OBJECT_HEVC, 64, 64, nullptr, 0), 0) << "refusals add no track";
    EXPECT_EQ(mr_fmp4_writer_error(w), 0);
    mr_fmp4_writer_destroy(w);
    EXPECT_EQ(mr_fmp4_writer_create(nullptr, nullptr, 0), nullptr);
}

TEST_F(Writer, InitSegmentThenFragmentsOnlyUntilSaveSegment) {
    uint8_t buf[4096];
    // size carries the room in and the number of bytes out. Too little room returns -1 with the
    // size needed, and the segment stays available for a second try.
    int size = 100;
    EXPECT_EQ(mr_fmp4_generate_init_mp4(w, buf, &size), -1);
    const int needed = size;
    EXPECT_GT(needed, 100);
    size = needed;
    ASSERT_EQ(mr_fmp4_generate_init_mp4(w, buf, &size), 0);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(top_level(Bytes(buf, buf + size)), (Types{"ftyp", "moov"}));
    size = sizeof(buf);
    ASSERT_EQ(mr_fmp4_generate_init_mp4(w, buf, &size), 0);
    EXPECT_EQ(size, 0) << "handed out once";
    ASSERT_EQ(mr_fmp4_writer_init_segment_no_moov(w), 0);

    // Reads the sequence number from the latest write, skipping the version and flags of mfhd.
    auto sequence = [this]() {
        Box b;
        EXPECT_TRUE(find_box(out.all, "moof/mfhd", &b));
        return rb32(out.all.data() + b.body + 4);
    };
    ASSERT_EQ(write_video(key_frame, 0, true), 0);
    EXPECT_EQ(top_level(out.all), (Types{"moof", "mdat"}));
    EXPECT_EQ(sequence(), 1u);
    // Numbers run across tracks: this audio fragment takes 2, between the video fragments 1 and 3.
    ASSERT_EQ(write_audio(100, 10), 0);
    EXPECT_EQ(top_level(out.all), (Types{"moof", "mdat"}));
    EXPECT_EQ(sequence(), 2u);
    ASSERT_EQ(write_video(p_frame, 40, false), 0);
    EXPECT_EQ(sequence(), 3u);

    out.clear();
    // Ends the segment, so the next write starts again with ftyp, free and moov. The fragment
    // count is not reset, which is why that write carries number 4.
    ASSERT_EQ(mr_fmp4_writer_save_segment(w), 0);
    EXPECT_TRUE(out.all.empty()) << "nothing was pending";
    ASSERT_EQ(write_video(key_frame, 80, true), 0);
    EXPECT_EQ(top_level(out.all), (Types{"ftyp", "free", "moov", "moof", "mdat"}));
    EXPECT_EQ(sequence(), 4u);
}

struct FragmentFields {
    uint32_t tfhd_flags, track_id, sdi, duration, size, default_flags;
    uint64_t tfdt;
    uint32_t tfdt_size, trun_size, trun_version_flags, count, data_offset, first_flags;
};

// Meant for output with a single fragment. The fixed tfhd offsets hold because 32 bytes are
// exactly the box header and six 32-bit fields; another optional field would shift them.
FragmentFields fragment_fields(const Bytes &b) {
    FragmentFields f{};
    Box x;
    EXPECT_TRUE(find_box(b, "moof/traf/tfhd", &x));
    EXPECT_EQ(x.size, 32u);
    const uint8_t *p = b.data() + x.body;
    f = {rb32(p), rb32(p + 4), rb32(p + 8), rb32(p + 12), rb32(p + 16), rb32(p + 20), 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(find_box(b, "moof/traf/tfdt", &x));
    p = b.data() + x.body;
    f.tfdt_size = uint32_t(x.size);
    // Version 1 stores 64 bits in two words, high word first; version 0 stores 32.
    f.tfdt = p[0] == 1 ? uint64_t(rb32(p + 4)) << 32 | rb32(p + 8) : rb32(p + 4);
    EXPECT_TRUE(find_box(b, "moof/traf/trun", &x));
    p = b.data() + x.body;
    f.trun_size = uint32_t(x.size);
    f.trun_version_flags = rb32(p);
    f.count = rb32(p + 4);
    f.data_offset = rb32(p + 8);
    // The word exists when flag 4 is set; otherwise these bytes already belong to the next box, so
    // 0 is reported.
    f.first_flags = (f.trun_version_flags & 4) ? rb32(p + 12) : 0;
    return f;
}

TEST_F(Writer, FragmentBoxesAndFlags) {
    ASSERT_EQ(mr_fmp4_writer_init_segment_no_moov(w), 0);
    // 10 + 4 + 50 + 12 = 76 bytes, and 30 + 4 = 34 for the other frame.
    const size_t key_size = kSps.size() + kPps.size() + idr.size() + 12;
    const size_t p_size = slice.size() + 4;

    // No frame rate given: the first frame lasts 1/25 s, later ones the last gap (90 kHz).
    ASSERT_EQ(write_video(key_frame, 5000, true), 0);
    FragmentFields f = fragment_fields(out.all);
    // 0x20000 makes offsets count from the start of moof; 0x02, 0x08, 0x10 and 0x20 announce the
    // description index and the default duration, size and flags, in that order.
    EXPECT_EQ(f.tfhd_flags, 0x0002003Au);
    EXPECT_EQ(f.track_id, 2u);
    EXPECT_EQ(f.sdi, 1u);
    EXPECT_EQ(f.duration, 3600u);
    EXPECT_EQ(f.size, key_size);
    // The track default describes a picture that depends on others and is no sync point. A key
    // frame overrides it through the first-sample flags in trun, 0x02000000.
    EXPECT_EQ(f.default_flags, 0x01010000u);
    EXPECT_EQ(f.tfdt, 450000u) << "the pushed clock's time 0 is the origin";
    // Version 1 with flag 1 for the data offset and flag 4 for the first-sample flags. Without
    // flag 4 the box is 4 bytes shorter, 20 instead of 24.
    EXPECT_EQ(f.trun_version_flags, 0x01000005u);
    EXPECT_EQ(f.trun_size, 24u);
    EXPECT_EQ(f.count, 1u);
    EXPECT_EQ(f.first_flags, 0x02000000u);
    Box moof, mdat;
    ASSERT_TRUE(find_box(out.all, "moof", &moof));
    ASSERT_TRUE(find_box(out.all, "mdat", &mdat));
    // Measured from the start of moof, so it spans moof and the 8-byte header of mdat.
    EXPECT_EQ(f.data_offset, moof.size + 8);
    EXPECT_EQ(moof.offset + f.data_offset, mdat.body) << "the data offset points at the first payload byte";

    ASSERT_EQ(write_video(p_frame, 5040, false), 0);
    f = fragment_fields(out.all);
    EXPECT_EQ(f.duration, 3600u) << "the step from the previous frame";
    EXPECT_EQ(f.size, p_size);
    EXPECT_EQ(f.tfdt, 453600u);
    EXPECT_EQ(f.trun_version_flags, 0x01000001u) << "non-key: the track default flags apply";
    EXPECT_EQ(f.trun_size, 20u);

    // The frame belongs at 459000 and the last gap was 60 ms, or 5400 ticks, so it should end at
    // 464400. It starts at 457200, where the frame before ended, and so lasts 7200.
    ASSERT_EQ(write_video(key_frame, 5100, true), 0);
    f = fragment_fields(out.all);
    EXPECT_EQ(f.tfdt, 457200u) << "where the previous fragment ended";
    EXPECT_EQ(f.duration, 7200u) << "up to one gap after its own time";
    EXPECT_EQ(f.trun_version_flags, 0x01000005u);

    // Earlier than the last video time, which is fine: times have to be in order within a track,
    // not between tracks.
    ASSERT_EQ(write_audio(123, 5010), 0);
    f = fragment_fields(out.all);
    EXPECT_EQ(f.track_id, 1u);
    EXPECT_EQ(f.default_flags, 0x02000000u) << "audio samples are sync samples";
    EXPECT_EQ(f.size, 123u);
    EXPECT_EQ(f.trun_version_flags, 0x01000001u);
    ASSERT_EQ(write_audio(123, 5074), 0);
    f = fragment_fields(out.all);
    EXPECT_EQ(f.duration, 1024u) << "an AAC frame: 1024 samples of the 16 kHz track";
    EXPECT_EQ(f.tfdt, 5074u * 16);
}

// Where each sample lands (tfdt) and how long it lasts, in track ticks, for times pushed in
// ms: fragments follow each other without gap or overlap, jitter is absorbed by one sample,
// a real gap in the input stays a gap.
struct TimelineCase {
    const char *name;
    bool video;
    uint32_t fps;  // video: 0 = not given
    // The three lists run in parallel, one entry per sample, so they must have the same length.
    std::vector<int64_t> pushed_ms;
    std::vector<uint64_t> tfdt;
    std::vector<uint32_t> duration;
};

TEST_F(Writer, SamplesFollowEachOtherOnTheirTrack) {
    // A sample ends at its own time plus one step. In the jitter row 1041 ms is 93690, the end is
    // 97290, and from 93600 that makes 3690. At 30 fps, 33 ms is 2970 instead of 3000; a
    // difference under one millisecond, 90 ticks, counts as rounding and leaves the step at 3000.
    // Lost frames start at their own time. With equal times nothing is left for the second sample,
    // so it gets the minimum of 1.
    const std::vector<TimelineCase> cases = {
        {"25 fps", true, 25, {1000, 1040, 1080}, {90000, 93600, 97200}, {3600, 3600, 3600}},
        {"jitter", true, 25, {1000, 1041, 1080}, {90000, 93600, 97290}, {3600, 3690, 3510}},
        {"30 fps in whole ms", true, 30, {0, 33, 66, 100}, {0, 3000, 6000, 9000}, {3000, 3000, 3000, 3000}},
        {"frames lost", true, 25, {0, 40, 200}, {0, 3600, 18000}, {3600, 3600, 3600}},
        {"no rate: the last gap", true, 0, {0, 50, 100}, {0, 3600, 9000}, {3600, 5400, 4500}},
        {"AAC at 16 kHz", false, 0, {13, 77, 141}, {208, 1232, 2256}, {1024, 1024, 1024}},
        {"equal times", false, 0, {0, 0}, {0, 1024}, {1024, 1}},
    };
    for (const TimelineCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new writer per row, so that no earlier time or gap carries over.
        open(0);
        ASSERT_EQ(mr_fmp4_writer_init_segment_no_moov(w), 0);
        if (c.video) {
            // A rate of 0 is accepted too and means that none is given, so the last gap serves as
            // the step.
            ASSERT_EQ(mr_fmp4_writer_set_frame_rate(w, video, c.fps), 0);
        }
        for (size_t i = 0; i < c.pushed_ms.size(); ++i) {
            ASSERT_EQ(c.video ? write_video(i ? p_frame : key_frame, c.pushed_ms[i], i == 0)
                              : write_audio(20, c.pushed_ms[i]),
                      0);
            const FragmentFields f = fragment_fields(out.all);
            EXPECT_EQ(f.tfdt, c.tfdt[i]) << "sample " << i;
            EXPECT_EQ(f.duration, c.duration[i]) << "sample " << i;
        }
    }
    EXPECT_EQ(mr_fmp4_writer_set_frame_rate(w, audio, 25), MOV_ERR_INVALID) << "audio has its frame size";
    EXPECT_EQ(mr_fmp4_writer_set_frame_rate(w, 2, 25), MOV_ERR_BAD_TRACK);
}

// One time per sample: decoding out of order (B-frames sent with presentation times) is
// refused and writes nothing, the writer stays usable.
TEST_F(Writer, FallingDecodeTimeIsRefused) {
    ASSERT_EQ(mr_fmp4_writer_init_segment_no_moov(w), 0);
    ASSERT_EQ(write_video(key_frame, 0, true), 0);
    ASSERT_EQ(write_video(p_frame, 80, false), 0);
    // Falling times are refused, while equal ones pass, as the last row of the timeline test shows
    // for audio.
    EXPECT_EQ(write_video(p_frame, 40, false), MOV_ERR_INVALID);
    EXPECT_TRUE(out.all.empty());
    EXPECT_EQ(write_video(p_frame, -1, false), MOV_ERR_INVALID);
    // Accepted because the refused frames left the track's last time at 80.
    EXPECT_EQ(write_video(p_frame, 120, false), 0);
    EXPECT_EQ(mr_fmp4_writer_error(w), 0);
}

// Each unit grows by one byte when its 3-byte code becomes a 4-byte length, so the sample size
// cannot be taken from the input size.
TEST_F(Writer, ThreeByteStartCodesGiveTheSameSample) {
    ASSERT_EQ(mr_fmp4_writer_init_segment_no_moov(w), 0);
    ASSERT_EQ(write_video(annexb({kSps, kPps, idr}, false), 0, true), 0);
    Box mdat;
    ASSERT_TRUE(find_box(out.all, "mdat", &mdat));
    EXPECT_EQ(Bytes(out.all.begin() + long(mdat.body), out.all.end()), length_prefixed({kSps, kPps, idr}));
}

TEST_F(Writer, LargeDecodeTimeUsesTfdtVersion1) {
    ASSERT_EQ(mr_fmp4_writer_init_segment_no_moov(w), 0);
    ASSERT_EQ(write_audio(10, 0), 0);
    EXPECT_EQ(fragment_fields(out.all).tfdt_size, 16u);
    // 2^31 ms is one more than a signed 32-bit integer holds, and at 16 ticks per ms it gives
    // 2^35, too large for a 32-bit tfdt. The box grows from 16 to 20 bytes.
    const int64_t later = int64_t(1) << 31;
    ASSERT_EQ(write_audio(10, later), 0);
    const FragmentFields f = fragment_fields(out.all);
    EXPECT_EQ(f.tfdt_size, 20u);
    EXPECT_EQ(f.tfdt, uint64_t(later) * 16) << "the audio track counts its 16 kHz samples";
}

// Samples copied into the room the output offers (video as its NAL units are found) make the
// same bytes as samples copied after: key and other pictures, reordered ones, 3-byte start
// codes, empty units, version-1 decode times, audio between, a refused frame, a room too small
// for the sample, and the fragments of a new segment (not lone: never placed).
TEST(WriterSpan, SameBytesAsCopiedAfter) {
    const Bytes idr = nal(0x65, 3000), slice = nal(0x41, 700);
    Bytes empty_unit = annexb({slice});
    empty_unit.insert(empty_unit.begin() + 4, {0, 0, 0, 1});  // a start code right behind another
    struct Step {
        int track;  // 0 audio, 1 video, -1 save the segment
        Bytes data;
        int64_t pts, dts;
        bool key;
    };
    // 23861929 ms is 2147573610 video ticks, just past 2^31, but 381790864 audio ticks, so the
    // last two steps lie on either side of that mark.
    const int64_t late = (int64_t(1) << 31) / 90 + 1000;
    const std::vector<Step> steps = {
        {1, annexb({kSps, kPps, idr}), 0, 0, true},
        {0, Bytes(300, 0x21), 10, 10, false},
        {1, annexb({slice}, false), 120, 40, false},
        {1, annexb({slice, slice}), 80, 80, false},
        {1, empty_unit, 120, 120, false},
        {1, Bytes{1, 2, 3}, 160, 160, false},  // refused: no start code
        {-1, {}, 0, 0, false},
        {1, annexb({kSps, kPps, idr}), 200, 200, true},
        {1, annexb({slice}), late, late, false},
        {0, Bytes(200, 0x21), late, late, false},
    };
    // Plays the same steps into whichever output it is given and returns one result per step, in
    // order. The Capture is not cleared in between, so the comparison covers the whole stream.
    const auto run = [&](Capture &c, const mov_buffer_t &buffer) {
        fmp4_writer_t *w = mr_fmp4_writer_create(&buffer, &c, 0);
        EXPECT_EQ(0, mr_fmp4_writer_add_audio(w, MOV_OBJECT_AAC, 1, 16, 16000, kAsc, 2));
        EXPECT_EQ(1, mr_fmp4_writer_add_video(w, MOV_OBJECT_H264, 640, 360, kRecord.data(), kRecord.size()));
        EXPECT_EQ(0, mr_fmp4_writer_init_segment_no_moov(w));
        std::vector<int> results;
        for (const Step &s : steps) {
            if (s.track < 0) {
                results.push_back(mr_fmp4_writer_save_segment(w));
                continue;
            }
            results.push_back(mr_fmp4_writer_write(w, s.track, s.data.data(), s.data.size(), s.pts, s.dts,
                                                   s.key ? MOV_AV_FLAG_KEYFRAME : 0));
        }
        mr_fmp4_writer_destroy(w);
        return results;
    };
    Capture plain;
    const std::vector<int> want = run(plain, Capture::buffer());
    // Index 5 is the three-byte step without a start code; keep it in line with the list when
    // adding steps.
    EXPECT_EQ(MOV_ERR_NO_NALU, want[5]);
    for (size_t room : {size_t(1) << 16, size_t(900)}) {  // 900: the 700-byte slices alone
        Capture c;
        c.room = room;
        EXPECT_EQ(want, run(c, Capture::spanning())) << room;
        EXPECT_EQ(plain.all, c.all) << room;
        // Ten steps, less the refused frame, the save and the key frame that opens the new
        // segment, leave 7. With 900 bytes of room the 3000-byte key frame and the sample of two
        // 700-byte slices do not fit either, which leaves 5.
        EXPECT_EQ(room > 900 ? 7 : 5, c.spans_taken) << room;  // the audio samples too
    }
}

// A caller tells the refusals apart by their codes alone.
TEST(WriterCodes, EveryResultCodeIsItsOwn) {
    // A new result code has to be added here by hand to be compared; the loops then check each
    // pair once.
    const int codes[] = {MOV_ERR_TOO_MANY_NALUS, MOV_ERR_NO_NALU, MOV_ERR_BAD_TRACK,
                         MOV_ERR_SINK_FULL,      MOV_ERR_NOMEM,   MOV_ERR_INVALID};
    for (size_t i = 0; i < std::size(codes); ++i)
        for (size_t j = i + 1; j < std::size(codes); ++j) EXPECT_NE(codes[i], codes[j]) << i << " " << j;
}

TEST_F(Writer, RefusedSamplesWriteNothingAndDoNotLatch) {
    Bytes nine;
    // Nine units, each behind its own start code, in a single sample.
    for (int i = 0; i < 9; ++i) {
        const Bytes n = annexb({nal(0x41, 5)});
        nine.insert(nine.end(), n.begin(), n.end());
    }
    // The writer prints a line for each of the next three refusals, and their wording and order
    // are compared. The capture must be closed by GetCapturedStdout before another can start.
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_video(nine, 0, false), MOV_ERR_TOO_MANY_NALUS);
    // idr is the bare unit without a start code, so nothing is found in it.
    EXPECT_EQ(write_video(idr, 0, true), MOV_ERR_NO_NALU);
    EXPECT_EQ(write_video({}, 0, true), MOV_ERR_NO_NALU);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "too many nal units in this frame\nnot found any nal units in this frame\n"
              "not found any nal units in this frame\n");
    // 2 is the first index past the two tracks.
    EXPECT_EQ(mr_fmp4_writer_write(w, 2, idr.data(), idr.size(), 0, 0, 0), MOV_ERR_BAD_TRACK);
    EXPECT_EQ(mr_fmp4_writer_write(w, -1, idr.data(), idr.size(), 0, 0, 0), MOV_ERR_BAD_TRACK);
    EXPECT_EQ(mr_fmp4_writer_write(w, audio, nullptr, 10, 0, 0, 0), MOV_ERR_INVALID);
    EXPECT_EQ(mr_fmp4_writer_write(w, audio, idr.data(), 0, 0, 0, 0), MOV_ERR_INVALID)
        << "empty audio sample";
    EXPECT_EQ(out.calls, 0);
    EXPECT_EQ(mr_fmp4_writer_error(w), 0);

    // The header still comes with the first accepted sample, so the refusals did not use it up
    // either.
    ASSERT_EQ(write_video(key_frame, 0, true), 0);
    EXPECT_EQ(top_level(out.all), (Types{"ftyp", "free", "moov", "moof", "mdat"}));
    Box b;
    ASSERT_TRUE(find_box(out.all, "moof/mfhd", &b));
    EXPECT_EQ(rb32(out.all.data() + b.body + 4), 1u) << "refused samples used no sequence number";
}

TEST_F(Writer, OutputErrorLatchesAndIsVisible) {
    struct Row {
        const char *name;
        // Index of the first output call that fails; -1 further down lets the calls succeed again.
        int fail_from;  // 0: the boxes, 1: the first payload write
    };
    for (const Row row : {Row{"boxes", 0}, Row{"payload", 1}}) {
        SCOPED_TRACE(row.name);
        open(0);
        // Assigned in place, so the address the writer already holds stays valid. This also sets
        // the call count back to zero for the row.
        out = Capture{};
        out.fail_from = row.fail_from;
        EXPECT_EQ(write_video(key_frame, 0, true), -5);
        EXPECT_EQ(mr_fmp4_writer_error(w), -5);
        const int calls = out.calls;
        // Calls are counted from 1 and fail_from from 0, so equality means that the failing call
        // was the last one made.
        EXPECT_EQ(row.fail_from, calls - 1) << "nothing is written after the failing call";

        // From now on the writer writes nothing and every entry point reports the error.
        EXPECT_EQ(write_audio(10, 10), -5);
        EXPECT_EQ(write_video(p_frame, 40, false), -5);
        EXPECT_EQ(mr_fmp4_writer_save_segment(w), -5);
        EXPECT_EQ(mr_fmp4_writer_init_segment_no_moov(w), -5);
        uint8_t buf[4096];
        int size = sizeof(buf);
        EXPECT_EQ(mr_fmp4_generate_init_mp4(w, buf, &size), -5);
        EXPECT_EQ(size, 0);
        // The count has to survive the clearing in the write helpers, or this comparison would
        // prove nothing.
        EXPECT_EQ(out.calls, calls);

        // The caller's way out: a new writer on the same output.
        out.fail_from = -1;
        open(0);
        EXPECT_EQ(mr_fmp4_writer_error(w), 0);
        EXPECT_EQ(write_video(key_frame, 0, true), 0);
        EXPECT_EQ(top_level(out.all), (Types{"ftyp", "free", "moov", "moof", "mdat"}));
    }
}

TEST_F(Writer, HeaderSinkOverflowLatches) {
    // The tracks are added without complaint; the size shows when the header is built.
    open(0, Bytes(5000, 0x42));  // a record bigger than the 4096-byte header sink
    // Larger than the record, so the failure comes from the writer's own sink and not from the
    // caller's room, which would return -1 and could be retried.
    uint8_t buf[8192];
    int size = sizeof(buf);
    EXPECT_EQ(mr_fmp4_generate_init_mp4(w, buf, &size), MOV_ERR_SINK_FULL);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(mr_fmp4_writer_error(w), MOV_ERR_SINK_FULL);
    EXPECT_EQ(write_video(key_frame, 0, true), MOV_ERR_SINK_FULL);
    EXPECT_EQ(out.calls, 0) << "no truncated box reaches the output";
}

TEST_F(Writer, SegmentModeWritesStypAndSidx) {
    open(MOV_FLAG_SEGMENT);
    ASSERT_EQ(write_audio(50, 1000), 0);
    // One sidx per track, even though this fragment holds audio alone.
    EXPECT_EQ(top_level(out.all), (Types{"styp", "sidx", "sidx", "moof", "mdat"}));
    // The 32 bytes behind the styp header: major brand, a zero minor version and six compatible
    // brands.
    const Bytes brands(out.all.begin() + 8, out.all.begin() + 40);
    const std::string expected("msdh\0\0\0\0isommp42msdhmsixiso5iso6", 32);
    EXPECT_EQ(std::string(brands.begin(), brands.end()), expected);
    Box sidx;
    ASSERT_TRUE(find_box(out.all, "sidx[0]", &sidx));
    EXPECT_EQ(sidx.size, 52u);
    EXPECT_EQ(rb32(out.all.data() + sidx.body + 4), 1u);                          // reference ID
    // The offset counts from the end of its own sidx to the moof. The first has the 52-byte second
    // one in between; the second has nothing, hence 0.
    EXPECT_EQ(rb32(out.all.data() + sidx.body + 24), 52u) << "one sidx follows";  // first offset, low word
    ASSERT_TRUE(find_box(out.all, "sidx[1]", &sidx));
    EXPECT_EQ(rb32(out.all.data() + sidx.body + 24), 0u);
}

}  // namespace
