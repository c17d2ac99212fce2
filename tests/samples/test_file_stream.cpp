// The demos' media-file source on small files written here: index lookup, pacing by a clock
// the test moves, looping with a continuing timeline, refused index lines and seeking.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "file_stream.h"
#include "test_support.h"

namespace {

// The tests write small media files with a text index beside them, open them through
// nubra_file_stream_open and check the frames handed out as simulated time passes. Time is g_now,
// which the stream reads through fake_clock once a Clock object has installed it; a test that
// pulls timed frames creates that object before opening its stream. write_media builds the data
// and index pairs, and video_until and audio_until move g_now on while draining a track. Results
// are judged by length, frame type, first byte and u64PTS, so the sizes and fill bytes of the
// sample frames serve as their identity.
uint64_t g_now = 1000;
uint64_t fake_clock() {
    return g_now;
}

// Setting g_now back to 1000 lets tests state absolute limits such as 1000 + 600 whatever ran
// before them. The destructor takes the fake out again, so a later test without a Clock does not
// inherit a frozen time.
struct Clock {
    Clock() {
        g_now = 1000;
        nubra_file_stream_set_clock(fake_clock);
    }
    ~Clock() { nubra_file_stream_set_clock(nullptr); }
};

// The type letter goes into the index as it stands, `ts` is in milliseconds and `size` in bytes.
// Audio entries use 'I' too.
struct Frame {
    char type;
    int ts;
    int size;
};

// A media file whose frame i is `size` bytes of the value i, and its index.
std::string write_media(const ek_test::TempDir &dir, const std::string &name,
                        const std::vector<Frame> &frames) {
    std::string data, index;
    for (size_t i = 0; i < frames.size(); i++) {
        const Frame &f = frames[i];
        // The offset column is data.size() before this frame is appended, so this must come before
        // the append below. For the second frame of kGop the line is "40,P,100,40,50,": the
        // timestamp appears twice, and 100 is the length of the frame in front.
        index += std::to_string(f.ts) + "," + f.type + "," + std::to_string(data.size()) + "," +
                 std::to_string(f.ts) + "," + std::to_string(f.size) + ",\n";
        // Filling with the index makes the first byte name the frame. That is unique for up to 256
        // frames.
        data += std::string(size_t(f.size), char(i));
    }
    const std::string path = dir.file(name);
    char ipath[300];
    // These checks are EXPECT because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(nubra_index_path(path.c_str(), ipath, sizeof ipath));
    EXPECT_TRUE(ek_test::write_file(path, data));
    EXPECT_TRUE(ek_test::write_file(ipath, index));
    return path;
}

// The format most tests open with. Fields not set here are zero; the PCM test overrides the audio
// ones.
ek_cm_av_data_info_s aac_h264() {
    ek_cm_av_data_info_s info{};
    info.eAudioType = EK_CM_AENC_TYPE_AAC;
    info.eAudioSampleRate = EK_CM_AENC_SAMPLE_RATE_16000;
    info.eVideoType = EK_CM_VENC_TYPE_H264;
    return info;
}

// Length, type and timestamp are values inside the pack and survive the next read; the bytes
// behind pu8Addr do not, so the one byte the tests need is copied out.
struct Got {
    ek_cm_venc_pack_s pack;
    uint8_t first_byte;  // read at once: the buffer holds the next frame afterwards
};

// Every frame the stream hands out until the clock reaches `until`, stepping 1 ms.
std::vector<Got> video_until(file_stream_s *s, uint64_t until) {
    std::vector<Got> out;
    // The limit is inclusive and g_now ends at until + 1. The inner loop drains whatever is due in
    // the same millisecond before time moves on.
    for (; g_now <= until; g_now++) {
        ek_cm_venc_pack_s p{};
        while (nubra_get_video_from_file(s, &p) == 0) out.push_back({p, p.pu8Addr[0]});
    }
    return out;
}

// Steps time like video_until but keeps no byte of the data. Callers may compare lengths and
// timestamps of the collected packs, not what pu8Addr points to.
std::vector<ek_cm_aenc_pack_s> audio_until(file_stream_s *s, uint64_t until) {
    std::vector<ek_cm_aenc_pack_s> out;
    for (; g_now <= until; g_now++) {
        ek_cm_aenc_pack_s p{};
        while (nubra_get_audio_from_file(s, &p) == 0) out.push_back(p);
    }
    return out;
}

// Key frames at 0 and 120 ms, pictures 40 ms apart, data offsets 0, 100, 150, 210 and 300. One
// round lasts 200 ms: the last timestamp 160 plus one more step of 40. The sizes all differ, so a
// length identifies its frame.
const std::vector<Frame> kGop = {{'I', 0, 100}, {'P', 40, 50}, {'P', 80, 60}, {'I', 120, 90}, {'P', 160, 40}};

}  // namespace

// The name rule is that the last dot becomes an underscore and "_index.txt" follows. "a.b/c.h265"
// shows that a dot in a directory name stays. A path can be built even for types that need no
// index.
TEST(FileStream, IndexNameAndWhichFilesNeedOne) {
    struct {
        const char *media;
        bool indexed;
        const char *index;
    } const cases[] = {
        {"./demo_media/v.h264", true, "./demo_media/v_h264_index.txt"},
        {"a.b/c.h265", true, "a.b/c_h265_index.txt"},
        {"x.aac", true, "x_aac_index.txt"},
        {"x.g711a", false, "x_g711a_index.txt"},
        {"x.pcm", false, "x_pcm_index.txt"},
    };
    for (const auto &c : cases) {
        char out[256];
        EXPECT_EQ(nubra_media_has_index(c.media), c.indexed) << c.media;
        ASSERT_TRUE(nubra_index_path(c.media, out, sizeof out)) << c.media;
        EXPECT_STREQ(out, c.index);
    }
    EXPECT_FALSE(nubra_media_has_index("noext"));
}

TEST(FileStream, OpensOnlyWithEveryFileAndIndex) {
    ek_test::TempDir dir;
    const std::string v = write_media(dir, "v.h264", kGop);
    const std::string a = write_media(dir, "a.aac", {{'I', 0, 10}});
    ASSERT_TRUE(ek_test::write_file(dir.file("raw.h264"), std::string(100, 'x')));  // no index beside it
    ASSERT_TRUE(ek_test::write_file(dir.file("pcm.pcm"), std::string(100, 'x')));
    auto info = aac_h264();
    // Each refusal has a single cause: no index, no file, or a file name of 305 characters.
    struct {
        std::string audio, video;
        bool opens;
    } const cases[] = {
        {a, v, true},
        {a, dir.file("raw.h264"), false},
        {a, dir.file("missing.h264"), false},
        {dir.file("pcm.pcm"), v, true},  // PCM needs no index
        {a, std::string(300, 'v') + ".h264", false},
    };
    for (const auto &c : cases) {
        file_stream_s *s = nubra_file_stream_open(c.audio.c_str(), c.video.c_str(), &info, 1);
        EXPECT_EQ(s != nullptr, c.opens) << c.audio << " " << c.video;
        // Refused cases arrive here with a null stream, so the loop relies on close accepting
        // null.
        nubra_file_stream_close(s);
    }
    EXPECT_EQ(nubra_file_stream_open(nullptr, v.c_str(), &info, 1), nullptr);
}

TEST(FileStream, PacesByTimestampAndLoopsWithoutRepeatingATime) {
    Clock clock;
    ek_test::TempDir dir;
    const std::string v = write_media(dir, "v.h264", kGop);
    const std::string a = write_media(dir, "a.aac", {{'I', 0, 10}, {'I', 64, 10}});
    auto info = aac_h264();
    file_stream_s *s = nubra_file_stream_open(a.c_str(), v.c_str(), &info, 1);
    ASSERT_NE(s, nullptr);
    ek_cm_venc_pack_s first{};
    ASSERT_EQ(nubra_get_video_from_file(s, &first), 0);  // the first frame is due at once
    ek_cm_venc_pack_s p{};
    EXPECT_EQ(nubra_get_video_from_file(s, &p), -1);  // the next one 40 ms later
    EXPECT_EQ(first.eFrameType, EK_CM_FRAME_TYPE_I);
    EXPECT_EQ(first.u32Len, 100u);
    EXPECT_EQ(first.pu8Addr[0], 0);

    // Three rounds of the file: one frame every 40 ms, timestamps 40 ms apart across each seam.
    auto frames = video_until(s, 1000 + 3 * 200 - 1);
    // Frames fall due at 1000, 1040 and so on to 1560, which makes 15 in three rounds of five. One
    // was taken above, leaving 14 up to the limit of 1599.
    ASSERT_EQ(frames.size(), 14u);
    uint64_t prev = first.u64PTS;
    for (size_t i = 0; i < frames.size(); i++) {
        const ek_cm_venc_pack_s &f = frames[i].pack;
        EXPECT_EQ(f.u64PTS, prev + 40) << "frame " << i + 1;
        prev = f.u64PTS;
        // Index 0 here is the second frame of the file, hence the + 1. At i = 4 this gives 0, the
        // first frame of round two, whose timestamp must still be 40 above the one before.
        const size_t k = (i + 1) % kGop.size();
        EXPECT_EQ(f.u32Len, uint32_t(kGop[k].size));
        EXPECT_EQ(frames[i].first_byte, k);
        EXPECT_EQ(f.eFrameType, kGop[k].type == 'I' ? EK_CM_FRAME_TYPE_I : EK_CM_FRAME_TYPE_P);
    }
    nubra_file_stream_close(s);
}

TEST(FileStream, RefusesIndexLinesThatWouldReadOutsideTheFile) {
    Clock clock;
    ek_test::TempDir dir;
    const std::string media = dir.file("v.h264");
    ASSERT_TRUE(ek_test::write_file(media, std::string(1000, 'x')));
    const std::string a = write_media(dir, "a.aac", {{'I', 0, 10}});
    // The columns are those write_media produces, with the offset third and the size fifth. "Past
    // the end" starts inside the 1000 bytes but would finish at 990 + 100 = 1090.
    struct {
        const char *name;
        const char *line;
    } const cases[] = {
        {"negative size", "0,I,0,0,-5,\n"},      {"zero size", "0,I,0,0,0,\n"},
        {"negative offset", "0,I,-100,0,10,\n"}, {"negative time", "0,I,0,-40,10,\n"},
        {"past the end", "0,I,990,0,100,\n"},    {"larger than the buffer", "0,I,0,0,300000,\n"},
        {"not a record", "garbage\n"},
    };
    auto info = aac_h264();
    for (const auto &c : cases) {
        ASSERT_TRUE(ek_test::write_file(dir.file("v_h264_index.txt"), c.line));
        file_stream_s *s = nubra_file_stream_open(a.c_str(), media.c_str(), &info, 1);
        // A bad line does not stop the file from opening; it shows when a frame is asked for.
        ASSERT_NE(s, nullptr) << c.name;
        ek_cm_venc_pack_s p{};
        // Three calls 100 ms apart show that neither waiting nor trying again turns the line into
        // a frame.
        for (int i = 0; i < 3; i++, g_now += 100) EXPECT_EQ(nubra_get_video_from_file(s, &p), -1) << c.name;
        nubra_file_stream_close(s);
    }
}

// A recording kept as one file passes 2 GiB within hours; where long is 32 bits its offsets must
// still land where the index says (the file is sparse: it takes no room on disk).
TEST(FileStream, OffsetsPastTwoGibLandWhereTheIndexSays) {
    Clock clock;
    ek_test::TempDir dir;
    const std::string media = dir.file("v.h264");
    // Above 2147483647, the largest signed 32-bit value, so an offset held in 32 signed bits could
    // not represent it.
    const int64_t at = 3000000000LL;
    FILE *f = fopen(media.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Seeking past the end and writing there leaves a hole that reads as zeros. A read landing in
    // the hole would give 0 instead of the 0x5a checked below. write_media is not used because it
    // would hold 3 GB in memory.
    ASSERT_EQ(fseeko(f, off_t(at), SEEK_SET), 0);
    ASSERT_EQ(fwrite("\x5a\x5a\x5a", 1, 3, f), 3u);
    fclose(f);
    char index[300];
    ASSERT_TRUE(nubra_index_path(media.c_str(), index, sizeof index));
    ASSERT_TRUE(ek_test::write_file(index, "0,I," + std::to_string(at) + ",0,3,\n"));
    const std::string a = write_media(dir, "a.aac", {{'I', 0, 10}});
    auto info = aac_h264();
    file_stream_s *s = nubra_file_stream_open(a.c_str(), media.c_str(), &info, 1);
    ASSERT_NE(s, nullptr);
    ek_cm_venc_pack_s p{};
    ASSERT_EQ(nubra_get_video_from_file(s, &p), 0);
    EXPECT_EQ(p.u32Len, 3u);
    EXPECT_EQ(p.pu8Addr[0], 0x5a);
    nubra_file_stream_close(s);
}

TEST(FileStream, AudioTimelineGoesOnAfterAFailedRead) {
    Clock clock;
    ek_test::TempDir dir;
    const std::string v = write_media(dir, "v.h264", kGop);
    const std::string a = write_media(dir, "a.aac", {{'I', 0, 10}, {'I', 64, 10}, {'I', 128, 10}});
    // The third frame is cut short: reading it fails and the track starts again.
    ASSERT_TRUE(ek_test::write_file(a, std::string(25, 'a')));
    auto info = aac_h264();
    file_stream_s *s = nubra_file_stream_open(a.c_str(), v.c_str(), &info, 1);
    ASSERT_NE(s, nullptr);
    auto packs = audio_until(s, 1000 + 600);
    // A round yields two good frames, so six packs prove that the track restarted at least twice.
    // The loop below then demands rising timestamps across those restarts.
    ASSERT_GE(packs.size(), 6u);
    for (size_t i = 1; i < packs.size(); i++) EXPECT_GT(packs[i].u64PTS, packs[i - 1].u64PTS) << "pack " << i;
    nubra_file_stream_close(s);
}

TEST(FileStream, PcmFramesOfFixedSize) {
    Clock clock;
    ek_test::TempDir dir;
    const std::string v = write_media(dir, "v.h264", kGop);
    // 9192 bytes make two full frames of 4096 and a rest of 1000. At 32 bytes per millisecond the
    // rest lasts 31.25 ms, counted as 31.
    ASSERT_TRUE(ek_test::write_file(dir.file("a.pcm"), std::string(4096 * 2 + 1000, 'p')));
    ek_cm_av_data_info_s info = aac_h264();
    info.eAudioType = EK_CM_AENC_TYPE_PCM;
    info.eAudioMode = EK_CM_AENC_MODE_STEREO;
    info.eAudioBitWidth = EK_CM_AENC_BIT_WIDTH_16;
    info.eAudioSampleRate = EK_CM_AENC_SAMPLE_RATE_8000;
    file_stream_s *s = nubra_file_stream_open(dir.file("a.pcm").c_str(), v.c_str(), &info, 1);
    ASSERT_NE(s, nullptr);
    auto packs = audio_until(s, 1000 + 128 * 4);
    ASSERT_GE(packs.size(), 4u);
    // 16-bit stereo at 8000 Hz: 4096 bytes are 128 ms; the short last piece, then the file again.
    EXPECT_EQ(packs[0].u32Len, 4096u);
    EXPECT_EQ(packs[1].u32Len, 4096u);
    EXPECT_EQ(packs[2].u32Len, 1000u);
    EXPECT_EQ(packs[3].u32Len, 4096u);
    EXPECT_EQ(packs[1].u64PTS - packs[0].u64PTS, 128u);
    EXPECT_EQ(packs[3].u64PTS - packs[2].u64PTS, 31u);  // 1000 bytes: 31 ms
    nubra_file_stream_close(s);
}

TEST(FileStream, SeekLandsOnTheKeyFrameBeforeTheTarget) {
    Clock clock;
    ek_test::TempDir dir;
    const std::string v = write_media(dir, "v.h264", kGop);
    const std::string a = write_media(dir, "a.aac", {{'I', 0, 10}, {'I', 64, 10}, {'I', 128, 10}});
    auto info = aac_h264();
    // A key frame exactly at the target counts: 120 lands on 120, while 119 falls back to 0. A
    // target of 5000 is refused and leaves the position alone, so the frame after the one already
    // read, at 40, comes next.
    struct {
        uint64_t target;
        int result;
        int lands;  // timestamp of the next video frame
    } const cases[] = {{130, 0, 120}, {119, 0, 0}, {120, 0, 120}, {0, 0, 0}, {5000, -1, 40}};
    for (const auto &c : cases) {
        file_stream_s *s = nubra_file_stream_open(a.c_str(), v.c_str(), &info, 1);
        ASSERT_NE(s, nullptr);
        ek_cm_venc_pack_s p{};
        ASSERT_EQ(nubra_get_video_from_file(s, &p), 0);
        const uint64_t before = p.u64PTS;
        EXPECT_EQ(nubra_file_stream_seek(s, c.target), c.result) << c.target;
        EXPECT_EQ(nubra_file_stream_get_progress(s), c.lands) << c.target;
        // The timeline handed out goes on: the next frame follows the last one.
        g_now += 40;
        ASSERT_EQ(nubra_get_video_from_file(s, &p), 0) << c.target;
        // The timestamp handed out is separate from the position in the file: after seeking to 130
        // the frame stored at 120 still goes out at before + 40.
        EXPECT_EQ(p.u64PTS, before + 40) << c.target;
        // After a refused seek the next frame is the P frame at 40, so the type is checked for
        // successful seeks alone.
        if (c.result == 0) {
            EXPECT_EQ(p.eFrameType, EK_CM_FRAME_TYPE_I) << c.target;
        }
        nubra_file_stream_close(s);
    }
}

TEST(FileStream, EachStreamHasItsOwnFrameBuffers) {
    Clock clock;
    ek_test::TempDir dir;
    const std::string v = write_media(dir, "v.h264", kGop);
    const std::string a = write_media(dir, "a.aac", {{'I', 0, 10}});
    auto info = aac_h264();
    file_stream_s *s1 = nubra_file_stream_open(a.c_str(), v.c_str(), &info, 1);
    file_stream_s *s2 = nubra_file_stream_open(a.c_str(), v.c_str(), &info, 1);
    ASSERT_TRUE(s1 && s2);
    ek_cm_venc_pack_s p1{}, p2{};
    ASSERT_EQ(nubra_get_video_from_file(s1, &p1), 0);
    ASSERT_EQ(nubra_get_video_from_file(s2, &p2), 0);
    g_now += 40;
    // If both streams shared one buffer, this read would overwrite the byte p1 points to with 1,
    // and the check on p1 below would fail.
    ASSERT_EQ(nubra_get_video_from_file(s2, &p2), 0);  // s2 is one frame further
    EXPECT_EQ(p1.pu8Addr[0], 0);                       // s1's frame is untouched
    EXPECT_EQ(p1.u32Len, 100u);
    EXPECT_EQ(p2.pu8Addr[0], 1);
    nubra_file_stream_close(s1);
    nubra_file_stream_close(s2);
}
