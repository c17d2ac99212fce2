// Output buffer, byte array, levelled log and the small boxes whose bytes are fixed.
#include <gtest/gtest.h>

#include "box_sink.h"
#include "mr_array.h"
#include "mr_av_log.h"
#include "mr_avio.h"

using namespace fmp4test;

namespace {

// Checks the building blocks of the box writers from the bottom up: raw byte output, the bounded
// array and the log first, then whole boxes, then the sample tables. The buffer tests write
// through an iobuf_ctx and compare what comes back out of it. The box tests register a track in a
// BoxSink where the box needs one, call a single writer on its mov, and compare the returned size
// and the stored bytes with values worked out by hand. Errors met inside the sample tables are
// read from mov.io.error afterwards.
Bytes contents(iobuf_ctx *s) {
    uint8_t *p = nullptr;
    const int n = mr_avio_get_buf(s, &p);
    return Bytes(p, p + n);
}

TEST(OutputBuffer, GrowsRightAfterTheWriteThatFillsIt) {
    iobuf_ctx s;
    ASSERT_EQ(mr_avio_buf_init(&s, 1024), 0);
    Bytes data(1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    // One byte short of full leaves the size at 1024. The next byte fills the buffer and doubles
    // it at once, so growth does not wait for a write that fails to fit.
    mr_avio_write(&s, data.data(), 1023);
    EXPECT_EQ(s.buffer_size, 1024);
    mr_avio_w8(&s, data[1023]);
    EXPECT_EQ(s.buffer_size, 2048);
    EXPECT_EQ(contents(&s), data);
    // A write spanning several growths keeps every byte in order.
    Bytes more(3000, 0xAB);
    mr_avio_write(&s, more.data(), int(more.size()));
    EXPECT_EQ(mr_avio_get_buf(&s, nullptr), 4024);
    EXPECT_EQ(s.error, 0);
    mr_avio_buf_rst(&s);
    EXPECT_EQ(mr_avio_get_buf(&s, nullptr), 0);
    mr_avio_buf_close(&s);
    EXPECT_EQ(s.buffer, nullptr);
}

TEST(OutputBuffer, EndianWriters) {
    iobuf_ctx s;
    // The expected bytes are 17 big-endian ones (2 + 3 + 4 + 8) and the same 17 reversed per
    // value. The 24-bit writers must drop the top byte, so 0xAA never shows up in the output.
    ASSERT_EQ(mr_avio_buf_init(&s, 4), 0);  // small, so the writers cross growths
    mr_avio_wb16(&s, 0x0102);
    mr_avio_wb24(&s, 0xAA010203);
    mr_avio_wb32(&s, 0x01020304);
    mr_avio_wb64(&s, 0x0102030405060708ull);
    mr_avio_wl16(&s, 0x0102);
    mr_avio_wl24(&s, 0xAA010203);
    mr_avio_wl32(&s, 0x01020304);
    mr_avio_wl64(&s, 0x0102030405060708ull);
    mr_avio_flush(&s);
    const Bytes expected = {1, 2, 1, 2, 3, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8,
                            2, 1, 3, 2, 1, 4, 3, 2, 1, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(contents(&s), expected);
    mr_avio_buf_close(&s);
}

TEST(OutputBuffer, UninitialisedBufferDropsAndFlags) {
    // Zeroed first, because the refused init is followed by a write on the same context. That
    // write must store nothing, keep the length at 0 and leave an error behind for the caller to
    // find.
    iobuf_ctx s = {};
    EXPECT_EQ(mr_avio_buf_init(&s, 0), -1);
    mr_avio_wb32(&s, 1);
    EXPECT_EQ(mr_avio_get_buf(&s, nullptr), 0);
    EXPECT_EQ(s.error, -12);
}

TEST(ByteArray, BoundsAndCursor) {
    uint8_t mem[10];
    array_s a;
    EXPECT_EQ(mr_array_init(&a, nullptr, 10), ARRAY_PARAM_NULL_PTR);
    EXPECT_EQ(mr_array_init(&a, mem, 0), ARRAY_PARAM_INVALID);
    ASSERT_EQ(mr_array_init(&a, mem, 10), ARRAY_OK);
    const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(mr_array_write(&a, ten, 10), ARRAY_OK);
    EXPECT_EQ(mr_array_write(&a, ten, 1), ARRAY_IS_FULL);
    EXPECT_EQ(mr_array_tell(&a), 10);
    // The cursor may stand at the end (10) but not beyond it, and the two bad directions have
    // different error codes. The later seek to 4 shows that a refused seek leaves the array
    // usable.
    EXPECT_EQ(mr_array_seek(&a, 11), ARRAY_PARAM_OVERFLOW);
    EXPECT_EQ(mr_array_seek(&a, -1), ARRAY_PARAM_INVALID);
    EXPECT_EQ(mr_array_seek(&a, 4), ARRAY_OK);
    const uint8_t x = 0xEE;
    EXPECT_EQ(mr_array_write(&a, &x, 1), ARRAY_OK);
    EXPECT_EQ(mem[4], 0xEE);
    EXPECT_EQ(mr_array_tell(&a), 5);
    // Reset empties the array as well as rewinding it: the following read of one byte fails
    // although mem still holds the old data.
    mr_array_reset(&a);
    EXPECT_EQ(mr_array_tell(&a), 0);
    uint8_t out;
    EXPECT_EQ(mr_array_read(&a, &out, 1), ARRAY_OTHER_ERR);
}

TEST(BoxLog, PrintsAtOrBelowTheLevel) {
    // The level is shared by the whole process, so it is saved here and put back at the end. The
    // check for INFO holds only while other tests in the same run restore it too.
    const int saved = mr_av_log_get_level();
    EXPECT_EQ(saved, MR_AV_LOG_INFO);
    testing::internal::CaptureStdout();
    mr_av_log(nullptr, MR_AV_LOG_INFO, "info %d\n", 1);
    mr_av_log(nullptr, MR_AV_LOG_DEBUG, "debug %d\n", 2);
    mr_av_log_set_level(MR_AV_LOG_DEBUG);
    mr_av_log(nullptr, MR_AV_LOG_DEBUG, "debug %d\n", 3);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "info 1\ndebug 3\n");
    mr_av_log_set_level(saved);
}

// ---- boxes with fixed bytes ----

TEST(SmallBoxes, Mfhd) {
    BoxSink s;
    // 16 bytes are the 8-byte header, 4 bytes of version and flags, and the 4-byte sequence number
    // passed in.
    EXPECT_EQ(mr_mov_write_mfhd(&s.mov, 1), 16u);
    const Bytes expected = {0, 0, 0, 0x10, 'm', 'f', 'h', 'd', 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(s.buf, expected);
}

TEST(SmallBoxes, Iods) {
    BoxSink s;
    EXPECT_EQ(mr_mov_write_iods(&s.mov), 24u);
    // After the 12-byte full box header comes one descriptor: tag 0x10, then its length spread
    // over four bytes. The first three (0x80) carry only the continuation bit, so the length is 7,
    // and 12 + 5 + 7 gives 24.
    const Bytes expected = {0,    0,    0,    0x18, 'i',  'o',  'd',  's',  0,    0,    0,    0,
                            0x10, 0x80, 0x80, 0x80, 0x07, 0x00, 0x4F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(s.buf, expected);
}

TEST(SmallBoxes, Vpcc) {
    BoxSink s;
    const uint8_t config[8] = {0x00, 0x1F, 0x80, 0x02, 0x02, 0x02, 0x00, 0x00};
    ASSERT_EQ(mr_mov_add_video(&s.track, &s.mvhd, 1000, 0xB1, 320, 240, config, sizeof(config)), 0);
    EXPECT_EQ(mr_mov_write_vpcc(&s.mov), 20u);
    // The box has version 1, and the stored configuration follows unchanged: 8 + 4 + 8 = 20 bytes.
    Bytes expected = {0, 0, 0, 0x14, 'v', 'p', 'c', 'C', 1, 0, 0, 0};
    expected.insert(expected.end(), config, config + sizeof(config));
    EXPECT_EQ(s.buf, expected);
}

TEST(SmallBoxes, EsdsOfAacWithTwoByteConfig) {
    BoxSink s;
    // In bits this is 00010 1000 0001 000: object type 2, rate index 8, one channel.
    const uint8_t asc[2] = {0x14, 0x08};  // AAC LC, 16 kHz, mono
    ASSERT_EQ(mr_mov_add_audio(&s.track, &s.mvhd, 1000, 0x40, 1, 16, 16000, asc, 2), 0);
    EXPECT_EQ(mr_mov_write_esds(&s.mov), 51u);
    // The lengths nest, and each descriptor costs 5 bytes of tag and length. DecoderConfig holds
    // 13 + (5 + 2) = 20, ES_Descriptor 3 + (5 + 20) + (5 + 1) = 34, and the box 12 + 5 + 34 = 51.
    const Bytes expected = {
        0,    0,    0,    51,   'e',  's',  'd',  's',  0, 0, 0, 0,  // full box
        0x03, 0x80, 0x80, 0x80, 34,   0x00, 0x01, 0x00,              // ES_Descriptor, ES_ID = track 1
        0x04, 0x80, 0x80, 0x80, 20,   0x40, 0x15, 0,    0, 0,        // DecoderConfig: AAC, audio stream
        0x00, 0x01, 0x59, 0x28, 0x00, 0x01, 0x59, 0x28,              // 88360 max and average bitrate
        0x05, 0x80, 0x80, 0x80, 2,    0x14, 0x08,                    // DecoderSpecificInfo
        0x06, 0x80, 0x80, 0x80, 1,    0x02,                          // SLConfig predefined 2
    };
    EXPECT_EQ(s.buf, expected);
}

TEST(SmallBoxes, EsdsOfVisualStreamWithoutConfig) {
    BoxSink s;
    ASSERT_EQ(mr_mov_add_video(&s.track, &s.mvhd, 1000, 0x20, 320, 240, nullptr, 0), 0);
    // Seven bytes less than the AAC box with its two-byte config: the whole DecoderSpecificInfo
    // descriptor is left out, not written with length 0.
    EXPECT_EQ(mr_mov_write_esds(&s.mov), 44u);
    ASSERT_EQ(s.buf.size(), 44u);
    EXPECT_EQ(s.buf[16], 27);    // ES length: 5 + 13 + 9
    EXPECT_EQ(s.buf[24], 13);    // DecoderConfig length without DecoderSpecificInfo
    EXPECT_EQ(s.buf[26], 0x11);  // visual stream
    EXPECT_EQ(s.buf[38], 0x06);  // SLConfig follows directly
}

TEST(SmallBoxes, DopsFromOpusHead) {
    BoxSink s;
    // OpusHead is little-endian and dOps big-endian, so pre-skip 0x38 0x01 (312) becomes 0x01
    // 0x38, and the rate and gain are swapped likewise. The 8 magic bytes are dropped and the
    // version goes from 1 to 0, leaving 11 bytes behind the 8-byte box header.
    const uint8_t head[19] = {'O',  'p',  'u',  's',  'H',  'e',  'a',  'd',  1, 2,
                              0x38, 0x01, 0x80, 0xBB, 0x00, 0x00, 0xFE, 0xFF, 0};
    ASSERT_EQ(mr_mov_add_audio(&s.track, &s.mvhd, 1000, 0xAD, 2, 16, 48000, head, sizeof(head)), 0);
    EXPECT_EQ(mr_mov_write_dops(&s.mov), 19u);
    const Bytes expected = {0,    0,    0,    19,   'd',  'O',  'p',  's',  0, 2,
                            0x01, 0x38, 0x00, 0x00, 0xBB, 0x80, 0xFF, 0xFE, 0};
    EXPECT_EQ(s.buf, expected);

    BoxSink bad;  // not an OpusHead: no box
    // Has the same length as the valid head, so a length check alone could not reject it.
    const uint8_t junk[19] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    ASSERT_EQ(mr_mov_add_audio(&bad.track, &bad.mvhd, 1000, 0xAD, 2, 16, 48000, junk, sizeof(junk)), 0);
    EXPECT_EQ(mr_mov_write_dops(&bad.mov), 0u);
    EXPECT_TRUE(bad.buf.empty());
}

TEST(SmallBoxes, RecordBoxesCarryTheStoredBytes) {
    const uint8_t record[5] = {1, 2, 3, 4, 5};
    struct Row {
        uint8_t object;
        size_t (*write)(mov_t *);
        const char *type;
    };
    const Row rows[] = {{0x21, mr_mov_write_avcc, "avcC"},
                        {0x23, mr_mov_write_hvcc, "hvcC"},
                        {0xFC, mr_mov_write_vvcc, "vvcC"},
                        {0xFF, mr_mov_write_av1c, "av1C"}};
    // The record bytes are arbitrary, so these writers must copy them without parsing: 8 header
    // bytes + 5 = 13.
    for (const Row &r : rows) {
        BoxSink s;
        ASSERT_EQ(mr_mov_add_video(&s.track, &s.mvhd, 1000, r.object, 16, 16, record, sizeof(record)), 0);
        EXPECT_EQ(r.write(&s.mov), 13u);
        Bytes expected = {0, 0, 0, 13};
        expected.insert(expected.end(), r.type, r.type + 4);
        expected.insert(expected.end(), record, record + sizeof(record));
        EXPECT_EQ(s.buf, expected) << r.type;
    }
}

}  // namespace

namespace {

// Sample tables over pending samples (the fragmented moov never has any, but the
// table builders serve any caller of the box writers).
TEST(SampleTables, BuiltFromPendingSamples) {
    BoxSink s;
    ASSERT_EQ(mr_mov_add_video(&s.track, &s.mvhd, 1000, 0x21, 64, 64, nullptr, 0), 0);
    // Fields used here are flags, pts, dts, offset and size. The first three samples lie back to
    // back (0 + 100, 100 + 50, 150 + 50 = 200); the fourth starts at 500, which opens the second
    // chunk.
    mov_sample_t samples[4] = {
        {MOV_AV_FLAG_KEYFRAME, 0, 0, nullptr, 0, 100, 1},
        {0, 80, 40, nullptr, 100, 50, 1},
        {0, 40, 80, nullptr, 150, 50, 1},
        {MOV_AV_FLAG_KEYFRAME, 120, 120, nullptr, 500, 70, 1},  // not contiguous: a second chunk
    };
    s.track.samples = samples;
    s.track.sample_count = 4;
    s.track.start_dts = 0;
    mr_mov_write_stbl(&s.mov);
    s.track.samples = nullptr;  // not owned by the track
    s.track.sample_count = 0;
    ASSERT_EQ(s.mov.io.error, 0);

    // Returns the payload behind the 8-byte header, so each expected array starts with version and
    // flags.
    auto body = [&](const char *type) {
        Box b;
        EXPECT_TRUE(find_box(s.buf, std::string("stbl/") + type, &b)) << type;
        return Bytes(s.buf.begin() + long(b.body), s.buf.begin() + long(b.offset + b.size));
    };
    // The dts steps are 40, 40, 40, which make one run of three. The last sample has no successor
    // to measure against and gets duration 1.
    EXPECT_EQ(body("stts"), (Bytes{0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 1}));
    // Offsets are pts minus dts: 0, 80 - 40 = 40, 40 - 80 = -40 (0xFFFFFFD8), 0. No two neighbours
    // are equal, so there are four runs of one.
    EXPECT_EQ(body("ctts"), (Bytes{1, 0, 0, 0,  0, 0, 0, 4, 0,    0,    0,    1,    0, 0, 0, 0, 0, 0, 0, 1,
                                   0, 0, 0, 40, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xD8, 0, 0, 0, 1, 0, 0, 0, 0}))
        << "a negative composition offset makes it version 1";
    EXPECT_EQ(body("stss"), (Bytes{0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 4}));
    EXPECT_EQ(body("stsz"), (Bytes{0, 0,   0, 0, 0, 0,  0, 0, 0, 0,  0, 4, 0, 0,
                                   0, 100, 0, 0, 0, 50, 0, 0, 0, 50, 0, 0, 0, 70}));
    // Chunk 1 holds three samples and chunk 2 one, both with sample description 1. stco below
    // gives their offsets, 0 and 500 (0x1F4).
    EXPECT_EQ(body("stsc"), (Bytes{0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3,
                                   0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(body("stco"), (Bytes{0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 1, 0xF4}));
}

TEST(SampleTables, DecreasingDtsIsRefused) {
    BoxSink s;
    ASSERT_EQ(mr_mov_add_video(&s.track, &s.mvhd, 1000, 0x21, 64, 64, nullptr, 0), 0);
    // The dts goes from 40 back to 0, a step that an unsigned stts duration cannot express.
    mov_sample_t samples[2] = {{0, 40, 40, nullptr, 0, 10, 1}, {0, 0, 0, nullptr, 10, 10, 1}};
    s.track.samples = samples;
    s.track.sample_count = 2;
    mr_mov_write_stbl(&s.mov);
    // Detach the local array before the sink's destructor passes the track to mr_mov_free_track.
    s.track.samples = nullptr;
    s.track.sample_count = 0;
    EXPECT_EQ(s.mov.io.error, MOV_ERR_INVALID);
}

}  // namespace
