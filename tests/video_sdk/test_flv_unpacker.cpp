/*
 * Tests the FLV demuxer by feeding it hand-built streams in chunks of chosen sizes. tag() and
 * cat() assemble the bytes, and the Unpacker fixture wraps the demuxer: feed() makes one call and
 * copies out the frame, while frames() keeps calling until no more tags are reported. Handle and
 * format live across the calls of a test, so AAC configuration, AVC record and sample rate carry
 * over, and a configuration tag has to precede the frames that need it. The cases cover split
 * tags, format discovery, malformed tags, overflow of the 4096-byte buffer and finding the next
 * tag after lost data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../media/media_builders.h"
#include "ekora/media/amf0.h"
#include "ek_avt_flv_demuxer.h"
#include "ekora/media/mpeg4_avc.h"

namespace {

using h26x::Bytes;

const Bytes kFileHeader = {'F', 'L', 'V', 1, 0x05, 0, 0, 0, 9, 0, 0, 0, 0};

// Builds a complete tag: 11-byte header, body and a trailing size of body + 11. The stream id in
// bytes 8 to 10 stays zero, as the demuxer expects. A 4-byte body gives 19 bytes ending in 0 0 0
// 15.
Bytes tag(uint8_t type, uint32_t ts, const Bytes &body) {
    const uint32_t n = static_cast<uint32_t>(body.size());
    Bytes t(11 + n + 4, 0);
    auto put = [&t](size_t at, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) t[at + i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
    };
    t[0] = type;
    put(1, n, 3);
    // The low 24 bits of the time come first; the top byte goes behind them, at offset 7.
    put(4, ts & 0xFFFFFF, 3);
    t[7] = static_cast<uint8_t>(ts >> 24);
    std::copy(body.begin(), body.end(), t.begin() + 11);
    put(11 + n, n + 11, 4);
    return t;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kAacConfig = tag(8, 0, {0xAF, 0x00, 0x14, 0x08});  // LC, 16 kHz, mono
// The whole tag takes n + 17 bytes: 11 of header, 2 AAC bytes, the payload and 4 trailing. Tests
// use this to hit exact buffer sizes.
Bytes aac_frame(uint32_t ts, size_t n = 40) {
    Bytes body(2 + n, 0x21);
    body[0] = 0xAF;
    body[1] = 0x01;
    return tag(8, ts, body);
}

// Makes the sequence-header tag by running SPS and PPS through the converter, which fills avc, and
// saving that as a configuration record. The record buffer starts at 256 bytes and is cut to the
// size returned.
Bytes avc_config() {
    h26x::AvcSps s;
    // Coded heights are multiples of 16, so 1088 rows have to lose 8 to give the 1080 that the
    // tests expect; a crop of 4 does this in units of two rows.
    s.crop_bottom = 4;
    mpeg4_avc_t avc{};
    const Bytes ps = h26x::annexb({h26x::avc_sps(s), h26x::avc_pps(0, 0)});
    nalu_info_t list[NALU_LIST_SIZE];
    int vcl, update;
    h264_annexbtomp4(&avc, ps.data(), ps.size(), list, NALU_LIST_SIZE, &vcl, &update);
    Bytes body = {0x17, 0, 0, 0, 0};
    Bytes record(256);
    record.resize(
        static_cast<size_t>(mpeg4_avc_decoder_configuration_record_save(&avc, record.data(), record.size())));
    body.insert(body.end(), record.begin(), record.end());
    return tag(9, 0, body);
}

struct Result {
    int code;
    avt_stream_head_s head;
    Bytes frame;
};

struct Unpacker : ::testing::Test {
    void *h = nubra_ek_avt_demux_buf_init(4096);
    ek_cm_av_data_info_s format{};
    // Releases whichever handle is current, since some tests replace h with a new one.
    ~Unpacker() override { nubra_ek_avt_demux_buf_deinit(h); }

    // With write set, the chunk is added to the buffer before parsing; without it, the call goes
    // on with the bytes already there.
    Result feed(const Bytes &chunk, bool write = true) {
        Result r{};
        uint8_t *dst = nullptr;
        r.code = nubra_ek_avt_demux_to_raw(h, chunk.data(), static_cast<int>(chunk.size()), &dst, &r.head,
                                           &format, write);
        // An error code of -1 has all its bits set and would pass the flag test alone, so the sign
        // is checked first. The copy keeps the frame independent of later calls.
        if (r.code > 0 && (r.code & EK_AVT_DEMUX_FRAME)) r.frame.assign(dst, dst + r.head.size);
        return r;
    }
    // All frames of the chunk, the way the binding loops over a chunk.
    std::vector<Result> frames(const Bytes &chunk) {
        std::vector<Result> out;
        bool write = true;
        Result r;
        // Only the first call hands over the chunk, as writing it again would buffer it twice. An
        // error also ends the loop and leaves the tags behind it for a later call.
        do {
            r = feed(chunk, write);
            write = false;
            if (r.code > 0 && (r.code & EK_AVT_DEMUX_FRAME)) out.push_back(r);
        } while (r.code > 0 && (r.code & EK_AVT_DEMUX_MORE_TAGS));
        return out;
    }
};

TEST_F(Unpacker, ChunksInsideTagsAndSeveralTagsPerChunk) {
    const Bytes stream = cat({kFileHeader, kAacConfig, aac_frame(20), aac_frame(40)});
    const size_t first = kFileHeader.size() + kAacConfig.size();
    // Header and config in one go: the config holds no frame.
    EXPECT_EQ(feed(Bytes(stream.begin(), stream.begin() + static_cast<long>(first))).code,
              EK_AVT_DEMUX_NO_FRAME);
    EXPECT_EQ(format.eAudioType, EK_CM_AENC_TYPE_AAC);
    const Bytes rest(stream.begin() + static_cast<long>(first), stream.end());
    // 30 of the 57 bytes of the first frame's tag: its header is complete, its body is not.
    EXPECT_EQ(feed(Bytes(rest.begin(), rest.begin() + 30)).code, EK_AVT_DEMUX_NEED_MORE);
    Result r = feed(Bytes(rest.begin() + 30, rest.end()));
    EXPECT_EQ(r.code, EK_AVT_DEMUX_FRAME | EK_AVT_DEMUX_MORE_TAGS);
    EXPECT_EQ(r.head.stream_type, 0);
    EXPECT_EQ(r.head.code_type, EK_CM_AENC_TYPE_AAC);
    EXPECT_EQ(r.head.pts_ms, 20u);
    // A 7-byte ADTS header, rebuilt from the configuration, precedes the 40 payload bytes. It
    // holds the length 47: the fifth byte is 47 >> 3 = 5, and the low bits 111 begin the 0xFF
    // after it.
    ASSERT_EQ(r.frame.size(), 47u);
    EXPECT_EQ(Bytes(r.frame.begin(), r.frame.begin() + 7), (Bytes{0xFF, 0xF1, 0x60, 0x40, 0x05, 0xFF, 0xFC}));
    EXPECT_EQ(format.eAudioSampleRate, EK_CM_AENC_SAMPLE_RATE_16000);
    EXPECT_EQ(format.eAudioMode, EK_CM_AENC_MODE_MONO);
    EXPECT_EQ(format.u32SampleNumPerFrame, 1024u);
    r = feed({}, false);
    EXPECT_EQ(r.code, EK_AVT_DEMUX_FRAME);
    EXPECT_EQ(r.head.pts_ms, 40u);
    EXPECT_EQ(feed({}, false).code, EK_AVT_DEMUX_NEED_MORE);
}

TEST_F(Unpacker, PartialTagHeaderBehindTheFileHeaderIsKept) {
    // 15 to 23 bytes: the file header and part of the first tag header.
    const Bytes stream = cat({kFileHeader, kAacConfig, aac_frame(20)});
    // The cuts leave 2 to 10 bytes of the 11-byte tag header behind the file header. If these were
    // dropped with the file header, the next chunk would begin inside a tag.
    for (size_t cut = 15; cut <= 23; ++cut) {
        nubra_ek_avt_demux_buf_deinit(h);
        h = nubra_ek_avt_demux_buf_init(4096);
        EXPECT_EQ(feed(Bytes(stream.begin(), stream.begin() + static_cast<long>(cut))).code,
                  EK_AVT_DEMUX_NEED_MORE)
            << cut;
        const auto got = frames(Bytes(stream.begin() + static_cast<long>(cut), stream.end()));
        ASSERT_EQ(got.size(), 1u) << cut;
        EXPECT_EQ(got[0].head.pts_ms, 20u);
    }
}

TEST_F(Unpacker, MetadataVideoAndRawAudioDescribeTheStream) {
    Bytes script(256);
    uint8_t *p = script.data(), *end = script.data() + script.size();
    p = amf0_write_string(p, end, "onMetaData", 10);
    p = amf0_write_ecma_array(p, end, 3);
    p = amf0_write_property_name(p, end, "audiosamplerate", 15);
    p = amf0_write_number(p, end, 44000);
    p = amf0_write_property_name(p, end, "width", 5);
    p = amf0_write_number(p, end, 640);
    p = amf0_write_property_name(p, end, "height", 6);
    p = amf0_write_number(p, end, 360);
    p = amf0_write_object_end(p, end);
    // Cuts off the unused rest of the 256 bytes, so the tag's size matches the encoded array.
    script.resize(static_cast<size_t>(p - script.data()));
    EXPECT_EQ(feed(cat({kFileHeader, tag(18, 0, script)})).code, EK_AVT_DEMUX_NO_FRAME);
    EXPECT_EQ(format.eAudioSampleRate, EK_CM_AENC_SAMPLE_RATE_32000);  // snapped down
    EXPECT_EQ(format.u32VideoWidth, 640u);
    EXPECT_EQ(format.u32VideoHeight, 360u);

    // The SPS of the AVC record gives the picture size.
    EXPECT_EQ(feed(avc_config()).code, EK_AVT_DEMUX_NO_FRAME);
    // The picture size from the SPS replaces the 640x360 taken from the metadata.
    EXPECT_EQ(format.u32VideoWidth, 1920u);
    EXPECT_EQ(format.u32VideoHeight, 1080u);
    EXPECT_EQ(format.eVideoType, EK_CM_VENC_TYPE_H264);
    const Bytes slice = h26x::avc_slice(1, 30);
    // Inter frame, NAL units, composition time 0, then a 4-byte length whose last byte is enough
    // for this short slice. The demuxer replaces that length with a start code.
    Bytes body = {0x27, 1, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(slice.size())};
    body.insert(body.end(), slice.begin(), slice.end());
    Result r = feed(tag(9, 80, body));
    EXPECT_EQ(r.code, EK_AVT_DEMUX_FRAME);
    EXPECT_EQ(r.head.stream_type, 1);
    EXPECT_EQ(r.head.key, 0);
    EXPECT_EQ(r.frame, cat({{0, 0, 0, 1}, slice}));

    // G.711: mode from the channel bit, the rate from the index only while none is known.
    r = feed(tag(8, 100, {0x73, 1, 2, 3, 4}));
    EXPECT_EQ(r.code, EK_AVT_DEMUX_FRAME);
    EXPECT_EQ(r.head.code_type, EK_CM_AENC_TYPE_G711A);
    EXPECT_EQ(r.frame, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(format.eAudioType, EK_CM_AENC_TYPE_G711A);
    EXPECT_EQ(format.eAudioMode, EK_CM_AENC_MODE_STEREO);
    EXPECT_EQ(format.eAudioSampleRate, EK_CM_AENC_SAMPLE_RATE_32000);
    // Clears the known rate, after which index 0 of the next G.711 tag yields 8000.
    format.eAudioSampleRate = static_cast<ek_cm_aenc_sample_rate_e>(0);
    feed(tag(8, 120, {0x82, 1}));
    EXPECT_EQ(format.eAudioType, EK_CM_AENC_TYPE_G711U);
    EXPECT_EQ(format.eAudioSampleRate, EK_CM_AENC_SAMPLE_RATE_8000);
    EXPECT_EQ(format.eAudioMode, EK_CM_AENC_MODE_MONO);
}

TEST_F(Unpacker, BadTagsAreConsumedAndTheStreamGoesOn) {
    ASSERT_EQ(feed(cat({kFileHeader, kAacConfig})).code, EK_AVT_DEMUX_NO_FRAME);
    // An AAC packet without payload, and below it a key picture that arrives before any AVC
    // configuration.
    const Bytes empty_raw = tag(8, 10, {0xAF, 0x01});
    const Bytes no_config_video = tag(9, 10, {0x17, 1, 0, 0, 0, 0, 0, 0, 1, 0x65});
    for (const Bytes &bad : {empty_raw, no_config_video}) {
        Result r = feed(cat({bad, aac_frame(30)}));
        EXPECT_EQ(r.code, -1);
        // An empty chunk with write set is refused, so this yields nothing and consumes nothing.
        // The good frame behind the bad tag is still buffered, and the call with write off returns
        // it.
        const auto rest = frames({});
        ASSERT_EQ(feed({}, false).code, EK_AVT_DEMUX_FRAME);
        EXPECT_TRUE(rest.empty());
    }
}

TEST_F(Unpacker, OverflowResetsAndTheNextTagIsFoundAgain) {
    ASSERT_EQ(feed(cat({kFileHeader, kAacConfig})).code, EK_AVT_DEMUX_NO_FRAME);
    // A tag that cannot fit: it is skipped instead of waited for.
    Bytes huge = tag(8, 0, Bytes(5000, 0x11));
    const Bytes after = aac_frame(50);
    // The tag is 5015 bytes long and arrives as 2000, 2000 and 1015 bytes. Skipping has to
    // continue across the calls, so that the frame behind it is still found.
    auto got = frames(cat({Bytes(huge.begin(), huge.begin() + 2000)}));
    EXPECT_TRUE(got.empty());
    got = frames(cat({Bytes(huge.begin() + 2000, huge.begin() + 4000)}));
    EXPECT_TRUE(got.empty());
    got = frames(cat({Bytes(huge.begin() + 4000, huge.end()), after}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].head.pts_ms, 50u);

    // Chunks reaching the capacity without a complete tag reset the buffer ...
    Bytes big = aac_frame(60, 3990);
    // The tag has 4007 bytes in total, so it could fit and is waited for.
    EXPECT_EQ(feed(Bytes(big.begin(), big.begin() + 3000)).code, EK_AVT_DEMUX_NEED_MORE);
    // 3000 buffered bytes plus 1007 + 57 + 57 make 4121, more than 4096. The buffered data is
    // dropped, and the frames at 62 and 64 are lost with it.
    EXPECT_EQ(feed(cat({Bytes(big.begin() + 3000, big.end()), aac_frame(62), aac_frame(64)})).code, -1);
    // ... and the stream, now entered in the middle of a tag, is found again.
    got = frames(cat({Bytes(big.begin() + 1000, big.end()), aac_frame(70), aac_frame(80)}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].head.pts_ms, 70u);
    EXPECT_EQ(got[1].head.pts_ms, 80u);
}

// The buffer never holds its full capacity, so a tag of exactly that size can never be
// complete: it is skipped at once like a larger one, and the tag behind it survives.
TEST_F(Unpacker, TagsAtTheBufferLimit) {
    struct Case {
        const char *name;
        size_t tag_bytes;
        std::vector<size_t> cuts;  // chunk boundaries
        std::vector<uint32_t> pts;
    };
    // If the 4096-byte tag were waited for, 4000 buffered bytes plus a last chunk of 96 + 57 would
    // overflow the buffer and take the frame at 70 along.
    const Case cases[] = {
        {"one byte under the capacity", 4095, {2000, 4095}, {60, 70}},
        {"the capacity", 4096, {2000, 4000}, {70}},
        {"one byte over", 4097, {2000, 4000}, {70}},
    };
    for (const Case &c : cases) {
        nubra_ek_avt_demux_buf_deinit(h);
        h = nubra_ek_avt_demux_buf_init(4096);
        ASSERT_EQ(feed(cat({kFileHeader, kAacConfig})).code, EK_AVT_DEMUX_NO_FRAME) << c.name;
        const Bytes big = aac_frame(60, c.tag_bytes - 17);
        ASSERT_EQ(big.size(), c.tag_bytes);
        const Bytes stream = cat({big, aac_frame(70)});
        std::vector<uint32_t> got;
        size_t from = 0;
        // The extra round, with i equal to cuts.size(), feeds what remains up to the end of the
        // stream.
        for (size_t i = 0; i <= c.cuts.size(); ++i) {
            const size_t to = i < c.cuts.size() ? c.cuts[i] : stream.size();
            for (const Result &r : frames(
                     Bytes(stream.begin() + static_cast<long>(from), stream.begin() + static_cast<long>(to))))
                got.push_back(r.head.pts_ms);
            from = to;
        }
        EXPECT_EQ(got, c.pts) << c.name;
    }
}

TEST_F(Unpacker, GarbageBetweenTagsIsSkipped) {
    ASSERT_EQ(feed(cat({kFileHeader, kAacConfig})).code, EK_AVT_DEMUX_NO_FRAME);
    // A byte that starts no tag, then bytes that look like a tag (type 8, stream id 0)
    // but do not end in their own previous-tag size.
    const Bytes junk = {0x42, 0x08, 0x00, 0x00, 0x05, 0, 0, 0, 0, 0,    0,   0,
                        1,    2,    3,    4,    5,    0, 0, 0, 9, 0x55, 0x55};
    // The fake tag states 5 data bytes, so its trailing size would have to be 16, but the junk
    // holds 9. The search must go on behind it without swallowing the frame at 20.
    const auto got = frames(cat({aac_frame(10), junk, aac_frame(20), aac_frame(30)}));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].head.pts_ms, 20u);
    EXPECT_EQ(got[2].head.pts_ms, 30u);
    // A new file header in the middle (the viewer started over) is accepted.
    const auto again = frames(cat({Bytes{1, 2, 3}, kFileHeader, kAacConfig, aac_frame(5)}));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].head.pts_ms, 5u);
}

TEST_F(Unpacker, TagCheck) {
    struct Case {
        const char *name;
        Bytes data;
        int result;
    };
    // t has 10 + 17 = 27 bytes. The check returns the length including the trailing size, 40 with
    // a file header in front, 0 while more bytes are needed and -1 for bytes that cannot start a
    // tag, such as a nonzero stream id.
    const Bytes t = aac_frame(0, 10);
    const Case cases[] = {
        {"fewer than 15 bytes", Bytes(t.begin(), t.begin() + 14), 0},
        {"a whole tag", t, static_cast<int>(t.size())},
        {"file header and a tag", cat({kFileHeader, t}), static_cast<int>(13 + t.size())},
        {"file header and 10 bytes", cat({kFileHeader, Bytes(t.begin(), t.begin() + 10)}), 0},
        {"not a tag", Bytes(20, 0x42), -1},
        {"stream id set", cat({Bytes(t.begin(), t.begin() + 10), Bytes{1}, Bytes(t.begin() + 11, t.end())}),
         -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ek_avt_flv_demuxer_tag_check(c.data.data(), static_cast<int>(c.data.size())), c.result)
            << c.name;
}

TEST(UnpackerBuffer, SizeZeroGetsTheDefaultAndBadArgumentsFail) {
    void *h = nubra_ek_avt_demux_buf_init(0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(static_cast<avt_demux_handle_s *>(h)->size, 2048u);
    uint8_t *dst;
    avt_stream_head_s head;
    ek_cm_av_data_info_s format{};
    const uint8_t byte = 0;
    // With write set, a zero length, a null chunk and a null handle are each refused with -1.
    EXPECT_EQ(nubra_ek_avt_demux_to_raw(h, &byte, 0, &dst, &head, &format, 1), -1);
    EXPECT_EQ(nubra_ek_avt_demux_to_raw(h, nullptr, 5, &dst, &head, &format, 1), -1);
    EXPECT_EQ(nubra_ek_avt_demux_to_raw(nullptr, &byte, 1, &dst, &head, &format, 1), -1);
    nubra_ek_avt_demux_buf_deinit(h);
}

}  // namespace
