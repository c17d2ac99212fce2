// The device-information file reader on any file content: every field it keeps
// must come out terminated and within its slot. Input: the whole file. The file
// is an anonymous memory file, so a run leaves nothing on disk.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "ekora/device_cloud/nubra_iot_device.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "../fuzz_check.h"

namespace {
int g_fd = -1;
char g_path[64];

template <size_t N>
void check_text(const char (&text)[N]) {
    CHECK(strnlen(text, N) < N);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    IOT_Log_Set_Level(eLOG_DISABLE);
    g_fd = memfd_create("device_info", 0);
    if (g_fd < 0) abort();
    snprintf(g_path, sizeof(g_path), "/proc/self/fd/%d", g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
    DeviceInfo info;
    memset(&info, 0x5a, sizeof(info));
    if (HAL_GetDevInfoFromFile(g_path, &info) == 0) {
        check_text(info.product_id);
        check_text(info.device_name);
        check_text(info.client_id);
        check_text(info.device_secret);
        check_text(info.product_secret);
        check_text(info.region);
        check_text(info.mqtt_host_fmt);
    }
    return 0;
}
