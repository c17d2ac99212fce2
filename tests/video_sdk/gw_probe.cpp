// Drives the gateway client for tests/integration/test_gateway.py: one JSON line per command.
//   gw_probe <http|https> <product/device> <secret> <region> <store dir> <command>...
// Commands: ntp | sync:<path> | cfg:<path> | async:<path> | body:<len> (the next body's length)
//           gwhost:<host> | settime:<ms> | timeout:<path>:<ms> (then waits for the late reply)
#include <cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <event2/event.h>
#include <event2/thread.h>

#include "ekora/video_sdk/ek_time_manage.h"
#include "ekora/video_sdk/ek_comm_http.h"
#include "ekora/video_sdk/ek_sys.h"

namespace {

// Takes over j and deletes it, so a caller that wants to print again needs a new object. The flush
// lets a reader on a pipe see each line at once.
void print_json(cJSON *j) {
    char *s = cJSON_PrintUnformatted(j);
    printf("%s\n", s);
    fflush(stdout);
    cJSON_free(s);
    cJSON_Delete(j);
}

// Carries one asynchronous reply from the callback to main. If no reply comes in time, result
// still holds -1 and body is empty.
struct AsyncWait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int result = -1;
    std::string body;
};

// Copies the body so that main can parse it after the callback has returned. Notifying under the
// lock matters because the AsyncWait lives on main's stack: the waiter cannot go on and destroy it
// until the lock is released.
void async_cb(void *args, char *body, int32_t length, int32_t result) {
    auto *w = static_cast<AsyncWait *>(args);
    std::lock_guard<std::mutex> g(w->m);
    w->result = result;
    if (body) w->body.assign(body, static_cast<size_t>(length));
    w->done = true;
    w->cv.notify_all();
}

void housekeeping(evutil_socket_t, short, void *arg) {
    nubra_ek_comm_http_loop(arg);
}

void on_online(uint64_t) {}
void on_offline(ek_sys_offline_status_type_e) {}

// Builds a JSON body of exactly len bytes: 6 for the opening, 2 for the closing, the rest filled
// with x. A len of 20 gives 12 of them; lengths from 1 to 7 still give the 8-byte minimum.
std::string body_of(size_t len) {
    if (len == 0) return "{\"s\":\"probe\"}";
    std::string b = "{\"s\":\"";
    while (b.size() + 2 < len) b += 'x';
    return b + "\"}";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 6) return 2;
    const bool https = strcmp(argv[1], "https") == 0;
    std::string client = argv[2];
    // Splits at the first slash. Without one, npos + 1 wraps to 0, and both product and device
    // become the whole string.
    const std::string product = client.substr(0, client.find('/'));
    const std::string device = client.substr(client.find('/') + 1);
    // Holds plain pointers into product, device and argv, which all outlive ek_sys_exit().
    ek_sys_device_info info{};
    info.product_id = product.c_str();
    info.device_name = device.c_str();
    info.region = argv[4];
    info.device_key = argv[3];
    ek_sys_init_parm_s parm{};
    snprintf(parm.sys_store_path, sizeof(parm.sys_store_path), "%s", argv[5]);
    parm.device_info = &info;
    parm.ek_sys_online_cb = on_online;
    parm.ek_sys_offline_cb = on_offline;
    ek_sys_set_log_level(EK_eLOG_WARN);
    if (ek_sys_init(&parm) != 0) return 3;
    nubra_ek_tm_init(3600);

    // Must come before event_base_new(): libevent gives locks only to bases created afterwards,
    // and this base is used from both main and the loop thread.
    evthread_use_pthreads();
    event_base *base = event_base_new();
    void *handle = nullptr;
    if (nubra_ek_comm_http_init(&handle, 5000, https ? 1 : 0, base) != 0) return 4;
    // A pure timer without a descriptor, firing every 40 ms. It is added before the thread starts
    // because event_base_dispatch() returns at once when no event is pending.
    event *timer = event_new(base, -1, EV_PERSIST, housekeeping, handle);
    timeval every{0, 40000};
    event_add(timer, &every);
    std::thread loop([base] { event_base_dispatch(base); });

    // Length asked for by "body:", used by the next command that reaches the end of the loop.
    // "settime:" leaves early and keeps it, so body:2000 settime:5 sync:/x still sends 2000 bytes.
    size_t next_len = 0;
    for (int i = 6; i < argc; ++i) {
        std::string cmd = argv[i];
        std::string arg = cmd.find(':') == std::string::npos ? "" : cmd.substr(cmd.find(':') + 1);
        cJSON *out = cJSON_CreateObject();
        cJSON_AddStringToObject(out, "cmd", cmd.c_str());
        char token[41];
        nubar_ek_create_client_token(token);
        std::string body = body_of(next_len);
        if (cmd == "ntp") {
            int rc = nubra_ek_tm_update_ntp_time_sync(handle, 1, 5000);
            cJSON_AddNumberToObject(out, "rc", rc);
            cJSON_AddNumberToObject(out, "valid", nubra_ek_tm_ntp_is_valid());
            // cJSON stores numbers as doubles, which hold millisecond times exactly up to 2^53.
            cJSON_AddNumberToObject(out, "time_ms", static_cast<double>(nubra_ek_tm_get_current_time_ms()));
        } else if (cmd.rfind("sync:", 0) == 0 || cmd.rfind("cfg:", 0) == 0) {
            // Zeroed so that the payload prints as an empty string if the call writes nothing.
            char reply[1024] = {};
            int32_t len = sizeof(reply);
            // Only the two prefixes tested above get here, so the first letter is enough to tell
            // them apart.
            int rc = cmd[0] == 's' ? nubra_ek_comm_http_send_sync(handle, body.data(), arg.data(), token,
                                                                  5000, 0, reply, &len)
                                   : nubra_ek_get_cfg_sync(handle, body.data(), arg.data(), token, 5000, 0,
                                                           reply, &len);
            cJSON_AddNumberToObject(out, "rc", rc);
            cJSON_AddStringToObject(out, "payload", reply);
            cJSON_AddStringToObject(out, "token", token);
        } else if (cmd.rfind("async:", 0) == 0) {
            AsyncWait w;
            http_msg_info msg{body.data(), token, arg.data(), static_cast<uint32_t>(body.size()), 0, 0};
            int rc =
                nubra_ek_comm_http_send_async(static_cast<ek_comm_http_handle *>(handle), &msg, async_cb, &w);
            // A reply that came before this point is not lost, since the predicate sees done
            // already set. The lock is then held to the end of the branch, while w is read.
            std::unique_lock<std::mutex> g(w.m);
            w.cv.wait_for(g, std::chrono::seconds(20), [&] { return w.done; });
            cJSON_AddNumberToObject(out, "rc", rc);
            cJSON_AddNumberToObject(out, "result", w.result);
            char payload[1024] = {};
            // "rc" tells how sending went, "result" is what the callback received, and "process"
            // is the parsing of the body, -1 when there was none.
            int32_t len = sizeof(payload);
            char rid[44] = {};
            int prc = w.body.empty()
                          ? -1
                          : nubra_ek_http_response_process(handle, w.body.data(), rid, 0, payload, &len);
            cJSON_AddNumberToObject(out, "process", prc);
            cJSON_AddStringToObject(out, "payload", payload);
            cJSON_AddStringToObject(out, "request_id", rid);
            cJSON_AddStringToObject(out, "token", token);
        } else if (cmd.rfind("body:", 0) == 0) {
            // Prints no line; the continue also skips the reset of next_len, which would undo the
            // command.
            next_len = strtoul(arg.c_str(), nullptr, 10);
            cJSON_Delete(out);
            continue;
        } else if (cmd.rfind("gwhost:", 0) == 0) {
            cJSON_AddNumberToObject(out, "rc",
                                    ek_sys_cfg_set_domain_host(EK_COMM_MODULE_GATEWAY, arg.data()));
        } else if (cmd.rfind("settime:", 0) == 0) {
            nubra_ek_tm_set_current_time_ms(strtoull(arg.c_str(), nullptr, 10));
            cJSON_Delete(out);
            continue;
        } else if (cmd.rfind("timeout:", 0) == 0) {
            // The argument is split at its first colon, so the path cannot contain one: "/a:300"
            // gives path "/a" and 300 ms.
            std::string path = arg.substr(0, arg.find(':'));
            uint32_t ms = static_cast<uint32_t>(strtoul(arg.substr(arg.find(':') + 1).c_str(), nullptr, 10));
            // The reply buffer is gone once the send has returned: a late write into it is
            // what the sanitizer reports.
            char *reply = new char[1024];
            int32_t len = 1024;
            int rc =
                nubra_ek_comm_http_send_sync(handle, body.data(), path.data(), token, ms, 0, reply, &len);
            delete[] reply;
            cJSON_AddNumberToObject(out, "rc", rc);
            // Reports the send before the long wait. This deletes out, hence the new object for
            // the "late" line below.
            print_json(out);
            // Until the late reply has been taken and the slot handed back.
            ek_comm_http_handle *h = static_cast<ek_comm_http_handle *>(handle);
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // Gives up after 30 seconds; slots_in_use is then above 0 in the output.
            while (sta_list_used_num(&h->httpc_list) > 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            out = cJSON_CreateObject();
            cJSON_AddStringToObject(out, "cmd", "late");
            cJSON_AddNumberToObject(out, "slots_in_use", sta_list_used_num(&h->httpc_list));
        }
        // An unknown command also ends here and prints its "cmd" without an "rc".
        print_json(out);
        next_len = 0;
    }
    event_base_loopexit(base, nullptr);  // unlike a break, not lost when the loop has not started yet
    // The loop thread must have ended before anything is freed, because its timer callback uses
    // handle. The base goes last, as the timer and the client were created on it.
    loop.join();
    event_free(timer);
    nubra_ek_comm_http_exit(&handle);
    event_base_free(base);
    ek_sys_exit();
    return 0;
}
