// The video service's messages on its MQTT topic, delivered through the MQTT client to the
// service messaging's dispatch: the "configureP2P" and "configureDNS" pushes the SDK
// registers (each answered), and the reply to a pending "getP2PConfig" request named by its
// token "fuzz-token-1". Input: the payload of one PUBLISH on the service topic. The session
// survives every payload and no request stays pending past its reply.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/ek_avt_message.h"
#include "core/ek_cs_comm.h"
#include "core/ek_dns.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_sys.h"
#include "fake_broker.h"
#include "utils_timer.h"
#include "../fuzz_check.h"

namespace {

constexpr char kPid[] = "FUZZPID001";
constexpr char kName[] = "dev";
constexpr char kTopic[] = "$video/down/service/FUZZPID001/dev";

char sg_dir[] = "/tmp/fuzz_video_mqtt.XXXXXX";
Nubra_IoT_Client *sg_client = nullptr;
void *sg_comm = nullptr;  // the subscription keeps its address
DeviceInfo sg_dev{};

void remove_dir() {
    const std::string file = std::string(sg_dir) + "/mr_ekora_cfg.conf";
    unlink(file.c_str());
    unlink((file + ".tmp").c_str());
    rmdir(sg_dir);
}

void drain() {
    Timer timer;
    countdown_ms(&timer, 5);
    uint8_t type = 0;
    while (sg_client->is_connected && fuzz_broker::pending())
        if (cycle_for_read(sg_client, &timer, &type, QOS0) != NUBRA_RET_SUCCESS) break;
    fuzz_broker::g_answers.clear();
}

int pending_tokens() {
    auto *h = static_cast<cs_comm_handle *>(sg_comm);
    int n = 0;
    void *data = nullptr;
    pthread_mutex_lock(&h->token_lock);
    for (sta_node_index i = sta_list_head_read(&h->msg_token_list, &data); i >= 0;
         i = sta_list_read_next(&h->msg_token_list, &data, i))
        ++n;
    pthread_mutex_unlock(&h->token_lock);
    return n;
}

void clear_tokens() {
    auto *h = static_cast<cs_comm_handle *>(sg_comm);
    void *data = nullptr;
    pthread_mutex_lock(&h->token_lock);
    for (sta_node_index i; (i = sta_list_head_read(&h->msg_token_list, &data)) >= 0;)
        sta_list_pop_node(&h->msg_token_list, i);
    pthread_mutex_unlock(&h->token_lock);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    IOT_Log_Set_Level(eLOG_DISABLE);
    if (mkdtemp(sg_dir) == nullptr || nubra_ek_sys_cfg_init(sg_dir) != 0) abort();
    atexit(remove_dir);
    snprintf(sg_dev.product_id, sizeof(sg_dev.product_id), "%s", kPid);
    snprintf(sg_dev.device_name, sizeof(sg_dev.device_name), "%s", kName);
    sg_client = fuzz_broker::connected_client(kPid, kName);
    CHECK(nubra_cs_comm_init(&sg_comm, sg_client, &sg_dev) == 0 && sg_comm != nullptr);
    CHECK(nubra_ek_dns_domain_init(&sg_dev) == 0);
    CHECK(nubra_ek_dns_mqtt_reg(sg_comm) == 0);
    CHECK(nubra_ek_zelp_auto_cfg_mqtt_reg(sg_comm) == 0);
    CHECK(nubra_cs_comm_reg(sg_comm, "getP2PConfig", "getP2PConfigReply", nubra_avt_zelp_config_reply,
                            nullptr) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char msg[] = "{\"method\":\"getP2PConfig\",\"clientToken\":\"fuzz-token-1\",\"params\":{}}";
    char method[] = "getP2PConfig";
    char token[] = "fuzz-token-1";
    CHECK(nubra_cs_comm_send(sg_comm, msg, method, token) == 0);
    fuzz_broker::g_input = fuzz_broker::publish_packet(kTopic, data, size, false);
    fuzz_broker::g_input_pos = 0;
    drain();
    CHECK(sg_client->is_connected);  // one well-formed packet never ends the session
    CHECK(pending_tokens() <= 1);
    clear_tokens();
    return 0;
}
