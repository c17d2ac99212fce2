// The controller record and the helpers that the recording threads and the messages share.
#include "cs_manage.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "cloud_storage_settings.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_dm_core.h"
#include "ekora/video_sdk/ek_sys.h"
#include "nubra_duro.h"

namespace {
std::atomic<cs_global_manage_s *> sg_cs_manage{nullptr};
std::atomic<void *> sg_cs_comm_handle{nullptr};

// The last learned host refused: each one is told once, not at every credential answer.
std::mutex sg_refused_lock;
std::string sg_refused_host;

struct ReplyGate {
    std::mutex lock;
    std::condition_variable idle;
    bool open = false;
    int busy = 0;  // a count, not a lock: a reply may send a request whose failure calls back at once
};
ReplyGate sg_reply_gate;

void warn_refused_host(const char *host) {
    std::lock_guard<std::mutex> g(sg_refused_lock);
    if (sg_refused_host == host) return;
    sg_refused_host = host;
    std::string shown(host);
    for (char &c : shown)
        if (c < 0x20 || c > 0x7e) c = '?';
    Log_w(
        "learned object-storage host \"%s\" does not take the bucket and the region as two %%s: "
        "the built-in host is used",
        shown.c_str());
}
}  // namespace

extern "C" {

cs_global_manage_s *nubra_ek_cs_get_manage(void) {
    return sg_cs_manage.load();
}

void nubra_ek_cs_set_manage(cs_global_manage_s *manage) {
    sg_cs_manage.store(manage);
}

int cs_reply_enter(void) {
    std::lock_guard<std::mutex> g(sg_reply_gate.lock);
    if (!sg_reply_gate.open) return 0;
    ++sg_reply_gate.busy;
    return 1;
}

void cs_reply_leave(void) {
    std::lock_guard<std::mutex> g(sg_reply_gate.lock);
    if (--sg_reply_gate.busy == 0) sg_reply_gate.idle.notify_all();
}

void cs_replies_open(void) {
    std::lock_guard<std::mutex> g(sg_reply_gate.lock);
    sg_reply_gate.open = true;
}

void cs_replies_close(void) {
    std::unique_lock<std::mutex> g(sg_reply_gate.lock);
    sg_reply_gate.open = false;
    sg_reply_gate.idle.wait(g, [] { return sg_reply_gate.busy == 0; });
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
    const char *host = CS_SET_DURO_HOST_FMT;
    // A learned host that cannot take bucket and region would fail every credential answer.
    if (got > 0 && got < sizeof(learned) && duro_host_template_ok(learned) == 0)
        host = learned;
    else if (got > 0)
        warn_refused_host(learned);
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
