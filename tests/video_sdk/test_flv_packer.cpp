/*
 * Tests the FLV muxer by packing audio, H.264 and user-data frames and parsing the bytes that come
 * back. The Packer fixture gives each test a new muxer and a default stream format; pack()
 * produces one entry, tags_of() splits it into tags while checking the framing, and metadata_of()
 * decodes the onMetaData tag. Order matters: a successful call with the first flag has to open the
 * stream before other frames are accepted, and the muxer remembers which parameter sets it has
 * sent, so later steps of a test depend on earlier ones. The last test checks the size estimates
 * without a muxer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../media/media_builders.h"
#include "ekora/media/amf0.h"
#include "ek_avt_flv_muxer.h"
#include "ek_err.h"
#include "ekora/media/mpeg4_aac.h"

namespace {

using h26x::Bytes;

// One parsed FLV tag: type is 8 for audio, 9 for video or 18 for script data, and data is the body
// alone, without the 11-byte tag header and the 4-byte size behind it.
struct Tag {
    int type;
    uint32_t timestamp;
    Bytes data;
};

// Reads the tags of one entry, checking each previous-tag size; a leading file header is
// returned through `header`.
std::vector<Tag> tags_of(const Bytes &entry, Bytes *header = nullptr) {
    std::vector<Tag> tags;
    size_t p = 0;
    // The 13 bytes are the 9-byte FLV header plus the zero previous-tag size. Entries after the
    // opening one lack this prefix, so parsing starts at 0 and *header stays untouched.
    if (entry.size() >= 13 && entry[0] == 'F' && entry[1] == 'L' && entry[2] == 'V') {
        if (header) header->assign(entry.begin(), entry.begin() + 13);
        p = 13;
    }
    while (p + 11 <= entry.size()) {
        // Sizes are 24-bit big-endian. A timestamp stores its low 24 bits first and its top byte
        // last, so 0x01000028 is written as 00 00 28 01.
        const uint32_t size = (entry[p + 1] << 16) | (entry[p + 2] << 8) | entry[p + 3];
        const uint32_t ts =
            (entry[p + 4] << 16) | (entry[p + 5] << 8) | entry[p + 6] | (uint32_t{entry[p + 7]} << 24);
        // EXPECT only records a failure, and ASSERT cannot be used in a function that returns a
        // value, so the explicit break is what keeps a wrong size from reading past the entry.
        EXPECT_LE(p + 15 + size, entry.size());
        if (p + 15 + size > entry.size()) break;
        const size_t t = p + 11 + size;
        EXPECT_EQ((uint32_t{entry[t]} << 24) | (entry[t + 1] << 16) | (entry[t + 2] << 8) | entry[t + 3],
                  size + 11);
        tags.push_back(
            {entry[p], ts,
             Bytes(entry.begin() + static_cast<long>(p + 11), entry.begin() + static_cast<long>(t))});
        p = t + 4;
    }
    // Leftover bytes too short for a tag header, or a tag abandoned by the break, show up here as
    // a mismatch.
    EXPECT_EQ(p, entry.size());
    return tags;
}

Bytes adts(size_t payload, uint8_t fill = 0x21) {
    return aac::adts(payload, 8, fill);
}

struct Packer : ::testing::Test {
    ek_cm_av_data_info_s av{};
    int max_size = 64 * 1024;
    void *handle = nullptr;
    uint32_t seq = 0;

    void SetUp() override {
        av.eAudioType = EK_CM_AENC_TYPE_AAC;
        av.u32AudioCodecOption = EK_CM_AAC_TYPE_LC;
        av.eAudioMode = EK_CM_AENC_MODE_MONO;
        av.eAudioBitWidth = EK_CM_AENC_BIT_WIDTH_16;
        av.eAudioSampleRate = EK_CM_AENC_SAMPLE_RATE_16000;
        av.u32SampleNumPerFrame = 1024;
        av.eVideoType = EK_CM_VENC_TYPE_H264;
        av.u32VideoWidth = 1920;
        av.u32VideoHeight = 1080;
        av.u32Framerate = 25;
        handle = ek_avt_flv_muxer_init(max_size);
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override { ek_avt_flv_muxer_uninit(handle); }

    // Packs one frame into an entry with `room` bytes (0: the packing limit).
    int pack(uint8_t stream, uint8_t code, const Bytes &data, uint64_t pts, bool first, Bytes *entry,
             int room = 0) {
        avt_stream_head_s head{};
        head.stream_type = stream;
        head.code_type = code;
        head.size = static_cast<uint32_t>(data.size());
        head.pts_ms = pts;
        head.seq = seq++;
        // The buffer is 64 bytes longer than the packing limit and starts as 0xEE throughout, so a
        // write beyond the permitted room breaks the pattern compared below.
        Bytes buf(static_cast<size_t>(max_size) + 64, 0xEE);
        // size goes in as the room and comes back as the number of bytes written; after a refusal
        // the tests expect 0, which leaves *entry empty.
        int size = room;
        const int r = ek_avt_flv_muxer_raw_data(handle, data.data(), &head, buf.data(), &size, first, &av);
        const size_t limit = room > 0 ? static_cast<size_t>(room) : static_cast<size_t>(max_size);
        EXPECT_EQ(Bytes(buf.begin() + static_cast<long>(limit), buf.end()), Bytes(buf.size() - limit, 0xEE))
            << "written beyond the room";
        entry->assign(buf.begin(), buf.begin() + size);
        return r;
    }
    // SPS, PPS and one IDR slice (NAL type 5), so the muxer can build a sequence header from the
    // frame itself. Repeated calls yield the same parameter sets, which lets tests see whether the
    // header is sent again.
    Bytes key_frame(size_t payload = 2000) {
        h26x::AvcSps s;
        s.crop_bottom = 4;
        return h26x::annexb({h26x::avc_sps(s), h26x::avc_pps(0, 0), h26x::avc_slice(5, payload)});
    }
};

// Returns the properties in the order written, so callers can compare positions, and puts the
// count stated in the array header into *declared for comparison with the number really found.
std::vector<std::pair<std::string, double>> metadata_of(const Tag &script, uint32_t *declared) {
    const uint8_t *p = script.data.data(), *end = p + script.data.size();
    const char *s;
    size_t len;
    p = amf0_read_string(p, end, &s, &len);
    EXPECT_EQ(std::string(s, len), "onMetaData");
    EXPECT_EQ(p[0], AMF0_ECMA_ARRAY);
    *declared = (uint32_t{p[1]} << 24) | (p[2] << 16) | (p[3] << 8) | p[4];
    // Skips the marker byte and the 4-byte count. The loop below stops at the object-end marker
    // and ignores the count, which keeps the two independent.
    p += 5;
    std::vector<std::pair<std::string, double>> props;
    while (!amf0_is_object_end(p, end)) {
        p = amf0_read_property_name(p, end, &s, &len);
        double v = -1;
        int b;
        if (const uint8_t *q = amf0_read_number(p, end, &v)) {
            p = q;
        } else if (const uint8_t *q2 = amf0_read_boolean(p, end, &b)) {
            v = b;
            p = q2;
        } else {
            // Other value types are stepped over, so the property is still listed by name and the
            // number of properties stays right.
            p = amf0_skip_value(p, end, 1);
        }
        props.emplace_back(std::string(s, len), v);
    }
    return props;
}

TEST_F(Packer, FirstEntryOfAudioCarriesTheStreamHeader) {
    Bytes entry, header;
    ASSERT_EQ(pack(0, EK_CM_AENC_TYPE_AAC, adts(100), 40, true, &entry), 0);
    const auto tags = tags_of(entry, &header);
    EXPECT_EQ(header, (Bytes{'F', 'L', 'V', 1, 0x05, 0, 0, 0, 9, 0, 0, 0, 0}));
    // Script data, AAC sequence header and the frame. There is no AVC sequence header although av
    // announces H.264, since no parameter sets have been seen yet.
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0].type, 18);
    EXPECT_EQ(tags[1].type, 8);
    // 0xAF is sound format 10 (AAC) with its rate, size and channel bits set, and 0x00 marks a
    // sequence header. 0x14 0x08 reads in bits as 00010 1000 0001 000: object type 2, rate index
    // 8, one channel.
    EXPECT_EQ(tags[1].data, (Bytes{0xAF, 0x00, 0x14, 0x08}));  // LC, 16 kHz, mono
    EXPECT_EQ(tags[1].timestamp, 0u);
    // The 100 payload bytes plus two bytes of AAC tag header; the ADTS header is not carried over.
    EXPECT_EQ(tags[2].data.size(), 102u);
    EXPECT_EQ(tags[2].timestamp, 40u);
    EXPECT_LE(static_cast<int>(entry.size()),
              ek_avt_cal_flv_tag_size(static_cast<int>(adts(100).size()), 0, &av, 1, 0));

    uint32_t declared;
    const auto props = metadata_of(tags[0], &declared);
    EXPECT_EQ(declared, props.size());
    const std::vector<std::string> names = {
        "audiocodecid", "audiodatarate", "audiosamplerate", "audiosamplesize", "stereo", "interval",
        "videocodecid", "videodatarate", "framerate",       "height",          "width",  "encoder"};
    ASSERT_EQ(props.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(props[i].first, names[i]);
    EXPECT_EQ(props[0].second, 10);
    EXPECT_EQ(props[2].second, 16000);
    EXPECT_EQ(props[3].second, 16);
    EXPECT_EQ(props[6].second, 7);
    EXPECT_EQ(props[9].second, 1080);

    // The first key frame later brings its sequence header in its own entry.
    ASSERT_EQ(pack(1, EK_CM_VENC_TYPE_H264, key_frame(), 80, false, &entry), 0);
    const auto video = tags_of(entry);
    ASSERT_EQ(video.size(), 2u);
    // 0x17 combines frame type 1 (key) with codec 7 (AVC). The second byte is 0 for a sequence
    // header and 1 for NAL units.
    EXPECT_EQ(video[0].data[0], 0x17);
    EXPECT_EQ(video[0].data[1], 0);
    EXPECT_EQ(video[1].data[1], 1);
}

TEST_F(Packer, MetadataFollowsTheStreamFormat) {
    struct Case {
        const char *name;
        ek_cm_aenc_type_e audio;
        ek_cm_aenc_sample_rate_e rate;
        uint32_t fps;
        // Expected flag byte of the file header: 0x04 announces audio, 0x01 video. A zero sample
        // rate clears the first and a zero frame rate the second, even though every case packs a
        // video frame.
        uint8_t flags;
        double audio_codec;
        size_t props;
    };
    const Case cases[] = {
        // The metadata names what the tags carry: a converting caller describes AAC.
        {"G.711 A-law packed as it is", EK_CM_AENC_TYPE_G711A, EK_CM_AENC_SAMPLE_RATE_8000, 25, 0x05, 7, 12},
        {"G.711 mu-law packed as it is", EK_CM_AENC_TYPE_G711U, EK_CM_AENC_SAMPLE_RATE_8000, 25, 0x05, 8, 12},
        {"PCM packed as it is", EK_CM_AENC_TYPE_PCM, EK_CM_AENC_SAMPLE_RATE_8000, 25, 0x05, 3, 12},
        {"no audio rate: header flag off, properties still there", EK_CM_AENC_TYPE_AAC,
         static_cast<ek_cm_aenc_sample_rate_e>(0), 25, 0x01, 10, 12},
        {"no video", EK_CM_AENC_TYPE_AAC, EK_CM_AENC_SAMPLE_RATE_16000, 0, 0x04, 10, 12},
        {"ADPCM", EK_CM_AENC_TYPE_ADPCMA, EK_CM_AENC_SAMPLE_RATE_8000, 25, 0x05, 1, 12},
    };
    for (const Case &c : cases) {
        // A handle takes only one successful opening entry, so each case needs a new one. The old
        // handle is released here, the last one by TearDown.
        ek_avt_flv_muxer_uninit(handle);
        handle = ek_avt_flv_muxer_init(max_size);
        av.eAudioType = c.audio;
        av.eAudioSampleRate = c.rate;
        av.u32Framerate = c.fps;
        Bytes entry, header;
        ASSERT_EQ(pack(1, EK_CM_VENC_TYPE_H264, key_frame(), 0, true, &entry), 0) << c.name;
        const auto tags = tags_of(entry, &header);
        EXPECT_EQ(header[4], c.flags) << c.name;
        uint32_t declared;
        const auto props = metadata_of(tags.at(0), &declared);
        EXPECT_EQ(props.size(), c.props) << c.name;
        EXPECT_EQ(declared, props.size()) << c.name;
        EXPECT_EQ(props[0].second, c.audio_codec) << c.name;
        // Only AAC sources with a known rate get a sequence header from the stream format.
        EXPECT_EQ(tags.size(), c.audio == EK_CM_AENC_TYPE_AAC && c.rate ? 4u : 3u) << c.name;
    }
}

TEST_F(Packer, KeyFrameWithoutParameterSetsAndAacFrameGroups) {
    Bytes entry;
    const Bytes bare = h26x::annexb({h26x::avc_slice(5, 500)});
    // Without SPS and PPS no sequence header can be built, so the picture is left out. The call
    // still succeeds, because the opening entry carries the stream header.
    ASSERT_EQ(pack(1, EK_CM_VENC_TYPE_H264, bare, 0, true, &entry), 0);
    const auto tags = tags_of(entry);
    ASSERT_EQ(tags.size(), 2u);  // metadata and the AAC sequence header only
    EXPECT_EQ(tags[1].type, 8);

    Bytes two = adts(50, 1);
    const Bytes second = adts(70, 2);
    two.insert(two.end(), second.begin(), second.end());
    // Two ADTS frames back to back are split into one tag each, of 50 + 2 and 70 + 2 bytes, both
    // stamped with the time of the group.
    ASSERT_EQ(pack(0, EK_CM_AENC_TYPE_AAC, two, 1234, false, &entry), 0);
    const auto audio = tags_of(entry);
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0].data.size(), 52u);
    EXPECT_EQ(audio[1].data.size(), 72u);
    EXPECT_EQ(audio[0].timestamp, 1234u);
    EXPECT_EQ(audio[1].timestamp, 1234u);

    // With one byte missing, the second frame's ADTS length runs past the input and the call
    // fails, although the first frame is whole. The 0x11 bytes below have no ADTS sync word at
    // all.
    Bytes cut = two;
    cut.pop_back();
    EXPECT_EQ(pack(0, EK_CM_AENC_TYPE_AAC, cut, 0, false, &entry), EK_ERR_AVT_FAILED);
    EXPECT_EQ(pack(0, EK_CM_AENC_TYPE_AAC, Bytes(40, 0x11), 0, false, &entry), EK_ERR_AVT_FAILED);
}

// A frame handed over in packs (parameter sets, SEI and each slice apart) is one access
// unit: one tag with every NAL unit in pack order, a key picture by its IDR slice; B-frames
// carry their decode time as the tag's timestamp and pts - dts as composition time (negative
// for a picture shown before its decode time); times may fall back (a restart, carried by
// the caller) without refusal.
TEST_F(Packer, PacksOfOneFrameAndDecodeTimes) {
    const Bytes sps = h26x::annexb({h26x::avc_sps(h26x::AvcSps{})}),
                pps = h26x::annexb({h26x::avc_pps(0, 0)});
    const Bytes sei = h26x::annexb({Bytes{6, 5, 1, 0x80}});
    const Bytes idr_a = h26x::annexb({h26x::avc_slice(5, 400)}),
                idr_b = h26x::annexb({h26x::avc_slice(5, 300)});
    const Bytes p_a = h26x::annexb({h26x::avc_slice(1, 200)}), p_b = h26x::annexb({h26x::avc_slice(1, 100)});
    // The parts point into the Bytes objects and hold no copy, so those objects have to outlive
    // the pack call.
    auto parts = [](std::initializer_list<const Bytes *> l) {
        std::vector<av_part_t> v;
        for (const Bytes *b : l) v.push_back(av_part_t{b->data(), b->size()});
        return v;
    };
    auto pack_parts = [&](const std::vector<av_part_t> &ps, uint64_t pts, uint64_t dts, bool first,
                          Bytes *entry) {
        avt_stream_head_s head{};
        head.stream_type = 1;
        head.code_type = EK_CM_VENC_TYPE_H264;
        for (const av_part_t &p : ps) head.size += static_cast<uint32_t>(p.bytes);
        head.pts_ms = pts;
        head.seq = seq++;
        Bytes buf(static_cast<size_t>(max_size), 0);
        int size = 0;
        const int r = ek_avt_flv_muxer_raw_parts(handle, ps.data(), static_cast<uint32_t>(ps.size()), &head,
                                                 dts, buf.data(), &size, first, &av);
        entry->assign(buf.begin(), buf.begin() + size);
        return r;
    };
    // Walks the NAL units behind the 5-byte video header (frame type and codec, packet type,
    // 3-byte composition time); each unit has a 4-byte big-endian length in front.
    auto nalus_of = [](const Tag &t) {
        std::vector<size_t> sizes;
        for (size_t p = 5; p + 4 <= t.data.size();) {
            const size_t n =
                (size_t{t.data[p]} << 24) | (t.data[p + 1] << 16) | (t.data[p + 2] << 8) | t.data[p + 3];
            sizes.push_back(n);
            p += 4 + n;
        }
        return sizes;
    };
    // Composition time is a signed 24-bit value. Shifting it up by 8 puts its sign at bit 31, and
    // the shift back extends it: 0xFFFFD8 becomes 0xFFFFD800, which is -10240, and then -40.
    auto cts_of = [](const Tag &t) {
        return static_cast<int32_t>((uint32_t{t.data[2]} << 16 | t.data[3] << 8 | t.data[4]) << 8) >> 8;
    };
    Bytes entry;
    ASSERT_EQ(pack_parts(parts({&sps, &pps, &sei, &idr_a, &idr_b}), 1000, 920, true, &entry), 0);
    std::vector<Tag> tags = tags_of(entry);
    ASSERT_EQ(tags.size(), 4u);  // onMetaData, AAC and AVC sequence headers, the picture
    EXPECT_EQ(tags[2].data[1], 0);
    EXPECT_EQ(tags[3].data[0], 0x17);  // key picture, AVC
    // The tag carries the decode time 920, and 1000 - 920 = 80 goes into the composition time.
    EXPECT_EQ(tags[3].timestamp, 920u);
    EXPECT_EQ(cts_of(tags[3]), 80);
    // A 4-byte length takes the place of each 4-byte start code, so the unit sizes are the part
    // sizes minus 4. SPS and PPS stay in the picture tag as well as in the sequence header.
    EXPECT_EQ(nalus_of(tags[3]), (std::vector<size_t>{sps.size() - 4, pps.size() - 4, sei.size() - 4,
                                                      idr_a.size() - 4, idr_b.size() - 4}));
    // Two slices of a P-frame: both in the one tag.
    ASSERT_EQ(pack_parts(parts({&p_a, &p_b}), 1160, 960, false, &entry), 0);
    tags = tags_of(entry);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].data[0], 0x27);
    EXPECT_EQ((std::vector<size_t>{p_a.size() - 4, p_b.size() - 4}), nalus_of(tags[0]));
    EXPECT_EQ(cts_of(tags[0]), 200);
    // Shown before its decode time (a reorder depth learned late): a negative composition time.
    ASSERT_EQ(pack_parts(parts({&p_a}), 1000, 1040, false, &entry), 0);
    EXPECT_EQ(cts_of(tags_of(entry).at(0)), -40);
    // Parameter sets already sent, on their own: no tag, no error.
    ASSERT_EQ(pack_parts(parts({&sps, &pps}), 1200, 1200, false, &entry), 0);
    EXPECT_TRUE(entry.empty());
    // A time that falls back is the caller's to carry: packed as given.
    ASSERT_EQ(pack(1, EK_CM_VENC_TYPE_H264, p_a, 500, false, &entry), 0);
    EXPECT_EQ(tags_of(entry).at(0).timestamp, 500u);
}

TEST_F(Packer, SizeLimitsAndRoomAreErrorsNotSilentDrops) {
    Bytes entry;
    ASSERT_EQ(pack(0, EK_CM_AENC_TYPE_AAC, adts(10), 0, true, &entry), 0);
    // total includes the 4-byte start code and the 2 bytes the slice builder adds to its payload,
    // so the frame is exactly total bytes long.
    const auto p_frame = [](size_t total) { return h26x::annexb({h26x::avc_slice(1, total - 4 - 2)}); };
    // Sends the parameter sets, so that the P-frames below are packed as single tags.
    ASSERT_EQ(pack(1, EK_CM_VENC_TYPE_H264, key_frame(), 0, false, &entry), 0);
    // A frame of max_size - 33 bytes is refused; one byte less is packed.
    EXPECT_EQ(pack(1, EK_CM_VENC_TYPE_H264, p_frame(static_cast<size_t>(max_size - 33)), 40, false, &entry),
              EK_ERR_AVT_FAILED);
    EXPECT_EQ(pack(1, EK_CM_VENC_TYPE_H264, p_frame(static_cast<size_t>(max_size - 34)), 40, false, &entry),
              0);
    // 65536 - 34 = 65502 bytes grow by 20: the 11-byte tag header, the 5-byte video header and the
    // 4-byte trailer. Start code and NAL length have the same size and cancel out.
    EXPECT_EQ(entry.size(), static_cast<size_t>(max_size - 34 + 20));

    // A frame that does not fit the room given is refused, and the next key frame that
    // fits brings its sequence header again.
    EXPECT_EQ(pack(1, EK_CM_VENC_TYPE_H264, key_frame(3000), 80, false, &entry, 3000), EK_ERR_AVT_FAILED);
    EXPECT_TRUE(entry.empty());
    ASSERT_EQ(pack(1, EK_CM_VENC_TYPE_H264, key_frame(3000), 120, false, &entry), 0);
    const auto tags = tags_of(entry);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].data[1], 0);  // sequence header

    EXPECT_EQ(pack(1, 7, key_frame(), 0, false, &entry), EK_ERR_AVT_FAILED);  // unknown video codec
    EXPECT_EQ(pack(0, EK_CM_AENC_TYPE_AMR, Bytes(32, 1), 0, false, &entry), EK_ERR_AVT_FAILED);
    // An unknown stream type is a range error, unlike the codecs refused above, which count as a
    // packing failure.
    EXPECT_EQ(pack(3, 0, Bytes(32, 1), 0, false, &entry), EK_ERR_AVT_INIT_PRM_RANGE);
}

TEST_F(Packer, AFailedFirstEntryLeavesThePackerFresh) {
    Bytes entry;
    // A room of 200 bytes cannot hold the 2000-byte slice. The failed attempt must not count as
    // the opening: the audio frame after it is still refused, and a second try with the first flag
    // succeeds.
    EXPECT_EQ(pack(1, EK_CM_VENC_TYPE_H264, key_frame(), 0, true, &entry, 200), EK_ERR_AVT_FAILED);
    EXPECT_TRUE(entry.empty());
    EXPECT_EQ(pack(0, EK_CM_AENC_TYPE_AAC, adts(10), 0, false, &entry),
              EK_ERR_AVT_FAILED);  // not initialised
    ASSERT_EQ(pack(1, EK_CM_VENC_TYPE_H264, key_frame(), 0, true, &entry), 0);
    const auto tags = tags_of(entry);
    ASSERT_EQ(tags.size(), 4u);  // metadata, AAC and AVC sequence headers, the picture
    EXPECT_EQ(pack(1, EK_CM_VENC_TYPE_H264, key_frame(), 0, true, &entry), EK_ERR_AVT_FAILED);  // twice
    // The refused second opening leaves the state alone. The parameter sets are known, so only the
    // picture tag is written.
    ASSERT_EQ(pack(1, EK_CM_VENC_TYPE_H264, key_frame(), 40, false, &entry), 0);
    EXPECT_EQ(tags_of(entry).size(), 1u);  // the stream goes on

    // The refusal comes from the 383-byte limit given at init, as buf itself has 1024 bytes. A
    // null frame on the same handle reports the null error instead, so arguments are checked
    // before sizes.
    void *tiny = ek_avt_flv_muxer_init(383);
    avt_stream_head_s head{};
    head.stream_type = 0;
    head.code_type = EK_CM_AENC_TYPE_AAC;
    const Bytes a = adts(10);
    head.size = static_cast<uint32_t>(a.size());
    Bytes buf(1024);
    int size = 0;
    EXPECT_EQ(ek_avt_flv_muxer_raw_data(tiny, a.data(), &head, buf.data(), &size, 1, &av), EK_ERR_AVT_FAILED);
    EXPECT_EQ(ek_avt_flv_muxer_raw_data(tiny, nullptr, &head, buf.data(), &size, 1, &av),
              EK_ERR_AVT_INIT_PRM_NULL);
    ek_avt_flv_muxer_uninit(tiny);
}

TEST_F(Packer, RawAudioAndUserData) {
    av.eAudioType = EK_CM_AENC_TYPE_G711U;
    av.eAudioSampleRate = EK_CM_AENC_SAMPLE_RATE_8000;
    Bytes entry;
    ASSERT_EQ(pack(0, EK_CM_AENC_TYPE_G711U, Bytes(320, 0xFF), 20, true, &entry), 0);
    const auto tags = tags_of(entry);
    ASSERT_EQ(tags.size(), 2u);
    // Format 8 sits in the high nibble, and the low nibble sets just the 16-bit flag. G.711 needs
    // no sequence header and has one format byte before its 320 bytes.
    EXPECT_EQ(tags[1].data[0], 0x82);  // µ-law, rate index 0, 16-bit, mono
    EXPECT_EQ(tags[1].data.size(), 321u);
    ASSERT_EQ(pack(2, 0, Bytes{'h', 'i'}, 999, false, &entry), 0);
    const auto user = tags_of(entry);
    ASSERT_EQ(user.size(), 1u);
    EXPECT_EQ(user[0].type, 18);
    EXPECT_EQ(user[0].timestamp, 0u);
    // AMF0 string marker 2, 16-bit length 2, the text, then the object-end bytes 0 0 9, which
    // makes 6 bytes around the payload. The pts of 999 is not used.
    EXPECT_EQ(user[0].data, (Bytes{2, 0, 2, 'h', 'i', 0, 0, 9}));
    // 65536 does not fit the 16-bit string length. 60000 does, and its 60021-byte tag also stays
    // below the packing limit.
    EXPECT_EQ(pack(2, 0, Bytes(65536, 'x'), 0, false, &entry), EK_ERR_AVT_FAILED);  // not cut to 16 bits
    EXPECT_EQ(pack(2, 0, Bytes(60000, 'x'), 0, false, &entry), 0);
}

TEST(PackerEstimate, EstimatesCoverWhatIsWritten) {
    ek_cm_av_data_info_s aac{};
    aac.eAudioType = EK_CM_AENC_TYPE_AAC;
    ek_cm_av_data_info_s g711{};
    g711.eAudioType = EK_CM_AENC_TYPE_G711A;
    // The fourth argument marks the opening entry. With it set, AAC asks for 22 bytes more than
    // G.711, for video (1377 - 1355) and audio (443 - 421) alike.
    EXPECT_EQ(ek_avt_cal_flv_tag_size(1000, 1, &aac, 1, 1), 1377);
    EXPECT_EQ(ek_avt_cal_flv_tag_size(1000, 1, &g711, 1, 1), 1355);
    EXPECT_EQ(ek_avt_cal_flv_tag_size(100, 0, &aac, 1, 0), 443);
    EXPECT_EQ(ek_avt_cal_flv_tag_size(100, 0, &g711, 1, 0), 421);
    // A later AAC frame loses its 7-byte ADTS header and gains 2 + 15 bytes of framing: 100 - 7 +
    // 17 = 110. The two estimates below add 17 to the input size.
    EXPECT_EQ(ek_avt_cal_flv_tag_size(100, 0, &aac, 0, 0), 110);
    EXPECT_EQ(ek_avt_cal_flv_tag_size(100, 0, &g711, 0, 0), 117);
    EXPECT_EQ(ek_avt_cal_flv_tag_size(100, 1, &aac, 0, 1), 117);
}

}  // namespace
