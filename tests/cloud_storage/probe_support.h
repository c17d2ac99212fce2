// What the cloud-recording probes share: the device's system record, the gateway handle on its
// own event loop with the connection core's 40 ms housekeeping (gateway and plan module), and
// one JSON line per command.
#ifndef TESTS_CLOUD_STORAGE_PROBE_SUPPORT_H_
#define TESTS_CLOUD_STORAGE_PROBE_SUPPORT_H_

#include <cJSON.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <event2/event.h>
#include <event2/thread.h>

#include "cs_balance.h"
#include "cs_manage.h"
#include "ekora/video_sdk/ek_comm_http.h"
#include "ekora/video_sdk/ek_sys.h"
#include "ekora/video_sdk/ek_time_manage.h"

namespace cs_probe {

inline void print_json(cJSON *j) {
    char *s = cJSON_PrintUnformatted(j);
    printf("%s\n", s);
    fflush(stdout);
    cJSON_free(s);
    cJSON_Delete(j);
}

inline std::vector<std::string> split(const std::string &s, char sep = ':') {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t next = s.find(sep, at);
        out.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return out;
}

// argv: <http|https> <product/device> <secret> <store dir>. Brings the device up with the
// gateway handle running on its loop; `handle` is null when that failed (`error` says where).
class Device {
  public:
    Device(char **argv, ek_sys_log_level_type_e level) {
        const bool https = strcmp(argv[1], "https") == 0;
        const std::string client = argv[2];
        product_ = client.substr(0, client.find('/'));
        device_ = client.substr(client.find('/') + 1);
        info_.product_id = product_.c_str();
        info_.device_name = device_.c_str();
        info_.region = "china";
        info_.device_key = argv[3];
        snprintf(parm_.sys_store_path, sizeof(parm_.sys_store_path), "%s", argv[4]);
        parm_.device_info = &info_;
        parm_.ek_sys_online_cb = [](uint64_t) {};
        parm_.ek_sys_offline_cb = [](ek_sys_offline_status_type_e) {};
        ek_sys_set_log_level(level);
        if (ek_sys_init(&parm_) != 0) {
            error = 3;
            return;
        }
        nubra_ek_tm_init(3600);
        evthread_use_pthreads();
        base_ = event_base_new();
        if (nubra_ek_comm_http_init(&handle, 5000, https ? 1 : 0, base_) != 0) {
            error = 4;
            handle = nullptr;
            return;
        }
        nubra_ek_cs_set_comm_handle(handle);
        if (nubra_cs_balance_init() != 0) {
            error = 5;
            return;
        }
        timer_ = event_new(base_, -1, EV_PERSIST, housekeeping, handle);
        timeval every{0, 40000};
        event_add(timer_, &every);
        loop_ = std::thread([this] { event_base_dispatch(base_); });
    }
    ~Device() { stop(); }
    // Ends the loop and takes the device down; pending gateway requests end (failed) here,
    // so whatever their answers point at must still exist.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        if (base_) event_base_loopbreak(base_);
        if (loop_.joinable()) loop_.join();
        if (timer_) event_free(timer_);
        nubra_cs_balance_deinit();
        nubra_ek_cs_set_comm_handle(nullptr);
        if (handle) nubra_ek_comm_http_exit(&handle);
        if (base_) event_base_free(base_);
        ek_sys_exit();
    }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    void *handle = nullptr;
    int error = 0;

  private:
    static void housekeeping(evutil_socket_t, short, void *arg) {
        nubra_ek_comm_http_loop(arg);
        cs_balance_http_loop();
    }

    std::string product_, device_;
    ek_sys_device_info info_{};
    ek_sys_init_parm_s parm_{};
    event_base *base_ = nullptr;
    event *timer_ = nullptr;
    std::thread loop_;
    bool stopped_ = false;
};

}  // namespace cs_probe

#endif  // TESTS_CLOUD_STORAGE_PROBE_SUPPORT_H_
