// Recording controller helpers: accessors, kept connections, credential requests, the
// segment clock and the key-frame positions.
#include "cs_video.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <thread>

#include "cs_msg.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_comm_http.h"
#include "ekora/video_sdk/ek_err.h"
#include "ekora/video_sdk/ek_time_manage.h"

namespace {

// With the 200 ms step this bounds a wait at about 10.2 s, and with 100 ms at about 5.1 s, plus
// the time the checks themselves take.
constexpr int kPollTimes = 51;
// Picture credentials are renewed when they would expire within this many seconds.
constexpr uint64_t kImageMarginSec = 480;

// The exit stops the threads: a credential asked for on one of them is no longer waited for.
bool threads_stopping() {
    // Both conditions must hold: the exiting status alone, while run_cs_flag is still set, lets
    // waits go on.
    cs_global_manage_s *m = nubra_ek_cs_get_manage();
    return m != nullptr && nubra_ek_cs_get_status() == EK_CS_EXITING_STATUS &&
           !__atomic_load_n(&m->run_cs_flag, __ATOMIC_ACQUIRE);
}

// Polls `done` every `step_ms`, at most kPollTimes times.
bool poll(int step_ms, const std::function<bool()> &done) {
    // Checks before it sleeps, so an answer that is already there costs no delay.
    for (int i = 0; i < kPollTimes; ++i) {
        if (done()) return true;
        if (threads_stopping()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    // One last look, because the answer may have come during the final sleep or just before the
    // stop was noticed.
    return done();
}

// The lock is a separate argument because it does not always sit in the record: the video and
// init-segment locks belong to the channel's video_manage, while a picture record carries its own.
template <typename Rec>
void set_useable(pthread_mutex_t *lock, Rec *rec, int32_t v) {
    pthread_mutex_lock(lock);
    rec->useable = v;
    pthread_mutex_unlock(lock);
}

template <typename Rec>
bool is_useable(pthread_mutex_t *lock, Rec *rec) {
    pthread_mutex_lock(lock);
    const bool ok = rec->useable != 0;
    pthread_mutex_unlock(lock);
    return ok;
}

// Both list flags are guarded by vc_lock; `video` picks the one for segment credentials, otherwise
// the init-segment one is read.
bool list_flag(cs_global_manage_s *m, bool video) {
    pthread_mutex_lock(&m->vc_lock);
    const bool f = video ? m->chl_video_upload_vaild : m->chl_init_mp4_vaild;
    pthread_mutex_unlock(&m->vc_lock);
    return f;
}

// Called before a list request goes out, so that a flag left over from an earlier answer does not
// end the new wait at once.
void clear_list_flag(cs_global_manage_s *m, bool video) {
    pthread_mutex_lock(&m->vc_lock);
    if (video)
        m->chl_video_upload_vaild = 0;
    else
        m->chl_init_mp4_vaild = 0;
    pthread_mutex_unlock(&m->vc_lock);
}

// A fresh init-segment name for the channel and its full URL; the caller had the credentials.
void name_init_mp4(cs_video_manage_s *vm) {
    char token[48] = {};
    nubar_ek_create_client_token(token);
    snprintf(vm->init_mp4_file_name, sizeof(vm->init_mp4_file_name), "init_%.10s.mp4", token);
    pthread_mutex_lock(&vm->duro_init_mp4_lock);
    // The lock is held while url and storage_path are read, so both parts come from the same
    // credentials and not from two different answers.
    const int n =
        snprintf(vm->init_mp4_full_url, sizeof(vm->init_mp4_full_url), "%s%s%s", vm->duro_init_mp4_info.url,
                 vm->duro_init_mp4_info.storage_path, vm->init_mp4_file_name);
    pthread_mutex_unlock(&vm->duro_init_mp4_lock);
    // A cut URL would name another object: leave none.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(vm->init_mp4_full_url)) {
        Log_e("init.mp4 url is large than %d", static_cast<int>(sizeof(vm->init_mp4_full_url)));
        vm->init_mp4_full_url[0] = '\0';
    }
    // The new name stands for an object that has not been sent yet, so the uploaded mark of the
    // previous name must not carry over.
    vm->is_init_mp4_upload = 0;
}

}  // namespace

extern "C" {

cs_work_status_e nubra_ek_cs_get_status(void) {
    cs_global_manage_s *m = nubra_ek_cs_get_manage();
    // Without a controller record the answer is EK_CS_INIT_FAILED, so callers need no null check
    // of their own.
    return m ? __atomic_load_n(&m->work_status, __ATOMIC_ACQUIRE) : EK_CS_INIT_FAILED;
}

void nubra_ek_cs_set_status(cs_work_status_e status) {
    cs_global_manage_s *m = nubra_ek_cs_get_manage();
    // The release store pairs with the acquire load in nubra_ek_cs_get_status: a thread that sees
    // the new status also sees what was written before it.
    if (m) __atomic_store_n(&m->work_status, status, __ATOMIC_RELEASE);
    Log_i("cs set work status:%d", status);
}

cs_balance_status_e nubra_ek_cs_get_balance_type(uint8_t channel) {
    cs_global_manage_s *m = nubra_ek_cs_get_manage();
    if (m == nullptr || channel >= CS_CHANNEL_MAX) return EK_CS_BALANCE_STOP_NONE;
    return __atomic_load_n(&m->vc[channel].balance_type, __ATOMIC_ACQUIRE);
}

void nubra_ek_cs_set_balance_type(uint8_t channel, cs_balance_status_e type) {
    cs_global_manage_s *m = nubra_ek_cs_get_manage();
    if (m == nullptr || channel >= CS_CHANNEL_MAX) return;
    __atomic_store_n(&m->vc[channel].balance_type, type, __ATOMIC_RELEASE);
    Log_i("channel:%d cs set balance status:%d", channel, type);
}

void nubra_ek_cs_http_opt(cs_http_manage *m, cs_http_opt_e opt, cs_http_status_e *status) {
    if (m == nullptr) {
        Log_e("input param invaild");
        return;
    }
    // One lock covers the status and the connection, so a disconnect cannot run in the middle of
    // another status read or change made through this function. A null `status` turns get and set
    // into no-ops.
    pthread_mutex_lock(&m->lock);
    switch (opt) {
        case HTTP_GET_STATUS:
            if (status) *status = m->en_status;
            break;
        case HTTP_SET_STATUS:
            if (status) m->en_status = *status;
            break;
        case HTTP_CHECK_DISCONNECT:
            // Closes only a connection marked CS_HTTP_NEED_UPDATE. The client is zeroed after the
            // close, when its contents are no longer needed, and the status moves to
            // CS_HTTP_INVAILD, so a second check does not close it again.
            if (m->en_status == CS_HTTP_NEED_UPDATE) {
                nubra_http_client_close(&m->httpc);
                memset(&m->httpc, 0, sizeof(m->httpc));
                m->en_status = CS_HTTP_INVAILD;
            }
            break;
        default:
            break;
    }
    pthread_mutex_unlock(&m->lock);
}

int32_t cs_send_duro_video_key(uint8_t channel, cs_global_manage_s *manage) {
    if (manage == nullptr || channel >= CS_CHANNEL_MAX) return EK_ERR_CS_PRM_NOT_AVAILABLE;
    cs_video_manage_s *vm = &manage->vc[channel].video_manage;
    char token[48] = {};
    nubar_ek_create_client_token(token);
    // Must come before the request: cleared afterwards, it could wipe out an answer that had
    // already arrived, and the caller would wait in vain.
    set_useable(&vm->duro_video_lock, &vm->duro_video_info, 0);
    const int32_t rc = nubra_ek_cs_upload_create_video(channel, manage->comm_handle, token);
    if (rc != 0) Log_e("channel:%d cs create video fail, rc:%d", channel, rc);
    return rc;
}

// The non-waiting half of cs_send_duro_video_key, for callers that do their own polling. A null
// record or a channel out of range also gives 0, which looks the same as "not yet".
int32_t cs_duro_video_key_arrived(uint8_t channel, cs_global_manage_s *manage) {
    if (manage == nullptr || channel >= CS_CHANNEL_MAX) return 0;
    cs_video_manage_s *vm = &manage->vc[channel].video_manage;
    return is_useable(&vm->duro_video_lock, &vm->duro_video_info) ? 1 : 0;
}

int32_t cs_send_init_mp4_key(uint8_t channel, cs_global_manage_s *manage) {
    if (manage == nullptr || channel >= CS_CHANNEL_MAX) return EK_ERR_CS_PRM_NOT_AVAILABLE;
    cs_video_manage_s *vm = &manage->vc[channel].video_manage;
    char token[48] = {};
    nubar_ek_create_client_token(token);
    // Cleared ahead of the request, for the same reason as in cs_send_duro_video_key.
    set_useable(&vm->duro_init_mp4_lock, &vm->duro_init_mp4_info, 0);
    const int32_t rc = nubra_ek_cs_create_init_mp4(channel, manage->comm_handle, token);
    if (rc != 0) Log_e("cs create init_mp4 info fail, rc:%d", rc);
    return rc;
}

// Not a pure query: every call that returns 1 also builds a new init-segment name and URL and
// resets is_init_mp4_upload. Stop calling it after the first 1, or the name changes under an
// upload that uses it.
int32_t cs_init_mp4_key_arrived(uint8_t channel, cs_global_manage_s *manage) {
    if (manage == nullptr || channel >= CS_CHANNEL_MAX) return 0;
    cs_video_manage_s *vm = &manage->vc[channel].video_manage;
    if (!is_useable(&vm->duro_init_mp4_lock, &vm->duro_init_mp4_info)) return 0;
    name_init_mp4(vm);
    return 1;
}

int32_t nubra_ek_cs_get_duro_video_key(uint8_t channel, cs_global_manage_s *manage, int32_t tries) {
    if (manage == nullptr || channel >= CS_CHANNEL_MAX) return EK_ERR_CS_PRM_NOT_AVAILABLE;
    // This is also the result when `tries` is zero or negative and no request is made.
    int32_t rc = EK_ERR_CS_UPLOAD_AUTH_NOT_AVAILABLE;
    for (int32_t round = 0; round < tries; ++round) {
        rc = cs_send_duro_video_key(channel, manage);
        // A request that could not be sent is repeated without a pause, and its error is what the
        // caller gets if this was the last round.
        if (rc != 0) continue;
        // Each round that was sent may wait the full poll time, so three tries can block the
        // caller for roughly 30 s.
        if (poll(200, [&] { return cs_duro_video_key_arrived(channel, manage) != 0; })) return 0;
        Log_e("channel:%d get duro video key failed", channel);
        rc = EK_ERR_CS_UPLOAD_AUTH_NOT_AVAILABLE;
    }
    return rc;
}

int32_t nubra_ek_cs_get_duro_video_list_key(cs_global_manage_s *manage, int32_t tries) {
    if (manage == nullptr) return EK_ERR_CS_PRM_NOT_AVAILABLE;
    int32_t rc = EK_ERR_CS_UPLOAD_AUTH_NOT_AVAILABLE;
    for (int32_t round = 0; round < tries; ++round) {
        char token[48] = {};
        nubar_ek_create_client_token(token);
        // Cleared anew in each round, so the wait below only ends on a flag set after this point.
        clear_list_flag(manage, true);
        rc = nubra_ek_cs_create_video_list(manage->comm_handle, token);
        if (rc != 0) {
            Log_e("cs create video fail, rc:%d", rc);
            continue;
        }
        if (poll(200, [&] { return list_flag(manage, true); })) return 0;
        Log_e("get duro video key failed, token:%s", token);
        rc = EK_ERR_CS_UPLOAD_AUTH_NOT_AVAILABLE;
    }
    return rc;
}

int32_t nubra_ek_cs_get_init_mp4_key(uint8_t channel, cs_global_manage_s *manage) {
    if (manage == nullptr || channel >= CS_CHANNEL_MAX) return EK_ERR_CS_PRM_NOT_AVAILABLE;
    cs_video_manage_s *vm = &manage->vc[channel].video_manage;
    const int32_t rc = cs_send_init_mp4_key(channel, manage);
    if (rc != 0) return rc;
    // Waits on the bare flag rather than on cs_init_mp4_key_arrived, which would do the naming
    // inside the polled check; the name is made once, after the wait.
    if (!poll(200, [&] { return is_useable(&vm->duro_init_mp4_lock, &vm->duro_init_mp4_info); })) {
        Log_e("get duro init_mp4 key failed");
        return EK_ERR_CS_UPLOAD_AUTH_NOT_AVAILABLE;
    }
    name_init_mp4(vm);
    return 0;
}

int32_t nubra_ek_cs_get_init_mp4_list_key(cs_global_manage_s *manage) {
    if (manage == nullptr) return EK_ERR_CS_PRM_NOT_AVAILABLE;
    char token[48] = {};
    nubar_ek_create_client_token(token);
    clear_list_flag(manage, false);
    int32_t rc = nubra_ek_cs_create_init_mp4_list(manage->comm_handle, token);
    if (rc != 0) {
        Log_e("cs create init_mp4 info fail, rc:%d", rc);
        return rc;
    }
    if (!poll(100, [&] { return list_flag(manage, false); })) {
        Log_e("get duro init_mp4 list key failed, token:%s", token);
        return EK_ERR_CS_UPLOAD_AUTH_NOT_AVAILABLE;
    }
    // The list flag only tells that the list was answered. A channel whose own record is not
    // useable is skipped and keeps its old name and URL, and the function still returns 0.
    for (int ch = 0; ch < CS_CHANNEL_MAX; ++ch) {
        cs_video_manage_s *vm = &manage->vc[ch].video_manage;
        if (!is_useable(&vm->duro_init_mp4_lock, &vm->duro_init_mp4_info)) continue;
        name_init_mp4(vm);
        Log_d("channel:%d init.mp4 full url: %s", ch, vm->init_mp4_full_url);
    }
    return 0;
}

int32_t cs_get_duro_image_key(uint8_t channel, void *handle, duro_upload_image_info_s *rec, int32_t simple) {
    if (rec == nullptr) return EK_ERR_CS_PRM_NOT_AVAILABLE;
    const uint64_t now = nubra_ek_tm_get_current_time_sec();
    pthread_mutex_lock(&rec->lock);
    // With now = 1000, credentials that expire at 1480 are still fresh, while 1479 forces a
    // renewal. The test and the clearing share one lock hold, so no other thread can change the
    // record in between.
    const bool fresh = rec->useable != 0 && rec->expires_utc >= now + kImageMarginSec;
    if (!fresh) rec->useable = 0;
    pthread_mutex_unlock(&rec->lock);
    if (fresh) return 0;
    char token[48] = {};
    nubar_ek_create_client_token(token);
    // The request gets `rec` itself, and the wait below watches the useable flag of that same
    // record.
    const int32_t rc = simple ? nubra_ek_cs_create_simple_image(channel, handle, rec, token)
                              : nubra_ek_cs_create_image(channel, handle, rec, token);
    bool got = false;
    if (rc != 0) {
        if (simple)
            Log_e("channel:%d cs create simple image fail, rc:%d", channel, rc);
        else
            Log_e("channel:%d cs create image fail, rc:%d", channel, rc);
    } else {
        got = poll(200, [&] { return is_useable(&rec->lock, rec); });
        if (!got) {
            if (simple)
                Log_e("channel:%d get duro simple image key failed!", channel);
            else
                Log_e("channel:%d get duro image key failed!", channel);
        }
    }
    // A failed request and a timeout end the same way: the caller gets
    // EK_ERR_CS_PRM_NOT_AVAILABLE, and the request's own code appears only in the log.
    if (!got) {
        if (simple)
            Log_e("channel:%d get duro simple image secret failed!", channel);
        else
            Log_e("channel:%d get duro image secret failed!", channel);
        return EK_ERR_CS_PRM_NOT_AVAILABLE;
    }
    return 0;
}

// Zero means no shift. Values below 300 are taken as "seconds ago", so 120 gives -120. Anything
// else is an absolute time: a start of 1699999940 at now = 1700000000 gives -60. The signed casts
// let a start in the past come out negative.
int32_t cs_stream_start_shift(uint64_t stream_start_sec, uint64_t now_sec) {
    if (stream_start_sec == 0) return 0;
    if (stream_start_sec < 300) return -static_cast<int32_t>(stream_start_sec);
    return static_cast<int32_t>(static_cast<int64_t>(stream_start_sec) - static_cast<int64_t>(now_sec));
}

void cs_pts_clock_reset(pts_clock *clock, int32_t shift_sec, uint64_t pts_ms) {
    memset(clock, 0, sizeof(*clock));
    // A shift of one second or less either way counts as live; pts_ms is then ignored and
    // last_pts_ms stays 0 from the memset.
    if (shift_sec >= -1 && shift_sec <= 1) {
        clock->is_real_time = 1;
        clock->shift_ms = 0;
        return;
    }
    clock->shift_sec = shift_sec;
    clock->is_real_time = 0;
    clock->shift_ms = shift_sec * 1000;
    clock->last_pts_ms = pts_ms;
}

void cs_pts_clock_stop(pts_clock *clock, uint64_t now_ms) {
    clock->rt_clock.stop_sec = now_ms / 1000;
    clock->rt_clock.stop_ms = now_ms;
    clock->rt_clock.duration_ms = static_cast<int32_t>(now_ms - clock->rt_clock.start_ms);
    const int32_t wall = clock->rt_clock.duration_ms;
    // Live again only if the stream advanced at nearly the pace of the wall clock and the shift
    // left is under half a second. This function sets the mark but does not take it away.
    if (abs(wall - clock->duration_ms) <= 499 && abs(clock->shift_ms) <= 499) clock->is_real_time = 1;
    if (!clock->is_real_time) {
        // Carries the drift of this run into the next. With a shift of -60000 ms, 4000 ms of
        // stream over 10000 ms of wall time gives -66000 ms, so shift_sec becomes -66. It must run
        // before duration_ms is zeroed below.
        clock->shift_ms += clock->duration_ms - wall;
        clock->shift_sec = clock->shift_ms / 1000;
    }
    // Only the counters of this run are cleared; the shift, is_real_time and last_pts_ms survive
    // for the next start.
    memset(&clock->rt_clock, 0, sizeof(clock->rt_clock));
    clock->frame_count = 0;
    clock->duration_ms = 0;
    clock->delta_pts = 0;
}

int32_t cs_frame_info_init(frame_info *info) {
    // Has to precede the mutex setup, since zeroing afterwards would overwrite the initialised
    // lock. For the same reason, use cs_frame_info_clear to empty a ring that is already in use.
    memset(info, 0, sizeof(*info));
    return pthread_mutex_init(&info->lock, nullptr) == 0 ? 0 : -1;
}

void cs_frame_info_destroy(frame_info *info) {
    pthread_mutex_destroy(&info->lock);
}

void cs_frame_info_clear(frame_info *info) {
    pthread_mutex_lock(&info->lock);
    // Resetting the indices is enough: with used at 0, the old slots are not read before a push
    // overwrites them.
    info->head = info->tail = info->used = 0;
    pthread_mutex_unlock(&info->lock);
}

int32_t cs_frame_info_push(frame_info *info, int32_t pos) {
    return cs_frame_info_push_at(info, pos, 0, 0);
}

int32_t cs_frame_info_push_at(frame_info *info, int32_t pos, uint64_t pts, uint32_t seq) {
    pthread_mutex_lock(&info->lock);
    int32_t rc = 0;
    // When full, the new entry is refused and the older ones stay, so the caller must check for
    // -1.
    if (info->used >= CS_I_FRAME_MAX) {
        Log_w("I frame info buffer is full");
        rc = -1;
    } else {
        info->i_frame_pos[info->tail] = pos;
        info->i_frame_pts[info->tail] = pts;
        info->i_frame_seq[info->tail] = seq;
        // The three arrays share one index, so a position and its pts and seq stay together. After
        // slot CS_I_FRAME_MAX - 1 the tail returns to 0.
        info->tail = (info->tail + 1) % CS_I_FRAME_MAX;
        ++info->used;
    }
    pthread_mutex_unlock(&info->lock);
    return rc;
}

int32_t cs_frame_info_read(frame_info *info) {
    uint64_t pts = 0;
    uint32_t seq = 0;
    return cs_frame_info_read_at(info, &pts, &seq);
}

// Only peeks at the oldest entry; cs_frame_info_drop removes it. The two calls take the lock
// separately, so a refresh or drop on another thread in between can change which entry goes. When
// the ring is empty the result is -1 and *pts and *seq are left untouched.
int32_t cs_frame_info_read_at(frame_info *info, uint64_t *pts, uint32_t *seq) {
    pthread_mutex_lock(&info->lock);
    int32_t pos = -1;
    if (info->used > 0) {
        pos = info->i_frame_pos[info->head];
        *pts = info->i_frame_pts[info->head];
        *seq = info->i_frame_seq[info->head];
    }
    pthread_mutex_unlock(&info->lock);
    return pos;
}

namespace {

// The caller holds the lock.
int32_t drop_oldest_locked(frame_info *info) {
    // Kept apart from cs_frame_info_drop because cs_frame_info_refresh calls it with the lock
    // already held, and taking a default mutex twice would deadlock.
    if (info->used <= 0) {
        Log_w("I frame info buffer is empty");
        return -1;
    }
    info->head = (info->head + 1) % CS_I_FRAME_MAX;
    --info->used;
    return 0;
}

}  // namespace

int32_t cs_frame_info_drop(frame_info *info) {
    pthread_mutex_lock(&info->lock);
    const int32_t rc = drop_oldest_locked(info);
    pthread_mutex_unlock(&info->lock);
    return rc;
}

void cs_frame_info_refresh(frame_info *info, uint32_t head, uint32_t tail) {
    pthread_mutex_lock(&info->lock);
    while (info->used > 0) {
        const uint32_t pos = static_cast<uint32_t>(info->i_frame_pos[info->head]);
        // Both ends count as inside. With head 100 and tail 500, position 80 is outside and 500 is
        // kept. When the region wraps, with head 900 and tail 200, position 500 is outside while
        // 950 and 150 are kept.
        const bool outside = tail >= head ? (pos < head || pos > tail) : (pos < head && pos > tail);
        // Stops at the first entry still inside, which relies on positions being pushed in the
        // order the data was written; an outdated entry behind a valid one would remain.
        if (!outside) break;
        drop_oldest_locked(info);
    }
    pthread_mutex_unlock(&info->lock);
}

}  // extern "C"
