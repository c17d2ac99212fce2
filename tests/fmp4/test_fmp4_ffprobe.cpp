// Recordings made by the writer from ffmpeg-encoded H.264/H.265 and AAC, read back by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "fmp4_test_util.h"
#include "fmp4_writer.h"
#include "mr_isom.h"

using namespace fmp4test;

namespace {

// Encodes a short video clip and a short audio clip, pushes both through the fMP4 writer one frame
// at a time, and compares what ffprobe and ffmpeg report with what was pushed. record does the
// pushing: it keeps the init segment, saves the bytes of one fragment per write, and notes the
// track, time, size and key flag the file should show for it. The tests hand the saved bytes to
// the tools, init first and fragments in write order, because packets are matched to samples by
// position. Each test makes its own recording.
struct Sample {
    int track;
    int64_t pts;  // in the track's timescale
    size_t size;  // as stored in the file
    bool key;
};

// samples[i] describes fragments[i], since record adds to both once per write; the packet check
// depends on that pairing.
struct Recording {
    TempDir dir;
    Bytes init;
    std::vector<Bytes> fragments;
    std::vector<Sample> samples;  // in write order
    std::string cat;              // shell words: init then fragments
};

// name becomes the suffix of the test name, so it must be unique and hold nothing but letters,
// digits and underscores.
struct Case {
    const char *name;
    bool hevc;
    int sample_rate;
    int channels;
};

// GoogleTest finds this by argument type when it prints a parameter; without it a failing case
// would show as the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

// Returns void because the ASSERT macros leave with a plain return. A failure ends record alone,
// so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
void record(const Case &c, Recording *r) {
    const std::string es = r->dir.file("in.es"), aac = r->dir.file("in.aac");
    ASSERT_TRUE(make_video(es, c.hevc, 60, 25));
    // 60 frames at 25 fps also last 2.4 s, so both clips end together. At 16 kHz that is about 37
    // audio frames of 1024 samples, well above the bound of 20 below.
    ASSERT_TRUE(make_audio(aac, c.sample_rate, c.channels, 2.4));
    const std::vector<Bytes> units = access_units(read_file(es), c.hevc);
    const AdtsStream audio = adts_frames(read_file(aac));
    ASSERT_EQ(units.size(), 60u);
    ASSERT_GT(audio.frames.size(), 20u);

    iobuf_ctx rec;
    ASSERT_EQ(mr_avio_buf_init(&rec, 4096), 0);
    const Bytes &first = units[0];
    ASSERT_EQ(c.hevc ? mr_ff_isom_write_hvcc(&rec, first.data(), int(first.size()), 0)
                     : mr_ff_isom_write_avcc(&rec, first.data(), int(first.size())),
              0);
    uint8_t *record_bytes = nullptr;
    const int record_size = mr_avio_get_buf(&rec, &record_bytes);

    Capture out;
    const mov_buffer_t buffer = Capture::buffer();
    fmp4_writer_t *w = mr_fmp4_writer_create(&buffer, &out, 0);
    ASSERT_NE(w, nullptr);
    // Audio goes in first and gets index 0, video gets 1. ffprobe numbers the streams in the same
    // order, which is why Sample::track can be compared with stream_index.
    const int a =
        mr_fmp4_writer_add_audio(w, MOV_OBJECT_AAC, audio.channels, 16, audio.sample_rate, audio.asc, 2);
    const int v = mr_fmp4_writer_add_video(w, c.hevc ? MOV_OBJECT_HEVC : MOV_OBJECT_H264, 320, 240,
                                           record_bytes, size_t(record_size));
    // Closed after the record has been handed over, because record_bytes came from this buffer.
    mr_avio_buf_close(&rec);
    ASSERT_EQ(a, 0);
    ASSERT_EQ(v, 1);

    uint8_t init[4096];
    int init_size = sizeof(init);
    ASSERT_EQ(mr_fmp4_generate_init_mp4(w, init, &init_size), 0);
    r->init.assign(init, init + init_size);
    // Tells the writer that the header is already out, so the first write below yields a bare
    // fragment instead of a second ftyp and moov.
    ASSERT_EQ(mr_fmp4_writer_init_segment_no_moov(w), 0);
    EXPECT_TRUE(out.all.empty()) << "the init segment is handed out, not written";

    // Interleave by time as a camera would push: video at 25 fps, audio 1024 samples a frame.
    size_t vi = 0, ai = 0;
    // Camera clock at the start: the file keeps it (every track counts from its time 0).
    const int64_t base = 5000;
    while (vi < units.size() || ai < audio.frames.size()) {
        const int64_t vpts = base + int64_t(vi) * 40;
        // Whole milliseconds, cut off: at 48 kHz the second frame is pushed at 5021, not 5021.33.
        const int64_t apts = base + int64_t(ai) * 1024 * 1000 / audio.sample_rate;
        // Equal times go to video, and once one list runs out the other is drained.
        const bool video = vi < units.size() && (ai >= audio.frames.size() || vpts <= apts);
        // Emptied before each write, so that out.all holds exactly one fragment when it is saved
        // below.
        out.clear();
        if (video) {
            const Bytes &u = units[vi++];
            const bool key = is_key_unit(u, c.hevc);
            ASSERT_EQ(
                mr_fmp4_writer_write(w, v, u.data(), u.size(), vpts, vpts, key ? MOV_AV_FLAG_KEYFRAME : 0),
                0);
            r->samples.push_back({v, vpts * 90, length_prefixed_size(u), key});  // 90 kHz video
        } else {
            const Bytes &f = audio.frames[ai++];
            // At 48 kHz the second frame goes in at 5021 ms, or 241008 ticks, but is expected at
            // 240000 + 1024 = 241024: the cut-off milliseconds must not show in the file.
            ASSERT_EQ(mr_fmp4_writer_write(w, a, f.data(), f.size(), apts, apts, 0), 0);
            // Audio counts its samples: frame after frame of exactly 1024, from the pushed start.
            r->samples.push_back(
                {a, base * audio.sample_rate / 1000 + int64_t(ai - 1) * 1024, f.size(), true});
        }
        r->fragments.push_back(out.all);
    }
    EXPECT_EQ(mr_fmp4_writer_error(w), 0);
    mr_fmp4_writer_destroy(w);

    write_file(r->dir.file("init.mp4"), r->init);
    r->cat = r->dir.file("init.mp4");
    for (size_t i = 0; i < r->fragments.size(); ++i) {
        char name[32];
        snprintf(name, sizeof(name), "frag%04zu.m4s", i);
        write_file(r->dir.file(name), r->fragments[i]);
        r->cat += " " + r->dir.file(name);
    }
}

// "key=value|key=value" lines of ffprobe's compact writer.
std::vector<std::map<std::string, std::string>> compact_lines(const std::string &text) {
    // One map per line: "codec_name=aac|channels=1" gives two entries. Fields without "=" are
    // dropped, and a line left with none adds no map, so the result's size counts streams or
    // packets.
    std::vector<std::map<std::string, std::string>> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::map<std::string, std::string> kv;
        std::istringstream fields(line);
        for (std::string f; std::getline(fields, f, '|');)
            if (const size_t eq = f.find('='); eq != std::string::npos)
                kv[f.substr(0, eq)] = f.substr(eq + 1);
        if (!kv.empty()) out.push_back(kv);
    }
    return out;
}

class Fmp4Playback : public ::testing::TestWithParam<Case> {};

TEST_P(Fmp4Playback, FfprobeReadsCodecsSizesTimesAndKeys) {
    const Case &c = GetParam();
    Recording r;
    ASSERT_NO_FATAL_FAILURE(record(c, &r));

    int status = 0;
    // The tool reads from a pipe and cannot seek back, so the recording has to make sense front to
    // back.
    const auto streams = compact_lines(
        run("cat " + r.cat +
                " | ffprobe -v error -show_entries stream=index,codec_name,width,height,sample_rate,"
                "channels -of compact=p=0 -",
            &status));
    ASSERT_EQ(status, 0);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].at("codec_name"), "aac");
    EXPECT_EQ(streams[0].at("sample_rate"), std::to_string(c.sample_rate));
    EXPECT_EQ(streams[0].at("channels"), std::to_string(c.channels));
    EXPECT_EQ(streams[1].at("codec_name"), c.hevc ? "hevc" : "h264");
    EXPECT_EQ(streams[1].at("width"), "320");
    EXPECT_EQ(streams[1].at("height"), "240");

    const auto packets =
        compact_lines(run("cat " + r.cat +
                              " | ffprobe -v error -show_entries packet=stream_index,pts,dts,size,flags "
                              "-of compact=p=0 -",
                          &status));
    ASSERT_EQ(status, 0);
    // Checked before the loop, which indexes both lists with the same i.
    ASSERT_EQ(packets.size(), r.samples.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        const Sample &s = r.samples[i];
        const auto &p = packets[i];
        SCOPED_TRACE("packet " + std::to_string(i));
        EXPECT_EQ(p.at("stream_index"), std::to_string(s.track));
        EXPECT_EQ(p.at("pts"), std::to_string(s.pts));
        EXPECT_EQ(p.at("dts"), std::to_string(s.pts));
        EXPECT_EQ(p.at("size"), std::to_string(s.size));
        // K in the first place marks a key packet; the characters after it are not compared.
        EXPECT_EQ(p.at("flags").substr(0, 1), s.key ? "K" : "_");
    }
}

TEST_P(Fmp4Playback, FfmpegDecodesWithoutAMessage) {
    Recording r;
    ASSERT_NO_FATAL_FAILURE(record(GetParam(), &r));
    int status = 0;
    // Decodes both streams and throws the frames away. stderr is merged into the result, so a
    // decoder complaint fails the test even when ffmpeg exits with 0.
    const std::string messages =
        run("cat " + r.cat + " | ffmpeg -nostdin -v error -i - -f null - 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(messages, "");
}

// The box tree as ffprobe's demuxer walks it: the init segment and the first fragment.
TEST_P(Fmp4Playback, FfprobeTraceShowsTheBoxTree) {
    const Case &c = GetParam();
    Recording r;
    ASSERT_NO_FATAL_FAILURE(record(c, &r));
    Bytes head = r.init;
    head.insert(head.end(), r.fragments[0].begin(), r.fragments[0].end());
    write_file(r.dir.file("head.mp4"), head);
    const std::string trace = run("ffprobe -v trace " + r.dir.file("head.mp4") + " 2>&1");

    std::vector<std::string> tree;
    const std::string key = "type:'";
    for (size_t at = trace.find(key); at != std::string::npos; at = trace.find(key, at + 1)) {
        // The key is 6 characters long and "parent:'" is 8, so type:'moov' parent:'root' becomes
        // "root/moov".
        const std::string type = trace.substr(at + 6, 4);
        const size_t parent = trace.find("parent:'", at);
        tree.push_back(trace.substr(parent + 8, 4) + "/" + type);
    }
    const std::vector<std::string> stbl_audio = {"minf/stbl", "stbl/stsd", "stsd/esds", "stbl/stts",
                                                 "stbl/stsc", "stbl/stsz", "stbl/stco"};
    std::vector<std::string> expected = {"root/ftyp", "root/moov", "moov/mvhd", "moov/trak",
                                         "trak/tkhd", "trak/mdia", "mdia/mdhd", "mdia/hdlr",
                                         "mdia/minf", "minf/smhd", "minf/dinf", "dinf/dref"};
    expected.insert(expected.end(), stbl_audio.begin(), stbl_audio.end());
    // The video track differs from the audio one by vmhd in place of smhd and by an stss after
    // stts.
    for (const char *b : {"moov/trak", "trak/tkhd", "trak/mdia", "mdia/mdhd", "mdia/hdlr", "mdia/minf",
                          "minf/vmhd", "minf/dinf", "dinf/dref", "minf/stbl", "stbl/stsd"})
        expected.push_back(b);
    expected.push_back(c.hevc ? "stsd/hvcC" : "stsd/avcC");
    for (const char *b : {"stbl/stts", "stbl/stss", "stbl/stsc", "stbl/stsz", "stbl/stco", "moov/mvex",
                          "mvex/trex", "mvex/trex", "root/moof", "moof/mfhd", "moof/traf", "traf/tfhd",
                          "traf/tfdt", "traf/trun", "root/mdat"})
        expected.push_back(b);
    EXPECT_EQ(tree, expected) << trace;
}

// The two cases together cover both codecs, both channel counts and both sample rates.
INSTANTIATE_TEST_SUITE_P(Streams, Fmp4Playback,
                         ::testing::Values(Case{"h264_aac_mono_16k", false, 16000, 1},
                                           Case{"h265_aac_stereo_48k", true, 48000, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
