// H.264 SPS bodies (behind the NAL header) as a viewer's AVC record brings them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ekora/device_cloud/nubra_iot_export.h"
#include "ekora/video_sdk/ek_sps_parser.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    IOT_Log_Set_Level(eLOG_DISABLE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    // A copy of exactly `size` bytes, so any read beyond it is caught.
    std::vector<uint8_t> sps(data, data + size);
    int width = -1, height = -1;
    const int r = ek_parse_avc_pic_size_from_sps(sps.data(), static_cast<int>(sps.size()), &width, &height);
    if (r == 0 && (width <= 0 || height <= 0)) __builtin_trap();
    if (r != 0 && (width != 0 || height != 0)) __builtin_trap();
    return 0;
}
