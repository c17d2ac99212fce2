// What the packer tests and the packer benchmark share: a channel format and frame pushing.
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ekora/cloud_storage/cs_fmp4_packer.h"
#include "ekora/cloud_storage/cs_muxer.h"
#include "ekora/cloud_storage/cs_ts_packer.h"
#include "media_samples.h"

namespace ek_test {

using PackerWrite = int32_t (*)(void *, void *, ek_cm_stream_type_e, int);

// The operations of one packer, as the recorder holds them.
struct PackerOps {
    const char *name;
    const char *ext;  // of its segment files
    int32_t (*init)(void **, cs_rb_handle *, ek_cm_av_data_info_s);
    int32_t (*exit)(void **);
    int32_t (*open)(void *, int32_t);
    int32_t (*close)(void *, cs_mux_file_info *, int32_t);
    PackerWrite write;
};

constexpr PackerOps kTsPacker = {
    "ts", "ts", nubra_ts_init, nubra_ts_exit, nubra_ts_open_file, nubra_ts_close_file, nubra_ts_write_file};
constexpr PackerOps kFmp4Packer = {"fmp4",
                                   "m4s",
                                   nubra_fmp4_init,
                                   nubra_fmp4_exit,
                                   nubra_fmp4_open_file,
                                   nubra_fmp4_close_file,
                                   nubra_fmp4_write_file};

inline ek_cm_av_data_info_s channel_format(ek_cm_venc_type_e video = EK_CM_VENC_TYPE_H264,
                                           ek_cm_aenc_mode_e mode = EK_CM_AENC_MODE_MONO,
                                           ek_cm_aenc_sample_rate_e rate = EK_CM_AENC_SAMPLE_RATE_48000,
                                           uint32_t width = 320, uint32_t height = 240) {
    ek_cm_av_data_info_s info{};
    info.eAudioType = EK_CM_AENC_TYPE_AAC;
    info.u32AudioCodecOption = EK_CM_AAC_TYPE_LC;
    info.eAudioMode = mode;
    info.eAudioBitWidth = EK_CM_AENC_BIT_WIDTH_16;
    info.eAudioSampleRate = rate;
    info.u32SampleNumPerFrame = 1024;
    info.eVideoType = video;
    info.u32VideoWidth = width;
    info.u32VideoHeight = height;
    info.u32Framerate = 25;
    return info;
}

// Hands one frame to a packer the way the recorder does: as an audio or a video pack, its
// time moved on by `shift_ms` (a stream pushed again goes on from where it ended).
inline int32_t push_frame(PackerWrite write, void *packer, const Frame &f, uint64_t shift_ms = 0) {
    auto *data = const_cast<uint8_t *>(f.data.data());
    const auto len = static_cast<uint32_t>(f.data.size());
    if (f.video) {
        ek_cm_venc_pack_s v{data, len, f.pts_ms + shift_ms, f.key ? EK_CM_FRAME_TYPE_I : EK_CM_FRAME_TYPE_P,
                            f.seq};
        return write(packer, &v, EK_CM_STREAM_TYPE_VIDEO, f.key);
    }
    ek_cm_aenc_pack_s a{data, len, f.pts_ms + shift_ms, f.seq};
    return write(packer, &a, EK_CM_STREAM_TYPE_AUDIO, 0);
}

// The channel format the command-line tools take as key=value options: audio=aac|pcm|g711a|g711u
// rate= channels= video=h264|h265 width= height= fps=.
inline ek_cm_av_data_info_s tool_format(const std::map<std::string, std::string> &o) {
    auto number = [&](const char *key, int fallback) {
        auto it = o.find(key);
        return it == o.end() ? fallback : std::atoi(it->second.c_str());
    };
    ek_cm_av_data_info_s f{};
    const auto audio = o.count("audio") ? o.at("audio") : std::string("aac");
    f.eAudioType = audio == "pcm"     ? EK_CM_AENC_TYPE_PCM
                   : audio == "g711a" ? EK_CM_AENC_TYPE_G711A
                   : audio == "g711u" ? EK_CM_AENC_TYPE_G711U
                                      : EK_CM_AENC_TYPE_AAC;
    f.eAudioSampleRate = static_cast<ek_cm_aenc_sample_rate_e>(number("rate", 8000));
    f.u32AudioCodecOption = EK_CM_AAC_TYPE_LC;
    f.eAudioMode = number("channels", 1) == 2 ? EK_CM_AENC_MODE_STEREO : EK_CM_AENC_MODE_MONO;
    f.eAudioBitWidth = EK_CM_AENC_BIT_WIDTH_16;
    f.u32SampleNumPerFrame = 1024u * (f.eAudioMode == EK_CM_AENC_MODE_STEREO ? 2 : 1);
    f.eVideoType = o.count("video") && o.at("video") == "h265" ? EK_CM_VENC_TYPE_H265 : EK_CM_VENC_TYPE_H264;
    f.u32VideoWidth = static_cast<uint32_t>(number("width", 320));
    f.u32VideoHeight = static_cast<uint32_t>(number("height", 240));
    f.u32Framerate = static_cast<uint32_t>(number("fps", 25));
    return f;
}

// Everything the ring holds, taken out.
inline std::vector<uint8_t> take_all(cs_rb_handle *rb) {
    std::vector<uint8_t> bytes(nubra_cs_rb_get_used_size(rb));
    if (!bytes.empty()) nubra_cs_rb_read(rb, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

}  // namespace ek_test
