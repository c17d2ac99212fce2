// A camera on the SDK's connection core for tests/integration/test_dm_online.py: the system
// API, ek_dm_init with a small user model, and commands read line by line from stdin.
//   dm_probe product=<id> device=<name> secret=<key> store=<dir> [auto=0|1] [write_buf=<n>]
//            [region=<name>] [http=1]
// Prints ONLINE, OFFLINE, MODULE, WRITE, ACTION, REPORTED, CSREPLY, FIRMWARE, BOUND and (after
// "avtinit", which starts the AV transport with its P2P library) P2PEVENT lines as they
// happen and "RC <command> <value>" after each command. The firmware callback holds the update
// thread until "otarelease" or "otaexit", so the finished file stays as it was handed over.
// "dmexit" and "dminit" stop and start the device model as an application does after the
// connection was given up; "bindasync" binds on a thread of its own and prints "BOUND <result>"
// when done; "heap" answers with the bytes its heap holds live.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator interface (its header comes with clang, not with g++).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator(void);
#endif
#else
#include <malloc.h>
#endif

#include "core/ek_avt_message.h"
#include "core/ek_cs_comm.h"
#include "core/ek_dm_model.h"
#include "ekora/device_cloud/nubra_iot_export_data_template.h"
#include "ekora/p2p/camera_p2p.h"
#include "ekora/video_sdk/ek_app_bind.h"
#include "ekora/video_sdk/ek_av.h"
#include "ekora/video_sdk/ek_dm.h"
#include "ekora/video_sdk/ek_dm_core.h"
#include "ekora/video_sdk/ek_ota.h"
#include "ekora/video_sdk/ek_sys.h"

namespace {

std::mutex g_out;
void say(const std::string &line) {
    std::lock_guard<std::mutex> g(g_out);
    printf("%s\n", line.c_str());
    fflush(stdout);
}

int32_t g_brightness = 0;
int32_t g_temp = 21;
char g_label[64] = "";
int32_t g_level = 0;
int32_t g_unbound_in = 0;
char g_door[32] = "";

sDataPoint g_writable[] = {
    {{"brightness", &g_brightness, {sizeof(g_brightness)}, JINT32}, eNOCHANGE},
    {{"label", g_label, {sizeof(g_label)}, JSTRING}, eNOCHANGE},
};
sDataPoint g_readonly[] = {{{"temp", &g_temp, {sizeof(g_temp)}, JINT32}, eNOCHANGE}};
DeviceProperty g_level_in{"level", &g_level, {sizeof(g_level)}, JINT32};
DeviceProperty g_unbound_param{"x", &g_unbound_in, {sizeof(g_unbound_in)}, JINT32};
DeviceAction g_actions[] = {{"light_on", 0, 1, 0, &g_level_in, nullptr},
                            {"unbound", 0, 1, 0, &g_unbound_param, nullptr}};
DeviceProperty g_door_param{"who", g_door, {sizeof(g_door)}, JSTRING};
sEvent g_events[] = {{"door_open", "info", 0, 1, &g_door_param}};

// The threads that tried the model lock: joined before the model goes, whose lock they used.
std::mutex g_tries_lock;
std::vector<std::thread> g_tries;

// True when another thread could not take the model lock while a callback ran.
bool model_lock_held() {
    auto state = std::make_shared<std::pair<std::mutex, bool>>();
    state->second = false;
    auto cv = std::make_shared<std::condition_variable>();
    std::thread t([state, cv] {
        ekm_lock();
        ekm_unlock();
        std::lock_guard<std::mutex> g(state->first);
        state->second = true;
        cv->notify_all();
    });
    {
        std::lock_guard<std::mutex> g(g_tries_lock);
        g_tries.push_back(std::move(t));
    }
    std::unique_lock<std::mutex> lk(state->first);
    return !cv->wait_for(lk, std::chrono::milliseconds(300), [&] { return state->second; });
}

void on_brightness(const void *value) {
    say("WRITE brightness " + std::to_string(*static_cast<const int32_t *>(value)) +
        " locked=" + std::to_string(model_lock_held() ? 1 : 0));
}
void on_label(const void *value) {
    say(std::string("WRITE label ") + static_cast<const char *>(value));
}
int on_light(void *value) {
    int level = *static_cast<int32_t *>(value);
    say("ACTION light_on " + std::to_string(level));
    return level > 0 ? 0 : 1;
}

int bind_model() {
    ekm_init_ProWritable(g_writable, 2, const_cast<char *>("brightness"), on_brightness, 0);
    ekm_init_ProWritable(g_writable, 2, const_cast<char *>("label"), on_label, 1);
    ekm_init_ProReadonly(g_readonly, 1, const_cast<char *>("temp"));
    ekm_init_Action(g_actions, 2, const_cast<char *>("light_on"), on_light);
    ekm_init_Event(g_events, 1);
    return 0;
}

void on_online(uint64_t time_ms) {
    say("ONLINE " + std::to_string(time_ms));
}
void on_offline(ek_sys_offline_status_type_e status) {
    say("OFFLINE " + std::to_string(static_cast<int>(status)));
}
void on_module(uint32_t bits) {
    say("MODULE " + std::to_string(bits));
}
int on_reported(void *param, ek_dm_report_result_e result) {
    say(std::string("REPORTED ") + static_cast<const char *>(param) + " " +
        std::to_string(static_cast<int>(result)));
    return 0;
}
void on_cs_reply(void *, char *token, char *, int32_t, msg_err_code err) {
    say(std::string("CSREPLY ") + token + " " + std::to_string(static_cast<int>(err)));
}

std::mutex g_fw_lock;
std::condition_variable g_fw_cv;
bool g_fw_release = false;

void on_firmware(char *path, uint32_t size) {
    say(std::string("FIRMWARE ") + path + " " + std::to_string(size));
    std::unique_lock<std::mutex> lk(g_fw_lock);
    g_fw_cv.wait(lk, [] { return g_fw_release; });
}

void release_firmware() {
    std::lock_guard<std::mutex> g(g_fw_lock);
    g_fw_release = true;
    g_fw_cv.notify_all();
}

void on_p2p_event(ek_avt_event_e e, uint32_t, uint32_t, ek_avt_video_res_type_e) {
    const char *info = e == EK_AVT_EVENT_P2P_PEER_READY ? get_zelp_info() : nullptr;
    say("P2PEVENT " + std::to_string(static_cast<int>(e)) + (info ? std::string(" ") + info : std::string()));
}

// The AV transport with no media: enough for the P2P library to detect and publish.
int start_avt() {
    ek_avt_init_parm_s p{};
    p.max_frame_size = 64;
    p.max_connect_num = 1;
    p.ek_avt_notify_cb = on_p2p_event;
    p.p2p_keep_alive = {10, 3};
    p.p2p_init_params.log_level = EK_AVT_P2P_LOG_DEBUG;
    return ek_avt_init(&p);
}

// Bytes the program's heap holds live (the sanitizer's count when it runs under one: what it
// keeps in quarantine or for itself is not counted). Under the sanitizer its quarantine of
// freed memory is emptied first, so the resident size read next holds only what is in use.
long heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();
#endif
    return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
    return static_cast<long>(mallinfo2().uordblks);
#endif
}

std::map<std::string, std::string> parse_args(int argc, char **argv) {
    std::map<std::string, std::string> out;
    for (int i = 1; i < argc; ++i) {
        const char *eq = strchr(argv[i], '=');
        if (eq) out[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    auto args = parse_args(argc, argv);
    static std::string product = args["product"], device = args["device"], secret = args["secret"];
    ek_sys_device_info dev{};
    dev.product_id = product.c_str();
    dev.device_name = device.c_str();
    dev.region = "china";
    dev.device_key = secret.c_str();
    ek_sys_init_parm_s parm{};
    snprintf(parm.sys_store_path, sizeof(parm.sys_store_path), "%s", args["store"].c_str());
    snprintf(parm.sys_cache_path, sizeof(parm.sys_cache_path), "%s", args["store"].c_str());
    parm.device_info = &dev;
    parm.auto_connect_enable = args.count("auto") ? static_cast<uint8_t>(atoi(args["auto"].c_str())) : 1;
    parm.mqtt_write_buf_max_size =
        args.count("write_buf") ? static_cast<uint32_t>(atoi(args["write_buf"].c_str())) : 0;
    static std::string region = args.count("region") ? args["region"] : "china";
    dev.region = region.c_str();
    parm.comm_use_http = args.count("http") ? static_cast<uint32_t>(atoi(args["http"].c_str())) : 0;
    parm.ek_sys_online_cb = on_online;
    parm.ek_sys_offline_cb = on_offline;
    parm.ek_func_module_status_cb = on_module;
    ek_sys_set_log_level(EK_eLOG_DEBUG);
    int rc = ek_sys_init(&parm);
    say("RC sys_init " + std::to_string(rc));
    if (rc != 0) return 1;
    ek_dm_init_parm_s dm{};
    dm.ek_dm_env_init_cb = bind_model;
    rc = ek_dm_init(&dm);
    say("RC dm_init " + std::to_string(rc));
    if (rc != 0) return 1;

    static std::map<std::string, std::string> report_names;
    std::string line;
    bool cs_registered = false;
    bool avt_started = false;
    std::vector<std::thread> binds;
    while (std::getline(std::cin, line)) {
        char cmd[32] = {0}, a1[128] = {0};
        long n = 0;
        sscanf(line.c_str(), "%31s %127s %ld", cmd, a1, &n);
        std::string c = cmd;
        if (c == "quit") break;
        if (c == "report") {
            // The name handed to an earlier report of the same property stays as it is: its
            // callback may be reading it on the MQTT thread.
            const std::string &name = report_names.emplace(a1, a1).first->second;
            rc = ek_dm_property_report(a1, on_reported, const_cast<char *>(name.c_str()));
        } else if (c == "event") {
            ekm_lock();
            snprintf(g_door, sizeof(g_door), "visitor");
            ekm_unlock();
            rc = ek_dm_event_report(a1);
        } else if (c == "camera") {
            rc = ek_dm_camera_event_report(std::string(static_cast<size_t>(atol(a1)), 'a').c_str());
        } else if (c == "sync") {
            rc = ek_dm_property_sync(atoi(a1));
        } else if (c == "syncstatus") {
            rc = ek_dm_init_sync_status();
        } else if (c == "settemp") {
            ekm_lock();
            g_temp = atoi(a1);
            ekm_unlock();
            rc = 0;
        } else if (c == "notice") {
            long len = atol(a1);
            if (len == 0) {
                rc = ek_msg_send_notice(7, 1700000000);
            } else {
                std::string ext = "{\"k\":\"" + std::string(static_cast<size_t>(len) - 8, 'x') + "\"}";
                rc = ek_msg_send_notice_ext(8, &ext[0], static_cast<int>(ext.size()), 1700000001);
            }
        } else if (c == "noticeext") {
            // noticeext <length> <extra data, no blanks, "-" for none>
            char data[256] = {0};
            long len = 0;
            sscanf(line.c_str(), "%*s %ld %255s", &len, data);
            std::string ext = strcmp(data, "-") == 0 ? "" : data;
            rc = ek_msg_send_notice_ext(9, &ext[0], static_cast<int>(len), 1700000002);
        } else if (c == "csreq") {
            // A request method of the service messaging and one request with the given token.
            void *h = nubra_ek_dm_get_mqtt_comm_handle();
            if (!cs_registered)
                cs_registered = nubra_cs_comm_reg(h, "probeReq", "probeReqReply", on_cs_reply, nullptr) == 0;
            std::string msg = std::string("{\"method\":\"probeReq\",\"clientToken\":\"") + a1 + "\"}";
            rc = nubra_cs_comm_send(h, &msg[0], const_cast<char *>("probeReq"), a1);
        } else if (c == "otainit") {
            // otainit <folder> <running version>
            char version[64] = {0};
            sscanf(line.c_str(), "%*s %*s %63s", version);
            {
                std::lock_guard<std::mutex> g(g_fw_lock);
                g_fw_release = false;  // each thread holds its firmware until its own exit
            }
            ek_ota_init_parm_s ota{};
            ota.ek_ota_firmware_update_cb = on_firmware;
            snprintf(ota.firmware_path, sizeof(ota.firmware_path), "%s", a1);
            snprintf(ota.firmware_version, sizeof(ota.firmware_version), "%.31s", version);
            rc = ek_ota_init(&ota);
        } else if (c == "otarelease") {
            release_firmware();
        } else if (c == "otaexit") {
            release_firmware();
            rc = ek_ota_exit();
        } else if (c == "otaprogress") {
            rc = ek_ota_update_progress(static_cast<ek_ota_progress_type_e>(atoi(a1)), 0);
        } else if (c == "bind") {
            rc = ek_ad_send_bind_info(a1, static_cast<int>(n));
        } else if (c == "bindasync") {
            std::string token = a1;
            const int timeout = static_cast<int>(n);
            // One at a time: the one before has ended (the caller saw its BOUND line).
            for (std::thread &t : binds) t.join();
            binds.clear();
            binds.emplace_back([token, timeout] {
                std::string t = token;
                say("BOUND " + std::to_string(ek_ad_send_bind_info(&t[0], timeout)));
            });
            rc = 0;
        } else if (c == "csstatus") {
            rc = nubra_ek_dm_get_cs_status();
        } else if (c == "heap") {
            rc = static_cast<int>(heap_in_use());
        } else if (c == "dmexit") {
            rc = ek_dm_exit();
            cs_registered = false;
        } else if (c == "dminit") {
            ek_dm_init_parm_s again{};
            again.ek_dm_env_init_cb = bind_model;
            rc = ek_dm_init(&again);
        } else if (c == "unbind") {
            rc = ek_ad_unbind_device_request(atoi(a1));
        } else if (c == "peername") {
            // What the P2P binding does when the library's peer is ready.
            rc = nubra_avt_save_p2p_peername(a1);
        } else if (c == "avtinit") {
            rc = start_avt();
            avt_started = avt_started || rc == 0;
        } else if (c == "avtexit") {
            rc = ek_avt_exit();
            avt_started = false;
        } else if (c == "p2pvalid") {
            rc = nubra_avt_zelp_config_is_valid();
        } else {
            rc = -9999;
        }
        say("RC " + c + " " + std::to_string(rc));
    }
    release_firmware();
    ek_ota_exit();
    for (std::thread &t : binds) t.join();
    if (avt_started) ek_avt_exit();
    for (;;) {  // taken out first: a callback that holds the model lock may be adding one
        std::vector<std::thread> tries;
        {
            std::lock_guard<std::mutex> g(g_tries_lock);
            tries.swap(g_tries);
        }
        if (tries.empty()) break;
        for (std::thread &t : tries) t.join();
    }
    ek_dm_exit();
    ek_sys_exit();
    say("EXIT");
    return 0;
}
