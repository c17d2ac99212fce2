// Start and stop of cloud recording.
#include "cs_controller.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cloud_storage_settings.h"

#include "cs_balance.h"
#include "cs_comm.h"
#include "cs_event.h"
#include "cs_msg.h"
#include "cs_push.h"
#include "cs_upload.h"
#include "cs_video.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_err.h"

namespace {

constexpr int kPlanTries = 3;
constexpr int kInitMp4Tries = 3;
constexpr int32_t kVideoKeyTries = 3;

// Init and exit of one process never overlap.
std::mutex sg_cs_init_lock;

const ek_cs_channel_params_s *last_set_for(const ek_cs_init_parm_s *p, int ch) {
    const ek_cs_channel_params_s *found = nullptr;
    for (int i = 0; i < p->channel_num; ++i)
        if (static_cast<int>(p->ch_params[i].channel_id) == ch) found = &p->ch_params[i];
    return found;
}

cs_balance_status_e plan_status(const cs_balance_info &plan) {
    if (plan.cs_switch == 0) return EK_CS_BALANCE_STOP_NONE;
    if (plan.cs_type == CS_TYPE_FULL_TIME) return EK_CS_BALANCE_RUN_FULLTIME;
    if (plan.cs_type == CS_TYPE_EVENT) return EK_CS_BALANCE_RUN_EVENT;
    return EK_CS_BALANCE_STOP_NONE;
}

// What a failed init built is released again.
int32_t init_failed(cs_global_manage_s *m, int32_t rc, bool vc_lock, bool events) {
    cs_replies_close();
    if (events) nubra_ek_cs_event_deinit(m);
    nubra_cs_video_deinit(m);
    for (cs_video_channel_s &vc : m->vc) vc.is_enabled = 0;
    if (vc_lock) pthread_mutex_destroy(&m->vc_lock);
    nubra_ek_cs_set_status(EK_CS_INIT_FAILED);
    return rc;
}

// Storage days as seconds, the text the segments' metadata carries (15 digits at most).
void set_shift_duration(cs_video_manage_s *vm, int32_t days) {
    const std::string secs = std::to_string(days > 0 ? static_cast<uint64_t>(days) * 86400u : 0u);
    memcpy(vm->meta_shiftduration_buf, secs.c_str(), secs.size() + 1);
}

// Nothing of the channel left to upload, copy or report.
bool video_settled(cs_video_channel_s *vc) {
    cs_video_manage_s *vm = &vc->video_manage;
    if (!sta_list_is_empty(&vm->mq_push_to_upload) || !sta_list_is_empty(&vm->mq_upload_to_rename) ||
        !sta_list_is_empty(&vm->cs_report_msg_list))
        return false;
    for (uploading_info &slot : vm->upload_info) {
        if (_get_set_up_info_state(&slot, UPLOAD_IDLE, UPLOAD_IDLE) != 0 &&
            _get_set_up_info_state(&slot, UPLOAD_CLEANUP, UPLOAD_CLEANUP) != 0)
            return false;
    }
    return true;
}

// The open segments are closed and go out as at a stream stop; the events still running end
// with them and are reported by the communication thread once their video is. Bounded: a
// storage or cloud that does not answer costs at most the setting's wait.
void close_and_drain(cs_global_manage_s *m) {
    for (cs_video_channel_s &vc : m->vc) {
        if (!vc.is_enabled) continue;
        cs_video_manage_s *vm = &vc.video_manage;
        // A push that passed its checks before the status changed finishes first.
        pthread_mutex_lock(&vm->push_lock);
        const bool open = vc.mux_func.cs_muxer_is_file_open(vm->mux_pack_handle) != 0;
        pthread_mutex_unlock(&vm->push_lock);
        cs_event_stop_running(vc.chl_id, m);
        if (open) nubra_ek_cs_video_posetive_suspend(vc.chl_id, m, SUSPEND_PERPETUAL);
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(CS_SET_EXIT_UPLOAD_WAIT_MS);
    // Once the video is out, an event's final report follows within a few visits of the
    // communication thread; one whose video never came is not waited for longer than that.
    constexpr auto kEventGrace = std::chrono::milliseconds(1500);
    clock::time_point video_done{};
    for (;;) {
        bool video = true, events = true;
        for (cs_video_channel_s &vc : m->vc) {
            if (!vc.is_enabled) continue;
            if (!video_settled(&vc)) video = false;
            if (cs_event_any_taken(&vc.event_manage)) events = false;
        }
        const auto now = clock::now();
        if (!video)
            video_done = clock::time_point{};
        else if (video_done == clock::time_point{})
            video_done = now;
        if (video && (events || now - video_done >= kEventGrace)) return;
        if (now >= deadline) {
            Log_w("cs exit: uploads and reports not done within %d ms", CS_SET_EXIT_UPLOAD_WAIT_MS);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Every channel's span is terminated at once, each on a thread of its own: a gateway that does
// not answer costs the exit one wait (ended by the exit's deadline), not one per channel.
void terminate_all(cs_global_manage_s *m) {
    std::vector<std::thread> senders;
    for (cs_video_channel_s &vc : m->vc) {
        if (!vc.is_enabled) continue;
        const uint8_t ch = vc.chl_id;
        try {
            senders.emplace_back([m, ch] { nubra_ek_cs_upload_terminate_sync(ch, m); });
        } catch (const std::system_error &) {
            nubra_ek_cs_upload_terminate_sync(ch, m);
        }
    }
    for (std::thread &t : senders) t.join();
}

bool video_useable(cs_video_manage_s *vm) {
    pthread_mutex_lock(&vm->duro_video_lock);
    const bool ok = vm->duro_video_info.useable != 0;
    pthread_mutex_unlock(&vm->duro_video_lock);
    return ok;
}

}  // namespace

extern "C" {

int32_t nubra_ek_cs_init(ek_cs_init_parm_s *param) {
    std::lock_guard<std::mutex> serial(sg_cs_init_lock);
    if (nubra_ek_cs_get_status() == EK_CS_WORKING_STATUS) {
        Log_e("cs have initial, and please exit!");
        return EK_ERR_CS_INIT_REPEAT;
    }
    if (param == nullptr || param->channel_num <= 0 || param->channel_num > CS_CHANNEL_MAX ||
        param->ch_params == nullptr)
        return EK_ERR_CS_PRM_NOT_AVAILABLE;
    // A record left by an earlier exit or failed init is used again: anything that still holds
    // its address reads a record that exists.
    cs_global_manage_s *m = nubra_ek_cs_get_manage();
    if (m == nullptr) {
        m = static_cast<cs_global_manage_s *>(HAL_Malloc(sizeof(cs_global_manage_s)));
        if (m == nullptr) {
            Log_e("cs malloc fail");
            return EK_ERR_CS_PRM_MALLOC_FAIL;
        }
    }
    memset(m, 0, sizeof(*m));
    nubra_ek_cs_set_manage(m);
    m->chl_num = static_cast<uint8_t>(param->channel_num);
    m->func_cb = param->func_cb;
    m->comm_handle = nubra_ek_cs_comm_handle();

    int plan_failures = 0;
    for (int ch = 0; ch < CS_CHANNEL_MAX; ++ch) {
        const ek_cs_channel_params_s *set = last_set_for(param, ch);
        if (set == nullptr) continue;
        cs_video_channel_s *vc = &m->vc[ch];
        vc->chl_id = static_cast<uint8_t>(ch);
        vc->chl_params = *set;
        cs_balance_info plan{};
        while (cs_get_balance_http_sync(static_cast<uint8_t>(ch), &plan) != 0) {
            Log_e("channel:%d Get cloud storage balance fail, please check the network connection status",
                  ch);
            // A failed query ends init with an error code, never with the query's own result.
            if (++plan_failures >= kPlanTries)
                return init_failed(m, EK_ERR_CS_QUERY_SERVICE_TIMEOUT, false, false);
        }
        const cs_balance_status_e status = plan_status(plan);
        __atomic_store_n(&vc->balance_type, status, __ATOMIC_RELEASE);
        if (plan.cs_type != 0 && plan.cs_switch != 0)
            set_shift_duration(&vc->video_manage, plan.cs_days);
        else
            Log_i("channel:%d this device not have cloud storage balance, or cloud storage is closed", ch);
        int32_t rc = cs_video_channel_setup(vc);
        if (rc != 0) {
            Log_e("cs video init fail, rc:%d", rc);
            cs_video_channel_release(vc);
            return init_failed(m, rc, false, false);
        }
        vc->is_enabled = 1;
    }
    if (pthread_mutex_init(&m->vc_lock, nullptr) != 0) {
        Log_e("create video channel lock err");
        return init_failed(m, EK_ERR_CS_PRM_MALLOC_FAIL, false, false);
    }
    // From here the credential lists that init asks for may land in the channels' records.
    cs_replies_open();
    bool any_fmp4 = false, any_full = false;
    int first_full = -1;
    for (cs_video_channel_s &vc : m->vc) {
        if (!vc.is_enabled) continue;
        if (vc.chl_params.cs_fmt == EK_CS_FORMAT_FMP4) any_fmp4 = true;
        if (vc.balance_type == EK_CS_BALANCE_RUN_FULLTIME) {
            any_full = true;
            if (first_full < 0) first_full = vc.chl_id;
        }
    }
    if (any_fmp4) {
        int i = 0;
        for (; i < kInitMp4Tries; ++i) {
            if (nubra_ek_cs_get_init_mp4_list_key(m) == 0) break;
            Log_e("Get init.mp4 key fail, please check the network connection status");
        }
        if (i == kInitMp4Tries) {
            Log_e("cs video init fail, rc:%d", EK_ERR_CS_QUERY_SERVICE_TIMEOUT);
            return init_failed(m, EK_ERR_CS_QUERY_SERVICE_TIMEOUT, true, false);
        }
    }
    if (any_full && nubra_ek_cs_get_duro_video_list_key(m, kVideoKeyTries) != 0) {
        Log_e("init duro info update error");
        if (m->func_cb.ek_cs_notify_cb)
            m->func_cb.ek_cs_notify_cb(first_full, EK_CS_DURO_SERVICE_WRONG, nullptr);
        Log_e("cs video init fail, rc:%d", EK_ERR_CS_QUERY_SERVICE_TIMEOUT);
        return init_failed(m, EK_ERR_CS_QUERY_SERVICE_TIMEOUT, true, false);
    }
    int32_t rc = nubra_ek_cs_event_init(m);
    if (rc != 0) {
        Log_e("cs event init fail, rc:%d", rc);
        return init_failed(m, rc, true, false);
    }
    rc = cs_threads_start(m);
    if (rc != 0) return init_failed(m, rc, true, true);
    Log_i("cloud_storage initialize success!");
    nubra_ek_cs_set_status(EK_CS_WORKING_STATUS);
    for (cs_video_channel_s &vc : m->vc) {
        if (!vc.is_enabled || vc.balance_type != EK_CS_BALANCE_RUN_FULLTIME) continue;
        if (video_useable(&vc.video_manage) && m->func_cb.ek_cs_push_stream_start_cb)
            m->func_cb.ek_cs_push_stream_start_cb(vc.chl_id);
    }
    return 0;
}

int32_t nubra_ek_cs_exit(void) {
    std::lock_guard<std::mutex> serial(sg_cs_init_lock);
    cs_global_manage_s *m = nubra_ek_cs_get_manage();
    const cs_work_status_e status = nubra_ek_cs_get_status();
    if (m == nullptr || status != EK_CS_WORKING_STATUS) {
        Log_w("cs module is not working, status:%d", status);
        return 0;
    }
    // Frames, events and a second exit are refused from here on.
    nubra_ek_cs_set_status(EK_CS_EXITING_STATUS);
    // The requests of every thread, the communication thread's event reports too, end with it.
    cs_msg_set_exit_deadline(cs_msg_steady_ms() + CS_SET_EXIT_UPLOAD_WAIT_MS);
    for (cs_video_channel_s &vc : m->vc) {
        if (!vc.is_enabled) continue;
        const cs_balance_status_e plan = nubra_ek_cs_get_balance_type(vc.chl_id);
        if ((plan == EK_CS_BALANCE_RUN_FULLTIME ||
             (plan == EK_CS_BALANCE_RUN_EVENT && nubra_ek_cs_get_event_happening(&vc.event_manage) > 0)) &&
            m->func_cb.ek_cs_push_stream_stop_cb)
            m->func_cb.ek_cs_push_stream_stop_cb(vc.chl_id);
    }
    close_and_drain(m);
    // After the last report, so that the span it closes holds it.
    terminate_all(m);
    const int32_t rc = cs_threads_stop(m);
    // Only now: the communication thread no longer uploads the pictures of these slots.
    for (cs_video_channel_s &vc : m->vc) {
        if (!vc.is_enabled) continue;
        nubra_ek_cs_release_final_event(vc.chl_id, m);
        // A push that passed its checks before the status changed finishes first.
        pthread_mutex_lock(&vc.video_manage.push_lock);
        pthread_mutex_unlock(&vc.video_manage.push_lock);
    }
    // A renewal answered after this point finds the gate closed, not destroyed locks.
    cs_replies_close();
    pthread_mutex_destroy(&m->vc_lock);
    nubra_ek_cs_event_deinit(m);
    nubra_cs_video_deinit(m);
    for (cs_video_channel_s &vc : m->vc) vc.is_enabled = 0;
    nubra_ek_cs_set_status(EK_CS_FINISH_EXIT_STATUS);
    cs_msg_set_exit_deadline(0);
    return rc;
}

}  // extern "C"
