/*
 * Checks the FLV muxer, the tag writer and the demuxer at the level of single bytes, using
 * synthetic H.264, HEVC, AAC and G.711 data. Muxer output is captured by a callback that copies
 * every tag into a vector, and the tests compare those copies with expected bytes or feed them to
 * the demuxer. The fixtures own one muxer or demuxer per test, so sequence headers and
 * configurations carry over between calls inside a test but not between tests. Several tests
 * depend on that order: parameter sets or a codec configuration must go in before frames come out.
 * Limits are tried on both sides, with the largest accepted input next to the smallest refused
 * one.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "amf0.h"
#include "flv_demuxer.h"
#include "flv_muxer.h"
#include "flv_writer.h"
#include "media_builders.h"
#include "mpeg4_aac.h"

namespace {

using h26x::Bytes;

// A captured tag body with its type and time; the 11-byte tag header is the writer's work and is
// not part of data.
struct Tag {
    int type;
    Bytes data;
    uint32_t timestamp;
};

// Muxer callback. The bytes are copied because the muxer may build its next tag in the same
// buffer, as the tests with a caller's buffer show.
int collect(void *param, int type, const void *data, size_t bytes, uint32_t timestamp) {
    auto *tags = static_cast<std::vector<Tag> *>(param);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    tags->push_back({type, Bytes(p, p + bytes), timestamp});
    return 0;
}

// The muxer holds a pointer to tags. The destructor body destroys it before the members go, so the
// vector outlives the muxer.
struct Muxer : ::testing::Test {
    std::vector<Tag> tags;
    flv_muxer_t *flv = flv_muxer_create(collect, &tags);
    ~Muxer() override { flv_muxer_destroy(flv); }
};

Bytes adts_frame(size_t payload, uint8_t fill = 0x21) {
    return aac::adts(payload, 11, fill);
}

// The first access unit yields two tags, the sequence header and the frame. The second repeats the
// same SPS and PPS and yields one, so the muxer compares parameter sets with those it has already
// sent.
TEST_F(Muxer, AvcSequenceHeaderOnlyWhenParameterSetsChange) {
    const Bytes sps = h26x::avc_sps({}), pps = h26x::avc_pps(0, 0), idr = h26x::avc_slice(5, 64);
    const Bytes au = h26x::annexb({sps, pps, idr});
    ASSERT_EQ(flv_muxer_avc(flv, au.data(), au.size(), 40, 40), 0);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].type, FLV_TYPE_VIDEO);
    // 0x17 is a key frame (1) of codec 7, AVC. Then come packet type 0, the sequence header, and a
    // three-byte composition offset of 0.
    EXPECT_EQ(Bytes(tags[0].data.begin(), tags[0].data.begin() + 5), (Bytes{0x17, 0, 0, 0, 0}));
    EXPECT_EQ(tags[0].data[5], 1);  // configurationVersion
    EXPECT_EQ(tags[1].data[0], 0x17);
    EXPECT_EQ(tags[1].data[1], 1);
    // The parameter sets stay in the frame as well: five header bytes, then three NAL units, each
    // with a four-byte length in place of its start code.
    EXPECT_EQ(tags[1].data.size(), 5 + 3 * 4 + sps.size() + pps.size() + idr.size());
    EXPECT_EQ(tags[1].timestamp, 40u);

    const Bytes p = h26x::annexb({sps, pps, h26x::avc_slice(1, 32)});
    ASSERT_EQ(flv_muxer_avc(flv, p.data(), p.size(), 80, 80), 0);
    ASSERT_EQ(tags.size(), 3u);
    // The slice type decides between key and inter. Parameter sets in the same access unit do not
    // make it a key frame.
    EXPECT_EQ(tags[2].data[0], 0x27);  // inter frame
}

// The muxer's NAL list takes 31 units and refuses 32. The access unit here starts with two
// parameter sets and gets 30 slices.
TEST_F(Muxer, FramesWithMoreNalUnitsThanTheListAreRefused) {
    Bytes au = h26x::annexb({h26x::avc_sps({}), h26x::avc_pps(0, 0)});
    for (int i = 0; i < 30; ++i) {
        const Bytes slice = h26x::annexb({h26x::avc_slice(5, 8)});
        au.insert(au.end(), slice.begin(), slice.end());
    }
    EXPECT_EQ(flv_muxer_avc(flv, au.data(), au.size(), 0, 0), -1);  // 32 NAL units
    // A refused frame emits nothing, not even the sequence header its parameter sets would have
    // caused.
    EXPECT_TRUE(tags.empty());
    // Drops exactly the last slice: a four-byte start code and ten bytes of NAL unit, as the
    // helper's slices are two bytes longer than the payload asked for.
    au.resize(au.size() - 14);  // 31
    EXPECT_EQ(flv_muxer_avc(flv, au.data(), au.size(), 0, 0), 0);
    // The sequence header still comes out here, so the refused call did not mark the parameter
    // sets as sent.
    EXPECT_EQ(tags.size(), 2u);
}

// Pictures that cannot be decoded yet are dropped with a result of 0, so a caller that joins a
// stream halfway sees no error.
TEST_F(Muxer, PicturesBeforeAnySequenceHeaderProduceNothing) {
    const Bytes idr = h26x::annexb({h26x::avc_slice(5, 64)});
    EXPECT_EQ(flv_muxer_avc(flv, idr.data(), idr.size(), 0, 0), 0);
    // An SPS alone is not enough; the configuration also needs a PPS.
    const Bytes only_sps = h26x::annexb({h26x::avc_sps({}), h26x::avc_slice(5, 64)});
    EXPECT_EQ(flv_muxer_avc(flv, only_sps.data(), only_sps.size(), 0, 0), 0);
    EXPECT_TRUE(tags.empty());
    const Bytes vps_only = h26x::annexb({h26x::hevc_vps(), h26x::hevc_slice(19, 20)});
    // Clears the SPS taken above before the codec changes.
    flv_muxer_reset(flv);
    EXPECT_EQ(flv_muxer_hevc(flv, vps_only.data(), vps_only.size(), 0, 0), 0);
    EXPECT_TRUE(tags.empty());
}

// Composition offset and the key or inter mark for HEVC, whose codec number 12 makes the first
// byte 0x1C or 0x2C.
TEST_F(Muxer, HevcKeyAndInterPictures) {
    // A muxer that saw H.264 first starts HEVC with a state of its own.
    const Bytes avc = h26x::annexb({h26x::avc_sps({}), h26x::avc_pps(0, 0), h26x::avc_slice(5, 64)});
    ASSERT_EQ(flv_muxer_avc(flv, avc.data(), avc.size(), 0, 0), 0);
    tags.clear();
    const Bytes au =
        h26x::annexb({h26x::hevc_vps(), h26x::hevc_sps(), h26x::hevc_pps(), h26x::hevc_slice(19, 40)});
    // Shown at 120 and decoded at 100, so the tag carries an offset of 20 in its last header byte.
    ASSERT_EQ(flv_muxer_hevc(flv, au.data(), au.size(), 120, 100), 0);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(Bytes(tags[0].data.begin(), tags[0].data.begin() + 5), (Bytes{0x1C, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(tags[1].data.begin(), tags[1].data.begin() + 5), (Bytes{0x1C, 1, 0, 0, 20}));  // cts 20
    // No parameter sets this time: the configuration from the previous call still holds, and the
    // frame passes without a new sequence header.
    const Bytes trail = h26x::annexb({h26x::hevc_slice(1, 40)});
    ASSERT_EQ(flv_muxer_hevc(flv, trail.data(), trail.size(), 140, 140), 0);
    EXPECT_EQ(tags.back().data[0], 0x2C);
}

// Places a window inside a larger buffer filled with 0xEE, tries it one byte too small and then
// exactly right, and checks that the bytes around it are untouched.
TEST_F(Muxer, ExternalBufferIsNeverOverrunOrGrown) {
    const Bytes au = h26x::annexb({h26x::avc_sps({}), h26x::avc_pps(0, 0), h26x::avc_slice(5, 64)});
    // Sends the parameter sets first, so the calls below produce a single frame tag each and the
    // size needed is known.
    ASSERT_EQ(flv_muxer_avc(flv, au.data(), au.size(), 0, 0), 0);
    const size_t frame = tags[1].data.size();
    tags.clear();
    const Bytes p = h26x::annexb({h26x::avc_slice(1, 200)});
    // Tag header 5, NAL length 4 and a slice of 200 + 2 bytes: 211.
    const size_t need = 5 + 4 + 202;
    std::vector<uint8_t> buf(need + 8, 0xEE);
    // The third argument is the offset where the muxer may begin and the fourth is the end,
    // counted from the start of the buffer. The window is therefore 210 bytes here, one too few.
    flv_muxer_config(flv, buf.data(), 4, 4 + need - 1);
    EXPECT_EQ(flv_muxer_avc(flv, p.data(), p.size(), 0, 0), -ENOMEM);
    EXPECT_TRUE(tags.empty());
    flv_muxer_config(flv, buf.data(), 4, 4 + need);
    EXPECT_EQ(flv_muxer_avc(flv, p.data(), p.size(), 0, 0), 0);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].data.size(), need);
    // The buffer is 4 + 211 + 4 bytes, so a write before or behind the window would change one of
    // these guards.
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 4), Bytes(4, 0xEE));
    EXPECT_EQ(Bytes(buf.end() - 4, buf.end()), Bytes(4, 0xEE));
    flv_muxer_config(flv, nullptr, 0, 0);  // back to a buffer of its own, which grows
    const Bytes big = h26x::annexb({h26x::avc_slice(1, 100000)});
    EXPECT_EQ(flv_muxer_avc(flv, big.data(), big.size(), 0, 0), 0);
    // The frame is far larger than the area used before and must not be limited by it.
    EXPECT_EQ(tags.back().data.size(), 5 + 4 + 100002u);
    EXPECT_GT(frame, 0u);
}

// Muxes into the caller's area as live view does: each tag taken from the area, which then
// holds the next one, `room` bytes long (0: the muxer's own buffer).
struct AreaMuxer {
    std::vector<Tag> tags;
    // Memory lent to the muxer. Whoever resizes it has to call point() afterwards, as the muxer
    // keeps the old address.
    std::vector<uint8_t> area;
    flv_muxer_t *flv = flv_muxer_create(on_tag, this);
    explicit AreaMuxer(size_t room) : area(room, 0xEE) { point(); }
    ~AreaMuxer() { flv_muxer_destroy(flv); }
    // Lends the whole area from offset 0. An empty area is not passed on, which leaves the muxer
    // with its own buffer.
    void point() {
        if (!area.empty()) flv_muxer_config(flv, area.data(), 0, area.size());
    }
    // Runs inside the mux call. The tag is copied first, because pointing the muxer at the start
    // of the area again lets the next tag overwrite it. A sequence header and its frame thus use
    // the same space in turn, and the area needs room for the larger of the two, not for both.
    static int on_tag(void *param, int type, const void *data, size_t bytes, uint32_t timestamp) {
        auto *m = static_cast<AreaMuxer *>(param);
        collect(&m->tags, type, data, bytes, timestamp);
        m->point();
        return 0;
    }
};

// A slice of `payload` bytes of varied content (zero runs escaped as an encoder escapes them).
Bytes busy_slice(uint8_t header, size_t payload, uint32_t seed) {
    Bytes rbsp(payload);
    for (size_t i = 0; i < payload; ++i) {
        // A linear congruential step on unsigned arithmetic, which wraps in a defined way, so a
        // seed gives the same bytes on each run.
        seed = seed * 1103515245u + 12345u;
        // About one byte in seven is forced to zero, so runs of zeros occur and the escaping is
        // exercised. The NAL unit can therefore be longer than payload plus the header byte.
        rbsp[i] = (seed >> 16) % 7 == 0 ? 0 : uint8_t(seed >> 24);
    }
    return h26x::nal({header}, rbsp);
}

// NAL units copied into the caller's area in the pass that finds them make the same tags as
// those copied after the walk: long and short units, 3- and 4-byte start codes, trailing
// zeros, a frame in packs, new parameter sets (the sequence header takes the frame's place),
// H.264 and HEVC, and areas from roomy to exactly the frame's size.
TEST(MuxerArea, CopiedWhileFoundAsCopiedAfter) {
    const Bytes sps = h26x::avc_sps({}), pps = h26x::avc_pps(0, 0);
    h26x::AvcSps other_sps{};
    // A different width changes the SPS, so a new sequence header is due in the middle of the
    // stream.
    other_sps.width_mbs = 80;
    const Bytes sps2 = h26x::avc_sps(other_sps);
    Bytes zeros_behind = h26x::annexb({busy_slice(0x41, 700, 5)});
    zeros_behind.insert(zeros_behind.end(), {0, 0, 0});
    // One access unit, possibly split over several buffers, as the parts functions take it.
    struct Pack {
        bool hevc;
        std::vector<Bytes> parts;
    };
    const std::vector<Pack> frames = {
        {false, {h26x::annexb({sps, pps, busy_slice(0x65, 20000, 1)})}},
        {false, {h26x::annexb({busy_slice(0x41, 129, 2)})}},
        {false, {h26x::annexb({busy_slice(0x41, 3000, 3), busy_slice(0x41, 131, 4)})}},
        {false, {zeros_behind}},
        {false, {h26x::annexb({sps, pps}), h26x::annexb({busy_slice(0x65, 5000, 6)})}},
        {false, {h26x::annexb({sps2, pps, busy_slice(0x65, 4000, 7)})}},
        {false, {h26x::annexb({busy_slice(0x41, 10, 8)}), h26x::annexb({busy_slice(0x41, 900, 9)})}},
        {true,
         {h26x::annexb({h26x::hevc_vps(), h26x::hevc_sps(), h26x::hevc_pps()}),
          h26x::annexb({Bytes{0x26, 0x01, 0xAF}, busy_slice(0x26, 6000, 10)})}},
        {true, {h26x::annexb({Bytes{0x02, 0x01, 0x11}, busy_slice(0x02, 2000, 11)})}},
    };
    // The part list points into the frame's own vectors, which outlive the call. Both muxers get
    // the same input and times through this one path.
    const auto mux = [&](AreaMuxer &m, const Pack &f, uint32_t t) {
        std::vector<av_part_t> parts;
        for (const Bytes &b : f.parts) parts.push_back({b.data(), b.size()});
        return f.hevc ? flv_muxer_hevc_parts(m.flv, parts.data(), parts.size(), t, t)
                      : flv_muxer_avc_parts(m.flv, parts.data(), parts.size(), t, t);
    };
    // The reference: room 0 means no area is lent, so this muxer works in its own buffer.
    AreaMuxer own(0);
    // The maximum and not the sum, because the tags of a frame use the area one after another.
    std::vector<size_t> largest;  // of each frame's tags
    for (size_t i = 0; i < frames.size(); ++i) {
        const size_t before = own.tags.size();
        ASSERT_EQ(0, mux(own, frames[i], uint32_t(40 * i))) << i;
        size_t n = 0;
        for (size_t k = before; k < own.tags.size(); ++k) n = std::max(n, own.tags[k].data.size());
        largest.push_back(n);
    }
    // The first round has a mebibyte for each tag. The second, written as 0, fits the area to
    // every frame.
    for (size_t room : {size_t(1) << 20, size_t(0)}) {
        // A room of 0 would leave the area empty and select the muxer's own buffer, so one byte
        // stands in until the loop sets the real size.
        AreaMuxer area(room ? room : 1);
        for (size_t i = 0; i < frames.size(); ++i) {
            if (!room) {
                // The area holds the frame's largest tag exactly, less than the copy while
                // walking asks for.
                area.area.assign(std::max<size_t>(largest[i], 1), 0xEE);
                // assign() may have moved the memory and has changed its length, so the muxer must
                // be told before the next frame.
                area.point();
            }
            ASSERT_EQ(0, mux(area, frames[i], uint32_t(40 * i))) << "frame " << i << ", room " << room;
        }
        // Stops at a different number of tags, since the loop below indexes both lists with the
        // same k.
        ASSERT_EQ(own.tags.size(), area.tags.size()) << room;
        for (size_t k = 0; k < own.tags.size(); ++k) {
            EXPECT_EQ(own.tags[k].type, area.tags[k].type) << k;
            EXPECT_EQ(own.tags[k].timestamp, area.tags[k].timestamp) << k;
            EXPECT_EQ(own.tags[k].data, area.tags[k].data) << "tag " << k << ", room " << room;
        }
    }
}

// The muxer takes ADTS frames, turns the first header into an AudioSpecificConfig tag and strips
// the header from every frame it stores.
TEST_F(Muxer, AacSequenceHeaderOnceThenRawFrames) {
    // A frame of no payload is accepted: it announces the configuration and yields no audio tag.
    const Bytes header_only = adts_frame(0);
    ASSERT_EQ(flv_muxer_aac(flv, header_only.data(), header_only.size(), 0, 0), 0);
    ASSERT_EQ(tags.size(), 1u);
    // 0xAF is format 10 (AAC) with rate code 3, 16-bit and stereo set, and 0 marks the
    // configuration. 15 88 reads in bits as 00010 1011 0001: object type 2, frequency index 11 and
    // one channel.
    EXPECT_EQ(tags[0].data, (Bytes{0xAF, 0x00, 0x15, 0x88}));
    ASSERT_EQ(flv_muxer_aac(flv, header_only.data(), header_only.size(), 0, 0), 0);
    EXPECT_EQ(tags.size(), 1u);
    const Bytes frame = adts_frame(30);
    ASSERT_EQ(flv_muxer_aac(flv, frame.data(), frame.size(), 64, 64), 0);
    ASSERT_EQ(tags.size(), 2u);
    // Two tag bytes and the 30 payload bytes; the ADTS header is gone.
    EXPECT_EQ(tags[1].data.size(), 32u);
    EXPECT_EQ(tags[1].data[1], 1);
    EXPECT_EQ(tags[1].timestamp, 64u);
    // One byte is missing against the frame length in the ADTS header, so the frame is refused.
    const Bytes cut(frame.begin(), frame.end() - 1);
    EXPECT_EQ(flv_muxer_aac(flv, cut.data(), cut.size(), 0, 0), -1);
    // Without an ADTS sync word there is no header to take a configuration from.
    const Bytes raw(30, 0x21);
    EXPECT_EQ(flv_muxer_aac(flv, raw.data(), raw.size(), 0, 0), -1);
}

// Three tag kinds on one muxer: G.711 samples, a user-data string and onMetaData. For the
// metadata, the announced number of entries and the predicted size have to match what was really
// written.
TEST_F(Muxer, PcmUserDataAndMetadata) {
    const flv_audio_tag_header_t cfg{FLV_AUDIO_G711A, 0, 1, 0, 0};
    const Bytes samples(160, 0xD5);
    ASSERT_EQ(flv_muxer_pcm_g711(flv, &cfg, samples.data(), samples.size(), 20, 20), 0);
    // Format 7, rate code 0, 16-bit set, mono: 0x70 + 0x02. Unlike AAC, no packet-type byte
    // follows, so the tag is one byte longer than the samples.
    EXPECT_EQ(tags[0].data[0], 0x72);
    EXPECT_EQ(tags[0].data.size(), 161u);

    const uint8_t one = 'x';
    ASSERT_EQ(flv_muxer_usrdata(flv, &one, 1), 0);
    EXPECT_EQ(tags[1].type, FLV_TYPE_SCRIPT);
    // String marker, two-byte length, the character, then the three-byte object end.
    EXPECT_EQ(tags[1].data, (Bytes{0x02, 0x00, 0x01, 'x', 0x00, 0x00, 0x09}));
    EXPECT_EQ(flv_muxer_usrdata(flv, &one, 0), -1);

    struct Case {
        int audio, video;
        uint32_t count;
    };
    // One entry is written in every case, audio adds 5 and video adds 6: 1 + 5 + 6 = 12, and 1
    // with no codec at all.
    for (const Case &c : {Case{10, 7, 12}, Case{10, 0, 6}, Case{0, 12, 7}, Case{0, 0, 1}}) {
        tags.clear();
        flv_metadata_t m{};
        m.audiocodecid = c.audio;
        m.videocodecid = c.video;
        m.audiosamplerate = 8000;
        // Set in all four cases, yet the audio-only count stays at 6, so entries follow the codec
        // ids and not the values filled in.
        m.width = 640;
        ASSERT_EQ(flv_muxer_metadata(flv, &m), 0);
        const Bytes &d = tags.at(0).data;
        // The size function has to agree with the tag to the byte.
        EXPECT_EQ(d.size(), flv_muxer_metadata_size(&m));
        const uint8_t *end = d.data() + d.size();
        const uint8_t *p = amf0_read_string(d.data(), end, nullptr, nullptr);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p[0], AMF0_ECMA_ARRAY);
        // The count of an ECMA array is a big-endian number behind the marker byte, which is why p
        // moves on by 5 afterwards.
        const uint32_t declared = (uint32_t{p[1]} << 24) | (p[2] << 16) | (p[3] << 8) | p[4];
        uint32_t written = 0;
        p += 5;
        // Walks name and value pairs up to the end marker without using the declared count, so
        // that the two numbers are found independently.
        while (!amf0_is_object_end(p, end)) {
            p = amf0_read_property_name(p, end, nullptr, nullptr);
            p = amf0_skip_value(p, end, 1);
            ASSERT_NE(p, nullptr);
            ++written;
        }
        EXPECT_EQ(written, c.count);
        EXPECT_EQ(declared, written);
        // The three-byte end marker closes the tag; nothing trails it.
        EXPECT_EQ(p + 3, end);
    }
}

// Writer sink that holds 40 bytes. A write that does not fit stores nothing and returns the space
// left: with 31 bytes held, an 18-byte write returns 9. The writer has to treat such a short count
// as a failure.
int write_to(void *param, const void *data, size_t bytes) {
    auto *out = static_cast<Bytes *>(param);
    if (out->size() + bytes > 40) return static_cast<int>(40 - out->size());  // a sink that fills up
    const uint8_t *p = static_cast<const uint8_t *>(data);
    out->insert(out->end(), p, p + bytes);
    return static_cast<int>(bytes);
}

TEST(FlvWriter, FramesTagsThroughACallbackAndInPlace) {
    Bytes out;
    flv_writer_t *w = flv_writer_create2(write_to, &out, 1, 0);
    ASSERT_NE(w, nullptr);
    // Signature, version 1, flag 0x04 for audio, header length 9, and the size of the tag before
    // the first one, which is 0.
    EXPECT_EQ(out, (Bytes{'F', 'L', 'V', 1, 0x04, 0, 0, 0, 9, 0, 0, 0, 0}));
    const uint8_t data[3] = {0xAF, 1, 0x55};
    // The time is stored with its low 24 bits first and the top byte after them, so 0x01020304
    // appears as 02 03 04 01.
    ASSERT_EQ(flv_writer_input(w, FLV_TYPE_AUDIO, data, 3, 0x01020304), 0);
    EXPECT_EQ(Bytes(out.begin() + 13, out.end()),
              (Bytes{8, 0, 0, 3, 0x02, 0x03, 0x04, 0x01, 0, 0, 0, 0xAF, 1, 0x55, 0, 0, 0, 14}));
    EXPECT_EQ(flv_writer_input(w, FLV_TYPE_AUDIO, data, 3, 0), -1);  // the sink is full
    // For writing in place the caller leaves 11 bytes before the data and 4 behind it, and passes
    // a pointer to the data itself.
    Bytes frame(11 + 3 + 4, 0);
    std::memcpy(&frame[11], data, 3);
    // Succeeds although the sink is full, so this form does not go through the callback; header
    // and trailer land around the data. The trailer is 11 + 3 = 14.
    ASSERT_EQ(flv_writer_input2(w, FLV_TYPE_VIDEO, &frame[11], 3, 7), 0);
    EXPECT_EQ(frame, (Bytes{9, 0, 0, 3, 0, 0, 7, 0, 0, 0, 0, 0xAF, 1, 0x55, 0, 0, 0, 14}));
    flv_writer_destroy(w);

    Bytes tiny;
    // A sink that takes nothing makes the file header fail, and creation then returns null, so
    // there is no writer to destroy.
    auto refuse = [](void *, const void *, size_t) { return 0; };
    EXPECT_EQ(flv_writer_create2(refuse, &tiny, 1, 1), nullptr);
}

// Closing a video file adds an end-of-sequence tag even when no frame was written.
TEST(FlvWriter, FileWriterEndsWithEndOfSequence) {
    char path[] = "/tmp/ek_flv_writer_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // mkstemp is used for a unique name; the writer opens the path by itself.
    close(fd);
    flv_writer_t *w = flv_writer_create(path, 0, 1);
    ASSERT_NE(w, nullptr);
    // The closing tag is written here, so the file has to be read after this call.
    flv_writer_destroy(w);
    FILE *f = std::fopen(path, "rb");
    // Larger than the 33 bytes expected, so surplus output would show up as a longer vector.
    Bytes data(64);
    data.resize(std::fread(data.data(), 1, data.size(), f));
    std::fclose(f);
    std::remove(path);
    // The flag byte is 1 for video. The one tag has 5 bytes of data, 0x17 with packet type 2, and
    // the trailing size is 11 + 5 = 16.
    const Bytes expected{'F', 'L', 'V', 1, 1, 0, 0, 0,    9, 0, 0, 0, 0, 9, 0, 0, 5,
                         0,   0,   0,   0, 0, 0, 0, 0x17, 2, 0, 0, 0, 0, 0, 0, 16};
    EXPECT_EQ(data, expected);
}

// A demuxer callback with its payload copied. For AAC, data also includes the ADTS header and
// flags holds that header's length.
struct Frame {
    int codec;
    Bytes data;
    uint32_t pts, dts;
    int flags;
};

// Gives the demuxer an external output buffer of 4096 bytes and records what it delivers. The
// buffer is declared before the demuxer and outlives it, because the destructor body destroys the
// demuxer first.
struct Demuxer : ::testing::Test {
    std::vector<Frame> frames;
    Bytes out = Bytes(4096);
    flv_demuxer_t *flv = flv_demuxer_create(
        [](void *param, int codec, const void *data, size_t bytes, uint32_t pts, uint32_t dts, int flags) {
            auto *self = static_cast<Demuxer *>(param);
            const uint8_t *p = static_cast<const uint8_t *>(data);
            Frame f{codec, Bytes(p, p + bytes), pts, dts, flags};
            // For AAC the callback gets the raw frame while the ADTS header lies at the start of
            // the external buffer, with its length in flags. Joining the two here lets the tests
            // see a complete ADTS frame.
            if (codec == FLV_AUDIO_AAC)
                f.data.insert(f.data.begin(), self->out.begin(), self->out.begin() + flags);
            self->frames.push_back(std::move(f));
            return 0;
        },
        this);
    Demuxer() { flv_demuxer_config(flv, out.data(), out.size()); }
    ~Demuxer() override { flv_demuxer_destroy(flv); }
    int input(int type, const Bytes &d, uint32_t ts = 0) {
        return flv_demuxer_input(flv, type, d.data(), d.size(), ts);
    }
};

// A round trip: the length-prefixed NAL units must come back with start codes, and pts must be
// rebuilt from the tag time plus the composition offset, 100 + 40.
TEST_F(Demuxer, MuxedAvcComesBackAsAnnexb) {
    std::vector<Tag> tags;
    flv_muxer_t *mux = flv_muxer_create(collect, &tags);
    const Bytes sps = h26x::avc_sps({}), pps = h26x::avc_pps(0, 0), idr = h26x::avc_slice(5, 300);
    const Bytes au = h26x::annexb({sps, pps, idr});
    ASSERT_EQ(flv_muxer_avc(mux, au.data(), au.size(), 140, 100), 0);
    const Bytes p = h26x::annexb({h26x::avc_slice(1, 50)});
    ASSERT_EQ(flv_muxer_avc(mux, p.data(), p.size(), 180, 180), 0);
    flv_muxer_destroy(mux);
    for (const Tag &t : tags) ASSERT_EQ(input(t.type, t.data, t.timestamp), 0);
    // The configuration record is delivered as a frame of its own, followed by the key picture and
    // the inter picture.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].codec, FLV_VIDEO_AVCC);
    EXPECT_EQ(frames[1].codec, FLV_VIDEO_H264);
    EXPECT_EQ(frames[1].pts, 140u);
    EXPECT_EQ(frames[1].dts, 100u);
    EXPECT_EQ(frames[1].flags, 1);
    // Start codes are four bytes long. SPS and PPS are expected once, as they are already inside
    // the frame and must not be added again from the configuration.
    Bytes expected;
    for (const Bytes &n : {sps, pps, idr}) {
        expected.insert(expected.end(), {0, 0, 0, 1});
        expected.insert(expected.end(), n.begin(), n.end());
    }
    EXPECT_EQ(frames[1].data, expected);
    EXPECT_EQ(frames[2].flags, 0);
    const mpeg4_avc_t *avc = flv_demuxer_get_mpeg4_avc(flv);
    ASSERT_NE(avc, nullptr);
    EXPECT_EQ(avc->nb_sps, 1);
}

// Goes through one demuxer in steps. Most checks change a single thing in a good tag, so the order
// matters: the configuration is loaded, broken and loaded again.
TEST_F(Demuxer, MalformedVideoIsRefused) {
    // A four-byte length of 5 and a five-byte NAL unit of type 5.
    const Bytes nal = {0x00, 0x00, 0x00, 0x05, 0x65, 1, 2, 3, 4};
    Bytes tag = {0x17, 1, 0, 0, 0};
    tag.insert(tag.end(), nal.begin(), nal.end());
    EXPECT_EQ(input(FLV_TYPE_VIDEO, tag), -EINVAL);  // before any configuration
    Bytes record(64);
    mpeg4_avc_t avc{};
    const Bytes ps = h26x::annexb({h26x::avc_sps({}), h26x::avc_pps(0, 0)});
    nalu_info_t list[NALU_LIST_SIZE];
    int vcl, update;
    // Used as a parser here: it fills avc from the parameter sets, and that is what the record is
    // saved from.
    h264_annexbtomp4(&avc, ps.data(), ps.size(), list, NALU_LIST_SIZE, &vcl, &update);
    record.resize(
        static_cast<size_t>(mpeg4_avc_decoder_configuration_record_save(&avc, record.data(), record.size())));
    Bytes seq = {0x17, 0, 0, 0, 0};
    seq.insert(seq.end(), record.begin(), record.end());
    ASSERT_EQ(input(FLV_TYPE_VIDEO, seq), 0);
    EXPECT_EQ(input(FLV_TYPE_VIDEO, tag), 0);
    Bytes longer = tag;
    // Index 8 is the low byte of the NAL length, behind the five tag bytes. It now claims 6 bytes
    // where 5 are left.
    longer[8] = 6;  // NAL length beyond the tag
    EXPECT_EQ(input(FLV_TYPE_VIDEO, longer), -EINVAL);
    Bytes bad_type = tag;
    bad_type[1] = 3;
    EXPECT_EQ(input(FLV_TYPE_VIDEO, bad_type), -EINVAL);
    EXPECT_EQ(input(FLV_TYPE_VIDEO, Bytes{0x17, 1, 0}), -EINVAL);  // header cut short
    Bytes cut_record = seq;
    cut_record.resize(seq.size() - 6);  // into the PPS
    EXPECT_EQ(input(FLV_TYPE_VIDEO, cut_record), -EINVAL);
    EXPECT_EQ(input(FLV_TYPE_VIDEO, tag), -EINVAL);  // the broken record unloaded the configuration

    // Output that does not fit the external buffer fails instead of growing it.
    ASSERT_EQ(input(FLV_TYPE_VIDEO, seq), 0);
    Bytes inter = tag;
    inter[0] = 0x27;
    inter[9] = 0x41;
    // The output is a four-byte start code and five bytes of NAL unit, 9 in all, so 8 must fail
    // and 9 must pass.
    flv_demuxer_config(flv, out.data(), 8);
    EXPECT_EQ(input(FLV_TYPE_VIDEO, inter), -ENOMEM);
    flv_demuxer_config(flv, out.data(), 9);
    EXPECT_EQ(input(FLV_TYPE_VIDEO, inter), 0);
    EXPECT_EQ(input(FLV_TYPE_VIDEO, Bytes{0x17, 2, 0, 0, 0}), 0);  // end of sequence: ignored
}

// Raw AAC needs the configuration tag first; with it, the demuxer builds an ADTS header for each
// frame. G.711 shares the entry point and passes without a header.
TEST_F(Demuxer, AacFramesGetAnAdtsHeader) {
    const Bytes raw = {0xAF, 1, 0x21, 0x10};
    EXPECT_EQ(input(FLV_TYPE_AUDIO, raw), -1);  // no AudioSpecificConfig yet
    ASSERT_EQ(input(FLV_TYPE_AUDIO, Bytes{0xAF, 0, 0x15, 0x88}), 0);
    EXPECT_EQ(frames.back().codec, FLV_AUDIO_ASC);
    ASSERT_EQ(input(FLV_TYPE_AUDIO, raw, 64), 0);
    const Bytes expected_adts = adts_frame(2);
    EXPECT_EQ(frames.back().codec, FLV_AUDIO_AAC);
    // Compares the seven header bytes alone. The helper fills its payload differently, but a
    // payload of the same length gives the same header.
    EXPECT_EQ(Bytes(frames.back().data.begin(), frames.back().data.begin() + 7),
              Bytes(expected_adts.begin(), expected_adts.begin() + 7));
    EXPECT_EQ(frames.back().pts, 64u);

    struct Case {
        const char *name;
        Bytes tag;
    };
    Bytes too_long = {0xAF, 1};
    // With the seven-byte ADTS header this is one byte above the largest frame, so removing one
    // byte further down reaches the limit exactly.
    too_long.insert(too_long.end(), MPEG4_AAC_ADTS_MAX_FRAME - 6, 0x11);
    const Case refused[] = {
        {"no payload", {0xAF, 1}},
        {"already ADTS", {0xAF, 1, 0xFF, 0xF1, 0x50}},
        {"beyond the 13-bit frame length", too_long},
    };
    for (const Case &c : refused) EXPECT_EQ(input(FLV_TYPE_AUDIO, c.tag), -1) << c.name;
    too_long.pop_back();
    EXPECT_EQ(input(FLV_TYPE_AUDIO, too_long), 0);
    // The bits 00010 1111 give frequency index 15, which announces an explicit 24-bit frequency,
    // and the two bytes end before it.
    EXPECT_EQ(input(FLV_TYPE_AUDIO, Bytes{0xAF, 0, 0x17, 0x80}), -EINVAL);  // unreadable config

    const Bytes alaw = {0x72, 1, 2, 3};
    ASSERT_EQ(input(FLV_TYPE_AUDIO, alaw), 0);
    EXPECT_EQ(frames.back().codec, FLV_AUDIO_G711A);
    // All bytes after the first are samples; there is no packet type to remove.
    EXPECT_EQ(frames.back().data, (Bytes{1, 2, 3}));
    EXPECT_EQ(flv_demuxer_get_audio_tag_header(flv)->codecid, FLV_AUDIO_G711A);
}

// Builds onMetaData by hand in four forms, with or without the leading "@setDataFrame" string and
// as an object or an ECMA array, and expects the same metadata from each.
TEST_F(Demuxer, MetadataWithAndWithoutSetDataFrame) {
    auto script = [](bool set_data_frame, bool object) {
        Bytes d(256);
        uint8_t *p = d.data(), *end = d.data() + d.size();
        if (set_data_frame) p = amf0_write_string(p, end, "@setDataFrame", 13);
        p = amf0_write_string(p, end, "onMetaData", 10);
        // The array claims 99 entries and holds five, so a reader that trusts the count would run
        // past the end.
        p = object ? amf0_write_object(p, end) : amf0_write_ecma_array(p, end, 99);
        // A nested object with an array inside. It has to be skipped as a whole, or the properties
        // behind it would be missed.
        p = amf0_write_property_name(p, end, "keyframes", 9);
        p = amf0_write_object(p, end);
        p = amf0_write_property_name(p, end, "times", 5);
        *p++ = AMF0_STRICT_ARRAY;
        *p++ = 0, *p++ = 0, *p++ = 0, *p++ = 1;
        p = amf0_write_number(p, end, 0.5);
        p = amf0_write_object_end(p, end);
        p = amf0_write_property_name(p, end, "audiosamplerate", 15);
        p = amf0_write_number(p, end, 16000);
        p = amf0_write_property_name(p, end, "stereo", 6);
        p = amf0_write_boolean(p, end, 1);
        p = amf0_write_property_name(p, end, "width", 5);
        p = amf0_write_number(p, end, 1e300);  // out of range: ignored, not undefined
        p = amf0_write_property_name(p, end, "height", 6);
        p = amf0_write_number(p, end, 720);
        p = amf0_write_object_end(p, end);
        // Trims the scratch buffer to what was written, so that no zero bytes follow the end
        // marker.
        d.resize(static_cast<size_t>(p - d.data()));
        return d;
    };
    for (bool sdf : {false, true})
        for (bool object : {false, true}) {
            frames.clear();
            ASSERT_EQ(input(FLV_TYPE_SCRIPT, script(sdf, object)), 0);
            ASSERT_EQ(frames.size(), 1u);
            ASSERT_EQ(frames[0].codec, FLV_SCRIPT_METADATA);
            // The payload is the struct itself and not AMF0 text, so its size has to match
            // exactly.
            ASSERT_EQ(frames[0].data.size(), sizeof(flv_metadata_t));
            flv_metadata_t m;
            // Copied out because a byte vector may not be read through a pointer to the struct.
            std::memcpy(&m, frames[0].data.data(), sizeof m);
            EXPECT_EQ(m.audiosamplerate, 16000);
            EXPECT_EQ(m.stereo, 1);
            // The field keeps its zero, while the height read after it still arrives, so a bad
            // value does not end the parse.
            EXPECT_EQ(m.width, 0);
            EXPECT_EQ(m.height, 720);
        }
    frames.clear();
    Bytes other(32);
    other.resize(static_cast<size_t>(
        amf0_write_string(other.data(), other.data() + other.size(), "onCuePoint", 10) - other.data()));
    // A script with another name is accepted and ignored, with no callback.
    EXPECT_EQ(input(FLV_TYPE_SCRIPT, other), 0);
    EXPECT_TRUE(frames.empty());
    // A script cut anywhere is read up to the cut.
    const Bytes full = script(false, false);
    // Tries every shorter length from one byte up. The result must not be negative, wherever the
    // cut falls: in a name, a number or the nested object.
    for (size_t n = 1; n < full.size(); ++n)
        EXPECT_GE(input(FLV_TYPE_SCRIPT, Bytes(full.begin(), full.begin() + n)), 0);
}

}  // namespace
