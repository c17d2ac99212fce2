// The controller record and the helpers that the recording threads and the messages share.
#include "cs_manage.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "cloud_storage_settings.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_dm_core.h"
#include "ekora/video_sdk/ek_sys.h"
#include "nubra_duro.h"

namespace {
std::atomic<cs_global_manage_s *> sg_cs_manage{nullptr};
std::atomic<void *> sg_cs_comm_handle{nullptr};
}  // namespace

extern "C" {

cs_global_manage_s *nubra_ek_cs_get_manage(void) {
    return sg_cs_manage.load();
}

void nubra_ek_cs_set_manage(cs_global_manage_s *manage) {
    sg_cs_manage.store(manage);
}

void *nubra_ek_cs_comm_handle(void) {
    void *h = sg_cs_comm_handle.load();
    if (h == nullptr) h = nubra_ek_dm_get_http_comm_handle();
    return h;
}

void nubra_ek_cs_set_comm_handle(void *handle) {
    sg_cs_comm_handle.store(handle);
}

int _ek_cs_get_duro_host_fmt(char *buf, int len) {
    if (buf == nullptr || len <= 0) return -1;
    // A copy: the DNS detection rewrites the configured host on another thread.
    char learned[256];
    const size_t got = nubra_ek_sys_cfg_copy_domain_host(EK_COMM_MODULE_DURO, learned, sizeof(learned));
    const char *host = got > 0 && got < sizeof(learned) ? learned : CS_SET_DURO_HOST_FMT;
    const int n = snprintf(buf, static_cast<size_t>(len), "https://%s", host);
    return n > 0 && n < len ? 0 : -1;
}

int cs_fill_duro_url(const char *bucket, const char *region, char *url, size_t cap) {
    char fmt[256];
    if (_ek_cs_get_duro_host_fmt(fmt, sizeof(fmt)) != 0 || bucket == nullptr || region == nullptr ||
        strlen(fmt) - 4 + strlen(bucket) + strlen(region) >= cap) {
        Log_e("duro url is large than %d", static_cast<int>(cap));
        return -1;
    }
    // Bucket and region become a host name: anything else is refused, never formatted.
    if (duro_fill_host(fmt, bucket, region, url, cap) != 0) {
        Log_e("storage bucket or region is not a host name");
        return -1;
    }
    return 0;
}

void nubra_ek_cs_http_reset(cs_video_manage_s *video_manage) {
    if (video_manage == nullptr) return;
    cs_http_manage *conns[] = {&video_manage->copy_httpc_m, &video_manage->upload_info[0].upload_httpc_m,
                               &video_manage->upload_info[1].upload_httpc_m};
    for (cs_http_manage *m : conns) {
        pthread_mutex_lock(&m->lock);
        m->en_status = CS_HTTP_NEED_UPDATE;
        pthread_mutex_unlock(&m->lock);
    }
}

}  // extern "C"
