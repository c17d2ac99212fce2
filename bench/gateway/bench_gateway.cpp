// Gateway requests for run_gateway_bench.py:
//   bench_gateway build <http|https> <body bytes> <count>   builds signed (and enciphered) requests
//   bench_gateway send  <http|https> <body bytes> <count> <store dir>
//                                                           sends them to the gateway stand-in and
//                                                           prints "ns_per_request=<n>", the mean round trip
// Identity: PRODUCT001/cam1 with the stand-in's secret.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>

#include <event2/event.h>
#include <event2/thread.h>

#include "comm/ek_comm_http_request.h"
#include "ekora/video_sdk/ek_time_manage.h"
#include "ekora/video_sdk/ek_comm_http.h"
#include "ekora/video_sdk/ek_sys.h"

namespace {

const char kSecret[] = "c2VjcmV0T2ZUaGVEZXZpY2UxMjM0NTY3ODkw";

// A P2P report as the gateway reads it ("s" and "P2PInfo"), padded in "s" to len bytes.
std::string body_of(size_t len) {
    const std::string tail = "\",\"P2PInfo\":\"cam1-peer\"}";
    std::string b = "{\"s\":\"x";
    while (b.size() + tail.size() < len) b += 'x';
    return b + tail;
}

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void housekeeping(evutil_socket_t, short, void *arg) {
    nubra_ek_comm_http_loop(arg);
}
void on_online(uint64_t) {}
void on_offline(ek_sys_offline_status_type_e) {}

int build(bool https, const std::string &body, int count) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        ek_gateway::RequestInput in{"localhost",
                                    "/v1/p2p/report",
                                    body.data(),
                                    body.size(),
                                    https,
                                    "PRODUCT001",
                                    "cam1",
                                    kSecret,
                                    "0123456789abcdef0123456789abcdef01234567",
                                    1800000000u + static_cast<uint64_t>(i),
                                    12345u + static_cast<uint32_t>(i),
                                    "Hq4VnT7cWb2XrK9e"};
        ek_gateway::RequestParts parts;
        if (ek_gateway::build_request(in, &parts) != 0) return 1;
        total += parts.body.size() + parts.header_block.size();
    }
    printf("bytes=%zu\n", total);
    return 0;
}

int send(bool https, const std::string &body, int count, const char *store) {
    ek_sys_device_info info{};
    info.product_id = "PRODUCT001";
    info.device_name = "cam1";
    info.device_key = kSecret;
    ek_sys_init_parm_s parm{};
    snprintf(parm.sys_store_path, sizeof(parm.sys_store_path), "%s", store);
    parm.device_info = &info;
    parm.ek_sys_online_cb = on_online;
    parm.ek_sys_offline_cb = on_offline;
    ek_sys_set_log_level(EK_eLOG_ERROR);
    if (ek_sys_init(&parm) != 0) return 2;
    nubra_ek_tm_init(3600);
    evthread_use_pthreads();
    event_base *base = event_base_new();
    void *handle = nullptr;
    nubra_ek_comm_http_init(&handle, 10000, https ? 1 : 0, base);
    event *timer = event_new(base, -1, EV_PERSIST, housekeeping, handle);
    timeval every{0, 40000};
    event_add(timer, &every);
    std::thread loop([base] { event_base_dispatch(base); });
    int rc = nubra_ek_tm_update_ntp_time_sync(handle, 1, 10000);
    int64_t busy_ns = 0;
    auto *h = static_cast<ek_comm_http_handle *>(handle);
    for (int i = 0; i < count && rc == 0; ++i) {
        // The housekeeping hands back one finished slot per pass; wait for a free one.
        while (sta_list_is_full(&h->httpc_list)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        char token[41];
        nubar_ek_create_client_token(token);
        std::string msg = body;
        char reply[1024];
        int32_t len = sizeof(reply);
        const int64_t t0 = now_ns();
        rc = nubra_ek_comm_http_send_sync(handle, msg.data(), const_cast<char *>("/v1/p2p/report"), token,
                                          10000, 0, reply, &len);
        busy_ns += now_ns() - t0;
    }
    // Each request's own round trip, without the wait for a slot.
    if (rc == 0 && count > 0) printf("ns_per_request=%lld\n", static_cast<long long>(busy_ns / count));
    event_base_loopexit(base, nullptr);  // unlike a break, not lost when the loop has not started yet
    loop.join();
    event_free(timer);
    nubra_ek_comm_http_exit(&handle);
    event_base_free(base);
    ek_sys_exit();
    return rc == 0 ? 0 : 3;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) return 2;
    const bool https = strcmp(argv[2], "https") == 0;
    const std::string body = body_of(strtoul(argv[3], nullptr, 10));
    const int count = atoi(argv[4]);
    if (strcmp(argv[1], "build") == 0) return build(https, body, count);
    if (strcmp(argv[1], "send") == 0 && argc > 5) return send(https, body, count, argv[5]);
    return 2;
}
