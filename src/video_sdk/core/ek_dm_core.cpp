// The connection core: MQTT connection and data template, gateway event loop, cloud time and
// DNS configuration, and the application's online, offline and module-status callbacks.
#include <cJSON.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/ek_avt_message.h"
#include "core/ek_cs_comm.h"
#include "core/ek_dm_client.h"
#include "core/ek_dm_model.h"
#include "core/ek_dm_sync_limit.h"
#include "core/ek_dns.h"
#include "ekora/device_cloud/nubra_iot_device.h"
#include "ekora/device_cloud/nubra_iot_export.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/device_cloud/nubra_iot_export_ota.h"
#include "ekora/device_cloud/nubra_iot_export_system.h"
#include "ekora/video_sdk/ek_comm_http.h"
#include "ekora/video_sdk/ek_dm_core.h"
#include "ekora/video_sdk/ek_time_manage.h"
#include "utils_backoff.h"
#include "utils_wait_check.h"

namespace {

constexpr uint32_t kDefaultCommandTimeoutMs = 5000;
constexpr uint32_t kDefaultKeepAliveMs = 15000;
constexpr size_t kReportBufSize = 2049;
constexpr size_t kReplyBufSize = 1024;
constexpr int kStopSteps = 101;
constexpr uint32_t kTimerTableMs[] = {3000,  3000,  3000,  3000,  3000,   4800,   7680,  12288,
                                      19660, 31457, 50331, 80530, 128849, 206158, 329853};
constexpr int kTimerTableNum = sizeof(kTimerTableMs) / sizeof(kTimerTableMs[0]);
constexpr size_t kMsgBodySize = 640;
constexpr int kMsgExtInline = 512;
constexpr unsigned kP2pCfgRefreshS = 10800;

struct EkAdapterInfo {
    std::atomic<uint8_t> main_task_start{0};
    std::atomic<uint8_t> main_task_exit{0};
    std::atomic<uint8_t> main_task_end{0};
    uint8_t current_cs_status = 0xFF;
    uint8_t current_ai_status = 0xFF;
    std::atomic<uint8_t> init_sync_dm_success{0};
    std::atomic<uint8_t> http_task_status{0};
    std::atomic<uint8_t> event_task_status{0};
    void *http_comm_handle = nullptr;
    struct event_base *ev_base = nullptr;
    struct event *timer_ev = nullptr;
    struct timeval timer_val {
        0, 40000
    };
    ThreadParams http_thread_params{};
    ThreadParams event_thread_params{};
    std::atomic<void *> mqtt_client{nullptr};
    std::atomic<void *> template_client{nullptr};
    void *mqtt_comm_handle = nullptr;
    std::atomic<ek_sys_init_parm_s *> ek_sys_parm{nullptr};
    std::atomic<int> mqtt_event_result{0};
    ThreadParams pandor_thread_params{};
    EkSyncLimit limit_info_list;  // the last ten device-model sync requests
    Timer retry_timer{};
    int32_t retry_count = 0;
    void *lock = nullptr;
    std::atomic<bool> http_started{false};
    std::atomic<bool> event_started{false};
    bool usr_dns_reg = false;
    bool usr_p2p_reg = false;
    bool avt_message_init = false;
    std::atomic<bool> cs_balance_init{false};
};

// The running clients (mqtt_client, template_client of the adapter) and which client lives are
// changed only under this lock held exclusively, and read by leases holding it shared: once the
// core has taken a client away nobody uses it, so it can be destroyed.
std::shared_mutex sg_client_lock;
uint64_t sg_client_count = 0;     // clients made so far
uint64_t sg_live_generation = 0;  // the one that lives, 0 when none does
void *sg_live_mqtt = nullptr;     // and its MQTT client

// The plan module of cloud recording, which sits above this library and installs itself.
std::atomic<const ek_dm_cs_balance_hooks_s *> sg_cs_balance_hooks{nullptr};

// Runs the plan module's init once while the gateway side is up; false when it failed.
bool cs_balance_start(std::atomic<bool> &done) {
    const ek_dm_cs_balance_hooks_s *h = sg_cs_balance_hooks.load();
    if (h == nullptr || h->init == nullptr || done.exchange(true)) return true;
    if (h->init() != 0) {
        done = false;
        Log_e("cs balance init failed");
        return false;
    }
    return true;
}

DeviceInfo sg_devInfo{};
EkAdapterInfo sg_ek_adapter_info;
std::atomic<int> sg_mqtt_reconnect{0};
std::atomic<int> g_ota_report_packet_id{-1};
std::atomic<uint8_t> g_ota_report_pub_ack{0};
std::mutex sg_ota_ack_lock;
std::condition_variable sg_ota_ack_cv;
std::atomic<uintptr_t> sg_report_counter{1};
// Set by the sync reply: bit 0 for the standard model, bit 1 for the user model.
std::atomic<int> sg_sync_flag_usr{0};
std::atomic<int> sg_sync_flag_all{0};
// Signalled when a sync reply has cleared its flag.
std::mutex sg_sync_wait_lock;
std::condition_variable sg_sync_cv;

void reset_adapter() {
    EkAdapterInfo &a = sg_ek_adapter_info;
    a.main_task_start = 0;
    a.main_task_exit = 0;
    a.main_task_end = 0;
    a.current_cs_status = 0xFF;
    a.current_ai_status = 0xFF;
    a.init_sync_dm_success = 0;
    a.http_task_status = 0;
    a.event_task_status = 0;
    a.http_comm_handle = nullptr;
    a.ev_base = nullptr;
    a.timer_ev = nullptr;
    a.http_thread_params = ThreadParams{};
    a.event_thread_params = ThreadParams{};
    a.mqtt_client = nullptr;
    a.template_client = nullptr;
    a.mqtt_comm_handle = nullptr;
    a.mqtt_event_result = 0;
    a.pandor_thread_params = ThreadParams{};
    a.limit_info_list.reset();
    a.retry_timer = Timer{};
    a.retry_count = 0;
    a.lock = nullptr;
    a.http_started = false;
    a.event_started = false;
    a.usr_dns_reg = false;
    a.usr_p2p_reg = false;
    a.avt_message_init = false;
}

const char *or_blank(const char *field) {
    return field[0] ? field : " ";
}

bool is_china_region() {
    return iot_region_is_china(sg_devInfo.region) != 0;
}

uint32_t effective_command_timeout() {
    ek_sys_init_parm_s *p = sg_ek_adapter_info.ek_sys_parm.load();
    return p && p->command_timeout ? p->command_timeout : kDefaultCommandTimeoutMs;
}

// The data template copies the application's identity; these must outlive the client.
TemplateInitParams sg_template_params{};

// The MQTT thread's pass runs every 600 ms, as it always has: the data template's reply and
// event time-outs, the sync retries and the service messaging's time-outs are looked at there.
// Reports, events, controls and connection events wake it at once instead of waiting for it.
constexpr uint32_t kMqttPassMs = 600;

// A thread's wait for its next due time, cut short by work that came or a stop.
struct Waker {
    std::mutex lock;
    std::condition_variable cv;
    bool woken = false;
    void wake() {
        std::lock_guard<std::mutex> g(lock);
        woken = true;
        cv.notify_all();
    }
    void wait(uint32_t ms) {
        std::unique_lock<std::mutex> lk(lock);
        cv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return woken; });
        woken = false;
    }
};

Waker sg_mqtt_waker;
void mqtt_wake() {
    sg_mqtt_waker.wake();
}

void mqtt_event_handler(void *, void *, MQTTEventMsg *msg) {
    if (msg == nullptr) return;
    const unsigned packet_id = static_cast<unsigned>(reinterpret_cast<uintptr_t>(msg->msg));
    switch (msg->event_type) {
        case MQTT_EVENT_DISCONNECT:
            Log_i("MQTT disconnect.");
            sg_ek_adapter_info.mqtt_event_result = 1;
            mqtt_wake();
            break;
        case MQTT_EVENT_RECONNECT:
            Log_i("MQTT reconnect.");
            sg_ek_adapter_info.mqtt_event_result = 2;
            mqtt_wake();
            break;
        case MQTT_EVENT_RECONNECT_OVERDUE:
            Log_i("MQTT reconnect overdue.");
            sg_ek_adapter_info.mqtt_event_result = 3;
            mqtt_wake();
            break;
        case MQTT_EVENT_SUBCRIBE_SUCCESS:
            Log_i("subscribe success, packet-id=%u", packet_id);
            break;
        case MQTT_EVENT_SUBCRIBE_TIMEOUT:
            Log_i("subscribe wait ack timeout, packet-id=%u", packet_id);
            break;
        case MQTT_EVENT_SUBCRIBE_NACK:
            Log_i("subscribe nack, packet-id=%u", packet_id);
            break;
        case MQTT_EVENT_UNSUBCRIBE_SUCCESS:
            Log_i("unsubscribe success, packet-id=%u", packet_id);
            break;
        case MQTT_EVENT_UNSUBCRIBE_TIMEOUT:
            Log_i("unsubscribe timeout, packet-id=%u", packet_id);
            break;
        case MQTT_EVENT_UNSUBCRIBE_NACK:
            Log_i("unsubscribe nack, packet-id=%u", packet_id);
            break;
        case MQTT_EVENT_PUBLISH_SUCCESS:
            if (static_cast<int>(packet_id) == g_ota_report_packet_id.load()) {
                std::lock_guard<std::mutex> g(sg_ota_ack_lock);
                g_ota_report_pub_ack = 1;
                sg_ota_ack_cv.notify_all();
            }
            Log_i("publish success, packet-id=%u", packet_id);
            break;
        case MQTT_EVENT_PUBLISH_TIMEOUT:
            Log_i("publish timeout, packet-id=%u", packet_id);
            break;
        case MQTT_EVENT_PUBLISH_NACK:
            Log_i("publish nack, packet-id=%u", packet_id);
            break;
        default:
            Log_i("unhandled event %d, packet-id=%u", static_cast<int>(msg->event_type), packet_id);
            break;
    }
}

// Puts the running clients in place; `fresh`: a client just made, which becomes the one that lives.
void set_clients(void *template_client, void *mqtt_client, bool fresh) {
    std::unique_lock<std::shared_mutex> g(sg_client_lock);
    if (fresh) {
        sg_live_generation = ++sg_client_count;
        sg_live_mqtt = mqtt_client;
    }
    sg_ek_adapter_info.template_client = template_client;
    sg_ek_adapter_info.mqtt_client = mqtt_client;
}

// Told when the connection is lost or back (the P2P monitor, which then looks at once).
std::atomic<void (*)()> sg_conn_notify{nullptr};

void conn_notify() {
    void (*fn)() = sg_conn_notify.load();
    if (fn) fn();
}

// Takes the running clients away (offline); `for_good`: they are about to be destroyed.
// Returns once no lease holds them.
void clear_clients(bool for_good) {
    {
        std::unique_lock<std::shared_mutex> g(sg_client_lock);
        sg_ek_adapter_info.template_client = nullptr;
        sg_ek_adapter_info.mqtt_client = nullptr;
        if (for_good) {
            sg_live_generation = 0;
            sg_live_mqtt = nullptr;
        }
    }
    conn_notify();
}

// `event`: the MQTT event taken since the last pass (1 lost, 2 back, 3 lost for long), 0 for none.
int sys_callback_proc(void *template_client, void *mqtt_client, int status, int event = 0) {
    EkAdapterInfo &a = sg_ek_adapter_info;
    ek_sys_init_parm_s *parm = a.ek_sys_parm.load();
    if (status == -1) {
        clear_clients(true);
        if (parm && parm->ek_sys_offline_cb) parm->ek_sys_offline_cb(EK_SYS_DISCONNECT_STATUS);
        return -1;
    }
    if (event == 2 || status == 1) {
        set_clients(template_client, mqtt_client, status == 1);
        if (status == 0) nubra_ek_dm_set_mqtt_status(1);
        uint64_t time_ms = 0;
        if (nubra_ek_tm_ntp_is_valid()) {
            time_ms = nubra_ek_tm_get_current_time_ms();
        } else if (IOT_Get_Ntp_Time(mqtt_client, &sg_devInfo, &time_ms) == 0) {
            nubra_ek_tm_set_current_time_ms(time_ms);
        } else {
            Log_e("get system time failed!");
            time_ms = 0;
        }
        Log_i("system time is %lu", static_cast<unsigned long>(time_ms));
        if (parm && parm->ek_sys_online_cb) parm->ek_sys_online_cb(time_ms);
        return 0;
    }
    if (event == 1) {
        clear_clients(false);
        if (parm && parm->ek_sys_offline_cb) {
            if (parm->auto_connect_enable) {
                parm->ek_sys_offline_cb(EK_SYS_RECONNECT_STATUS);
                return 0;
            }
            parm->ek_sys_offline_cb(EK_SYS_DISCONNECT_STATUS);
            return -1;
        }
    }
    // A long outage is told as the connection lost; the client goes on trying, and its return
    // is told as online again (event 2).
    if (event == 3) {
        clear_clients(false);
        if (parm && parm->ek_sys_offline_cb) parm->ek_sys_offline_cb(EK_SYS_DISCONNECT_STATUS);
    }
    return 0;
}

// Waits up to ms for the exit to be asked; true when it was.
bool exit_asked_within(uint32_t ms) {
    for (uint32_t waited = 0; waited < ms && !sg_ek_adapter_info.main_task_exit; waited += 100)
        HAL_SleepMs(ms - waited < 100 ? ms - waited : 100);
    return sg_ek_adapter_info.main_task_exit != 0;
}

void OnReportReplyCallback(void *, Method method, ReplyAck reply_ack, const char *json, Request *request) {
    void *context = request ? request->user_context : nullptr;
    if (reply_ack == ACK_ACCEPTED)
        Log_d("report success! method %d flag %p ack %d jsonDoc %s", method, context, reply_ack,
              json ? json : "null");
    else
        Log_e("report failed! method %d flag %p ack %d jsonDoc %s", method, context, reply_ack,
              json ? json : "null");
    nubra_ek_dm_usr_property_result(reply_ack, context);
    nubra_ek_dm_standard_property_result(reply_ack, context);
}

void property_report(void *template_client) {
    DeviceProperty **list = nubra_ek_dm_get_property_report_list();
    if (list == nullptr) return;
    const uintptr_t counter = sg_report_counter.load();
    void *flag = reinterpret_cast<void *>(counter);
    int n_std = 0, n_usr = 0;
    nubra_ek_dm_report_standard_property(list, &n_std, static_cast<int>(counter));
    nubra_ek_dm_report_usr_property(list + n_std, &n_usr, flag);
    const int count = n_std + n_usr;
    if (count > 0) {
        ek_sys_init_parm_s *parm = sg_ek_adapter_info.ek_sys_parm.load();
        const size_t recv =
            parm && parm->mqtt_recv_buf_max_size ? parm->mqtt_recv_buf_max_size : EK_DM_MQTT_RECV_BUF_DEFAULT;
        char stack_buf[kReportBufSize];
        std::vector<char> heap;
        char *buf = stack_buf;
        size_t size = sizeof(stack_buf);
        if (recv > size) {
            heap.resize(recv);
            buf = heap.data();
            size = recv;
        }
        int rc = IOT_Template_JSON_ConstructReportArray(template_client, buf, size,
                                                        static_cast<uint8_t>(count), list);
        if (rc != 0) {
            Log_e("construct report data failed, err: %d", rc);
        } else {
            rc = IOT_Template_Report(template_client, buf, size, OnReportReplyCallback, flag,
                                     effective_command_timeout());
            if (rc == 0) {
                Log_i("data template report success! flag %d", static_cast<int>(counter));
                HAL_SleepMs(200);
            } else {
                Log_e("data template report failed, err: %d", rc);
            }
        }
        // A report that never left gets no reply: its requests settle now instead of waiting
        // (and refusing new requests as busy) forever.
        if (rc != 0) nubra_ek_dm_usr_property_result(ACK_TIMEOUT, flag);
    }
    sg_report_counter.fetch_add(1);
}

void sync_reply_callback(void *, Method, ReplyAck reply_ack, const char *json, Request *request) {
    std::atomic<int> *flag = request ? static_cast<std::atomic<int> *>(request->user_context) : nullptr;
    if (flag == nullptr) {
        Log_e("invalid user data");
        return;
    }
    if (json == nullptr) {
        Log_e("Received Json Document is NULL");
        return;
    }
    if (reply_ack != ACK_ACCEPTED) return;  // the waiter times out
    cJSON *root = cJSON_Parse(json);
    cJSON *data = root ? cJSON_GetObjectItemCaseSensitive(root, "data") : nullptr;
    cJSON *reported = data ? cJSON_GetObjectItemCaseSensitive(data, "reported") : nullptr;
    if (reported) {
        char *text = cJSON_PrintUnformatted(reported);
        if (text) {
            if (flag->load() & 1) nubra_ek_dm_standard_sync(text);
            if (flag->load() & 2) nubra_ek_dm_usr_sync(text);
            cJSON_free(text);
        }
    }
    cJSON_Delete(root);
    std::lock_guard<std::mutex> g(sg_sync_wait_lock);
    flag->store(0);
    sg_sync_cv.notify_all();
}

void mqtt_msg_proc(void *) {
    EkAdapterInfo &a = sg_ek_adapter_info;
    ek_sys_init_parm_s *parm = a.ek_sys_parm.load();
    int last_status = 0;
    void *template_client = nullptr;
    void *mqtt_client = nullptr;
    int rc = 0;
    do {
        if (parm == nullptr || sg_devInfo.product_id[0] == '\0') {
            rc = -1;
            Log_e("init params err,rc=%d", rc);
            break;
        }
        if (parm->p2p_use_proxy) {
            Log_i("sleep a while for p2p proxy mode");
            HAL_SleepMs(1500);
        }
        TemplateInitParams &p = sg_template_params;
        p = TemplateInitParams{};
        p.region = sg_devInfo.region;
        p.product_id = sg_devInfo.product_id;
        p.device_name = sg_devInfo.device_name;
        p.device_secret = sg_devInfo.device_secret;
        p.command_timeout = parm->command_timeout ? parm->command_timeout : kDefaultCommandTimeoutMs;
        p.keep_alive_interval_ms = parm->keep_alive_ms ? parm->keep_alive_ms : kDefaultKeepAliveMs;
        p.mqtt_ping_interval_ms = parm->mqtt_ping_interval_ms;
        p.recv_buf_max_size =
            parm->mqtt_recv_buf_max_size ? parm->mqtt_recv_buf_max_size : EK_DM_MQTT_RECV_BUF_DEFAULT;
        p.write_buf_max_size =
            parm->mqtt_write_buf_max_size ? parm->mqtt_write_buf_max_size : EK_DM_MQTT_WRITE_BUF_DEFAULT;
        p.clean_session = 1;
        p.auto_connect_enable = parm->auto_connect_enable;
        p.event_handle.h_fp = mqtt_event_handler;
        p.host_fmt = sg_devInfo.mqtt_host_fmt[0] ? sg_devInfo.mqtt_host_fmt : nullptr;
        p.usr_control_handle = nullptr;
        Log_i("Ekora connect timeout:%dms, keep alive:%dms, auto connect enable :%d",
              static_cast<int>(p.command_timeout), static_cast<int>(p.keep_alive_interval_ms),
              p.auto_connect_enable);
        // A cloud that cannot be reached at the start is tried again like a lost one, for as
        // long as the SDK runs; after as long as a lost connection takes to count as lost for
        // long, the application hears so (once).
        NubraBackoff backoff;
        bool told_lost = false;
        nubra_connect_set_abort([] { return sg_ek_adapter_info.main_task_exit != 0; });
        while ((template_client = IOT_Template_Construct(&p, nullptr)) == nullptr) {
            Log_e("mqtt construct failed");
            Log_e("Cloud Device Construct Failed");
            if (!p.auto_connect_enable) break;
            const uint32_t delay = nubra_backoff_next(&backoff);
            if (nubra_backoff_long(&backoff) && !told_lost) {
                told_lost = true;
                if (parm->ek_sys_offline_cb) parm->ek_sys_offline_cb(EK_SYS_DISCONNECT_STATUS);
            }
            Log_i("next mqtt construct in %u ms", static_cast<unsigned>(delay));
            if (exit_asked_within(delay)) break;
        }
        if (template_client == nullptr) {
            rc = -1;
            // Already told: the exit path does not tell it twice.
            if (told_lost) last_status = -1;
            break;
        }
        Log_i("Cloud Device Construct Success");
        mqtt_client = IOT_Template_Get_MQTT_Client(template_client);
        if ((rc = IOT_Template_Start_Yield_Thread(template_client)) != 0) {
            Log_e("start template yield thread fail");
            break;
        }
        if ((rc = nubra_cs_comm_init(&a.mqtt_comm_handle, mqtt_client, &sg_devInfo)) != 0) {
            Log_e("init mqtt communication failed");
            break;
        }
        if (nubra_ek_dns_mqtt_reg(a.mqtt_comm_handle) == EK_COMM_DNS_OK) a.usr_dns_reg = true;
        if (nubra_ek_zelp_auto_cfg_mqtt_reg(a.mqtt_comm_handle) == 0) a.usr_p2p_reg = true;
        if ((rc = nubra_ek_dm_register_standard_property(template_client)) != 0) {
            Log_e("Register ek standard propertys Failed: %d", rc);
            break;
        }
        Log_i("Register ek standard propertys Success");
        if ((rc = nubra_ek_dm_register_usr_function(template_client)) != 0) {
            Log_e("Register data template propertys Failed: %d", rc);
            break;
        }
        Log_i("Register data template propertys Success");

        a.mqtt_event_result = 0;
        last_status = sys_callback_proc(template_client, mqtt_client, 1);
        bool sync_needed = true;
        int yield_rc = 0;
        while (true) {
            if (!IOT_Template_IsConnected(template_client) && yield_rc != 0 && yield_rc != 1 &&
                yield_rc != NUBRA_ERR_MQTT_ATTEMPTING_RECONNECT &&
                yield_rc != NUBRA_ERR_MQTT_RECONNECT_TIMEOUT)
                break;
            if (a.main_task_exit) break;
            // Taken once: an event that comes while this pass runs is seen by the next one.
            const int event = a.mqtt_event_result.exchange(0);
            last_status = sys_callback_proc(template_client, mqtt_client, 0, event);
            if (last_status == -1) {
                Log_i("exit after sys callback proc %d", last_status);
                break;
            }
            if (event == 2) {
                a.init_sync_dm_success = 0;
                sync_needed = true;
            }
            if (!IOT_Template_Get_Yield_Status(template_client, nullptr)) {
                Log_e("mqtt auto reconnect failed, device offline");
                last_status = sys_callback_proc(template_client, mqtt_client, -1);
                break;
            }
            yield_rc = IOT_Template_Yield(template_client, 0);
            // The client reconnects by itself however long it takes (a long outage, -106, was
            // told by its event): this loop only waits for it.
            if (yield_rc == NUBRA_ERR_MQTT_ATTEMPTING_RECONNECT ||
                yield_rc == NUBRA_ERR_MQTT_RECONNECT_TIMEOUT) {
                HAL_SleepMs(1000);
                continue;
            }
            if (yield_rc != 0 && yield_rc != 1) Log_e("Exit loop caused of errCode: %d", yield_rc);
            if (IOT_Template_IsConnected(template_client)) {
                property_report(template_client);
                nubra_ek_dm_post_usr_event(template_client);
                nubra_ek_dm_post_camera_event(template_client);
            }
            if (nubra_ek_dm_is_sys_property_changed()) {
                char buf[kReplyBufSize];
                sReplyPara reply{};
                reply.timeout_ms = 5000;
                reply.code = eDEAL_SUCCESS;
                int r = IOT_Template_ControlReply(template_client, buf, sizeof(buf), &reply);
                if (r == 0)
                    Log_d("Contol msg reply success");
                else
                    Log_e("Contol msg reply failed, err: %d", r);
            }
            if (sync_needed && HAL_Timer_expired(&a.retry_timer)) {
                int r = nubra_ek_dm_standard_property_async(template_client, 5000, 3);
                Log_i("system sync data template, ret: %d", r);
                if (r == 0) {
                    a.init_sync_dm_success = 1;
                    a.retry_count = 0;
                    sync_needed = false;
                } else {
                    const int idx = a.retry_count > kTimerTableNum - 1 ? kTimerTableNum - 1 : a.retry_count;
                    HAL_Timer_countdown_ms(&a.retry_timer, kTimerTableMs[idx]);
                    a.retry_count++;
                }
            }
            nubra_cs_comm_loop(a.mqtt_comm_handle);
            const uint8_t cs = nubra_ek_dm_get_cs_status();
            const uint8_t ai = nubra_ek_dm_get_cloudai_status();
            if (cs != a.current_cs_status || ai != a.current_ai_status) {
                a.current_cs_status = cs;
                a.current_ai_status = ai;
                if (parm->ek_func_module_status_cb) {
                    const uint32_t bits = (static_cast<uint32_t>(ai) << 1) | cs;
                    parm->ek_func_module_status_cb(bits);
                    Log_i("ek module status:%x", bits);
                }
            }
            sg_mqtt_waker.wait(kMqttPassMs);
        }
        rc = yield_rc;
    } while (false);
    nubra_connect_set_abort(nullptr);
    Log_w("mqtt main loop exit with ret code: %d", rc);
    if (template_client) IOT_Template_Stop_Yield_Thread(template_client);
    if (last_status != -1) sys_callback_proc(template_client, mqtt_client, -1);
    // Taken away for good (also after a final disconnect, which only took them offline): from
    // here on no lease holds them, the service messaging lets go of its client too, and then
    // the clients go.
    clear_clients(true);
    if (a.mqtt_comm_handle) nubra_cs_comm_detach(a.mqtt_comm_handle);
    if (template_client) IOT_Template_Destroy(template_client);
    Log_i("mqtt thread %u exit code %d!", static_cast<unsigned>(a.pandor_thread_params.thread_id), rc);
    a.main_task_end = 1;
}

// The housekeeping event, taken away under this lock before it is freed: other threads wake
// it (a request queued, a plan change) through it.
std::mutex sg_housekeeping_lock;
struct event *sg_housekeeping_ev = nullptr;

void housekeeping_wake(void *) {
    std::lock_guard<std::mutex> g(sg_housekeeping_lock);
    if (sg_housekeeping_ev) event_active(sg_housekeeping_ev, EV_TIMEOUT, 0);
}

// Slots are returned at the old 40 ms pace while requests are under way; with none, the loop
// sleeps until the plan module's next timed work (at most an hour: the timer always stays
// armed, so the loop never runs out of events), woken early by housekeeping_wake.
constexpr uint32_t kHousekeepingIdleMaxMs = 3600 * 1000;

void housekeeping(evutil_socket_t, short, void *self) {
    EkAdapterInfo &a = sg_ek_adapter_info;
    nubra_ek_comm_http_loop(a.http_comm_handle);
    const ek_dm_cs_balance_hooks_s *h = sg_cs_balance_hooks.load();
    const bool plan = h && h->loop && a.cs_balance_init;
    if (plan) h->loop();
    struct timeval next = a.timer_val;
    if (nubra_ek_comm_http_pending(a.http_comm_handle) == 0 && (!plan || h->due_ms)) {
        uint32_t ms = plan ? h->due_ms() : kHousekeepingIdleMaxMs;
        if (ms > kHousekeepingIdleMaxMs) ms = kHousekeepingIdleMaxMs;
        const uint32_t tick_ms = static_cast<uint32_t>(a.timer_val.tv_usec / 1000);
        if (ms < tick_ms) ms = tick_ms;
        next.tv_sec = static_cast<time_t>(ms / 1000);
        next.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    }
    event_add(static_cast<struct event *>(self), &next);
}

void iot_event_loop(void *) {
    EkAdapterInfo &a = sg_ek_adapter_info;
    Log_i("ek_ev_http thread start\n");
    int rc = event_base_dispatch(a.ev_base);
    if (rc != 0) Log_e("ek_ev_http thread return code %d\n", rc);
    Log_i("ek_ev_http thread stop\n");
    a.event_task_status |= 2;
}

// Wakes the gateway request thread before its next timer: a stop, or work that came.
constexpr uint32_t kHttpMinStepMs = 100;
Waker sg_http_waker;
void http_wake() {
    sg_http_waker.wake();
}

void http_msg_proc(void *) {
    EkAdapterInfo &a = sg_ek_adapter_info;
    ek_sys_init_parm_s *parm = a.ek_sys_parm.load();
    if (parm && parm->p2p_use_proxy) {
        Log_i("sleep a while for p2p proxy mode");
        HAL_SleepMs(1500);
    } else {
        // The P2P library reports its peer soon after start: send it before anything else.
        Timer window;
        HAL_Timer_countdown_ms(&window, 3000);
        bool sent = false;
        while (!(a.http_task_status & 1) && !HAL_Timer_expired(&window)) {
            if (nubra_avt_send_p2p_peername_check(a.http_comm_handle) == 0) {
                sent = true;
                break;
            }
            // Over as soon as the library gives its information; the stop is looked at between.
            // Information that could not go waits for its retry (that wait would return at once).
            const uint32_t left = HAL_Timer_left_ms(&window);
            const uint32_t step = left < 100 ? left : 100;
            const uint32_t due = nubra_avt_p2p_peername_due_ms();
            if (due == UINT32_MAX)
                nubra_avt_wait_p2p_peername(step);
            else
                sg_http_waker.wait(due < step ? (due > 10 ? due : 10) : step);
        }
        if (!sent) Log_w("send p2p info in initialization phase failed, or p2p not init");
    }
    if (!nubra_ek_tm_ntp_is_valid()) nubra_ek_tm_update_ntp_time_sync(a.http_comm_handle, 1, 5000);
    Timer ntp_timer{}, dns_timer{}, p2p_cfg_timer{}, p2p_refresh_timer{};
    HAL_Timer_countdown_ms(&ntp_timer, 5000);
    HAL_Timer_countdown(&p2p_refresh_timer, kP2pCfgRefreshS);
    int ntp_tries = 10, dns_tries = 6, p2p_cfg_tries = 6;
    while (!(a.http_task_status & 1)) {
        if (is_china_region() && dns_tries > 0 && HAL_Timer_expired(&dns_timer)) {
            if (nubra_ek_dns_cfg_update(a.http_comm_handle) != EK_COMM_DNS_OK) {
                HAL_Timer_countdown_ms(&dns_timer, 10000);
                dns_tries--;
            } else {
                dns_tries = 0;
            }
        }
        nubra_avt_send_p2p_peername_check(a.http_comm_handle);
        if (!nubra_avt_zelp_config_is_valid() && p2p_cfg_tries > 0 && HAL_Timer_expired(&p2p_cfg_timer)) {
            nubra_avt_zelp_get_config_sync(a.http_comm_handle, 5000);
            HAL_Timer_countdown_ms(&p2p_cfg_timer, 10000);
            p2p_cfg_tries--;
        }
        if (HAL_Timer_expired(&p2p_refresh_timer)) {
            nubra_avt_zelp_get_config_sync(a.http_comm_handle, 5000);
            HAL_Timer_countdown(&p2p_refresh_timer, kP2pCfgRefreshS);
        }
        if (ntp_tries > 0 && !nubra_ek_tm_ntp_is_valid() && HAL_Timer_expired(&ntp_timer)) {
            nubra_ek_tm_update_ntp_time_sync(a.http_comm_handle, 1, 10000);
            ntp_tries--;
            HAL_Timer_countdown_ms(&ntp_timer, 10000);
        } else {
            nubra_ek_tm_update_ntp_time_sync(a.http_comm_handle, 0, 5000);
        }
        if (is_china_region()) nubar_ek_dns_detect(0);
        // Until the first of the timers above is due; a stop, a P2P text or a DNS push wakes
        // the wait early. Never sooner than the old 100 ms pace: a step whose work stays due
        // (a request that could not go) is not tried faster than it always was.
        uint32_t wait_ms = kP2pCfgRefreshS * 1000u;
        auto due = [&wait_ms](uint32_t ms) { wait_ms = ms < wait_ms ? ms : wait_ms; };
        if (is_china_region() && dns_tries > 0) due(HAL_Timer_left_ms(&dns_timer));
        if (!nubra_avt_zelp_config_is_valid() && p2p_cfg_tries > 0) due(HAL_Timer_left_ms(&p2p_cfg_timer));
        due(HAL_Timer_left_ms(&p2p_refresh_timer));
        if (ntp_tries > 0 && !nubra_ek_tm_ntp_is_valid()) due(HAL_Timer_left_ms(&ntp_timer));
        due(nubra_ek_tm_update_due_ms());
        due(nubra_avt_p2p_peername_due_ms());
        if (is_china_region()) due(nubar_ek_dns_detect_due_ms());
        sg_http_waker.wait(wait_ms < kHttpMinStepMs ? kHttpMinStepMs : wait_ms);
    }
    Log_w("http main loop exit");
    a.http_task_status |= 2;
}

// Waits up to 101 steps of 100 ms for a thread's end flag, then cancels the thread.
void wait_thread(const std::atomic<uint8_t> &flag, uint8_t bit, ThreadParams *params) {
    for (int i = 0; i < kStopSteps; ++i) {
        if (flag.load() & bit) return;
        HAL_SleepMs(100);
    }
    int rc = HAL_ThreadDestroy(&params->thread_id);
    if (rc != 0) Log_e("thread %d force exit %d", static_cast<int>(params->thread_id), rc);
}

int nubra_ek_dm_http_init() {
    EkAdapterInfo &a = sg_ek_adapter_info;
    static std::atomic<bool> threads_enabled{false};
    if (!threads_enabled.exchange(true)) evthread_use_pthreads();
    a.ev_base = event_base_new();
    if (a.ev_base == nullptr) {
        printf("Could not initialize libevent!\n");
        return EK_ERR_DM_INIT_ENV;
    }
    ek_sys_init_parm_s *parm = a.ek_sys_parm.load();
    // A record that leaves the timeout 0 gets the connection's default, not a wait of nothing.
    if (nubra_ek_comm_http_init(&a.http_comm_handle, effective_command_timeout(),
                                parm && parm->comm_use_http ? 0 : 1, a.ev_base) != 0) {
        Log_e("init http communication failed");
        return EK_ERR_DM_INIT_ENV;
    }
    a.timer_ev = event_new(a.ev_base, -1, 0, housekeeping, event_self_cbarg());
    if (a.timer_ev == nullptr || event_add(a.timer_ev, &a.timer_val) != 0) {
        Log_e("init http communication failed");
        return EK_ERR_DM_INIT_ENV;
    }
    {
        std::lock_guard<std::mutex> g(sg_housekeeping_lock);
        sg_housekeeping_ev = a.timer_ev;
    }
    nubra_ek_comm_http_set_queued_cb(a.http_comm_handle, housekeeping_wake, nullptr);
    if (nubra_avt_message_init() != 0) {
        Log_e("init p2p message failed");
        return EK_ERR_DM_INIT_ENV;
    }
    a.avt_message_init = true;
    if (!cs_balance_start(a.cs_balance_init)) return EK_ERR_DM_INIT_ENV;
    if (nubra_ek_dns_domain_init(&sg_devInfo) != EK_COMM_DNS_OK) Log_w("dns domain init failed");
    nubra_avt_set_peername_notify(http_wake);
    nubar_ek_dns_set_due_notify(http_wake);
    a.event_thread_params.thread_name = "iot_event_loop";
    a.event_thread_params.thread_func = iot_event_loop;
    if (HAL_ThreadCreate(&a.event_thread_params) != 0) {
        Log_e("create http task failed");
        return EK_ERR_DM_INIT_ENV;
    }
    a.event_started = true;
    a.http_thread_params.thread_name = "http_msg_proc";
    a.http_thread_params.thread_func = http_msg_proc;
    if (HAL_ThreadCreate(&a.http_thread_params) != 0) {
        Log_e("create http task failed");
        return EK_ERR_DM_INIT_ENV;
    }
    a.http_started = true;
    return 0;
}

void nubra_ek_dm_http_deinit() {
    EkAdapterInfo &a = sg_ek_adapter_info;
    {
        std::lock_guard<std::mutex> g(sg_housekeeping_lock);
        sg_housekeeping_ev = nullptr;
    }
    if (a.timer_ev) {
        event_del(a.timer_ev);
        event_free(a.timer_ev);
        a.timer_ev = nullptr;
    }
    // Sends waiting for a reply give up now (the loop that would bring it stops), so the
    // request thread sees its stop at once; and no new request goes out.
    if (a.http_comm_handle) nubra_ek_comm_http_close(a.http_comm_handle);
    if (a.ev_base) event_base_loopexit(a.ev_base, nullptr);
    http_wake();
    if (a.http_started) wait_thread(a.http_task_status, 2, &a.http_thread_params);
    if (a.event_started) wait_thread(a.event_task_status, 2, &a.event_thread_params);
    // The gateway layer ends the requests still under way (connections, buffers, TLS state)
    // while the base still exists; freeing the base then runs what their bufferevents left.
    if (a.http_comm_handle) nubra_ek_comm_http_exit(&a.http_comm_handle);
    if (a.ev_base) event_base_free(a.ev_base);
    a.ev_base = nullptr;
    const ek_dm_cs_balance_hooks_s *h = sg_cs_balance_hooks.load();
    if (a.cs_balance_init.exchange(false) && h && h->deinit) h->deinit();
    nubra_avt_set_peername_notify(nullptr);
    nubar_ek_dns_set_due_notify(nullptr);
    nubra_ek_dns_domain_deinit();
    if (a.avt_message_init) nubra_avt_message_exit();
}

}  // namespace

void nubra_ek_dm_housekeeping_wake(void) {
    housekeeping_wake(nullptr);
}

void nubra_ek_dm_mqtt_wake(void) {
    mqtt_wake();
}

extern "C" {

void nubra_ek_dm_set_cs_balance_hooks(const ek_dm_cs_balance_hooks_s *hooks) {
    sg_cs_balance_hooks.store(hooks);
    // Installed after the connection core came up: start the module now.
    if (hooks && sg_ek_adapter_info.http_comm_handle != nullptr)
        cs_balance_start(sg_ek_adapter_info.cs_balance_init);
    housekeeping_wake(nullptr);
}

DeviceInfo *nubra_ek_dm_get_DeviceInfo2(void) {
    return &sg_devInfo;
}

int nubra_ek_dm_get_DeviceInfo(DeviceInfo *info) {
    if (info == nullptr) return -1;
    *info = sg_devInfo;
    return 0;
}

const char *nubra_ek_dm_get_ProductId(void) {
    return or_blank(sg_devInfo.product_id);
}
const char *nubra_ek_dm_get_DeviceName(void) {
    return or_blank(sg_devInfo.device_name);
}
const char *nubra_ek_dm_get_DeviceRegion(void) {
    return or_blank(sg_devInfo.region);
}

void nubra_ek_dm_set_sys_callback(ek_sys_init_parm_s *parm) {
    sg_ek_adapter_info.ek_sys_parm.store(parm);
}
ek_sys_init_parm_s *nubra_ek_dm_get_sys_callback(void) {
    return sg_ek_adapter_info.ek_sys_parm.load();
}
void *nubra_ek_dm_get_mqtt_client(void) {
    return sg_ek_adapter_info.mqtt_client.load();
}
void *nubra_ek_dm_get_template_client(void) {
    return sg_ek_adapter_info.template_client.load();
}
void *nubra_ek_dm_get_mqtt_comm_handle(void) {
    return __atomic_load_n(&sg_ek_adapter_info.mqtt_comm_handle, __ATOMIC_ACQUIRE);
}
void *nubra_ek_dm_get_http_comm_handle(void) {
    return sg_ek_adapter_info.http_comm_handle;
}
struct event_base *nubra_ek_dm_get_ev_base(void) {
    return sg_ek_adapter_info.ev_base;
}
int nubra_ek_dm_get_init_sync_status(void) {
    return sg_ek_adapter_info.init_sync_dm_success.load();
}
int nubra_ek_dm_get_mqtt_status(void) {
    return sg_mqtt_reconnect.load();
}
void nubra_ek_dm_set_mqtt_status(int status) {
    sg_mqtt_reconnect = status;
    if (status) conn_notify();
}
void nubra_ek_dm_set_conn_notify(void (*fn)(void)) {
    sg_conn_notify.store(fn);
}

int nubra_ek_mqtt_disconnect(void) {
    EkClientLease lease;
    void *client = lease.mqtt();
    if (client) IOT_MQTT_Disconnect(&client);
    return 0;
}

int ekm_ota_init(void **h_ota, void **mqtt_client) {
    EkClientLease lease;
    void *client = lease.mqtt();
    if (client == nullptr || h_ota == nullptr || mqtt_client == nullptr) {
        Log_e("mqtt is not construct");
        return -1;
    }
    *h_ota = IOT_OTA_Init(sg_devInfo.product_id, sg_devInfo.device_name, client);
    *mqtt_client = client;
    return *h_ota ? 0 : -1;
}

uint8_t nubra_ek_dm_ota_wait_for_pub_ack(int packet_id) {
    {
        std::lock_guard<std::mutex> g(sg_ota_ack_lock);
        g_ota_report_packet_id = packet_id;
        g_ota_report_pub_ack = 0;
    }
    {
        EkClientLease lease;
        if (lease.mqtt() == nullptr) return 0;
    }
    // Over with the acknowledgement (the event handler signals it); eleven steps of a second bound it.
    std::unique_lock<std::mutex> lk(sg_ota_ack_lock);
    if (sg_ota_ack_cv.wait_for(lk, std::chrono::milliseconds(11000),
                               [] { return g_ota_report_pub_ack != 0; }))
        return 1;
    Log_e("wait report pub ack timeout!");
    return 0;
}

int nubra_ek_dm_subscribe_reply_topic(char *topic, OnMessageHandler on_message, void *user_data) {
    if (topic == nullptr || on_message == nullptr) {
        Log_e("invalid parameter!");
        return -1;
    }
    uint64_t generation;
    {
        EkClientLease lease;
        void *client = lease.mqtt();
        if (client == nullptr) {
            Log_e("mqtt is not construct");
            return -1;
        }
        generation = lease.generation();
        SubscribeParams sub{};
        sub.qos = QOS0;
        sub.on_message_handler = on_message;
        sub.user_data = user_data;
        const int rc = IOT_MQTT_Subscribe(client, topic, &sub);
        if (rc < 0) return rc;
    }
    // The SUBACK is awaited with the client let go: each look takes it for the look only.
    for (int step = 0; step < 200; ++step) {
        {
            EkClientLease lease;
            if (!lease.alive(generation)) return NUBRA_ERR_MQTT_NO_CONN;
            if (IOT_MQTT_IsSubReady(lease.live_mqtt(), topic)) return 0;
        }
        HAL_SleepMs(50);
    }
    Log_e("wait for subscribe result timeout!");
    return -1001;
}

int nubra_ek_dm_publish(char *topic, char *payload, int size) {
    EkClientLease lease;
    void *client = lease.mqtt();
    if (topic == nullptr || payload == nullptr || size <= 0) {
        Log_e("invalid parameter!");
        return -1;
    }
    if (client == nullptr) {
        Log_e("mqtt is not construct");
        return -1;
    }
    PublishParams pub{};
    pub.qos = QOS1;
    pub.payload = payload;
    pub.payload_len = static_cast<size_t>(size);
    return IOT_MQTT_Publish(client, topic, &pub);
}

int nubra_ek_dm_send_user_cmd(char *data, int size, void *reply_cb) {
    EkClientLease lease;
    void *client = lease.tpl();
    if (data == nullptr || size <= 0) {
        Log_e("invalid parameter!");
        return -1;
    }
    if (client == nullptr) {
        Log_e("template is not construct");
        return -1;
    }
    return IOT_Template_Report(client, data, static_cast<size_t>(size),
                               reinterpret_cast<OnReplyCallback>(reply_cb), nullptr, 5000);
}

}  // extern "C"

EkClientLease::EkClientLease() {
    nubra_wait_hold_enter();
    sg_client_lock.lock_shared();
    mqtt_ = sg_ek_adapter_info.mqtt_client.load();
    tpl_ = sg_ek_adapter_info.template_client.load();
    generation_ = sg_live_generation;
    live_mqtt_ = sg_live_mqtt;
}

EkClientLease::~EkClientLease() {
    sg_client_lock.unlock_shared();
    nubra_wait_hold_leave();
}

int nubra_ek_dm_init(void) {
    int rc = nubra_ek_dm_standard_func_init();
    if (rc == 0) rc = nubra_ek_dm_usr_function_init();
    return rc;
}

void nubra_ek_dm_deinit(void) {
    nubra_ek_dm_standard_func_deinit();
    nubra_ek_dm_usr_function_deinit();
}

int nubra_ek_dm_pandor_entry(void) {
    EkAdapterInfo &a = sg_ek_adapter_info;
    if (a.main_task_start) {
        Log_e("main task have start, please exit!");
        return EK_ERR_DM_INIT_ENV;
    }
    if (nubra_ek_dm_http_init() != 0) return EK_ERR_DM_INIT_ENV;
    if (nubra_ek_tm_init(3600) != 0) {
        Log_e("ek time manage init failed");
        return EK_ERR_DM_INIT_ENV;
    }
    a.lock = HAL_MutexCreate();
    if (a.lock == nullptr) {
        Log_e("creat lock failed!");
        return EK_ERR_DM_INIT_ENV;
    }
    a.current_cs_status = 0xFF;
    a.current_ai_status = 0xFF;
    a.init_sync_dm_success = 0;
    a.main_task_start = 1;
    a.pandor_thread_params.thread_name = "mqtt_msg_proc";
    a.pandor_thread_params.thread_func = mqtt_msg_proc;
    int rc = HAL_ThreadCreate(&a.pandor_thread_params);
    if (rc != 0) {
        HAL_MutexDestroy(a.lock);
        a.lock = nullptr;
        a.main_task_start = 0;
        Log_e("create pandor main task fail: %d", rc);
        return EK_ERR_DM_INIT_ENV;
    }
    return 0;
}

void nubra_ek_dm_pandor_exit(void) {
    EkAdapterInfo &a = sg_ek_adapter_info;
    a.http_task_status |= 1;
    http_wake();
    a.event_task_status |= 1;
    {
        std::lock_guard<std::mutex> g(sg_sync_wait_lock);
        a.main_task_exit = 1;
        sg_sync_cv.notify_all();
    }
    mqtt_wake();
    if (a.main_task_start) wait_thread(a.main_task_end, 1, &a.pandor_thread_params);
    if (a.lock) HAL_MutexDestroy(a.lock);
    a.lock = nullptr;
    nubra_ek_dm_http_deinit();
    nubra_ek_tm_deinit();
    if (a.mqtt_comm_handle) {
        if (a.usr_dns_reg) nubra_ek_dns_domain_unreg(a.mqtt_comm_handle);
        if (a.usr_p2p_reg) nubra_ek_zelp_auto_cfg_mqtt_unreg(a.mqtt_comm_handle);
        nubra_cs_comm_exit(&a.mqtt_comm_handle);
    }
    ek_sys_init_parm_s *parm = a.ek_sys_parm.load();
    reset_adapter();
    a.ek_sys_parm = parm;  // the system record belongs to the system API
}

namespace {

int64_t monotonic_seconds() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

// A device-model sync on template_client, or (running) on the client of the running connection,
// which is then held only while the request goes out, not while its reply is awaited.
int property_sync(void *template_client, bool running, int timeout_ms, int type) {
    EkAdapterInfo &a = sg_ek_adapter_info;
    if (running) {
        EkClientLease lease;
        template_client = lease.tpl();
    }
    if (template_client == nullptr) {
        Log_e("mqtt device is offline, please chech network!");
        return EK_ERR_DM_NULL_PTR;
    }
    if (type != 2 && type != 3) {
        Log_e("dm sync flag(%d) invalid!", type);
        return EK_ERR_DM_INIT_PRM_NULL;
    }
    if (timeout_ms <= 0) {
        Log_e("dm sync timeout(%d) invalid!", timeout_ms);
        return EK_ERR_DM_INIT_PRM_NULL;
    }
    if (a.lock == nullptr) return EK_ERR_DM_NULL_PTR;
    HAL_MutexLock(a.lock);
    // The limit and its list are shared by the main loop and application threads.
    int wait = 0;
    if (!a.limit_info_list.admit(monotonic_seconds(), &wait)) {
        HAL_MutexUnlock(a.lock);
        Log_w("standard property update too frequently, wait %d sec", wait);
        return EK_ERR_DM_REQUEST_BUSY;
    }
    std::atomic<int> &flag = type == 2 ? sg_sync_flag_usr : sg_sync_flag_all;
    flag = type;
    int rc;
    if (running) {
        EkClientLease lease;
        rc = lease.tpl() ? IOT_Template_GetStatus(lease.tpl(), sync_reply_callback, &flag,
                                                  static_cast<uint32_t>(timeout_ms))
                         : NUBRA_ERR_MQTT_NO_CONN;
    } else {
        rc = IOT_Template_GetStatus(template_client, sync_reply_callback, &flag,
                                    static_cast<uint32_t>(timeout_ms));
    }
    if (rc != 0) {
        Log_e("Get data status fail, err: %d", rc);
        flag = 0;
        HAL_MutexUnlock(a.lock);
        return EK_ERR_DM_REPORT_BUSY;
    }
    // Over with the reply (its callback signals); the time-out bounds the wait.
    int result = 0;
    {
        std::unique_lock<std::mutex> lk(sg_sync_wait_lock);
        // An exit ends the wait too: ek_dm_exit waits for this thread.
        if (!sg_sync_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                                 [&] { return flag.load() == 0 || a.main_task_exit != 0; }) ||
            flag.load() != 0) {
            Log_e("standard property async update timeout");
            result = EK_ERR_DM_REPORT_BUSY;
        }
    }
    HAL_MutexUnlock(a.lock);
    return result;
}

}  // namespace

int nubra_ek_dm_standard_property_async(void *template_client, int timeout_ms, int type) {
    return property_sync(template_client, false, timeout_ms, type);
}

int nubra_ek_dm_running_property_sync(int timeout_ms, int type) {
    return property_sync(nullptr, true, timeout_ms, type);
}

namespace {

// Whether text[0..len) is one JSON value, with nothing but blanks around it.
bool one_json_value(const char *text, size_t len) {
    const char *end = nullptr;
    cJSON *v = cJSON_ParseWithLengthOpts(text, len, &end, false);
    if (v == nullptr) return false;
    cJSON_Delete(v);
    for (const char *p = end; p < text + len; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
    return true;
}

void send_msg_reply(void *, char *body, int32_t length, int32_t result) {
    if (result != 0 || body == nullptr) {
        Log_e("msg response failed, err_code %d", result);
        return;
    }
    auto *h = static_cast<ek_comm_http_handle *>(sg_ek_adapter_info.http_comm_handle);
    if (h == nullptr) return;
    std::string text(body, static_cast<size_t>(length));
    char token[48] = {0};
    char payload[512];
    int32_t payload_len = sizeof(payload);
    int32_t rc = nubra_ek_http_response_process(h, &text[0], token, h->use_https, payload, &payload_len);
    if (rc != 0) {
        Log_e("parse response failed");
        Log_e("send msg failed token:%s err_code %d", token, rc);
        return;
    }
    Log_i("send msg success, token:%s", token);
}

}  // namespace

int nubra_ek_send_msg(uint32_t msg_type, int id, char *ext, int ext_len, uint64_t timestamp) {
    auto *h = static_cast<ek_comm_http_handle *>(sg_ek_adapter_info.http_comm_handle);
    if (h == nullptr) return EK_ERR_DM_NULL_PTR;
    if (ext) {
        // The extra data is the value of "Ext": without a length, the whole text given.
        if (ext_len <= 0) ext_len = static_cast<int>(strnlen(ext, INT32_MAX));
        // Inserted as it is, so it must be one JSON value, or the body would be no JSON.
        if (!one_json_value(ext, static_cast<size_t>(ext_len))) {
            Log_e("send msg (type %d id %d) failed %d: its extra data is no JSON value",
                  static_cast<int>(msg_type), id, EK_ERR_DM_INIT_PRM_RANGE);
            return EK_ERR_DM_INIT_PRM_RANGE;
        }
    }
    char token[48];
    char salt[16];
    nubar_ek_create_client_token(token);
    nubar_ek_create_salt(salt);
    std::vector<char> body(ext && ext_len > kMsgExtInline ? static_cast<size_t>(ext_len) + 128
                                                          : kMsgBodySize);
    const char *type = msg_type ? "Notice" : "Event";
    int n;
    if (ext) {
        n = snprintf(
            body.data(), body.size(),
            "{\"s\":\"%s\",\"Type\": \"%s\",\"MessageID\": \"ID%d\",\"Timestamp\":%llu,\"Ext\": %.*s}", salt,
            type, id, static_cast<unsigned long long>(timestamp), ext_len, ext);
    } else {
        n = snprintf(body.data(), body.size(),
                     "{\"s\":\"%s\",\"Type\": \"%s\",\"MessageID\": \"ID%d\",\"Timestamp\":%llu}", salt, type,
                     id, static_cast<unsigned long long>(timestamp));
    }
    // A body cut by its buffer would be broken JSON: refuse it.
    if (n < 0 || static_cast<size_t>(n) >= body.size()) {
        Log_e("send msg (type %d id %d) failed %d", static_cast<int>(msg_type), id, EK_ERR_DM_INIT_PRM_RANGE);
        return EK_ERR_DM_INIT_PRM_RANGE;
    }
    http_msg_info info{};
    info.msg = body.data();
    info.token = token;
    info.method = const_cast<char *>("/v1/message/send");
    info.msg_len = static_cast<uint32_t>(n);
    int32_t rc = nubra_ek_comm_http_send_async(h, &info, send_msg_reply, nullptr);
    if (rc != 0) {
        Log_e("send msg (type %d id %d) failed %d", static_cast<int>(msg_type), id, rc);
        return rc;
    }
    Log_i("send msg (type %s id %d) success:%s", type, id, token);
    return 0;
}
