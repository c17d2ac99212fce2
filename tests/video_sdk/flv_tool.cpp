// Drives the viewer-stream packer, the talk-back unpacker and the AAC converter from files,
// so the integration tests can check what they produce with ffprobe and ffmpeg.
//
//   ek_flv_tool pack FRAMES OUT.flv key=value...   frames (see read_frames) -> FLV stream
//   ek_flv_tool unpack IN.flv OUT_PREFIX CHUNKS    FLV -> OUT_PREFIX.video, .audio, .index
//   ek_flv_tool aac IN OUT.aac key=value...        PCM or G.711 -> ADTS
//   ek_flv_tool g711 a|u IN OUT.s16                G.711 -> 16-bit linear samples
//
// Stream format keys: audio=aac|pcm|g711a|g711u|none rate= channels= video=h264|h265|none
// width= height= fps= max_kb= direct=1 (PCM or G.711 packed as it is, not converted). CHUNKS: comma-separated
// chunk sizes used in turn, or random:SEED.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ek_avt_flv_demuxer.h"
#include "ek_avt_flv_muxer.h"
#include "ek_aac_convert.h"
#include "ek_err.h"
#include "frame_records.h"
#include "test_support.h"
#include "utils/ek_g711.h"

namespace {

using Bytes = std::vector<uint8_t>;

using ek_test::read_file;
using ek_test::write_file;

using ek_test::tool_options;

int number(const std::map<std::string, std::string> &o, const char *key, int fallback) {
    return ek_test::tool_number(o, key, fallback);
}

// A missing key reads as "none", so leaving out audio= or video= means the same as writing
// audio=none or video=none.
std::string text(const std::map<std::string, std::string> &o, const char *key) {
    auto it = o.find(key);
    return it == o.end() ? "none" : it->second;
}

// Absent streams are marked by zeros, not by the type fields. With audio=none the type still
// becomes AAC but the sample rate stays 0; with video=none the type is H264 while width, height
// and frame rate stay 0. An unknown audio name also ends up as AAC, but with a rate.
ek_cm_av_data_info_s format_of(const std::map<std::string, std::string> &o) {
    ek_cm_av_data_info_s f{};
    const std::string audio = text(o, "audio");
    f.eAudioType = audio == "aac"     ? EK_CM_AENC_TYPE_AAC
                   : audio == "pcm"   ? EK_CM_AENC_TYPE_PCM
                   : audio == "g711a" ? EK_CM_AENC_TYPE_G711A
                   : audio == "g711u" ? EK_CM_AENC_TYPE_G711U
                                      : EK_CM_AENC_TYPE_AAC;
    if (audio != "none") f.eAudioSampleRate = static_cast<ek_cm_aenc_sample_rate_e>(number(o, "rate", 8000));
    f.u32AudioCodecOption = EK_CM_AAC_TYPE_LC;
    f.eAudioMode = number(o, "channels", 1) == 2 ? EK_CM_AENC_MODE_STEREO : EK_CM_AENC_MODE_MONO;
    f.eAudioBitWidth = EK_CM_AENC_BIT_WIDTH_16;
    // Counts samples over both channels: 1024 for mono, 2048 for stereo. aac() derives its block
    // size from this value.
    f.u32SampleNumPerFrame = 1024u * (f.eAudioMode == EK_CM_AENC_MODE_STEREO ? 2 : 1);
    const std::string video = text(o, "video");
    f.eVideoType = video == "h265" ? EK_CM_VENC_TYPE_H265 : EK_CM_VENC_TYPE_H264;
    if (video != "none") {
        f.u32VideoWidth = static_cast<uint32_t>(number(o, "width", 0));
        f.u32VideoHeight = static_cast<uint32_t>(number(o, "height", 0));
        f.u32Framerate = static_cast<uint32_t>(number(o, "fps", 25));
    }
    return f;
}

using Frame = ek_test::FrameRecord;

// What the transport does with each frame: audio through the converter unless it is AAC,
// video refused until the first key frame, one packed entry per frame, the stream header
// with the first entry that was stored.
int pack(int argc, char **argv) {
    // Exit code 2 means wrong usage, 1 means a step failed. The paths sit in argv[2] and argv[3],
    // so options are read from index 4.
    if (argc < 4) return 2;
    const auto o = tool_options(argc, argv, 4);
    ek_cm_av_data_info_s format = format_of(o);
    const int max_size = number(o, "max_kb", 512) * 1024;
    void *muxer = ek_avt_flv_muxer_init(max_size);
    void *converter = nullptr;
    const bool direct = number(o, "direct", 0) != 0;
    // audio=none also skips the converter, because format_of maps it to AAC.
    if (format.eAudioType != EK_CM_AENC_TYPE_AAC && !direct && ek_aac_convert_init(&converter, &format) != 0)
        return 1;
    // The packer is told what it packs: converted audio is an AAC LC stream.
    ek_cm_av_data_info_s packed = format;
    if (converter) {
        packed.eAudioType = EK_CM_AENC_TYPE_AAC;
        packed.u32AudioCodecOption = EK_CM_AAC_TYPE_LC;
    }
    // The buffer is twice the limit passed to the packer: with the default max_kb=512 the limit is
    // 524288 bytes and the buffer 1048576.
    Bytes entry(static_cast<size_t>(max_size) * 2), out;
    bool first = true, need_key = true;
    int entries = 0, refused = 0, primed = 0;
    uint32_t seq = 0;
    for (Frame &f : ek_test::read_frame_records(argv[2])) {
        avt_stream_head_s head{};
        const uint8_t *data = f.data.data();
        head.size = static_cast<uint32_t>(f.data.size());
        head.pts_ms = f.pts;
        head.stream_type = f.kind;
        if (f.kind == 0) {
            head.code_type = static_cast<uint8_t>(direct ? format.eAudioType : EK_CM_AENC_TYPE_AAC);
            if (converter) {
                ek_cm_aenc_pack_s in{f.data.data(), static_cast<uint32_t>(f.data.size()), f.pts, 0};
                ek_cm_aenc_pack_s *aac = nullptr;
                const int r = ek_aac_convert(converter, &in, &aac);
                // The converter kept this input and has no output yet. Leaving before head.seq is
                // assigned means the held frame causes no gap in the sequence numbers.
                if (r == EK_AAC_CONVERT_CACHE_FIRST_FRAME) {
                    ++primed;
                    continue;
                }
                if (r != 0) return 1;
                // From here on the data belongs to the converter's output pack, so it has to be
                // packed before the next ek_aac_convert call. The time is also taken from the pack
                // that came out, not from the record that went in.
                data = aac->pu8Addr;
                head.size = aac->u32Len;
                head.pts_ms = aac->u64PTS;
            }
        } else {
            head.code_type = static_cast<uint8_t>(format.eVideoType);
            head.key = f.key;
            // Frames dropped here are counted neither as entries nor as refused and use no
            // sequence number. Audio is not held back while the first key frame is awaited.
            if (need_key && !f.key) continue;
        }
        // The number is used up even if the packer then refuses the frame: when the second of
        // three frames is refused, the stored ones carry 0 and 2.
        head.seq = seq++;
        // Goes in as the limit and comes back as the number of bytes stored, so it must be set
        // again for each frame.
        int size = max_size;
        const int r = ek_avt_flv_muxer_raw_data(muxer, data, &head, entry.data(), &size, first, &packed);
        // Success with a size of 0 also counts as refused. Both flags stay untouched, so the next
        // stored entry still gets the stream header.
        if (r != 0 || size == 0) {
            ++refused;
            continue;
        }
        // Cleared only once a video frame was stored. If the first key frame is refused, the
        // frames that depend on it are dropped too, until another key frame gets through.
        if (f.kind == 1) need_key = false;
        first = false;
        ++entries;
        out.insert(out.end(), entry.begin(), entry.begin() + size);
    }
    ek_avt_flv_muxer_uninit(muxer);
    if (converter) ek_aac_convert_exit(&converter);
    std::printf("entries=%d refused=%d primed=%d\n", entries, refused, primed);
    // Refused frames do not change the exit code; the caller has to look at the printed counts.
    return write_file(argv[3], out) ? 0 : 1;
}

// Turns the CHUNKS argument into a list of sizes. The random form draws until the sum reaches
// total, so the list covers the input without being reused; a comma-separated list may be shorter,
// and unpack() then cycles through it.
std::vector<size_t> chunk_sizes(const std::string &plan, size_t total) {
    std::vector<size_t> sizes;
    if (plan.rfind("random:", 0) == 0) {
        std::mt19937 rng(static_cast<uint32_t>(std::atoi(plan.c_str() + 7)));
        std::uniform_int_distribution<size_t> pick(1, 6000);
        // emplace_back returns the new element, which is added to the running sum. The last size
        // may reach past total; unpack() cuts it.
        for (size_t n = 0; n < total;) n += sizes.emplace_back(pick(rng));
        return sizes;
    }
    // For "1400,7" the first pass takes characters 0 to 3 and moves p to 5, the second finds no
    // comma, takes 7 and moves p past the end. Text that is not a number gives 0.
    for (size_t p = 0; p < plan.size();) {
        size_t q = plan.find(',', p);
        if (q == std::string::npos) q = plan.size();
        sizes.push_back(std::strtoul(plan.substr(p, q - p).c_str(), nullptr, 10));
        p = q + 1;
    }
    return sizes;
}

// The binding's receive loop: write each chunk once, then unpack while more tags are buffered.
int unpack(int argc, char **argv) {
    if (argc < 5) return 2;
    const Bytes flv = read_file(argv[2]);
    const std::string prefix = argv[3];
    const std::vector<size_t> sizes = chunk_sizes(argv[4], flv.size());
    void *demux = nubra_ek_avt_demux_buf_init(131072);
    if (!demux) return 1;
    Bytes video, audio;
    std::string index;
    // Shared by all calls, so what the demuxer learns from one chunk is still there at the end,
    // when it is printed.
    ek_cm_av_data_info_s format{};
    int errors = 0;
    size_t pos = 0;
    for (size_t i = 0; pos < flv.size(); ++i) {
        // A size of 0 is raised to 1 so that pos advances in each round, and the last chunk is cut
        // to what is left. Sizes 4,0 on 7 bytes give chunks of 4, 1 and 2.
        const size_t n = std::min(sizes[i % sizes.size()] ? sizes[i % sizes.size()] : 1, flv.size() - pos);
        int is_write = 1, r;
        do {
            uint8_t *dst = nullptr;
            avt_stream_head_s head{};
            r = nubra_ek_avt_demux_to_raw(demux, flv.data() + pos, static_cast<int>(n), &dst, &head, &format,
                                          is_write);
            // The pointer and length stay the same within this loop, so leaving the flag set would
            // put the same bytes into the buffer again.
            is_write = 0;
            // An error gives up only the current chunk: pos still moves on and the next chunk is
            // written as usual.
            if (r < 0) {
                ++errors;
                break;
            }
            // The result is a set of bits: a call can deliver a frame, announce more tags, do both
            // or neither. The frame is copied out before the demuxer is called again.
            if (r & EK_AVT_DEMUX_FRAME) {
                Bytes &sink = head.stream_type == 1 ? video : audio;
                sink.insert(sink.end(), dst, dst + head.size);
                // One line per frame: stream type, codec, key flag, time, size. The sizes let a
                // reader find the frame borders, which the joined .video and .audio files do not
                // show.
                index += std::to_string(head.stream_type) + " " + std::to_string(head.code_type) + " " +
                         std::to_string(head.key) + " " + std::to_string(head.pts_ms) + " " +
                         std::to_string(head.size) + "\n";
            }
        } while (r & EK_AVT_DEMUX_MORE_TAGS);
        pos += n;
    }
    nubra_ek_avt_demux_buf_deinit(demux);
    std::printf(
        "errors=%d audio_type=%d rate=%d mode=%d bits=%d samples=%u video_type=%d width=%u height=%u\n",
        errors, format.eAudioType, format.eAudioSampleRate, format.eAudioMode, format.eAudioBitWidth,
        format.u32SampleNumPerFrame, format.eVideoType, format.u32VideoWidth, format.u32VideoHeight);
    return write_file(prefix + ".video", video) && write_file(prefix + ".audio", audio) &&
                   write_file(prefix + ".index", Bytes(index.begin(), index.end()))
               ? 0
               : 1;
}

int aac(int argc, char **argv) {
    if (argc < 4) return 2;
    const auto o = tool_options(argc, argv, 4);
    ek_cm_av_data_info_s format = format_of(o);
    void *converter = nullptr;
    const int init = ek_aac_convert_init(&converter, &format);
    if (init != 0) {
        std::printf("init=%d\n", init);
        return 1;
    }
    const Bytes raw = read_file(argv[2]);
    // Block size in bytes: two per sample for PCM, one for G.711. Stereo PCM gives 2048 * 2 =
    // 4096, mono G.711 gives 1024.
    const size_t pack = format.u32SampleNumPerFrame * (format.eAudioType == EK_CM_AENC_TYPE_PCM ? 2u : 1u);
    Bytes out;
    int frames = 0, primed = 0;
    // Only whole blocks are converted. With 2048-byte blocks, a 5000-byte file gives two and its
    // last 904 bytes are left out.
    for (size_t p = 0; p + pack <= raw.size(); p += pack) {
        // The time can stay 0 because ADTS output has no timestamps.
        ek_cm_aenc_pack_s in{const_cast<uint8_t *>(raw.data() + p), static_cast<uint32_t>(pack), 0, 0};
        ek_cm_aenc_pack_s *o_pack = nullptr;
        const int r = ek_aac_convert(converter, &in, &o_pack);
        if (r == EK_AAC_CONVERT_CACHE_FIRST_FRAME) {
            ++primed;
            continue;
        }
        if (r != 0) return 1;
        ++frames;
        out.insert(out.end(), o_pack->pu8Addr, o_pack->pu8Addr + o_pack->u32Len);
    }
    ek_aac_convert_exit(&converter);
    std::printf("frames=%d primed=%d\n", frames, primed);
    return write_file(argv[3], out) ? 0 : 1;
}

int g711(int argc, char **argv) {
    if (argc < 5) return 2;
    // Only the first letter counts; anything other than 'a' selects u-law.
    const bool alaw = argv[2][0] == 'a';
    Bytes out;
    for (uint8_t code : read_file(argv[3])) {
        const int16_t s = alaw ? ek_g711a_to_linear(code) : ek_g711u_to_linear(code);
        // Low byte first, whatever the host's byte order. The cast to unsigned before the shift
        // works on the bit pattern: -2 is 0xFFFE and is written as FE FF.
        out.push_back(static_cast<uint8_t>(s));
        out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
    return write_file(argv[4], out) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "pack") return pack(argc, argv);
    if (mode == "unpack") return unpack(argc, argv);
    if (mode == "aac") return aac(argc, argv);
    if (mode == "g711") return g711(argc, argv);
    return 2;
}
