// Viewer talk-back data in chunks of fuzzer-chosen sizes, through the unpacking loop the
// P2P binding runs for every received chunk.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ekora/video_sdk/ek_avt_flv_demuxer.h"
#include "ekora/device_cloud/nubra_iot_export.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    IOT_Log_Set_Level(eLOG_DISABLE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes pick the chunk sizes: a small buffer makes overflows reachable.
    const uint32_t capacity = data[0] & 1 ? 4096 : 131072;
    uint32_t seed = data[1] | 1u;
    data += 2;
    size -= 2;
    void *h = nubra_ek_avt_demux_buf_init(capacity);
    if (!h) return 0;
    ek_cm_av_data_info_s format;
    std::memset(&format, 0, sizeof format);
    size_t pos = 0;
    while (pos < size) {
        seed = seed * 1103515245u + 12345u;
        const size_t n = std::min<size_t>(1 + (seed >> 16) % 5000, size - pos);
        int is_write = 1, r;
        do {
            uint8_t *dst = nullptr;
            avt_stream_head_s head;
            r = nubra_ek_avt_demux_to_raw(h, data + pos, static_cast<int>(n), &dst, &head, &format, is_write);
            is_write = 0;
            if (r > 0 && (r & EK_AVT_DEMUX_FRAME)) {
                volatile uint8_t sink = 0;
                for (uint32_t i = 0; i < head.size; ++i)
                    sink = sink ^ dst[i];  // the frame lies in the buffer
            }
        } while (r > 0 && (r & EK_AVT_DEMUX_MORE_TAGS));
        pos += n;
    }
    nubra_ek_avt_demux_buf_deinit(h);
    return 0;
}
