// What the live-view benchmarks share: the source's frames in push order and its format.
#pragma once

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "ekora/video_sdk/ek_cm.h"
#include "media_samples.h"
#include "test_support.h"

namespace bench_live {

inline double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// The H.264 and ADTS streams cut into frames and merged by time, the first `seconds` of them.
inline std::vector<ek_test::Frame> frames(const std::string &video, const std::string &audio, uint32_t fps,
                                          uint32_t rate, double seconds) {
    std::vector<ek_test::Frame> vf = ek_test::split_video(ek_test::read_file(video), false, fps);
    std::vector<ek_test::Frame> af = ek_test::split_adts(ek_test::read_file(audio), rate);
    std::vector<ek_test::Frame> all;
    std::merge(af.begin(), af.end(), vf.begin(), vf.end(), std::back_inserter(all),
               [](const ek_test::Frame &x, const ek_test::Frame &y) { return x.pts_ms < y.pts_ms; });
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](const ek_test::Frame &f) { return f.pts_ms >= uint64_t(seconds * 1000); }),
              all.end());
    return all;
}

// 1080p H.264 with AAC LC at `rate`.
inline ek_cm_av_data_info_s format(uint32_t fps, uint32_t rate) {
    ek_cm_av_data_info_s f{};
    f.eAudioType = EK_CM_AENC_TYPE_AAC;
    f.u32AudioCodecOption = EK_CM_AAC_TYPE_LC;
    f.eAudioSampleRate = ek_cm_aenc_sample_rate_e(rate);
    f.eAudioBitWidth = EK_CM_AENC_BIT_WIDTH_16;
    f.u32SampleNumPerFrame = 1024;
    f.eVideoType = EK_CM_VENC_TYPE_H264;
    f.u32VideoWidth = 1920;
    f.u32VideoHeight = 1080;
    f.u32Framerate = fps;
    return f;
}

}  // namespace bench_live
