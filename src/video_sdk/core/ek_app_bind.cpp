// App binding: the binding token and the unbind request go up on the device cloud's service
// topic; the caller waits for the reply to its call.
#include <cJSON.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/ek_dm_client.h"
#include "ekora/device_cloud/nubra_iot_export.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_app_bind.h"
#include "ekora/video_sdk/ek_dm_core.h"
#include "service_mqtt.h"

namespace {

constexpr int kNotReady = -1001;
constexpr uint32_t kStepMs = 200;
constexpr int kSubscribeWaitMs = 10000;
constexpr int kSubscribeStepMs = 50;

// One kind of call: the token it waits for and whether its reply came.
struct Pending {
    std::mutex lock;
    std::condition_variable cv;
    std::string token;
    bool replied = false;
};

Pending g_bind;
Pending g_unbind;

void complete(Pending &p, const char *token) {
    std::lock_guard<std::mutex> g(p.lock);
    if (p.token.empty()) return;  // no call waits
    // A reply that carries a client token answers the call of that token (a late answer to an
    // earlier call names that call's); the cloud's replies carry "method" and "code" only, and
    // such a reply answers the call of its method that waits.
    if (token != nullptr && p.token != token) return;
    p.replied = true;
    p.cv.notify_all();
}

void on_reply(void *, const char *msg, uint32_t) {
    if (msg == nullptr) {
        Log_e("params is null");
        return;
    }
    Log_d("recv: %s", msg);
    cJSON *root = cJSON_Parse(msg);
    const cJSON *method = cJSON_GetObjectItemCaseSensitive(root, "method");
    const cJSON *code = cJSON_GetObjectItemCaseSensitive(root, "code");
    const cJSON *token = cJSON_GetObjectItemCaseSensitive(root, "clientToken");
    const char *token_text = cJSON_IsString(token) ? token->valuestring : nullptr;
    if (!cJSON_IsNumber(code)) {
        Log_e_limited("reply code error: %s", "");
    } else if (code->valuedouble != 0) {
        char text[24];
        snprintf(text, sizeof(text), "%.0f", code->valuedouble);
        Log_e_limited("reply code error: %s", text);
    } else if (!cJSON_IsString(method)) {
        complete(g_bind, token_text);
        complete(g_unbind, token_text);
    } else if (strncmp(method->valuestring, "unbind_device_reply", 19) == 0) {
        complete(g_unbind, token_text);
    } else if (strncmp(method->valuestring, "app_bind_token_reply", 20) == 0) {
        complete(g_bind, token_text);
    }
    cJSON_Delete(root);
}

std::string json_string(const char *text) {
    cJSON *s = cJSON_CreateString(text ? text : "");
    char *printed = s ? cJSON_PrintUnformatted(s) : nullptr;
    std::string out = printed ? printed : "\"\"";
    cJSON_free(printed);
    cJSON_Delete(s);
    return out;
}

// Whether the service topic is subscribed on the client of `generation`: 1 yes, 0 not yet,
// -1 when that client is gone. Looked at under a lease that is let go before any wait.
int service_ready(uint64_t generation) {
    EkClientLease lease;
    if (!lease.alive(generation)) return -1;
    return nubra_service_mqtt_is_ready(lease.live_mqtt()) ? 1 : 0;
}

// Publishes the request built from the client token and waits for its reply: the wait ends
// with the reply, at the timeout, or when the client the request went out on is gone. The
// client is held only while something is sent, never while the subscription or the reply is
// awaited, so an outage meanwhile never holds up the connection core.
template <typename Build>
int call(Pending &p, eServiceEvent event, int timeout_ms, const char *fail_text, Build build) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    uint64_t generation;
    int rc;
    {
        EkClientLease lease;
        void *client = lease.mqtt();
        if (client == nullptr) {
            Log_e("mqtt client not ready");
            return kNotReady;
        }
        generation = lease.generation();
        rc = nubra_service_mqtt_subscribe(nubra_ek_dm_get_ProductId(), nubra_ek_dm_get_DeviceName(), client);
    }
    // The SUBACK, up to the service topic's own bound of about 10 s.
    const auto sub_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSubscribeWaitMs);
    while (rc == 1) {
        const int ready = service_ready(generation);
        if (ready != 0) {
            rc = ready > 0 ? 0 : NUBRA_ERR_FAILURE;
        } else if (std::chrono::steady_clock::now() >= sub_deadline) {
            Log_e("service topic subscribe timeout!");
            rc = NUBRA_ERR_FAILURE;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(kSubscribeStepMs));
        }
    }
    if (rc != 0) {
        Log_e("service init failed: %d", rc);
        return EK_ERR_DM_REPORT_BUSY;
    }
    if (nubra_service_mqtt_event_register(event, on_reply, nullptr) != 0) {
        Log_e("register service event %d fail", static_cast<int>(event));
        return EK_ERR_DM_REPORT_BUSY;
    }
    {
        EkClientLease lease;
        // The client the subscription was made on, online: else the request cannot go.
        void *client = lease.runs(generation) ? lease.mqtt() : nullptr;
        if (client == nullptr) {
            Log_e("mqtt client not ready");
            return kNotReady;
        }
        const char *pid = nubra_ek_dm_get_ProductId();
        char token[96];
        snprintf(token, sizeof(token), "%s-%u", pid, static_cast<unsigned>(HAL_GetTimeMs()));
        {
            std::lock_guard<std::mutex> g(p.lock);
            p.token = token;
            p.replied = false;
        }
        const std::string msg = build(json_string(token));
        if (nubra_service_mqtt_post_msg(client, msg.c_str(), 0) < 0) {
            Log_e("service mqtt post msg failed");
            std::lock_guard<std::mutex> g(p.lock);
            p.token.clear();
            return EK_ERR_DM_REPORT_BUSY;
        }
    }
    std::unique_lock<std::mutex> lk(p.lock);
    while (!p.replied) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        const auto step = now + std::chrono::milliseconds(kStepMs);
        p.cv.wait_until(lk, step < deadline ? step : deadline, [&] { return p.replied; });
        if (p.replied) break;
        lk.unlock();
        bool alive;
        {
            EkClientLease lease;
            alive = lease.alive(generation);
        }
        lk.lock();
        if (!alive) break;
    }
    const int result = p.replied ? 0 : EK_ERR_DM_REPORT_EVENT_FAIL;
    if (result != 0) Log_e("%s", fail_text);
    p.token.clear();
    p.replied = false;
    return result;
}

}  // namespace

extern "C" {

int ek_ad_send_bind_info(char *token, int timeout_ms) {
    const std::string value = json_string(token);
    return call(g_bind, eSERVICE_APP_BIND_TOKEN_REPLY, timeout_ms, "send bind token failed or timeout",
                [&](const std::string &client_token) {
                    return "{\"method\":\"app_bind_token\",\"clientToken\":" + client_token +
                           ",\"params\": {\"token\":" + value + "}}";
                });
}

int ek_ad_unbind_device_request(int timeout_ms) {
    const std::string name = json_string(nubra_ek_dm_get_DeviceName());
    const std::string pid = json_string(nubra_ek_dm_get_ProductId());
    return call(g_unbind, eSERVICE_UNBIND_DEV_REPLY, timeout_ms, "send unbind device failed or timeout",
                [&](const std::string &client_token) {
                    return "{\"method\":\"unbind_device_request\", \"clientToken\":" + client_token +
                           ", \"deviceName\":" + name + ", \"productId\":" + pid + "}";
                });
}

}  // extern "C"
