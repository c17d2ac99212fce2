// Records ffmpeg-made frames on one channel with the real recording threads, against the
// gateway and object-storage stand-ins, for tests/integration/test_cs_upload.py.
//   csup_probe <http|https> <product/device> <secret> <store dir> <ts|fmp4> <seconds>
//              <url> <obj_key> <secret id> <secret key> <token> [option...]
// Option: gop=<bytes> (ring size, and so the piece size: gop / 84), rate=<sampling rate>, g711a
// (A-law audio, converted to AAC by the recorder),
// restart=<ms> (the camera's clock starts again from 0 there, as a wrapped counter does, while
// the cloud's goes on), drop (a refused frame is not handed again, as a camera does: "pushes"
// lists [video, pts ms, result, cloud ms] of each), reply=<ms> (the storage's time-outs, for a
// storage that answers late on purpose)
// Output, one JSON line each: {"slice":{...}} per slice result, {"notify":n} per connection
// notice, and last {"done":bool,"segments":n,"rc":..,"audio":[pts ms of each audio frame taken]}.
#include <cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cs_balance.h"
#include "cs_comm.h"
#include "cs_event.h"
#include "cs_push.h"
#include "cs_upload.h"
#include "cs_video.h"
#include "ekora/video_sdk/ek_comm_http.h"
#include "ekora/video_sdk/ek_err.h"
#include "ekora/video_sdk/ek_sys.h"
#include "ekora/video_sdk/ek_time_manage.h"
#include "packer_support.h"
#include "probe_support.h"

namespace {

std::mutex g_out_lock;
std::vector<std::string> g_lines;

void keep(cJSON *j) {
    char *s = cJSON_PrintUnformatted(j);
    std::lock_guard<std::mutex> g(g_out_lock);
    g_lines.push_back(s);
    cJSON_free(s);
    cJSON_Delete(j);
}

int on_notify(int channel, ek_cs_notify_msg_type_e type, ek_cs_notify_msg_data *data) {
    if (type == EK_CS_AV_UPLOAD_STATE_MSG && data && data->av_result_info) {
        const ek_cs_upload_info_s *info = data->av_result_info;
        for (int i = 0; i < info->num; ++i) {
            const ek_cs_upload_slice_info_s &s = info->slice_info[i];
            cJSON *o = cJSON_CreateObject();
            cJSON *r = cJSON_AddObjectToObject(o, "slice");
            cJSON_AddNumberToObject(r, "channel", channel);
            cJSON_AddNumberToObject(r, "a", static_cast<double>(s.utc_sec_a));
            cJSON_AddNumberToObject(r, "b", static_cast<double>(s.utc_sec_b));
            cJSON_AddNumberToObject(r, "upload_size", s.upload_size);
            cJSON_AddNumberToObject(r, "total_size", s.total_size);
            cJSON_AddNumberToObject(r, "seq_a", s.frame_seq_a);
            cJSON_AddNumberToObject(r, "seq_b", s.frame_seq_b);
            cJSON_AddNumberToObject(r, "state", s.state);
            keep(o);
        }
        return 0;
    }
    cJSON *o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "notify", type);
    keep(o);
    return 0;
}

int slices_seen() {
    std::lock_guard<std::mutex> g(g_out_lock);
    int n = 0;
    for (const std::string &l : g_lines) n += l.rfind("{\"slice\"", 0) == 0;
    return n;
}

bool wait_for(const std::function<bool()> &done, int seconds) {
    return ek_test::wait_for(done, seconds * 1000);
}

// Nothing left to send: idle, or draining after a lost connection.
bool at_rest(uploading_info *slot) {
    return _get_set_up_info_state(slot, UPLOAD_IDLE, UPLOAD_IDLE) == 0 ||
           _get_set_up_info_state(slot, UPLOAD_CLEANUP, UPLOAD_CLEANUP) == 0;
}

template <size_t N>
void put(char (&field)[N], const char *v) {
    snprintf(field, N, "%s", v);
}

// url, storage path, key id, key and token from the command line (argv[7] to argv[11]).
template <typename Cred>
void fill_cred(Cred *c, char **argv, uint64_t expires) {
    put(c->url, argv[7]);
    put(c->storage_path, argv[8]);
    put(c->secret_id, argv[9]);
    put(c->secret_key, argv[10]);
    put(c->token, argv[11]);
    c->expires_utc = expires;
    c->useable = 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 12) return 2;
    const bool fmp4 = strcmp(argv[5], "fmp4") == 0;
    const double seconds = atof(argv[6]);
    uint32_t gop = 4u << 20;
    uint64_t life_s = 7200;  // of the upload credentials, from the start of the recording
    uint32_t rate = 48000;
    uint64_t restart_ms = 0;
    bool g711a = false;
    bool drop = false;
    for (int i = 12; i < argc; ++i) {
        if (strncmp(argv[i], "gop=", 4) == 0) gop = static_cast<uint32_t>(atoi(argv[i] + 4));
        if (strncmp(argv[i], "expires=", 8) == 0) life_s = static_cast<uint64_t>(atoi(argv[i] + 8));
        if (strncmp(argv[i], "rate=", 5) == 0) rate = static_cast<uint32_t>(atoi(argv[i] + 5));
        if (strncmp(argv[i], "restart=", 8) == 0) restart_ms = static_cast<uint64_t>(atoi(argv[i] + 8));
        if (strcmp(argv[i], "g711a") == 0) g711a = true;
        if (strcmp(argv[i], "drop") == 0) drop = true;
        if (strncmp(argv[i], "reply=", 6) == 0) {
            const uint32_t ms = static_cast<uint32_t>(atoi(argv[i] + 6));
            ek_cs_set_trans_time(ms, ms);
        }
    }

    cs_probe::Device dev(argv, EK_eLOG_WARN);
    if (dev.handle == nullptr || dev.error != 0) return dev.error != 0 ? dev.error : 3;
    void *handle = dev.handle;

    ek_test::TempDir media;
    std::string error;
    ek_test::AvSource src;
    src.seconds = seconds;
    src.gop = 50;  // a key frame every 2 s
    src.sample_rate = rate;
    src.g711a = g711a;
    std::vector<ek_test::Frame> frames = ek_test::make_av(media, src, &error);
    if (frames.empty()) {
        fprintf(stderr, "media: %s\n", error.c_str());
        return 4;
    }
    std::vector<uint64_t> cloud_ms;  // of each frame's push, after the start
    for (ek_test::Frame &f : frames) {
        cloud_ms.push_back(f.pts_ms);
        if (restart_ms && f.pts_ms >= restart_ms) f.pts_ms -= restart_ms;
    }

    if (nubra_ek_tm_update_ntp_time_sync(handle, 1, 5000) != 0) {
        fprintf(stderr, "no cloud time\n");
        return 6;
    }
    const uint64_t base_ms = nubra_ek_tm_get_current_time_ms();

    auto m = std::make_unique<cs_global_manage_s>();
    memset(m.get(), 0, sizeof(*m));
    m->comm_handle = handle;
    m->chl_num = 1;
    m->func_cb.ek_cs_notify_cb = on_notify;
    pthread_mutex_init(&m->vc_lock, nullptr);
    cs_video_channel_s &vc = m->vc[0];
    vc.chl_id = 0;
    vc.chl_params.channel_id = CS_SINGLE_CH;
    vc.chl_params.u32MaxGopSize = gop;
    vc.chl_params.av_fmt = ek_test::channel_format(EK_CM_VENC_TYPE_H264, EK_CM_AENC_MODE_MONO,
                                                   static_cast<ek_cm_aenc_sample_rate_e>(rate));
    if (g711a) vc.chl_params.av_fmt.eAudioType = EK_CM_AENC_TYPE_G711A;
    vc.chl_params.cs_fmt = fmp4 ? EK_CS_FORMAT_FMP4 : EK_CS_FORMAT_TS;
    if (cs_video_channel_setup(&vc) != 0) return 7;
    vc.is_enabled = 1;
    cs_video_manage_s &vm = vc.video_manage;
    const uint64_t expires = base_ms / 1000 + life_s;
    fill_cred(&vm.duro_video_info, argv, expires);
    put(vm.duro_video_info.stream_name, "stream-of-cam1");
    put(vm.duro_video_info.session_key, "session-key-1");
    if (fmp4) {
        fill_cred(&vm.duro_init_mp4_info, argv, expires);
        put(vm.init_mp4_file_name, "init_0123456789.mp4");
        snprintf(vm.init_mp4_full_url, sizeof(vm.init_mp4_full_url), "%s%sinit_0123456789.mp4", argv[7],
                 argv[8]);
    }
    put(vm.meta_shiftduration_buf, "604800");
    nubra_ek_cs_set_manage(m.get());
    cs_replies_open();
    nubra_ek_cs_event_init(m.get());
    nubra_ek_cs_set_status(EK_CS_WORKING_STATUS);
    nubra_ek_cs_set_balance_type(0, EK_CS_BALANCE_RUN_FULLTIME);

    int rc = cs_threads_start(m.get());
    int pushed = 0;
    cJSON *refused = cJSON_CreateArray();  // [frame index, result] of frames not taken
    cJSON *audio = cJSON_CreateArray();
    cJSON *pushes = cJSON_CreateArray();
    bool seen_video = false;
    for (size_t i = 0; i < frames.size(); ++i) {
        const ek_test::Frame &f = frames[i];
        if (rc != 0) break;
        nubra_ek_tm_set_current_time_ms(base_ms + cloud_ms[i]);
        int r = 0;
        // A full ring waits for the upload threads to free it.
        wait_for(
            [&] {
                r = ek_test::push_frame(
                    [](void *, void *pack, ek_cm_stream_type_e type, int) {
                        return static_cast<int32_t>(ek_cs_push_stream(CS_SINGLE_CH, type, pack));
                    },
                    nullptr, f);
                return drop || r != EK_ERR_CS_PRM_MALLOC_FAIL;
            },
            60);
        if (drop) {
            cJSON *p = cJSON_CreateArray();
            for (double v : {f.video ? 1.0 : 0.0, static_cast<double>(f.pts_ms), static_cast<double>(r),
                             static_cast<double>(base_ms + cloud_ms[i])})
                cJSON_AddItemToArray(p, cJSON_CreateNumber(v));
            cJSON_AddItemToArray(pushes, p);
        }
        if (r == 0) {
            ++pushed;
            if (!f.video) cJSON_AddItemToArray(audio, cJSON_CreateNumber(static_cast<double>(f.pts_ms)));
        } else if (seen_video || r != EK_ERR_CS_NEED_IDR_FRAME) {
            // Only audio ahead of the first picture may be refused (a segment opens at a key frame).
            cJSON *e = cJSON_CreateArray();
            cJSON_AddItemToArray(e, cJSON_CreateNumber(static_cast<double>(i)));
            cJSON_AddItemToArray(e, cJSON_CreateNumber(r));
            cJSON_AddItemToArray(refused, e);
        }
        seen_video = seen_video || f.video;
    }
    // The communication thread uploads the init segment of the packer's first fragment; the
    // stop below rebuilds the packer, so it waits for that upload.
    if (rc == 0 && fmp4 &&
        !wait_for([&] { return __atomic_load_n(&vm.is_init_mp4_upload, __ATOMIC_ACQUIRE) != 0; }, 60))
        rc = -1;
    if (rc == 0) rc = nubra_ek_cs_video_posetive_suspend(0, m.get(), SUSPEND_PERPETUAL);
    // Every segment ends in exactly one slice result: uploaded and reported, or given up.
    auto idle = [&] {
        return sta_list_is_empty(&vm.mq_push_to_upload) && sta_list_is_empty(&vm.mq_upload_to_rename) &&
               sta_list_is_empty(&vm.cs_report_msg_list) && sta_list_is_empty(&vm.upload_slice_info) &&
               at_rest(&vm.upload_info[0]) && at_rest(&vm.upload_info[1]);
    };
    // A generous deadline: under a sanitizer every upload behind a delaying storage takes longer.
    const bool done = rc == 0 && wait_for(idle, 240);
    if (rc != 0) fprintf(stderr, "recording failed: %d\n", rc);
    if (rc == 0 && !done) {
        auto state = [](uploading_info *slot) {
            pthread_mutex_lock(&slot->lock);
            const int st = static_cast<int>(slot->up_state);
            pthread_mutex_unlock(&slot->lock);
            return st;
        };
        fprintf(stderr, "not at rest: push %d rename %d report %d slices %d slots %d %d\n",
                sta_list_used_num(&vm.mq_push_to_upload), sta_list_used_num(&vm.mq_upload_to_rename),
                sta_list_used_num(&vm.cs_report_msg_list), sta_list_used_num(&vm.upload_slice_info),
                state(&vm.upload_info[0]), state(&vm.upload_info[1]));
    }
    cs_threads_stop(m.get());
    const int slices = slices_seen();
    nubra_ek_cs_set_status(EK_CS_FINISH_EXIT_STATUS);
    nubra_cs_video_deinit(m.get());
    cs_replies_close();
    nubra_ek_cs_set_manage(nullptr);
    dev.stop();
    for (const std::string &l : g_lines) printf("%s\n", l.c_str());
    cJSON *o = cJSON_CreateObject();
    cJSON_AddBoolToObject(o, "done", done);
    cJSON_AddNumberToObject(o, "slices", slices);
    cJSON_AddNumberToObject(o, "pushed", pushed);
    cJSON_AddItemToObject(o, "refused", refused);
    cJSON_AddItemToObject(o, "audio", audio);
    cJSON_AddItemToObject(o, "pushes", pushes);
    cJSON_AddNumberToObject(o, "rc", rc);
    char *s = cJSON_PrintUnformatted(o);
    printf("%s\n", s);
    cJSON_free(s);
    cJSON_Delete(o);
    return 0;
}
