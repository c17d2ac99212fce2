// The voice and video call glue against the voice-call stand-in over TLS (the glue's own
// network table, the test CA): registration once, the refusals that never reach the service,
// and the call payload arriving at the service as the glue wrote it.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "av/ek_avt_chn_mgmt.h"
#include "av/ek_avt_voip.h"
#include "ek_err.h"
#include "fake_camera_p2p.h"
#include "log_capture.h"
#include "vc_support.h"
#include "voice_call_settings.h"

namespace {

int count_path(vctest::StandIn &s, const char *path) {
    int n = 0;
    for (cJSON *r : s.records()) {
        const cJSON *p = cJSON_GetObjectItemCaseSensitive(r, "path");
        if (cJSON_IsString(p) && std::strcmp(p->valuestring, path) == 0) ++n;
    }
    return n;
}

struct VoipGlue : ::testing::Test {
    vctest::StandIn service{true, "127.0.0.1", {"--port", std::to_string(VC_SET_API_PORT)}};
    vctest::TempDir dir;
    hxvoip_os_impl_t os = vctest::test_os();
    voip_video_info_s video{EK_CM_VENC_TYPE_H264, EK_CM_PIXEL_VARIABLE};

    int init(const char *ticket = "ticket-1") {
        return ek_avt_voip_init(&os, VOIP_HXA_TYPE_DEBUG, dir.path().c_str(), "model-1", "sn-1", "app-1",
                                ticket);
    }
    int call(voip_video_info_s v) {
        return ek_avt_voip_call(EK_CM_STREAM_TYPE_VIDEO, "open-1", "sn-1", "model-1", "app-1", v, 1, 0);
    }
    void TearDown() override {
        ek_avt_voip_exit();
        nubra_ek_avt_chn_mgmt_deinit();
    }
};

TEST_F(VoipGlue, RegistersOnce) {
    EXPECT_EQ(ek_avt_voip_init(nullptr, VOIP_HXA_TYPE_DEBUG, dir.path().c_str(), "m", "s", "a", "t"), -1);
    EXPECT_EQ(ek_avt_voip_init(&os, VOIP_HXA_TYPE_DEBUG, dir.path().c_str(), "m", "s", "a", nullptr), -1);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(count_path(service, "/device/key/get"), 1);
    ek_avt_voip_exit();
    // Registered already: the identity file is enough.
    ASSERT_EQ(init("another-ticket"), 0);
    EXPECT_EQ(count_path(service, "/device/key/get"), 1);
    ek_avt_voip_exit();
    // A refused ticket is the service's code, negated, and leaves the glue uninitialised.
    vctest::TempDir other;
    EXPECT_EQ(ek_avt_voip_init(&os, VOIP_HXA_TYPE_DEBUG, other.path().c_str(), "model-2", "sn-2", "app-1",
                               "denied"),
              -40003);
    EXPECT_EQ(call(video), EK_ERR_AVT_INPUT_PARAM_INVAILD);
}

TEST_F(VoipGlue, RefusalsNeverReachTheService) {
    EXPECT_EQ(call(video), EK_ERR_AVT_INPUT_PARAM_INVAILD);  // not initialised
    ASSERT_EQ(init(), 0);
    struct {
        voip_video_info_s v;
        int rc;
    } cases[] = {
        {{EK_CM_VENC_TYPE_H264, EK_CM_PIXEL_TYPE_BUTT}, EK_ERR_AVT_INPUT_PARAM_INVAILD},
        {{EK_CM_VENC_TYPE_BUTT, EK_CM_PIXEL_VARIABLE}, EK_ERR_AVT_INPUT_PARAM_INVAILD},
        // Accepted settings get as far as the P2P information, which no engine has made here.
        {{EK_CM_VENC_TYPE_H265, EK_CM_PIXEL_480x640}, EK_ERR_AVT_FAILED},
        {{EK_CM_VENC_TYPE_H264, EK_CM_PIXEL_VARIABLE}, EK_ERR_AVT_FAILED},
    };
    for (const auto &c : cases) EXPECT_EQ(call(c.v), c.rc) << c.v.v_enc << " " << c.v.pixel;
    EXPECT_EQ(ek_avt_voip_call(EK_CM_STREAM_TYPE_AUDIO, nullptr, "sn-1", "model-1", "app-1", video, 0, 0),
              EK_ERR_AVT_INPUT_PARAM_INVAILD);

    // A viewer is connected: busy, before anything else is looked at.
    ASSERT_EQ(nubra_ek_avt_chn_mgmt_init(2, 1), 0);
    EXPECT_EQ(ek_avt_voip_is_busy(), 0);
    avt_stream_info_s *slot = nubra_ek_avt_get_idle_stream("viewer-1", 0, eAVT_RECV_COMMAND);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(ek_avt_voip_is_busy(), 1);
    EXPECT_EQ(call(video), EK_ERR_AVT_REQ_CHN_BUSY);
    // Nothing live or playback to end: nothing stopped.
    EXPECT_EQ(ek_avt_voip_hang_up(), 0);
    nubra_ek_avt_release_stream_handle(slot);
    EXPECT_EQ(ek_avt_voip_is_busy(), 0);

    EXPECT_EQ(count_path(service, "/device/login"), 0);
    EXPECT_EQ(count_path(service, "/device/call"), 0);
}

const cJSON *last_call(vctest::StandIn &s) {
    const cJSON *out = nullptr;
    for (cJSON *r : s.records()) {
        const cJSON *p = cJSON_GetObjectItemCaseSensitive(r, "path");
        if (cJSON_IsString(p) && std::strcmp(p->valuestring, "/device/call") == 0) out = r;
    }
    return out;
}

// A whole call: the service sees the members, and the payload the glue wrote (quotes and
// backslashes of the P2P information and the model id included) comes out of the request as
// one JSON text with every value intact: escaped once, by the client.
TEST_F(VoipGlue, CallCarriesThePayloadIntact) {
    const char *model = "model \"q\" \\ back\\slash";
    ASSERT_EQ(
        ek_avt_voip_init(&os, VOIP_HXA_TYPE_DEMO, dir.path().c_str(), model, "sn-1", "app-1", "ticket-1"), 0);
    fake_p2p::state().zelp_info = "ZELP\\x\"y\"%2.4.45";
    ASSERT_EQ(ek_avt_voip_call(EK_CM_STREAM_TYPE_AUDIO, "open-1", "sn-1", model, "app-1",
                               {EK_CM_VENC_TYPE_H265, EK_CM_PIXEL_320x240}, 0, 1),
              0);
    const cJSON *rec = last_call(service);
    ASSERT_NE(rec, nullptr);
    const cJSON *body = cJSON_GetObjectItemCaseSensitive(rec, "body");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(body, "room_type")->valuestring, "voice");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(body, "openid")->valuestring, "open-1");
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(body, "caller_camera_status")->valueint,
              HX_CLOUDVOIP_MEMBER_CAMERA_STATUS_CLOSE);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(body, "listener_camera_status")->valueint,
              HX_CLOUDVOIP_MEMBER_CAMERA_STATUS_OPEN);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(body, "version_type")->valueint, HX_HXA_FLAVOR_DEMO);
    const cJSON *payload = cJSON_GetObjectItemCaseSensitive(body, "payload");
    ASSERT_TRUE(cJSON_IsString(payload));
    cJSON *inner = cJSON_Parse(payload->valuestring);
    ASSERT_NE(inner, nullptr) << payload->valuestring;
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(inner, "zelpInfo")->valuestring, "ZELP\\x\"y\"%2.4.45");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(inner, "modelId")->valuestring, model);
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(inner, "SN")->valuestring, "sn-1");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(inner, "v_enc")->valuestring, "1");
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(inner, "pixel")->valuestring, "2");
    EXPECT_EQ(std::strlen(cJSON_GetObjectItemCaseSensitive(inner, "rid")->valuestring), 40u);
    cJSON_Delete(inner);

    // A service refusal comes back as the service's code, negated.
    EXPECT_EQ(ek_avt_voip_call(EK_CM_STREAM_TYPE_VIDEO, "busy-user", "sn-1", model, "app-1", video, 1, 1),
              -40013);
    fake_p2p::state().zelp_info = nullptr;
}

// The client escapes the payload once when it writes its request; the glue hands it plain
// JSON, so what the service reads back is the glue's text, and that text is JSON.
TEST_F(VoipGlue, PayloadArrivesIntact) {
    ASSERT_EQ(init(), 0);
    const char *model = "model \"q\" \\ back\\slash";
    const char *zelp = "ZELP\\x\"y\"%2.4.45";
    char payload[EK_AVT_VOIP_PAYLOAD_MAX + 1];
    const int n = nubra_avt_voip_payload(payload, sizeof payload, "PROD\"1", "cam\\1", zelp, model, "app\t1",
                                         "sn-1", "0123456789abcdef0123456789abcdef01234567",
                                         {EK_CM_VENC_TYPE_H265, EK_CM_PIXEL_480x352});
    ASSERT_GT(n, 0);
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(payload));

    cJSON *mine = cJSON_Parse(payload);
    ASSERT_NE(mine, nullptr) << payload;
    const struct {
        const char *key, *value;
    } members[] = {{"productId", "PROD\"1"},
                   {"deviceName", "cam\\1"},
                   {"zelpInfo", zelp},
                   {"modelId", model},
                   {"hxaAppId", "app\t1"},
                   {"SN", "sn-1"},
                   {"rid", "0123456789abcdef0123456789abcdef01234567"},
                   {"v_enc", "1"},
                   {"pixel", "3"}};
    const cJSON *item = mine->child;
    for (const auto &m : members) {  // in this order, all strings
        ASSERT_NE(item, nullptr);
        EXPECT_STREQ(item->string, m.key);
        ASSERT_TRUE(cJSON_IsString(item)) << m.key;
        EXPECT_STREQ(item->valuestring, m.value);
        item = item->next;
    }
    EXPECT_EQ(item, nullptr);
    cJSON_Delete(mine);

    hx_cloudvoip_member_t caller = {"", "sn-1", HX_CLOUDVOIP_MEMBER_CAMERA_STATUS_OPEN};
    hx_cloudvoip_member_t listener = {"callee_name", "open-1", HX_CLOUDVOIP_MEMBER_CAMERA_STATUS_CLOSE};
    ASSERT_EQ(hx_cloudvoip_client_call(HX_CLOUDVOIP_SESSION_VIDEO, &caller, &listener, nullptr, payload), 0);
    std::string received;
    for (cJSON *r : service.records()) {
        const cJSON *body = cJSON_GetObjectItemCaseSensitive(r, "body");
        const cJSON *p = cJSON_GetObjectItemCaseSensitive(body, "payload");
        if (cJSON_IsString(p)) received = p->valuestring;
    }
    EXPECT_EQ(received, payload);
}

// Every live and playback stream is told and stopped, other sessions are left alone. The AV
// transport is not running here, so each step reports the missing stream.
TEST(VoipHangUp, EndsLiveAndPlaybackOnly) {
    ASSERT_EQ(nubra_ek_avt_chn_mgmt_init(2, 2), 0);
    ASSERT_NE(nubra_ek_avt_get_idle_stream("viewer-1", 5, eAVT_VIDEO_RES_HD), nullptr);
    ASSERT_NE(nubra_ek_avt_get_idle_stream("viewer-1", 5, eAVT_RECV_STREAM), nullptr);
    ASSERT_NE(nubra_ek_avt_get_idle_stream("viewer-2", 6, eAVT_PLAYBACK_STREAM), nullptr);
    ASSERT_NE(nubra_ek_avt_get_idle_stream("viewer-2", 6, eAVT_DOWNLOAD_FILE), nullptr);
    LogCapture log;
    EXPECT_EQ(ek_avt_voip_hang_up(), EK_ERR_AVT_CHN_NOT_EXIT);
    EXPECT_TRUE(log.contains("send visitor 0 channel 5 stream 2 finish failed -305")) << log.all();
    EXPECT_TRUE(log.contains("send visitor 1 channel 6 stream 3 finish message failed -305")) << log.all();
    EXPECT_TRUE(log.contains("send visitor 1 channel 6 stream 3 finish failed -305")) << log.all();
    EXPECT_FALSE(log.contains("stream 4 ")) << log.all();
    EXPECT_FALSE(log.contains("stream 6 ")) << log.all();
    nubra_ek_avt_chn_mgmt_deinit();
    EXPECT_EQ(ek_avt_voip_hang_up(), 0);
}

TEST(VoipPayload, RefusesWhatDoesNotFit) {
    char out[EK_AVT_VOIP_PAYLOAD_MAX + 1];
    const voip_video_info_s v{EK_CM_VENC_TYPE_H264, EK_CM_PIXEL_VARIABLE};
    const std::string quotes(300, '"');  // 600 characters once escaped
    EXPECT_EQ(nubra_avt_voip_payload(out, sizeof out, "p", "d", quotes.c_str(), "m", "a", "s", "r", v), -1);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(nubra_avt_voip_payload(out, sizeof out, "p", "d", nullptr, "m", "a", "s", "r", v), -1);
    EXPECT_GT(nubra_avt_voip_payload(out, sizeof out, "p", "d", "z", "m", "a", "s", "r", v), 0);
    EXPECT_EQ(nubra_avt_voip_payload(out, 10, "p", "d", "z", "m", "a", "s", "r", v), -1);
}

}  // namespace
