// MP3 and Opus in FLV, the MPEG audio header reader, user-data script tags and the
// access-unit boundary tests. Files are made from ffmpeg-encoded audio and read back by
// ffprobe/ffmpeg and by our own demuxer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "amf0.h"
#include "ekora/media/mp3_header.h"
#include "flv_demuxer.h"
#include "flv_muxer.h"
#include "flv_writer.h"
#include "media_builders.h"
#include "mpeg4_avc.h"
#include "mpeg4_hevc.h"
#include "test_support.h"

namespace {

using ek_test::read_file;
using ek_test::run;
using ek_test::TempDir;
using h26x::Bytes;

// Checks the decoder of the four-byte MPEG audio header against hand-made headers. In FF FB 90 04,
// the second byte holds the last sync bits, version 1 and Layer III. 0x90 is bitrate index 9 (128
// kbit/s) with frequency index 0 (44100 Hz), and the top two bits of 0x04 select stereo.
TEST(Mp3Header, Fields) {
    struct Case {
        const char *name;
        Bytes header;
        // A frequency of -1 marks a refused header, whose other two numbers are not compared. A
        // bitrate of 0 is a valid answer: free format uses bitrate index 0 and is accepted.
        int frequency, bitrate, channels;  // frequency -1: refused
    };
    const Case cases[] = {
        {"Mpeg1Layer3_128k_44100_stereo", {0xFF, 0xFB, 0x90, 0x04}, 44100, 128000, 2},
        {"Mpeg1Layer3_320k_48000_mono", {0xFF, 0xFB, 0xE4, 0xC4}, 48000, 320000, 1},
        {"Mpeg2Layer3_64k_22050_joint", {0xFF, 0xF3, 0x80, 0x44}, 22050, 64000, 2},
        {"Mpeg25Layer3_8k_8000_mono", {0xFF, 0xE3, 0x18, 0xC4}, 8000, 8000, 1},
        {"Mpeg1Layer2_384k_32000", {0xFF, 0xFD, 0xE8, 0x04}, 32000, 384000, 2},
        {"Mpeg1Layer1_448k", {0xFF, 0xFF, 0xE0, 0x04}, 44100, 448000, 2},
        {"FreeFormat", {0xFF, 0xFB, 0x00, 0x04}, 44100, 0, 2},
        {"NoSync", {0xFF, 0x1B, 0x90, 0x04}, -1, 0, 0},
        {"ReservedVersion", {0xFF, 0xEB, 0x90, 0x04}, -1, 0, 0},
        {"ReservedLayer", {0xFF, 0xF9, 0x90, 0x04}, -1, 0, 0},
        {"BadBitrate", {0xFF, 0xFB, 0xF0, 0x04}, -1, 0, 0},
        {"ReservedFrequency", {0xFF, 0xFB, 0x9C, 0x04}, -1, 0, 0},
        {"Short", {0xFF, 0xFB, 0x90}, -1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mp3_header_t h{};
        const int r = mp3_header_load(&h, c.header.data(), c.header.size());
        // After a refusal the getters are skipped, since the header fields hold nothing to check.
        if (c.frequency < 0) {
            EXPECT_EQ(r, -1);
            continue;
        }
        // Success is the number of header bytes consumed, which mp3_frames below also relies on.
        ASSERT_EQ(r, 4);
        EXPECT_EQ(mp3_get_frequency(&h), c.frequency);
        EXPECT_EQ(mp3_get_bitrate(&h), c.bitrate);
        EXPECT_EQ(mp3_get_channels(&h), c.channels);
    }
}

// The low five bits of the first byte are the NAL type. For slices the answer depends on the next
// byte: first_mb_in_slice is an Exp-Golomb number, so a set top bit means 0, the start of a
// picture. 0x88 has that bit and 0x40 does not. Parameter sets, SEI and delimiters count as a
// start whatever follows.
TEST(AccessUnit, H264Boundaries) {
    struct Case {
        Bytes nal;
        int expect;
    };
    const Case cases[] = {
        {{0x65, 0x88}, 1},  // IDR slice, first_mb_in_slice 0
        {{0x65, 0x40}, 0},  // IDR slice further into the picture
        {{0x41, 0x9A}, 1},  // non-IDR slice, first
        {{0x41, 0x20}, 0},  // non-IDR slice, not first
        {{0x22, 0x80}, 1},  // data partition A, first
        {{0x23, 0x80}, 0},  // partition B never starts one
        {{0x06, 0x05}, 1},  // SEI
        {{0x67, 0x64}, 1},  // SPS
        {{0x68, 0xEE}, 1},  // PPS
        {{0x09, 0xF0}, 1},  // access unit delimiter
        {{0x0E, 0x00}, 1},  // prefix NAL (type 14)
        {{0x12, 0x00}, 1},  // type 18
        {{0x0C, 0xFF}, 0},  // filler
        {{0x0B, 0x00}, 0},  // end of stream
        {{0x13, 0x80}, 0},  // auxiliary slice
        {{0x65}, 0},        // too short to tell
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.nal));
        EXPECT_EQ(h264_is_new_access_unit(c.nal.data(), c.nal.size()), c.expect);
    }
    // A null pointer gives 0 even with a length that claims four bytes.
    EXPECT_EQ(h264_is_new_access_unit(nullptr, 4), 0);
}

// The HEVC counterpart: the NAL header is two bytes, so the deciding bit,
// first_slice_segment_in_pic_flag, is the top bit of the third byte.
TEST(AccessUnit, H265Boundaries) {
    // The type sits in bits 1 to 6 of the first byte, hence the shift: type 19 becomes 0x26. The
    // second byte, 0x01, stands for layer 0 and temporal id 0.
    auto nal = [](int type, uint8_t third) { return Bytes{uint8_t(type << 1), 0x01, third}; };
    struct Case {
        Bytes nal;
        int expect;
    };
    const Case cases[] = {
        {nal(19, 0x80), 1},      // IDR_W_RADL, first slice segment
        {nal(19, 0x40), 0},      // IDR, a later slice segment
        {nal(1, 0x80), 1},       // TRAIL_R, first
        {nal(1, 0x00), 0},       // TRAIL_R, later
        {nal(21, 0xC0), 1},      // CRA
        {nal(32, 0x0C), 1},      // VPS
        {nal(33, 0x01), 1},      // SPS
        {nal(34, 0xC1), 1},      // PPS
        {nal(35, 0x50), 1},      // access unit delimiter
        {nal(39, 0x05), 1},      // prefix SEI
        {nal(40, 0x05), 0},      // suffix SEI
        {nal(36, 0x00), 0},      // end of sequence
        {nal(38, 0xFF), 0},      // filler
        {nal(41, 0x00), 1},      // reserved 41-44
        {nal(45, 0x00), 0},      // reserved 45-47
        {nal(48, 0x00), 1},      // unspecified 48-55
        {nal(56, 0x00), 0},      // unspecified 56-63
        {Bytes{0x26, 0x01}, 0},  // a slice too short to tell
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.nal));
        EXPECT_EQ(h265_is_new_access_unit(c.nal.data(), c.nal.size()), c.expect);
    }
}

// One demuxer callback, kept by value so that it can be compared after the call has returned.
struct Got {
    int codec;
    Bytes data;
    uint32_t pts;
};

// Demuxer callback. It copies the payload into the vector behind param and drops the decode time
// and flags, which these tests do not compare. Returning 0 reports success to the demuxer.
int collect(void *param, int codec, const void *data, size_t bytes, uint32_t pts, uint32_t, int) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    static_cast<std::vector<Got> *>(param)->push_back({codec, Bytes(p, p + bytes), pts});
    return 0;
}

// Sends a short string through muxer and demuxer, then gives the demuxer hand-made AMF0 values.
// Both accepted strings must reach the callback without marker, length or end bytes, and the
// refused values must not reach it at all.
TEST(FlvUserData, ScriptStringsComeBackAsWritten) {
    std::vector<Got> got;
    flv_demuxer_t *d = flv_demuxer_create(collect, &got);
    // As the muxer writes it: a string and the object-end marker.
    std::vector<Bytes> tags;
    // This callback keeps the tag bodies alone, because flv_demuxer_usrdata takes a script body
    // without the FLV tag header.
    flv_muxer_t *m = flv_muxer_create(
        [](void *param, int, const void *data, size_t bytes, uint32_t) {
            const uint8_t *p = static_cast<const uint8_t *>(data);
            static_cast<std::vector<Bytes> *>(param)->emplace_back(p, p + bytes);
            return 0;
        },
        &tags);
    const std::string text = "{\"cmd\":\"ptz\",\"x\":1}";
    ASSERT_EQ(flv_muxer_usrdata(m, text.data(), uint16_t(text.size())), 0);
    ASSERT_EQ(tags.size(), 1u);
    ASSERT_EQ(flv_demuxer_usrdata(d, tags[0].data(), tags[0].size()), 0);
    // A long string without an end marker.
    const std::string big(70000, 'x');
    // A long string has a marker byte and a four-byte length, so the buffer is 5 + 70000 bytes and
    // the write must fit exactly. 70000 is above 65535, the most that the two-byte length of a
    // plain string can express.
    Bytes long_string(5 + big.size());
    ASSERT_NE(amf0_write_string(long_string.data(), long_string.data() + long_string.size(), big.data(),
                                big.size()),
              nullptr);
    // Makes sure the writer chose the long form, or the next call would not exercise the four-byte
    // length.
    ASSERT_EQ(long_string[0], AMF0_LONG_STRING);
    ASSERT_EQ(flv_demuxer_usrdata(d, long_string.data(), long_string.size()), 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].codec, FLV_SCRIPT_METADATA);
    EXPECT_EQ(std::string(got[0].data.begin(), got[0].data.end()), text);
    EXPECT_EQ(got[1].data.size(), big.size());

    // A well-formed AMF0 value that is not a string is refused.
    const Bytes number = {AMF0_NUMBER, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(flv_demuxer_usrdata(d, number.data(), number.size()), -EINVAL);
    // The length says 9 while two characters follow, so reading it as declared would run past the
    // buffer.
    const Bytes cut = {AMF0_STRING, 0, 9, 'a', 'b'};
    EXPECT_EQ(flv_demuxer_usrdata(d, cut.data(), cut.size()), -EINVAL);
    // The count is unchanged, so neither refused value was delivered.
    EXPECT_EQ(got.size(), 2u);
    flv_muxer_destroy(m);
    flv_demuxer_destroy(d);
}

// Writes the muxer's tags into an FLV file.
struct FlvFile {
    flv_writer_t *writer;
    flv_muxer_t *muxer;
    explicit FlvFile(const std::string &path) {
        // The flags ask for audio without video. The writer has to exist before the muxer, whose
        // callback receives it as its parameter.
        writer = flv_writer_create(path.c_str(), 1, 0);
        muxer = flv_muxer_create(
            [](void *w, int type, const void *data, size_t bytes, uint32_t ts) {
                // The writer's result is handed back, so a failed write can surface through the
                // muxer call.
                return flv_writer_input(static_cast<flv_writer_t *>(w), type, data, bytes, ts);
            },
            writer);
    }
    ~FlvFile() { close(); }
    // The muxer goes first because its callback points at the writer. Clearing both pointers makes
    // a second call harmless, which matters when close() is called by hand and the destructor
    // calls it again.
    void close() {
        if (muxer) flv_muxer_destroy(muxer);
        if (writer) flv_writer_destroy(writer);
        muxer = nullptr;
        writer = nullptr;
    }
};

// The MPEG audio frames of an .mp3 file without tags.
std::vector<Bytes> mp3_frames(const Bytes &s) {
    std::vector<Bytes> out;
    size_t p = 0;
    // A header takes four bytes, so a shorter remainder ends the walk and is caught by the check
    // at the end.
    while (p + 4 <= s.size()) {
        mp3_header_t h;
        if (mp3_header_load(&h, &s[p], s.size() - p) != 4) break;
        // Layer III frames hold 1152 samples in MPEG-1 and 576 in MPEG-2 and 2.5. The input is
        // made by an MP3 encoder, so the other layers are not handled.
        const int samples = h.version == MP3_VERSION_1 ? 1152 : 576;
        // Bytes per frame are samples / 8 * bitrate / frequency, rounded down, plus the padding
        // byte. At 32 kbit/s and 44100 Hz that is 144 * 32000 / 44100 = 104, or 105 with padding.
        const size_t len =
            size_t(samples / 8) * size_t(mp3_get_bitrate(&h)) / size_t(mp3_get_frequency(&h)) + h.padding;
        // A free-format header has bitrate 0 and would give a length of 0 or 1, so the lower limit
        // also keeps the loop from standing still. The upper limit stops at a frame cut by the end
        // of the file.
        if (len < 4 || p + len > s.size()) break;
        out.emplace_back(s.begin() + long(p), s.begin() + long(p + len));
        p += len;
    }
    // Every early exit leaves p short of the end and fails here, although the frames found so far
    // are still returned.
    EXPECT_EQ(p, s.size()) << "the file is all frames";
    return out;
}

struct Mp3Case {
    const char *name;
    int rate, channels;
    // Sound format in the high four bits, then two bits of rate, one for 16-bit and one for
    // stereo. 0x2F is format 2, rate code 3, 16-bit, stereo; 0x2A is rate code 2, mono.
    uint8_t flv_header;  // the tag's first byte
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const Mp3Case &c, std::ostream *os) {
    *os << c.name;
}

// Carries no state of its own; it ties the parameter type to the test below.
class FlvMp3 : public ::testing::TestWithParam<Mp3Case> {};

// Encodes a tone, muxes it frame by frame, then has ffprobe and ffmpeg read the file back. For the
// 8000 Hz case the tag byte 0x26 holds rate code 1, nominally 11 kHz, yet ffprobe must report
// 8000, so the true rate has to come from the MP3 frames.
TEST_P(FlvMp3, FfprobeReadsTheAudio) {
    const Mp3Case &c = GetParam();
    TempDir dir;
    const std::string mp3 = dir.file("in.mp3"), flv = dir.file("out.flv");
    int status = -1;
    // No Xing frame and no ID3v2 tag are written, because mp3_frames expects the file to begin
    // with an audio frame and contain nothing else.
    run("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=1.5:sample_rate=" + std::to_string(c.rate) +
            " -ac " + std::to_string(c.channels) +
            " -c:a libmp3lame -b:a 32k -write_xing 0 -id3v2_version 0 -f mp3 " + mp3,
        &status);
    ASSERT_EQ(status, 0);
    const std::vector<Bytes> frames = mp3_frames(read_file(mp3));
    // The 8000 Hz case is the tightest: 1.5 s is 12000 samples, which at 576 per frame needs 21
    // frames.
    ASSERT_GT(frames.size(), 20u);
    // Sample rates above 24000 Hz belong to MPEG-1, so this agrees with the version test in
    // mp3_frames.
    const int samples = c.rate > 24000 ? 1152 : 576;
    std::string expect_pts;
    {
        // The inner scope destroys the writer, and so finishes the file, before it is read back.
        FlvFile file(flv);
        ASSERT_NE(file.muxer, nullptr);
        const Bytes junk = {0x12, 0x34, 0x56, 0x78};
        // Bytes without a sync word are refused. They must leave no tag either, since the packet
        // times compared later would then have an extra entry.
        EXPECT_EQ(flv_muxer_mp3(file.muxer, junk.data(), junk.size(), 0, 0), -1);
        for (size_t i = 0; i < frames.size(); ++i) {
            // Computed from the frame index, not by adding up rounded steps: frame 1 at 44100 Hz
            // is at 26 ms, and frame 10 at 261 ms where ten steps of 26 would give 260.
            const uint32_t ts = uint32_t(i * samples * 1000 / c.rate);
            ASSERT_EQ(flv_muxer_mp3(file.muxer, frames[i].data(), frames[i].size(), ts, ts), 0);
            expect_pts += std::to_string(ts) + "\n";
        }
    }
    const Bytes out = read_file(flv);
    // 13 bytes are the FLV header (9) and the first previous-tag size (4); the next 11 are the
    // header of the first tag. The tag type is therefore at 13 and the first byte of audio data at
    // 24.
    ASSERT_GT(out.size(), 13u + 11u);
    EXPECT_EQ(out[13], FLV_TYPE_AUDIO);
    EXPECT_EQ(out[13 + 11], c.flv_header);

    const std::string streams =
        run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of flat " + flv, &status);
    ASSERT_EQ(status, 0) << streams;
    EXPECT_NE(streams.find("codec_name=\"mp3\""), std::string::npos) << streams;
    EXPECT_NE(streams.find("sample_rate=\"" + std::to_string(c.rate) + "\""), std::string::npos) << streams;
    EXPECT_NE(streams.find("channels=" + std::to_string(c.channels)), std::string::npos) << streams;
    // With this format ffprobe prints one time per line, so the comparison covers the number of
    // packets, their order and their times.
    EXPECT_EQ(run("ffprobe -v error -show_entries packet=pts -of csv=p=0 " + flv, &status), expect_pts);
    // ffmpeg's error output is merged into the result, so an empty string means the whole file
    // decoded without a complaint.
    EXPECT_EQ(run("ffmpeg -v error -i " + flv + " -f null - 2>&1", &status), "");
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlvMp3,
                         ::testing::Values(Mp3Case{"Stereo44100", 44100, 2, 0x2F},
                                           Mp3Case{"Mono22050", 22050, 1, 0x2A},
                                           Mp3Case{"Mono8000", 8000, 1, 0x26}),
                         [](const ::testing::TestParamInfo<Mp3Case> &i) {
                             return std::string(i.param.name);
                         });

// Packets of an Ogg stream (RFC 3533): pages of lacing values, a packet ends at a lace below 255.
std::vector<Bytes> ogg_packets(const Bytes &s) {
    std::vector<Bytes> out;
    // Declared outside the page loop because a packet may continue on the next page.
    Bytes cur;
    size_t p = 0;
    while (p + 27 <= s.size() && std::memcmp(&s[p], "OggS", 4) == 0) {
        // A page header is 27 bytes and its last byte counts the lacing values that follow. The
        // page's data starts after that table.
        const size_t segments = s[p + 26];
        size_t data = p + 27 + segments;
        for (size_t i = 0; i < segments && data <= s.size(); ++i) {
            const size_t lace = s[p + 27 + i];
            // A file cut inside a segment yields the packets completed so far, without the partial
            // one.
            if (data + lace > s.size()) return out;
            cur.insert(cur.end(), s.begin() + long(data), s.begin() + long(data + lace));
            data += lace;
            // A 600-byte packet is laced 255, 255, 90, and one of 510 bytes needs a closing 0. The
            // comma keeps both actions under the condition, and clear() gives the moved-from
            // vector a known empty state.
            if (lace < 255) out.push_back(std::move(cur)), cur.clear();
        }
        p = data;
    }
    return out;
}

// Takes the packets out of an Ogg file, muxes them into FLV, and checks the result with a
// hand-written tag walk through our demuxer and then with ffprobe.
TEST(FlvOpus, HeadThenPacketsReadBackByOurDemuxerAndListedByFfprobe) {
    TempDir dir;
    const std::string ogg = dir.file("in.opus"), flv = dir.file("out.flv");
    int status = -1;
    run("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=1 -ac 2 -c:a libopus -b:a 48k -f ogg " + ogg,
        &status);
    ASSERT_EQ(status, 0);
    std::vector<Bytes> packets = ogg_packets(read_file(ogg));
    ASSERT_GT(packets.size(), 20u);
    const Bytes head = packets[0];
    ASSERT_EQ(std::string(head.begin(), head.begin() + 8), "OpusHead");
    ASSERT_EQ(std::string(packets[1].begin(), packets[1].begin() + 8), "OpusTags");
    // The head is passed to the muxer separately and the tags packet is not muxed, so from here
    // packets holds audio alone.
    packets.erase(packets.begin(), packets.begin() + 2);

    {
        FlvFile file(flv);
        EXPECT_EQ(flv_muxer_opus(file.muxer, packets[0].data(), packets[0].size(), 0, 0), -1);  // no head yet
        ASSERT_EQ(flv_muxer_opus(file.muxer, head.data(), head.size(), 0, 0), 0);
        for (size_t i = 0; i < packets.size(); ++i) {
            // Steps of 20 ms, the frame length libopus uses through ffmpeg by default.
            const uint32_t ts = uint32_t(i * 20);
            ASSERT_EQ(flv_muxer_opus(file.muxer, packets[i].data(), packets[i].size(), ts, ts), 0);
            if (i == 5) flv_muxer_repeat_headers(file.muxer);  // a lost entry: the head goes out again
        }
    }
    const Bytes out = read_file(flv);
    ASSERT_GT(out.size(), 13u + 11u + 2);
    // 0xDF is format 13 in the high bits, then rate code 3, 16-bit and stereo.
    EXPECT_EQ(out[13 + 11], 0xDF);  // Opus, 48 kHz, 16-bit, stereo
    EXPECT_EQ(out[13 + 12], FLV_SEQUENCE_HEADER);

    // Our demuxer: the head (twice), then every packet unchanged with its time.
    std::vector<Got> got;
    flv_demuxer_t *d = flv_demuxer_create(collect, &got);
    size_t p = 13;
    // Every tag costs 15 bytes around its data: the 11-byte header and the 4-byte size behind it.
    while (p + 15 <= out.size()) {
        // Size and time are 24-bit big-endian numbers. The extension byte of the time is left out,
        // which is enough for a file of about one second.
        const uint32_t size = uint32_t(out[p + 1]) << 16 | uint32_t(out[p + 2]) << 8 | out[p + 3];
        const uint32_t ts = uint32_t(out[p + 4]) << 16 | uint32_t(out[p + 5]) << 8 | out[p + 6];
        ASSERT_LE(p + 15 + size, out.size());
        ASSERT_EQ(flv_demuxer_input(d, out[p], &out[p + 11], size, ts), 0);
        p += 15 + size;
    }
    flv_demuxer_destroy(d);
    std::vector<Bytes> heads, back;
    for (const Got &g : got) {
        if (g.codec == FLV_AUDIO_OPUS_HEAD) heads.push_back(g.data);
        if (g.codec == FLV_AUDIO_OPUS) back.push_back(g.data);
    }
    // Two equal heads: the first one and the repeat requested after packet 5.
    EXPECT_EQ(heads, (std::vector<Bytes>{head, head}));
    EXPECT_EQ(back, packets);

    // Debian's ffmpeg 5.1 knows no Opus in FLV: it says so ("Audio codec (d) is not
    // implemented"), lists an audio stream of sound format 13 with no decoder, and still
    // reads every audio tag of the file as one packet of it.
    const std::string probe =
        run("ffprobe -v warning -select_streams a -count_packets -show_entries "
            "stream=codec_type,codec_tag,nb_read_packets -of flat " +
                flv + " 2>&1",
            &status);
    ASSERT_EQ(status, 0) << probe;
    EXPECT_NE(probe.find("Audio codec (d) is not implemented"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_type=\"audio\""), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_tag=\"0x000d\""), std::string::npos) << probe;
    // The two head tags are counted as packets too, hence the 2.
    EXPECT_NE(probe.find("nb_read_packets=\"" + std::to_string(packets.size() + 2) + "\""), std::string::npos)
        << probe;
}

}  // namespace
