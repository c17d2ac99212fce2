// The communication thread and the start and stop of the recording threads.
#include "cs_comm.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "cs_event.h"
#include "cs_msg.h"
#include "cs_push.h"
#include "cs_upload.h"
#include "cs_duro_params.h"
#include "cs_lock.h"
#include "cs_video.h"
#include "nubra_duro.h"
#include "ekora/device_cloud/nubra_iot_export_error.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_err.h"
#include "ekora/video_sdk/ek_time_manage.h"
#include "utils_backoff.h"
#include "utils_timer.h"

namespace {

// The longest sleep of the communication thread, and so the accuracy of what it checks by the
// clock.
constexpr uint32_t kIdleWaitMs = 1000;
constexpr uint32_t kStallMs = 30000;
// In seconds: a terminate message goes out at most every 54 minutes and names a start one hour
// before the first segment it covers.
constexpr uint32_t kTerminateSec = 3240;
constexpr uint64_t kTerminateLead = 3600;
constexpr uint64_t kRenewBeforeSec = 480;
// Compared with a counter that is 1 after the first sending: a terminate message is resent at
// counts 1, 2 and 3 and dropped at 4, which makes four sendings in all.
constexpr int8_t kMaxRetry = 3;
// This counts attempts, not repeats: the third failed copy gives the segment up.
constexpr int32_t kCopyTries = 3;
// Spaced beyond the answer time-out, so that a copy answered late has had its effect.
constexpr uint32_t kCopyRetryMs = 2500;
// A slice result older than this, with no report of its span still open, is handed to the
// application as failed.
constexpr uint64_t kSliceCutOffSec = 50;
constexpr uint32_t kReportBackOffFirstMs = 1000;
constexpr uint32_t kReportBackOffMaxMs = 60000;
// Woken at exit, the threads end within their current request (each bounded by the storage's
// and the gateway's time-outs); exit does not wait longer than this for one that hangs.
constexpr int kExitSteps = 100;
// 100 steps of 100 ms make ten seconds.
constexpr uint32_t kExitStepMs = 100;

// For notices that carry no data. The zeroed structure lives on this stack, so the callback may
// not keep its address.
void notify(cs_global_manage_s *m, uint8_t ch, ek_cs_notify_msg_type_e type) {
    if (m->func_cb.ek_cs_notify_cb == nullptr) return;
    ek_cs_notify_msg_data d;
    memset(&d, 0, sizeof(d));
    m->func_cb.ek_cs_notify_cb(ch, type, &d);
}

// A message leaves its list only while no answer is being matched against it.
void pop_msg(cs_video_manage_s *vm, sta_list *list, sta_node_index i) {
    CsLock g(&vm->msg_lock);
    sta_list_pop_node(list, i);
}

// Pairs with the release store in set_msg_state: whatever a thread wrote before it set the state
// is visible to the thread that reads that state here.
template <typename Msg>
cs_msg_state_e msg_state(const Msg *m) {
    return __atomic_load_n(&m->state, __ATOMIC_ACQUIRE);
}

template <typename Msg>
void set_msg_state(Msg *m, cs_msg_state_e s) {
    __atomic_store_n(&m->state, s, __ATOMIC_RELEASE);
}

// Copied under the lock, because a renewal may replace the credentials while the message is being
// built.
void session_key_of(cs_video_manage_s *vm, char *out, size_t cap) {
    CsLock g(&vm->duro_video_lock);
    snprintf(out, cap, "%s", vm->duro_video_info.session_key);
}

// The wait before a report is sent again: doubling from one second to a minute, each a random
// time between half of it and all of it, so that cameras that lost the gateway together do not
// come back to it together.
uint32_t report_backoff_ms(int retry) {
    return nubra_backoff_after(kReportBackOffFirstMs, kReportBackOffMaxMs, retry);
}

// Sends a report; one that could not be sent at all is marked timed out so that the retry
// walk sends it again (and in the end gives it up) instead of it waiting for an answer that
// cannot come.
void send_report(cs_video_channel_s *vc, cs_global_manage_s *m, cs_report_msg *msg) {
    // Set before the send, so that a report that fails at once already has its waiting time when
    // the retry walk finds it.
    msg->retry_at_ms = nubra_ek_tm_get_current_time_ms() + report_backoff_ms(msg->retrycount);
    {
        CsLock g(&vc->video_manage.msg_lock);
        // A new token for each sending keeps a late answer to an earlier one from being taken for
        // this one. Token and state change together under msg_lock, under which answers are
        // matched.
        cs_msg_new_token(msg->token);
        // Set before the request goes out; done afterwards, it could overwrite the result of an
        // answer that came quickly.
        set_msg_state(msg, CS_MSG_STATE_WAIT_RESP);
    }
    int32_t rc =
        nubra_ek_cs_upload_report(vc->chl_id, m->comm_handle, msg->token, msg->start, msg->stop, msg);
    if (rc != 0) {
        Log_w("upload report msg fail,start:%lu, end:%lu", static_cast<unsigned long>(msg->start),
              static_cast<unsigned long>(msg->stop));
        set_msg_state(msg, CS_MSG_STATE_RESP_TIMEOUT);
    }
}

// Works like send_report but sets no waiting time: a terminate message marked timed out is sent
// again on the next visit.
void send_terminate(cs_video_channel_s *vc, cs_global_manage_s *m, cs_ternimate_msg *msg) {
    char session[768];
    session_key_of(&vc->video_manage, session, sizeof(session));
    {
        CsLock g(&vc->video_manage.msg_lock);
        cs_msg_new_token(msg->token);
        set_msg_state(msg, CS_MSG_STATE_WAIT_RESP);
    }
    int32_t rc = nubra_ek_cs_upload_terminate(vc->chl_id, m->comm_handle, msg->token, session, msg->start,
                                              msg->stop, msg);
    if (rc != 0) set_msg_state(msg, CS_MSG_STATE_RESP_TIMEOUT);
}

// A slot still finishing an earlier segment: its report goes first.
bool older_segment_in_flight(cs_video_manage_s *vm, uint64_t start_ms) {
    for (uploading_info &slot : vm->upload_info) {
        pthread_mutex_lock(&slot.lock);
        const upload_state_e st = slot.up_state;
        // These are the states between the end of a segment's data and its arrival in
        // mq_upload_to_rename. A segment there is not yet visible to cs_comm_rename, so the slots
        // have to be asked as well.
        const bool older =
            (st == UPLOAD_FINISH || st == UPLOAD_DOING_FINISH || st == UPLOAD_WAIT_RESP ||
             st == UPLOAD_DOING_WAIT_RESP || st == UPLOAD_RENAME || st == UPLOAD_DOING_RENAME) &&
            slot.mux_file_info.start_ms < start_ms;
        pthread_mutex_unlock(&slot.lock);
        if (older) return true;
    }
    return false;
}

// Runs after a successful copy: it extends the span of the next terminate message, then queues and
// sends the report of this segment.
void report_segment(cs_video_channel_s *vc, cs_global_manage_s *m, const msg_upload_to_rename_s &up) {
    cs_video_manage_s *vm = &vc->video_manage;
    const uint8_t ch = vc->chl_id;
    const uint64_t start = up.mux_file_info.start_ms / 1000;
    const uint64_t stop = up.mux_file_info.stop_ms / 1000;
    // Zero marks an empty terminate span below, so a segment that comes to second 0 cannot be
    // recorded.
    if (start == 0 || stop == 0) {
        Log_e("input param invaild");
        return;
    }
    // The first segment sets both ends and later ones move the end alone: 1000 to 1010 followed by
    // 1010 to 1020 gives 1000 to 1020. A span with one end set is dropped.
    if (vm->terminal_start == 0 && vm->terminal_end == 0) {
        vm->terminal_start = start;
        vm->terminal_end = stop;
    } else if (vm->terminal_start != 0 && vm->terminal_end != 0) {
        vm->terminal_end = stop;
    } else {
        Log_w("time is wrong, terminate_start:%lu, terminate_end:%lu",
              static_cast<unsigned long>(vm->terminal_start), static_cast<unsigned long>(vm->terminal_end));
        vm->terminal_start = vm->terminal_end = 0;
    }
    void *data = nullptr;
    sta_node_index node = sta_list_node_new(&vm->cs_report_msg_list, &data);
    if (node < 0 || data == nullptr) {
        Log_e("video report msg list is full");
        return;
    }
    auto *msg = static_cast<cs_report_msg *>(data);
    memset(msg, 0, sizeof(*msg));
    msg->start = static_cast<int64_t>(start);
    msg->stop = static_cast<int64_t>(stop);
    msg->chl_index = static_cast<int8_t>(ch);
    // Starts at 1 for the first sending, which is also the value the back-off is computed from.
    msg->retrycount = 1;
    // Marks the last segment of a recording that is being closed; the mark is passed on to
    // nubra_ek_cs_event_check once the report has been answered.
    msg->is_report_end = up.suspend_type == SUSPEND_PERPETUAL ? 1 : 0;
    msg->expires_utc = up.cred_expires_utc;
    msg->state = CS_MSG_STATE_WAIT_RESP;
    // The message is filled in before it is queued and queued before it is sent, so an answer
    // finds it complete.
    sta_list_tail_push(&vm->cs_report_msg_list, node);
    send_report(vc, m, msg);
}

// One kind of upload credentials of one channel, renewed without holding up the thread: the
// request goes out on one visit and its answer is looked for on the following ones. Renewals
// are spaced: after a failure by a growing back-off, and after credentials that live less than
// the renewal margin by half their lifetime, so that a cloud handing out short-lived ones is
// not asked again on every visit.
struct Renewal {
    bool pending = false;  // a request is out
    Timer answer_by{};
    bool spaced = false;  // no new request before not_before
    Timer not_before{};
    int failures = 0;
};

// The two kinds are kept apart so that the back-off of one does not delay the other. The
// communication thread holds them on its own stack, so they need no lock.
struct ChannelRenewals {
    Renewal segment, init;
};

// 10200 ms, after which a request without an answer counts as failed.
constexpr uint32_t kAnswerWaitMs = 51 * 200;
constexpr uint32_t kBackOffFirstMs = 2000;
constexpr uint32_t kBackOffMaxMs = 60000;
constexpr uint64_t kShortLivedMinGapSec = 5;

void space_by_ms(Renewal *r, uint32_t ms) {
    r->spaced = true;
    countdown_ms(&r->not_before, ms);
}

// The wait doubles with each failure in a row: 2, 4, 8, 16 and 32 seconds, then 64 cut to 60. The
// shift stops at 5, so a long outage cannot push the value out of its 32 bits.
void renewal_failed(Renewal *r) {
    r->pending = false;
    ++r->failures;
    const int shift = r->failures - 1 < 5 ? r->failures - 1 : 5;
    const uint32_t ms = kBackOffFirstMs << shift;
    space_by_ms(r, ms < kBackOffMaxMs ? ms : kBackOffMaxMs);
}

// Clears the failure history. Credentials that live for at least the renewal margin need no
// spacing, because their expiry alone decides when the next request is due.
void renewal_done(Renewal *r, uint64_t expires, uint64_t now) {
    r->pending = false;
    r->failures = 0;
    r->spaced = false;
    // Guards the unsigned subtraction: credentials that have already expired count as a life of 0.
    const uint64_t life = expires > now ? expires - now : 0;
    if (life < kRenewBeforeSec) {
        // Half the lifetime, but at least five seconds: a life of 300 s waits 150 s, a life of 6 s
        // waits 5 s.
        const uint64_t gap = life / 2 > kShortLivedMinGapSec ? life / 2 : kShortLivedMinGapSec;
        space_by_ms(r, static_cast<uint32_t>(gap * 1000));
    }
}

// A step of one renewal: 1 when credentials arrived, -1 when the request failed, 0 otherwise.
int renewal_step(Renewal *r, uint64_t expires, uint64_t now, int32_t (*send)(uint8_t, cs_global_manage_s *),
                 int32_t (*arrived)(uint8_t, cs_global_manage_s *), uint8_t ch, cs_global_manage_s *m,
                 const char *about_to_expire) {
    if (r->pending) {
        // The answer is looked for before the deadline is tested, so one that arrived since the
        // last visit counts even if the time has run out.
        if (arrived(ch, m)) return 1;
        if (!expired(&r->answer_by)) return 0;
        renewal_failed(r);
        return -1;
    }
    // With now at 10000, an expiry of 10480 is left alone and one of 10479 is renewed. An expiry
    // of 0, with no credentials yet, is due at once unless a back-off is running.
    if (expires >= now + kRenewBeforeSec || (r->spaced && !expired(&r->not_before))) return 0;
    // The text is used as the format, so it has to hold exactly one conversion, for the channel.
    Log_w(about_to_expire, ch);
    if (send(ch, m) != 0) {
        renewal_failed(r);
        return -1;
    }
    r->pending = true;
    countdown_ms(&r->answer_by, kAnswerWaitMs);
    return 0;
}

// One renewal step of the credentials whose expiry `expires` holds (under `lock`), logged.
int renew_kind(Renewal *r, pthread_mutex_t *lock, const uint64_t *expires,
               int32_t (*send)(uint8_t, cs_global_manage_s *),
               int32_t (*arrived)(uint8_t, cs_global_manage_s *), uint8_t ch, cs_global_manage_s *m,
               const char *about_to_expire, const char *done, const char *failed) {
    // The lock is held just for the read, so send and arrived run without it.
    auto expiry = [&] {
        CsLock g(lock);
        return *expires;
    };
    const uint64_t now = nubra_ek_tm_get_current_time_sec();
    const int rc = renewal_step(r, expiry(), now, send, arrived, ch, m, about_to_expire);
    if (rc > 0) {
        // The expiry is read a second time, because the arrived credentials have brought a new
        // one.
        renewal_done(r, expiry(), now);
        Log_i(done, ch);
    } else if (rc < 0) {
        Log_e(failed, ch);
    }
    return rc;
}

void renew_credentials(cs_video_channel_s *vc, cs_global_manage_s *m, ChannelRenewals *rn) {
    cs_video_manage_s *vm = &vc->video_manage;
    const uint8_t ch = vc->chl_id;
    if (vc->chl_params.cs_fmt == EK_CS_FORMAT_FMP4) {
        renew_kind(
            &rn->init, &vm->duro_init_mp4_lock, &vm->duro_init_mp4_info.expires_utc, cs_send_init_mp4_key,
            cs_init_mp4_key_arrived, ch, m, "channel:%d init.mp4 duro info about to expire, updating",
            "channel:%d init.mp4 duro info update success", "channel:%d init.mp4 duro info update error");
        // Tried on each visit of an FMP4 channel; it returns at once when the init segment has
        // been dealt with.
        _cs_upload_init_mp4(vc, m);
    }
    // The application is told when the segment credentials fail; a failure of the init.mp4 ones is
    // just logged.
    if (renew_kind(&rn->segment, &vm->duro_video_lock, &vm->duro_video_info.expires_utc,
                   cs_send_duro_video_key, cs_duro_video_key_arrived, ch, m,
                   "channel:%d duro info about to expire, updating", "channel:%d duro info update success",
                   "channel:%d duro info update error") < 0)
        notify(m, ch, EK_CS_DURO_SERVICE_WRONG);
}

void stall_check(cs_video_channel_s *vc, cs_global_manage_s *m) {
    cs_video_manage_s *vm = &vc->video_manage;
    bool stalled = false;
    {
        // The packer handle is looked at under push_lock, because a suspend can rebuild it. The
        // lock is released again before the suspend below.
        CsLock g(&vm->push_lock);
        stalled = vm->mux_pack_handle && vc->mux_func.cs_muxer_is_file_open &&
                  vc->mux_func.cs_muxer_is_file_open(vm->mux_pack_handle) && expired(&vm->video_push_timer);
    }
    if (!stalled) return;
    Log_w("channel:%d cloud storage stream suspend", vc->chl_id);
    const cs_balance_status_e plan = nubra_ek_cs_get_balance_type(vc->chl_id);
    // An idle stream is cut off where a recording is expected: with a full-time plan, or with an
    // event plan while an event is going on.
    if (plan == EK_CS_BALANCE_RUN_FULLTIME ||
        (plan == EK_CS_BALANCE_RUN_EVENT && nubra_ek_cs_get_event_happening(&vc->event_manage) > 0))
        nubra_ek_cs_video_posetive_suspend(vc->chl_id, m, SUSPEND_TEMPORARY);
    CsLock g(&vm->push_lock);
    // Restarted even when nothing was suspended; otherwise an expired timer would bring the
    // warning back on each visit.
    countdown_ms(&vm->video_push_timer, kStallMs);
}

// All three fields must be set: a plan that is switched on but has 0 days counts as none.
bool plan_valid(const cs_balance_info &p) {
    return p.cs_days != 0 && p.cs_switch != 0 && p.cs_type != 0;
}

int run_create(ThreadParams *p, int (*create)(ThreadParams *), const char *name, ThreadRunFunc body,
               void *arg) {
    // Clears what an earlier run left in the parameters, the thread id included.
    memset(p, 0, sizeof(*p));
    p->thread_name = name;
    p->thread_func = body;
    p->user_arg = arg;
    return create(p);
}

// Waits until `upload` upload threads and `comm` communication threads have counted
// themselves out, at most kExitSteps steps.
bool wait_threads(cs_global_manage_s *m, int upload, int comm) {
    // The threads count themselves out as their last step, so the waiting ends as soon as both
    // counts are reached.
    for (int i = 0; i < kExitSteps; ++i) {
        if (__atomic_load_n(&m->thr_upload_exit, __ATOMIC_ACQUIRE) >= upload &&
            __atomic_load_n(&m->thr_msg_comm_exit, __ATOMIC_ACQUIRE) >= comm)
            return true;
        HAL_SleepMs(kExitStepMs);
    }
    return false;
}

}  // namespace

extern "C" {

// Finishes one uploaded segment per visit: its object is copied from the temporary name to the
// final one, a slice result is recorded and the report is sent. A failed copy stays in the list
// for a later visit until its attempts are used up.
void cs_comm_rename(cs_video_channel_s *vc, cs_global_manage_s *m) {
    cs_video_manage_s *vm = &vc->video_manage;
    const uint8_t ch = vc->chl_id;
    // The oldest segment first: a later one whose upload was answered sooner waits, so that
    // reports go out in the order of the recording. Only this thread takes nodes off the list.
    void *data = nullptr;
    msg_upload_to_rename_s *up = nullptr;
    sta_node_index node = -1;
    for (sta_node_index i = sta_list_head_read(&vm->mq_upload_to_rename, &data); i >= 0 && data;
         i = sta_list_read_next(&vm->mq_upload_to_rename, &data, i)) {
        auto *h = static_cast<msg_upload_to_rename_s *>(data);
        // The strict comparison lets the entry nearer the head win when two segments have the same
        // start.
        if (up == nullptr || h->mux_file_info.start_ms < up->mux_file_info.start_ms) {
            up = h;
            node = i;
        }
    }
    if (up == nullptr) return;
    const cs_mux_file_info &f = up->mux_file_info;
    // While the oldest segment waits for its next attempt, later ones wait behind it, which keeps
    // the order.
    if (up->copy_tries > 0 && !expired(&up->copy_retry_timer)) return;
    if (older_segment_in_flight(vm, f.start_ms)) return;
    // A copied segment needs a report message and a slice result: while the gateway does not
    // take the reports, the copies wait (and behind them the uploads) rather than lose one.
    if (sta_list_free_num(&vm->cs_report_msg_list) >= CS_MSG_LIST_NUM ||
        sta_list_free_num(&vm->upload_slice_info) >= CS_UPLOAD_SLICE_NUM)
        return;
    nubra_ek_cs_http_opt(&vm->copy_httpc_m, HTTP_CHECK_DISCONNECT, nullptr);
    int32_t rc = duro_copy_checked(&vm->copy_httpc_m.httpc, &up->duro_params, &up->meta_info, f.filename,
                                   up->cache_name, up->etag);
    if (rc == DURO_COPY_OTHER_SOURCE) {
        // A late request of an earlier upload stored its object under the temporary name: the
        // segment's own object is gone, and what was copied is not its media.
        if (duro_delete(&up->duro_params, f.filename) != 0)
            Log_e("channel:%d %s holds another segment's media and could not be deleted", ch, f.filename);
    }
    if (rc != 0) {
        cs_http_status_e st = CS_HTTP_NEED_UPDATE;
        nubra_ek_cs_http_opt(&vm->copy_httpc_m, HTTP_SET_STATUS, &st);
        // Refused arguments and another object under the name do not get better with time;
        // anything else is tried again.
        if (++up->copy_tries < kCopyTries && rc != NUBRA_ERR_INVAL && rc != 1 &&
            rc != DURO_COPY_OTHER_SOURCE) {
            Log_w("channel:%d duro_copy(rename) [%s] to [%s] failed (%d), try %d", ch, up->cache_name,
                  f.filename, rc, up->copy_tries);
            countdown_ms(&up->copy_retry_timer, kCopyRetryMs);
            // The node stays in the list with its temporary name still taken, so a later visit
            // picks the same segment again.
            return;
        }
        Log_e("channel:%d duro_copy(rename) [%s] to [%s] error, return %d", ch, up->cache_name, f.filename,
              rc);
        // Giving up frees the temporary name for another upload and records the segment as failed;
        // _cs_state_report_to_user passes that on without waiting for a report.
        _cs_release_video_cache_index(&vm->cache_name_index, up->cache_name);
        _add_cs_upload_state(vm, f.start_ms, f.stop_ms, f.total_size, f.seq_a, f.seq_b, f.pts_a, f.pts_b,
                             up->upload_size, CS_UPLOAD_RENAME_ERR);
    } else {
        Log_d("channel:%d rename video file %s to %s success", ch, up->cache_name, f.filename);
        // This result waits in upload_slice_info until the report of the same span has been
        // answered.
        _add_cs_upload_state(vm, f.start_ms, f.stop_ms, f.total_size, f.seq_a, f.seq_b, f.pts_a, f.pts_b,
                             up->upload_size, CS_UPLOAD_WAIT_REPORT);
        if (up->suspend_type == SUSPEND_TEMPORARY) nubra_ek_cs_http_reset(vm);
        report_segment(vc, m, *up);
        // Freed after the copy: an upload reusing the name earlier could have replaced the object
        // being copied.
        _cs_release_video_cache_index(&vm->cache_name_index, up->cache_name);
    }
    // Removed last, because up and f point into this node.
    sta_list_pop_node(&vm->mq_upload_to_rename, node);
    cs_wake_one(&m->upload_wake);  // a slot may wait for room to hand its upload over
}

// Goes through the terminate messages, removes answered ones and resends those that timed out.
// Each removal ends the walk, since it cannot continue from a node that is gone; the rest follow
// on the next visit.
void cs_comm_terminate_retry(cs_video_channel_s *vc, cs_global_manage_s *m) {
    cs_video_manage_s *vm = &vc->video_manage;
    void *data = nullptr;
    for (sta_node_index i = sta_list_head_read(&vm->cs_terminate_msg_list, &data); i >= 0 && data;
         i = sta_list_read_next(&vm->cs_terminate_msg_list, &data, i)) {
        auto *msg = static_cast<cs_ternimate_msg *>(data);
        const cs_msg_state_e st = msg_state(msg);
        if (st == CS_MSG_STATE_RESP_OK) {
            pop_msg(vm, &vm->cs_terminate_msg_list, i);
            return;
        }
        // A message still waiting for its answer is passed over.
        if (st != CS_MSG_STATE_RESP_TIMEOUT) continue;
        if (msg->retrycount > kMaxRetry) {
            Log_e("channel:%d terminate msg retry fail, start:%lu, end:%lu", vc->chl_id,
                  static_cast<unsigned long>(msg->start), static_cast<unsigned long>(msg->stop));
            set_msg_state(msg, CS_MSG_STATE_FAIL);
            pop_msg(vm, &vm->cs_terminate_msg_list, i);
            return;
        }
        Log_d("channel:%d terminate msg retry:%d, start:%lu, end:%lu", vc->chl_id, msg->retrycount,
              static_cast<unsigned long>(msg->start), static_cast<unsigned long>(msg->stop));
        msg->retrycount++;
        send_terminate(vc, m, msg);
    }
}

void cs_comm_terminate_periodic(cs_video_channel_s *vc, cs_global_manage_s *m) {
    cs_video_manage_s *vm = &vc->video_manage;
    // The start must lie beyond the lead, or the unsigned subtraction below would wrap round.
    if (vm->terminal_start == 0 || vm->terminal_end == 0 || vm->terminal_start <= kTerminateLead ||
        !expired(&vm->terminal_upload_timer))
        return;
    void *data = nullptr;
    sta_node_index node = sta_list_node_new(&vm->cs_terminate_msg_list, &data);
    if (node < 0 || data == nullptr) {
        Log_e("channel:%d terminate msg list is full", vc->chl_id);
        // The span and the expired timer are left as they are, so the next visit tries again with
        // whatever segments were added meanwhile.
        return;
    }
    auto *msg = static_cast<cs_ternimate_msg *>(data);
    memset(msg, 0, sizeof(*msg));
    // A span of 10000 to 13000 goes out as 6400 to 13000.
    msg->start = static_cast<int64_t>(vm->terminal_start - kTerminateLead);
    msg->stop = static_cast<int64_t>(vm->terminal_end);
    msg->retrycount = 1;
    msg->chl_index = static_cast<int8_t>(vc->chl_id);
    msg->state = CS_MSG_STATE_WAIT_RESP;
    sta_list_tail_push(&vm->cs_terminate_msg_list, node);
    Log_d("channel:%d upload terminate up_start:%lu, real_start:%lu, end:%lu", vc->chl_id,
          static_cast<unsigned long>(msg->start), static_cast<unsigned long>(vm->terminal_start),
          static_cast<unsigned long>(vm->terminal_end));
    send_terminate(vc, m, msg);
    // Emptied so that the next reported segment begins a new span; a resend uses the times stored
    // in the message.
    vm->terminal_start = vm->terminal_end = 0;
    countdown(&vm->terminal_upload_timer, kTerminateSec);
}

void cs_comm_plan_change(cs_video_channel_s *vc, cs_global_manage_s *m) {
    cs_balance_info old_plan{}, new_plan{};
    int32_t update = 0;
    // Reading the plan also clears its update flag, so from here on the change has to be carried
    // out in this call.
    if (cs_get_balance_http_local(vc->chl_id, &old_plan, &new_plan, &update) != 0 || !update) return;
    Log_i("channel:%d balance change, days %d -> %d, type %d -> %d, switch %d -> %d", vc->chl_id,
          old_plan.cs_days, new_plan.cs_days, old_plan.cs_type, new_plan.cs_type, old_plan.cs_switch,
          new_plan.cs_switch);
    const bool was = plan_valid(old_plan), now = plan_valid(new_plan);
    // From one valid plan to another the channel is closed and opened again, so that the new type
    // and days take effect. A first valid plan just opens it, and an invalid one just closes it.
    if (was || !now) _cs_balance_close(vc, m);
    if (now) _cs_balance_open(vc, m, &new_plan);
}

// Joins two lists: the reports sent to the gateway and the results of the uploads. A slice goes to
// the application once its report has been answered or given up, once it has failed by itself, or
// once it is too old. At most one finished report is taken per visit.
void _cs_state_report_to_user(cs_video_channel_s *vc, cs_global_manage_s *m) {
    cs_video_manage_s *vm = &vc->video_manage;
    const uint8_t ch = vc->chl_id;
    cs_report_msg kept;
    memset(&kept, 0, sizeof(kept));
    bool have_kept = false;
    void *data = nullptr;
    for (sta_node_index i = sta_list_head_read(&vm->cs_report_msg_list, &data); i >= 0 && data;
         i = sta_list_read_next(&vm->cs_report_msg_list, &data, i)) {
        auto *msg = static_cast<cs_report_msg *>(data);
        const cs_msg_state_e st = msg_state(msg);
        if (st == CS_MSG_STATE_RESP_OK) {
            // Copied first, because the span is still needed after the node has left the list.
            kept = *msg;
            have_kept = true;
            pop_msg(vm, &vm->cs_report_msg_list, i);
            nubra_ek_cs_event_check(&vc->event_manage, static_cast<uint64_t>(kept.start),
                                    static_cast<uint64_t>(kept.stop), kept.is_report_end);
            break;
        }
        if (st != CS_MSG_STATE_RESP_TIMEOUT) continue;
        // The segment is stored: it is reported until the gateway takes it, and given up only
        // once the credentials it was stored with have expired.
        if (nubra_ek_tm_get_current_time_sec() >= msg->expires_utc) {
            Log_e("channel:%d cs report msg retry fail, start:%lu, end:%lu", ch,
                  static_cast<unsigned long>(msg->start), static_cast<unsigned long>(msg->stop));
            set_msg_state(msg, CS_MSG_STATE_FAIL);
            // Copied after the state was set to FAIL, since kept.state decides below that the
            // slices of this span count as failed.
            kept = *msg;
            have_kept = true;
            pop_msg(vm, &vm->cs_report_msg_list, i);
            // Stored, but the cloud never heard of it: no viewer finds it through its events.
            cs_event_note_lost(&vc->event_manage, kept.start, kept.stop);
            break;
        }
        // The wait chosen at the last sending is not over yet.
        if (nubra_ek_tm_get_current_time_ms() < msg->retry_at_ms) continue;
        Log_d("channel:%d cs report msg retry:%d, start:%lu, end:%lu", ch, msg->retrycount,
              static_cast<unsigned long>(msg->start), static_cast<unsigned long>(msg->stop));
        // The count stops at 127, because a report may be resent far more often than that before
        // its credentials expire.
        if (msg->retrycount < INT8_MAX) msg->retrycount++;
        send_report(vc, m, msg);
    }
    // Spans still being reported: their slices wait for the answer, however long it takes.
    uint64_t pending[CS_MSG_LIST_NUM][2];
    // Counted after the walk above, so the report just finished is no longer among these.
    int pending_n = 0;
    for (sta_node_index i = sta_list_head_read(&vm->cs_report_msg_list, &data);
         i >= 0 && data && pending_n < CS_MSG_LIST_NUM;
         i = sta_list_read_next(&vm->cs_report_msg_list, &data, i)) {
        const auto *msg = static_cast<const cs_report_msg *>(data);
        pending[pending_n][0] = static_cast<uint64_t>(msg->start);
        pending[pending_n][1] = static_cast<uint64_t>(msg->stop);
        ++pending_n;
    }
    // Two spans are apart when one ends before the other begins, so a shared second counts as
    // overlap: a slice of 100 to 110 belongs to a report of 110 to 120.
    auto being_reported = [&](const ek_cs_upload_slice_info_s &sl) {
        for (int k = 0; k < pending_n; ++k)
            if (!(sl.utc_sec_b < pending[k][0] || pending[k][1] < sl.utc_sec_a)) return true;
        return false;
    };
    const uint64_t kept_a = have_kept ? static_cast<uint64_t>(kept.start) : 0;
    const uint64_t kept_b = have_kept ? static_cast<uint64_t>(kept.stop) : 0;
    const bool kept_failed = have_kept && kept.state == CS_MSG_STATE_FAIL;

    ek_cs_upload_info_s info;
    memset(&info, 0, sizeof(info));
    const uint64_t now = nubra_ek_tm_get_current_time_sec();
    // The test keeps the unsigned subtraction from wrapping while the clock is still near zero.
    const uint64_t cut_off = now > kSliceCutOffSec ? now - kSliceCutOffSec : 0;
    bool restart = true;
    // Each slice taken removes its node, so the walk starts again at the head. It ends when a pass
    // finds nothing to take or ten slices are collected.
    while (restart && info.num < 10) {
        restart = false;
        for (sta_node_index i = sta_list_head_read(&vm->upload_slice_info, &data); i >= 0 && data;
             i = sta_list_read_next(&vm->upload_slice_info, &data, i)) {
            auto *r = static_cast<cs_upload_info_internal *>(data);
            ek_cs_upload_slice_info_s out = r->state_info;
            if (r->state == CS_UPLOAD_HTTP_ERR || r->state == CS_UPLOAD_RESP_ERR ||
                r->state == CS_UPLOAD_RENAME_ERR || r->state == CS_UPLOAD_OTHER_ERR) {
                // An HTTP error keeps the count of bytes that were sent; for the other failures
                // the application is told 0.
                if (r->state != CS_UPLOAD_HTTP_ERR) out.upload_size = 0;
                out.state = EK_CS_UPLOAD_ERR;
            } else if (r->msg_time < cut_off && !being_reported(out)) {
                // With now at 1000 the limit is 950: a result from 949 is given up, unless a
                // report that covers it is still open.
                out.state = EK_CS_UPLOAD_ERR;
            } else if (out.utc_sec_b < kept_a || kept_b < out.utc_sec_a || !have_kept) {
                // No report covering this slice was finished on this visit, so it stays for a
                // later one.
                continue;
            } else {
                if (kept_failed) {
                    out.upload_size = 0;
                    out.state = EK_CS_UPLOAD_ERR;
                }
                // With its report taken, a slice still counts as failed if the bytes sent differ
                // from the size of the file.
                if (out.upload_size != out.total_size) {
                    out.state = EK_CS_UPLOAD_ERR;
                    if (out.total_size < out.upload_size) {
                        Log_w("channel:%d upload size: %d, video file size %d", ch,
                              static_cast<int>(out.upload_size), static_cast<int>(out.total_size));
                        // Limits the number shown to the application; the slice keeps its error
                        // state.
                        out.upload_size = out.total_size;
                    }
                }
            }
            info.slice_info[info.num++] = out;
            sta_list_pop_node(&vm->upload_slice_info, i);
            restart = true;
            break;
        }
    }
    // The overflow span goes out as a single failed slice. When ten slices are already collected,
    // the flag stays set and the span follows on a later visit.
    if (info.num < 10) {
        CsLock g(&vm->msg_lock);
        if (vm->overflow_failed) {
            ek_cs_upload_slice_info_s &out = info.slice_info[info.num++];
            memset(&out, 0, sizeof(out));
            out.utc_sec_a = vm->overflow_a_ms / 1000;
            out.utc_sec_b = vm->overflow_b_ms / 1000;
            out.state = EK_CS_UPLOAD_ERR;
            vm->overflow_failed = 0;
        }
    }
    if (info.num >= 10 && sta_list_used_num(&vm->upload_slice_info) > 0)
        Log_w("channel:%d too many upload info msg, the rest follow", ch);
    if (info.num > 0 && m->func_cb.ek_cs_notify_cb) {
        // The callback gets addresses on this stack, so it has to copy what it wants to keep.
        ek_cs_notify_msg_data d;
        d.av_result_info = &info;
        m->func_cb.ek_cs_notify_cb(ch, EK_CS_AV_UPLOAD_STATE_MSG, &d);
    }
}

void _cs_buf_watermark_notify(cs_video_channel_s *vc, cs_global_manage_s *m) {
    if (m == nullptr || vc == nullptr || m->func_cb.ek_cs_notify_cb == nullptr ||
        !vc->chl_params.congestion_cfg.enable || vc->video_manage.mux_rb_handle == nullptr)
        return;
    cs_video_manage_s *vm = &vc->video_manage;
    const uint8_t ch = vc->chl_id;
    // Read once, so that the three comparisons below judge the same fill level.
    const uint32_t used = nubra_cs_rb_get_used_size(vm->mux_rb_handle);
    // Both the push path and this thread call in: each notice is claimed by one of them.
    uint8_t one = 1, zero = 0;
    // The low notice ends a high one. With marks at 100, 200 and 300, a level of 250 gives WARN,
    // 350 gives HIGH, 250 again gives nothing, and 90 gives LOW and clears both flags for the next
    // round.
    if (vm->low_mark >= used && __atomic_compare_exchange_n(&vm->high_mark_flag, &one, 0, false,
                                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        Log_w("channel:%d cs av send buf used[%d] < low mark[%d]", ch, static_cast<int>(used),
              static_cast<int>(vm->low_mark));
        __atomic_store_n(&vm->warn_mark_flag, 0, __ATOMIC_RELEASE);
        notify(m, ch, EK_CS_AV_UPLOAD_WATERMARK_LOW);
    }
    zero = 0;
    if (vm->warn_mark < used && __atomic_compare_exchange_n(&vm->warn_mark_flag, &zero, 1, false,
                                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        Log_w("channel:%d cs av send buf used[%d] > warn mark[%d]", ch, static_cast<int>(used),
              static_cast<int>(vm->warn_mark));
        notify(m, ch, EK_CS_AV_UPLOAD_WATERMARK_WARN);
    }
    // A failed exchange writes the flag's current value into zero. Left at 1 after the warn test,
    // it would let this exchange succeed on a flag that is already set and repeat the notice, or
    // fail on a clear one and lose it.
    zero = 0;
    if (vm->high_mark < used && __atomic_compare_exchange_n(&vm->high_mark_flag, &zero, 1, false,
                                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        Log_w("channel:%d cs av send buf used[%d] > high mark[%d]", ch, static_cast<int>(used),
              static_cast<int>(vm->high_mark));
        notify(m, ch, EK_CS_AV_UPLOAD_WATERMARK_HIGH);
    }
}

void _cs_balance_open(cs_video_channel_s *vc, cs_global_manage_s *m, const cs_balance_info *plan) {
    const uint8_t ch = vc->chl_id;
    if (plan == nullptr || plan->cs_type == 0 || plan->cs_switch == 0) {
        Log_i("channel:%d this device not have cloud storage balance, or cloud storage is closed", ch);
        nubra_ek_cs_set_balance_type(ch, EK_CS_BALANCE_STOP_NONE);
        return;
    }
    cs_video_manage_s *vm = &vc->video_manage;
    char shift[32];
    // Days become seconds: 7 days give 604800. The product is taken in 64 bits, because large day
    // counts would pass the 32-bit range.
    snprintf(shift, sizeof(shift), "%lld", static_cast<long long>(plan->cs_days) * 86400LL);
    {
        // Read by the upload threads for each segment's metadata.
        CsLock g(&vm->duro_video_lock);
        snprintf(vm->meta_shiftduration_buf, sizeof(vm->meta_shiftduration_buf), "%.15s", shift);
    }
    if (nubra_ek_cs_get_duro_video_key(ch, m, 3) != 0) {
        Log_e("channel:%d duro info update error", ch);
        // A failed request does not keep the plan from starting: the type is still set below, and
        // renew_credentials goes on asking while the plan runs.
        notify(m, ch, EK_CS_DURO_SERVICE_WRONG);
    }
    // A full-time plan has the application start the stream now; an event plan just sets the type
    // here and asks for no stream. Any other type leaves the channel stopped.
    if (plan->cs_type == 1) {
        nubra_ek_cs_set_balance_type(ch, EK_CS_BALANCE_RUN_FULLTIME);
        nubra_ek_cs_http_reset(vm);
        if (m->func_cb.ek_cs_push_stream_start_cb) m->func_cb.ek_cs_push_stream_start_cb(ch);
    } else if (plan->cs_type == 2) {
        nubra_ek_cs_set_balance_type(ch, EK_CS_BALANCE_RUN_EVENT);
    } else {
        nubra_ek_cs_set_balance_type(ch, EK_CS_BALANCE_STOP_NONE);
    }
}

void _cs_balance_close(cs_video_channel_s *vc, cs_global_manage_s *m) {
    cs_video_manage_s *vm = &vc->video_manage;
    bool open = false;
    {
        // The answer is taken under push_lock and used after its release, so the application's
        // stop callback does not run with the lock held.
        CsLock g(&vm->push_lock);
        open = vm->mux_pack_handle && vc->mux_func.cs_muxer_is_file_open &&
               vc->mux_func.cs_muxer_is_file_open(vm->mux_pack_handle);
    }
    if (open) {
        if (m->func_cb.ek_cs_push_stream_stop_cb) m->func_cb.ek_cs_push_stream_stop_cb(vc->chl_id);
        // The stream is stopped first, then the open file is ended. SUSPEND_PERPETUAL is what
        // later marks the report of a segment as the last one.
        nubra_ek_cs_video_posetive_suspend(vc->chl_id, m, SUSPEND_PERPETUAL);
    }
    nubar_ek_cs_event_force_pro(&vc->event_manage);
    nubra_ek_cs_set_balance_type(vc->chl_id, EK_CS_BALANCE_STOP_NONE);
}

int32_t _cs_upload_init_mp4(cs_video_channel_s *vc, cs_global_manage_s *m) {
    (void)m;
    cs_video_manage_s *vm = &vc->video_manage;
    const uint8_t ch = vc->chl_id;
    // Set further down after an upload, so later visits end here without touching the packer or
    // the credentials.
    if (__atomic_load_n(&vm->is_init_mp4_upload, __ATOMIC_ACQUIRE)) return 0;
    if (vc->mux_func.cs_muxer_get_init_mp4 == nullptr) return 1;
    std::vector<char> init;
    {
        // A suspend may rebuild the packer meanwhile: its init segment is copied under the
        // push lock, and the upload runs without holding up the pushing thread.
        CsLock g(&vm->push_lock);
        uint8_t *buf = nullptr;
        uint32_t size = 0;
        const int32_t rc = vc->mux_func.cs_muxer_get_init_mp4(vm->mux_pack_handle, &buf, &size);
        // The packer has no init segment yet. This is no error, and a later visit asks again.
        if (rc == CS_MUX_INIT_MP4_NOT_CREATE) return 0;
        if (rc != CS_MUX_OK || buf == nullptr || size == 0) {
            Log_e("channel:%d get init.mp4 error(%d)", ch, rc);
            return rc != CS_MUX_OK ? rc : 1;
        }
        init.assign(buf, buf + size);
    }
    nubra_duro_params params;
    memset(&params, 0, sizeof(params));
    char name[sizeof(vm->init_mp4_file_name)];
    {
        CsLock c(&vm->duro_init_mp4_lock);
        const duro_upload_init_mp4_info_s &cred = vm->duro_init_mp4_info;
        // Expired credentials are treated like missing ones; the flag stays clear, so the next
        // visit tries again after a renewal.
        if (!cred.useable || nubra_ek_tm_get_current_time_sec() >= cred.expires_utc) {
            Log_e("channel:%d get init.mp4 duro param failed", ch);
            return 1;
        }
        // Parameters and name are copied out under the lock, so the upload runs without holding up
        // a renewal.
        cs::duro_params_of(cred, &params);
        snprintf(name, sizeof(name), "%s", vm->init_mp4_file_name);
    }
    const int32_t rc = duro_upload_file(&params, name, init.data(), static_cast<int>(init.size()));
    if (rc != 0) Log_e("upload %s failed", name);
    __atomic_store_n(&vm->is_init_mp4_upload, 1, __ATOMIC_RELEASE);
    return rc;
}

// One visit to a channel, on the communication thread. The rename comes first, so the slice result
// and the report it adds are already in their lists when _cs_state_report_to_user goes through
// them.
void cs_comm_channel_step(cs_video_channel_s *vc, cs_global_manage_s *m) {
    cs_comm_rename(vc, m);
    cs_comm_terminate_retry(vc, m);
    cs_comm_terminate_periodic(vc, m);
    nubra_ek_cs_event_process(vc->chl_id, m);
    cs_comm_plan_change(vc, m);
    stall_check(vc, m);
    _cs_state_report_to_user(vc, m);
    _cs_buf_watermark_notify(vc, m);
}

// A picture upload goes on one piece per visit: its channel is visited again at once.
bool picture_under_way(cs_video_channel_s *vc) {
    cs_event_manage_s *em = &vc->event_manage;
    // Under the event lock: a start on the application's thread fills free slots under it.
    CsLock g(&em->lock);
    // A picture is already partly sent; failing that, the loop looks for an event whose picture
    // still waits.
    if (em->upload_pic_event != nullptr) return true;
    for (cs_event_info_s &e : em->event_info_list)
        if (e.is_use && __atomic_load_n(&e.pic_state, __ATOMIC_ACQUIRE) == IMG_NEED_UPLOAD) return true;
    return false;
}

void pth_cs_comm(void *arg) {
    auto *m = static_cast<cs_global_manage_s *>(arg);
    // Lives as long as the thread, so pending requests and back-offs carry over from visit to
    // visit.
    ChannelRenewals renewals[CS_CHANNEL_MAX];
    while (__atomic_load_n(&m->run_cs_flag, __ATOMIC_ACQUIRE)) {
        bool busy = false;
        for (int ch = 0; ch < CS_CHANNEL_MAX; ++ch) {
            cs_video_channel_s *vc = &m->vc[ch];
            if (!__atomic_load_n(&vc->is_enabled, __ATOMIC_ACQUIRE)) continue;
            cs_comm_channel_step(vc, m);
            // Credentials are not renewed for a channel without a running plan.
            if (nubra_ek_cs_get_balance_type(vc->chl_id) != EK_CS_BALANCE_STOP_NONE)
                renew_credentials(vc, m, &renewals[ch]);
            busy = busy || picture_under_way(vc);
        }
        // Woken by a finished upload, a gateway answer, an event's start or stop; what is due by
        // a clock (retries, time-outs, renewals, a stalled stream) is looked at every second.
        if (!busy) cs_wake_wait(&m->comm_wake, kIdleWaitMs);
    }
    Log_i("%s end", "cs_msg_comm_thr");
    // The last use of m: once the count is seen, the waiting side may go on to free it.
    __atomic_store_n(&m->thr_msg_comm_exit, 1, __ATOMIC_RELEASE);
}

int32_t cs_threads_start_with(cs_global_manage_s *m, int (*create)(ThreadParams *)) {
    if (m == nullptr || create == nullptr) return EK_ERR_CS_INIT_PRM_NULL;
    // The counts, the run flag and the wake objects are set up before the first thread exists,
    // since the threads use them from their first moment.
    __atomic_store_n(&m->thr_upload_exit, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&m->thr_msg_comm_exit, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&m->run_cs_flag, 1, __ATOMIC_RELEASE);
    cs_wake_init(&m->upload_wake);
    cs_wake_init(&m->comm_wake);
    int rc = run_create(&m->msg_common_thr, create, "cs_msg_comm_thr", pth_cs_comm, m);
    if (rc != 0) {
        Log_e("create thread %s fail: %d", "cs_msg_comm_thr", rc);
        __atomic_store_n(&m->run_cs_flag, 0, __ATOMIC_RELEASE);
        return EK_ERR_CS_PRM_MALLOC_FAIL;
    }
    // Two upload threads per channel, held to the size that CS_CHANNEL_MAX allows: 3 channels give
    // 6.
    const int count = m->chl_num * 2 > CS_CHANNEL_MAX * 2 ? CS_CHANNEL_MAX * 2 : m->chl_num * 2;
    for (int i = 0; i < count; ++i) {
        // The name is written into m, because the thread parameters keep a pointer to it and not a
        // copy.
        snprintf(m->thr_name[i], sizeof(m->thr_name[i]), "cs_upload_thr_%d", i);
        rc = run_create(&m->cs_upload_thr[i], create, m->thr_name[i], pth_cs_upload, m);
        if (rc != 0) {
            Log_e("create thread %s fail: %d", m->thr_name[i], rc);
            // Cleared before the wake-ups, so that a woken thread sees it and ends instead of
            // going back to sleep.
            __atomic_store_n(&m->run_cs_flag, 0, __ATOMIC_RELEASE);
            cs_wake_all(&m->upload_wake);
            cs_wake_all(&m->comm_wake);
            // The threads already running use the channels: they end before the caller frees them.
            if (!wait_threads(m, i, 1)) {
                // A last resort after ten seconds: i upload threads were started before the
                // failing one, and those are destroyed along with the communication thread.
                HAL_ThreadDestroy(&m->msg_common_thr.thread_id);
                for (int k = 0; k < i; ++k) HAL_ThreadDestroy(&m->cs_upload_thr[k].thread_id);
            }
            return EK_ERR_CS_PRM_MALLOC_FAIL;
        }
    }
    return 0;
}

int32_t cs_threads_start(cs_global_manage_s *m) {
    return cs_threads_start_with(m, HAL_ThreadCreate);
}

int32_t cs_threads_stop(cs_global_manage_s *m) {
    if (m == nullptr) return 0;
    __atomic_store_n(&m->run_cs_flag, 0, __ATOMIC_RELEASE);
    // Both kinds of threads may be asleep, so both wake objects are signalled after the flag has
    // been cleared.
    cs_wake_all(&m->upload_wake);
    cs_wake_all(&m->comm_wake);
    const int count = m->chl_num * 2 > CS_CHANNEL_MAX * 2 ? CS_CHANNEL_MAX * 2 : m->chl_num * 2;
    if (wait_threads(m, count, 1)) return 0;
    int32_t rc = 0;
    if (!__atomic_load_n(&m->thr_msg_comm_exit, __ATOMIC_ACQUIRE)) {
        rc = HAL_ThreadDestroy(&m->msg_common_thr.thread_id);
        Log_w("thread %d force exit %d", 0, rc);
        // Counted out on behalf of the destroyed thread, which can no longer do it itself.
        __atomic_store_n(&m->thr_msg_comm_exit, 1, __ATOMIC_RELEASE);
    }
    // The count does not tell which threads are left, so the whole set is destroyed. The result
    // returned is that of the last call.
    if (__atomic_load_n(&m->thr_upload_exit, __ATOMIC_ACQUIRE) < count) {
        for (int i = 0; i < count; ++i) {
            rc = HAL_ThreadDestroy(&m->cs_upload_thr[i].thread_id);
            Log_w("thread %d force exit %d", i + 1, rc);
        }
        __atomic_store_n(&m->thr_upload_exit, static_cast<uint8_t>(count), __ATOMIC_RELEASE);
    }
    return rc;
}

}  // extern "C"
