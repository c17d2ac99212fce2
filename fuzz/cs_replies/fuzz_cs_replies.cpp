// The cloud-recording gateway answers through their reply handlers: segment, init segment,
// image and simple image credentials (one channel's and the lists), the report and terminate
// answers and the service plan (one channel's and the list). Input: a mode byte, then the
// document the gateway sends inside its reply, which the target wraps (and enciphers over
// HTTP) as the gateway does, or the reply text as it came. Mode: bits 0-3 the handler
// (modulo 10), bit 4 HTTPS, bit 5 the rest is the reply text, bit 6 the reply names the
// queued report or terminate message. Every kept credential is terminated in its slots and
// names its object-storage URL; every message keeps a state of its enumeration.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

#include "cs_balance.h"
#include "cs_manage.h"
#include "cs_msg.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "../fuzz_check.h"
#include "../gateway_wrap.h"

namespace {

constexpr char kToken[] = "7,prod,dev,1703400000.123";

DeviceInfo sg_dev = fuzz_gateway::device();
ek_comm_http_handle sg_handle{};
cs_global_manage_s *sg_manage = nullptr;

template <size_t N>
bool terminated(const char (&s)[N]) {
    return strnlen(s, N) < N;
}

template <typename Rec>
void check_cred(const Rec &r) {
    if (!r.useable) return;
    CHECK(terminated(r.storage_bucket) && terminated(r.storage_region) && terminated(r.storage_path));
    CHECK(terminated(r.secret_id) && terminated(r.secret_key) && terminated(r.token) && terminated(r.url));
    CHECK(r.url[0] != '\0' && r.expires_utc != 0);
}

template <typename Msg>
Msg *queue(sta_list *list) {
    void *data = nullptr;
    const sta_node_index i = sta_list_node_new(list, &data);
    CHECK(i >= 0);
    auto *m = static_cast<Msg *>(data);
    memset(m, 0, sizeof(*m));
    m->start = 1703400000;
    m->stop = 1703400060;
    memcpy(m->token, kToken, sizeof(kToken));
    m->state = CS_MSG_STATE_WAIT_RESP;
    sta_list_tail_push(list, i);
    return m;
}

template <typename Msg>
void check_state(const Msg *m) {
    CHECK(m->state == CS_MSG_STATE_WAIT_RESP || m->state == CS_MSG_STATE_RESP_OK ||
          m->state == CS_MSG_STATE_RESP_TIMEOUT);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    IOT_Log_Set_Level(eLOG_DISABLE);
    sg_handle.device_info = &sg_dev;
    nubra_ek_cs_set_comm_handle(&sg_handle);
    // Zeroed mutexes are default mutexes (glibc), as are the manage record's.
    sg_manage = new cs_global_manage_s;
    memset(sg_manage, 0, sizeof(*sg_manage));
    sg_manage->comm_handle = &sg_handle;
    for (int ch = 0; ch < CS_CHANNEL_MAX; ++ch) {
        sg_manage->vc[ch].chl_id = static_cast<uint8_t>(ch);
        sg_manage->vc[ch].is_enabled = 1;
    }
    nubra_ek_cs_set_manage(sg_manage);
    cs_replies_open();
    CHECK(nubra_cs_balance_init() == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const bool https = mode & 0x10;
    const char *doc = reinterpret_cast<const char *>(data + 1);
    std::string body = mode & 0x20 ? std::string(doc, size - 1)
                                   : fuzz_gateway::reply(https, mode & 0x40 ? kToken : "abc", doc, size - 1);
    sg_handle.use_https = https ? 1 : 0;
    const int ch = (mode >> 7) & 1;  // channel 0 or 1
    cs_video_channel_s *vc = &sg_manage->vc[ch];
    cs_video_manage_s *vm = &vc->video_manage;
    cs_event_manage_s *em = &vc->event_manage;
    switch ((mode & 0x0F) % 10) {
        case 0:
            _cs_create_upload_reply_cb(vm, &body[0], static_cast<int32_t>(body.size()), EK_EV_RESP_CB_OK);
            break;
        case 1:
            _cs_init_mp4_reply_cb(vm, &body[0], static_cast<int32_t>(body.size()), EK_EV_RESP_CB_OK);
            break;
        case 2:
            _create_image_reply_cb(&em->duro_image_info, &body[0], static_cast<int32_t>(body.size()),
                                   EK_EV_RESP_CB_OK);
            break;
        case 3:
            _create_simple_image_reply_cb(&em->duro_simple_image_info, &body[0],
                                          static_cast<int32_t>(body.size()), EK_EV_RESP_CB_OK);
            break;
        case 4:
            _create_upload_list_reply_cb(sg_manage, &body[0], static_cast<int32_t>(body.size()),
                                         EK_EV_RESP_CB_OK);
            break;
        case 5:
            _cs_init_mp4_list_reply_cb(sg_manage, &body[0], static_cast<int32_t>(body.size()),
                                       EK_EV_RESP_CB_OK);
            break;
        case 6:
        case 7: {
            const bool report = (mode & 0x0F) % 10 == 6;
            sta_list *list = report ? &vm->cs_report_msg_list : &vm->cs_terminate_msg_list;
            CHECK(sta_list_init(list, CS_MSG_LIST_NUM,
                                report ? sizeof(cs_report_msg) : sizeof(cs_ternimate_msg),
                                nullptr) == LIST_OK);
            if (report) {
                cs_report_msg *m = queue<cs_report_msg>(list);
                m->chl_index = static_cast<int8_t>(ch);
                _cs_report_reply_cb(m, &body[0], static_cast<int32_t>(body.size()), EK_EV_RESP_CB_OK);
                check_state(m);
            } else {
                cs_ternimate_msg *m = queue<cs_ternimate_msg>(list);
                m->chl_index = static_cast<int8_t>(ch);
                _cs_terminate_upload_reply_cb(m, &body[0], static_cast<int32_t>(body.size()),
                                              EK_EV_RESP_CB_OK);
                check_state(m);
            }
            sta_list_destroy(list);
            break;
        }
        case 8:
            _cs_status_reply_cb(reinterpret_cast<void *>(static_cast<uintptr_t>(ch)), &body[0],
                                static_cast<int32_t>(body.size()), EK_EV_RESP_CB_OK);
            break;
        default:
            _cs_status_list_reply_cb(nullptr, &body[0], static_cast<int32_t>(body.size()), EK_EV_RESP_CB_OK);
            break;
    }
    for (int c = 0; c < CS_CHANNEL_MAX; ++c) {
        cs_video_channel_s &v = sg_manage->vc[c];
        check_cred(v.video_manage.duro_video_info);
        if (v.video_manage.duro_video_info.useable)
            CHECK(terminated(v.video_manage.duro_video_info.session_key) &&
                  terminated(v.video_manage.duro_video_info.stream_name));
        check_cred(v.video_manage.duro_init_mp4_info);
        check_cred(v.event_manage.duro_image_info);
        check_cred(v.event_manage.duro_simple_image_info);
        // Each input starts from records that hold nothing.
        memset(&v.video_manage.duro_video_info, 0, sizeof(v.video_manage.duro_video_info));
        memset(&v.video_manage.duro_init_mp4_info, 0, sizeof(v.video_manage.duro_init_mp4_info));
        v.event_manage.duro_image_info.useable = 0;
        v.event_manage.duro_simple_image_info.useable = 0;
        cs_balance_info old_plan, new_plan;
        int32_t update = 0;
        cs_get_balance_http_local(static_cast<uint8_t>(c), &old_plan, &new_plan, &update);
    }
    return 0;
}
