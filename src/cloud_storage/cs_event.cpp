// Event slots: start, stop, the video check against reported segments, the picture uploads,
// the final report and the release of each slot.
#include "cs_event.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cs_msg.h"
#include "cs_push.h"
#include "cs_lock.h"
#include "cs_video.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_err.h"
#include "ekora/video_sdk/ek_time_manage.h"
#include "nubra_duro.h"
#include "utils_timer.h"

namespace {

// Pause in milliseconds between two upload steps of a directly reported picture, which is sent on
// the caller's own thread. A picture of three pieces costs three pauses, 30 ms in all, besides the
// sending itself.
constexpr int kDirectStepMs = 10;

// Running number that keeps picture names apart within one process.
std::atomic<uint32_t> sg_pic_seq{0};

// Flags and picture state are written by the application's thread and the communication
// thread, never at the same moment for the same bit, but always as whole words.
int8_t flags_of(const cs_event_info_s *e) {
    // Pairs with the release in add_flags: a thread that sees CS_EVENT_FLAG_STOPPED also sees the
    // stop times and the timer written before it.
    return __atomic_load_n(&e->event_flag, __ATOMIC_ACQUIRE);
}
void add_flags(cs_event_info_s *e, int bits) {
    // An atomic OR, so that two threads adding different bits at the same moment lose neither.
    // Bits are only added here; release_slot clears them together with the whole slot.
    __atomic_fetch_or(&e->event_flag, static_cast<int8_t>(bits), __ATOMIC_ACQ_REL);
}
event_pic_state_e pic_state_of(const cs_event_info_s *e) {
    return __atomic_load_n(&e->pic_state, __ATOMIC_ACQUIRE);
}
void set_pic_state(cs_event_info_s *e, event_pic_state_e s) {
    // The release makes pic, pic_size and the names written earlier visible to the thread that
    // then reads IMG_NEED_UPLOAD and starts the upload.
    __atomic_store_n(&e->pic_state, s, __ATOMIC_RELEASE);
}

// A stopped event that still waits for its report does not count as running, so the same id may be
// started again in another slot meanwhile.
bool is_running(const cs_event_info_s &e) {
    return (e.is_use || e.id != 0) && !(flags_of(&e) & CS_EVENT_FLAG_STOPPED);
}

// The caller holds em->lock. The count then belongs to the same moment as the change the caller
// has just made to a slot.
int running_count_locked(const cs_event_manage_s *em) {
    int n = 0;
    for (const cs_event_info_s &e : em->event_info_list)
        if (is_running(e)) ++n;
    return n;
}

// The order of the tests matters: the channel number is checked against the array's size before it
// is used as an index.
cs_video_channel_s *enabled_channel(cs_global_manage_s *m, uint8_t ch) {
    if (m == nullptr || ch >= CS_CHANNEL_MAX || !m->vc[ch].is_enabled) return nullptr;
    return &m->vc[ch];
}

// A stream time: 0 is now, otherwise read as the push path reads it (seconds ago below 300).
int64_t stream_time_of(uint32_t given, uint64_t now) {
    return static_cast<int64_t>(now) + (given ? cs_stream_start_shift(given, now) : 0);
}

// The request parameters from a picture record that is usable and not expired.
bool copy_params(duro_upload_image_info_s *rec, nubra_duro_params *p) {
    // Cleared first, so that a refused record leaves empty parameters behind and not those of an
    // earlier request.
    memset(p, 0, sizeof(*p));
    const uint64_t now = nubra_ek_tm_get_current_time_sec();
    // Held over the whole copy, so that key, token, path and url come from one and the same set of
    // credentials even if a renewal arrives meanwhile. A record expires at the very second
    // expires_utc: with 1000 there, 999 is accepted and 1000 refused.
    CsLock g(&rec->lock);
    if (!rec->useable || now >= rec->expires_utc) return false;
    snprintf(p->secret_id, sizeof(p->secret_id), "%s", rec->secret_id);
    snprintf(p->secret_key, sizeof(p->secret_key), "%s", rec->secret_key);
    snprintf(p->token, sizeof(p->token), "%s", rec->token);
    snprintf(p->obj_key, sizeof(p->obj_key), "%s", rec->storage_path);
    snprintf(p->url, sizeof(p->url), "%s", rec->url);
    return true;
}

// Credentials that arrived but could not carry a request (expired already, or values the
// client refuses to send).
bool params_usable(duro_upload_image_info_s *rec) {
    nubra_duro_params p;
    const bool ok = copy_params(rec, &p) && duro_check_params(&p) == 0;
    memset(&p, 0, sizeof(p));  // it holds the key and the token
    return ok;
}

// Returns a copy made under the lock, because a renewal may overwrite the record's path as soon as
// the lock is free.
std::string storage_path_of(duro_upload_image_info_s *rec) {
    CsLock g(&rec->lock);
    return rec->storage_path;
}

// The thumbnail: storage path and object name; none when it would not fit whole.
void set_pic_name(cs_event_info_s *e, const char *path) {
    const std::string name = std::string(path) + e->pic_obj;
    // Equal size is refused too, since the terminating zero needs its byte: in a buffer of 64
    // bytes, 63 characters would be the most that fit. The upload itself uses pic_obj and goes on
    // without the thumbnail.
    if (name.size() >= sizeof(e->pic_name)) {
        Log_e("picture name is large than %d", static_cast<int>(sizeof(e->pic_name)));
        e->pic_name[0] = '\0';
        return;
    }
    memcpy(e->pic_name, name.c_str(), name.size() + 1);
}

// Start second, channel, id and a running number: events of the same second never share a
// picture object.
void name_picture(cs_event_info_s *e, uint8_t ch, const std::string &path) {
    // For example, the process's first picture, of event 5 on channel 1 started at second
    // 1700000000, becomes 1700000000_1_5_1.jpg.
    snprintf(e->pic_obj, sizeof(e->pic_obj), "%ld_%u_%d_%u.jpg", static_cast<long>(e->start_time),
             static_cast<unsigned>(ch), static_cast<int>(e->id), ++sg_pic_seq);
    set_pic_name(e, path.c_str());
}

void close_upload(cs_event_info_s *e) {
    // The client is zeroed after the close because release_slot and the deinit call this for every
    // slot they clear, also for one whose upload has ended already or never began.
    nubra_http_client_close(&e->httpc);
    memset(&e->httpc, 0, sizeof(e->httpc));
}

// One step of a picture's upload on the slot's own connection: the head (which needs the
// credentials), or one piece, and the answer after the last piece.
void upload_step(cs_event_info_s *e, duro_upload_image_info_s *rec) {
    // The state moves from IMG_NEED_UPLOAD over IMG_UPLOAD to IMG_FINISH or IMG_ABNORMAL. One call
    // sends one part at most, so the communication thread gets back to its other work between the
    // pieces.
    const event_pic_state_e state = pic_state_of(e);
    if (state == IMG_NEED_UPLOAD && e->pic_up_size == 0) {
        nubra_duro_params p;
        // Missing or expired credentials are not a failure here: the state stays IMG_NEED_UPLOAD
        // and the next visit tries again with whatever the record then holds. A direct report
        // gives up instead, because its loop goes on only in IMG_UPLOAD.
        if (!copy_params(rec, &p)) return;
        if (e->pic == nullptr || e->pic_size <= 0) {
            set_pic_state(e, IMG_ABNORMAL);
            return;
        }
        memset(&e->httpc, 0, sizeof(e->httpc));
        int rc = duro_upload_head(&e->httpc, &p, e->pic_obj, e->pic_size);
        if (rc != 0) {
            Log_e("image start upload failed!");
            close_upload(e);
            set_pic_state(e, IMG_ABNORMAL);
            return;
        }
        // The thumbnail names the object where the picture goes, under these credentials.
        set_pic_name(e, p.obj_key);
        set_pic_state(e, IMG_UPLOAD);
        return;
    }
    if (state != IMG_UPLOAD) return;
    const int32_t left = e->pic_size - e->pic_up_size;
    if (left > 0) {
        // A picture of two and a half pieces goes out as one full piece, a second full one and a
        // half. After the half, pic_up_size equals pic_size and the same call goes on to fetch the
        // answer.
        const int32_t n = left < CS_EVENT_PIC_PIECE ? left : CS_EVENT_PIC_PIECE;
        int rc = duro_upload_slice(&e->httpc, reinterpret_cast<const char *>(e->pic) + e->pic_up_size, n);
        if (rc != 0) {
            Log_e("upload event image error, code %d", rc);
            close_upload(e);
            set_pic_state(e, IMG_ABNORMAL);
            return;
        }
        // Advanced only after the piece was sent; it is both the offset of the next piece and the
        // test for the end.
        e->pic_up_size += n;
    }
    if (e->pic_up_size >= e->pic_size) {
        int rc = duro_upload_end(&e->httpc);
        memset(&e->httpc, 0, sizeof(e->httpc));
        if (rc == 0) {
            Log_d("upload event image(%s) finish", e->pic_name);
            set_pic_state(e, IMG_FINISH);
        } else {
            Log_e("upload event image error");
            set_pic_state(e, IMG_ABNORMAL);
        }
    }
}

// Hands the picture back once; the slot forgets it.
void give_back(cs_global_manage_s *m, uint8_t ch, cs_event_info_s *e, int32_t result) {
    // The callback gets the address of the slot's own pointer, so it must run before the pointer
    // is cleared. Result 0 stands for an uploaded picture, 1 for one that was not.
    if (e->pic != nullptr && m->func_cb.ek_cs_event_picture_result_cb)
        m->func_cb.ek_cs_event_picture_result_cb(ch, &e->pic, result);
    // Cleared even when no callback is set: release_slot tests this pointer to decide whether a
    // picture is still to be returned, so clearing it is what prevents a second return.
    e->pic = nullptr;
    set_pic_state(e, IMA_PRO_DONE);
}

// Frees a slot: its upload connection closed, a picture not yet handed back returned as not
// uploaded, the report result told, the slot cleared.
void release_slot(cs_global_manage_s *m, uint8_t ch, cs_event_info_s *e) {
    cs_event_manage_s *em = &m->vc[ch].event_manage;
    // Must go before the slot is cleared, or picture_step would carry on with a picture that no
    // longer exists.
    if (em->upload_pic_event == e) em->upload_pic_event = nullptr;
    close_upload(e);
    if (e->pic != nullptr) give_back(m, ch, e, 1);
    if (m->func_cb.ek_cs_event_report_result_cb) {
        // msg_report_flag is set by final_report alone, so an event whose final report never went
        // out is told as 1, even if its start was reported.
        const int32_t result = e->msg_report_flag ? 0 : 1;
        Log_d("channel:%d event[%d] report cb start, result:%d", ch, e->id, result);
        ek_cs_event_result_info info{result, e->id, static_cast<uint32_t>(e->start_time),
                                     static_cast<uint32_t>(e->stop_time)};
        m->func_cb.ek_cs_event_report_result_cb(ch, &info);
    }
    // Locked only for the clearing. The callbacks above are application code and must not run
    // under a lock that the other event functions take. Zero in is_use and id is what a new start
    // looks for in a free slot.
    CsLock g(&em->lock);
    memset(e, 0, sizeof(*e));
}

// The part of a stopped event's span (stream seconds) that its reported segments hold without
// the frames refused meanwhile; false when none does.
bool held_span(cs_event_manage_s *em, const cs_event_info_s *e, int64_t *from, int64_t *to) {
    CsLock g(&em->lock);
    const int f = flags_of(e);
    if (!(f & CS_EVENT_FLAG_VIDEO_SEEN)) return false;
    // Both ends are inclusive seconds. With 100 to 140 held, a loss of 90 to 105 leaves 106 to
    // 140, and a loss of 130 to 150 leaves 100 to 129. A loss of 110 to 120 is a hole with 10
    // seconds before it and 20 after, so 121 to 140 stays; of two equal sides the earlier one
    // does.
    int64_t a = e->held_a, b = e->held_b;
    if ((f & CS_EVENT_FLAG_VIDEO_LOST) && e->lost_a <= b && e->lost_b >= a) {
        if (e->lost_a <= a) {
            a = e->lost_b + 1;
        } else if (e->lost_b >= b) {
            b = e->lost_a - 1;
        } else if (e->lost_a - a >= b - e->lost_b) {  // a hole: the longer side of it
            b = e->lost_a - 1;
        } else {
            a = e->lost_b + 1;
        }
    }
    *from = a;
    *to = b;
    // A loss that covers everything held moves the start past the end: 100 to 140 held and 90 to
    // 150 lost gives 151 to 140, which is nothing.
    return a <= b;
}

// An event whose video was partly refused is reported with the part its segments hold (in
// its own times, as far from its start as in the stream), not as a whole; true when some
// part is held.
bool narrow_to_held(cs_event_manage_s *em, cs_event_info_s *e) {
    // Without a refused part the event keeps its own times, even if its segments hold less than
    // the whole span.
    if (!(flags_of(e) & CS_EVENT_FLAG_VIDEO_LOST)) return true;
    int64_t a = 0, b = 0;
    if (!held_span(em, e, &a, &b)) return false;
    CsLock g(&em->lock);
    const int64_t start = e->start_time, stop = e->stop_time;
    // Carries the offset in the stream over to the event's clock: with an event start of 1000, a
    // stream start of 5000 and 5010 to 5030 held, the report says 1010 to 1030.
    int64_t from = start + (a - e->stream_start_time), to = start + (b - e->stream_start_time);
    if (from < start) from = start;
    if (to > stop) to = stop;
    // Limiting the end to the event's stop can put it before the start: with a stop of 1005 the
    // example above gives 1010 to 1005, which becomes the single second 1005.
    if (from > to) from = to;
    e->start_time = from;
    e->stop_time = to;
    return true;
}

// The final report; true when it was sent.
bool final_report(cs_global_manage_s *m, uint8_t ch, cs_event_info_s *e) {
    // Goes before the sending, because the report is built from the slot and must find the
    // narrowed times there.
    if (!narrow_to_held(&m->vc[ch].event_manage, e)) {
        Log_w("channel:%d event[%d] holds none of its video", ch, e->id);
        e->msg_report_flag = 0;
        return false;
    }
    if (nubra_ek_cs_event_report(ch, m->comm_handle, e) == 0) {
        e->msg_report_flag = 1;
        return true;
    }
    Log_w("channel:%d event[%d] end report fail", ch, e->id);
    e->msg_report_flag = 0;
    return false;
}

// kWait leaves the slot for the next visit, kReport sends the final report and frees the slot once
// it was sent, kRelease frees the slot without a report.
enum class Verdict { kWait, kReport, kRelease };

Verdict verdict_of(uint8_t ch, cs_event_manage_s *em, const cs_event_info_s *e,
                   ek_cs_event_report_opt_e opt) {
    const int f = flags_of(e);
    int64_t a = 0, b = 0;
    // Video whose every held part was refused is no video.
    const bool none_held = (f & CS_EVENT_FLAG_VIDEO_LOST) && !held_span(em, e, &a, &b);
    const bool video_done = (f & CS_EVENT_FLAG_VIDEO_DONE) && !none_held,
               pic_done = f & CS_EVENT_FLAG_PIC_DONE;
    // A finished video of which nothing is held is turned into a failed one here, so the cases
    // below need no test of their own for it.
    const bool video_fail = (f & CS_EVENT_FLAG_VIDEO_FAIL) || ((f & CS_EVENT_FLAG_VIDEO_DONE) && none_held),
               pic_fail = f & CS_EVENT_FLAG_PIC_FAIL;
    auto wrong = [&] {
        Log_w("channel:%d event[%d] pro wrong need release; event_flag:%x, event_state:%d", ch, e->id, f,
              pic_state_of(e));
        return Verdict::kRelease;
    };
    switch (opt) {
        // The video decides. A finished video still waits until the picture has succeeded or
        // failed, so that the report can carry the thumbnail; a failed video ends the event even
        // with a good picture.
        case CS_EVENT_VIDEO_REQ:
            if (video_done && pic_done) return Verdict::kReport;
            if (video_fail) return wrong();
            if (video_done && pic_fail) {
                Log_w("channel:%d event[%d] pro success, pic wrong; event_flag:%x, event_state:%d", ch, e->id,
                      f, pic_state_of(e));
                return Verdict::kReport;
            }
            return Verdict::kWait;
        // Only the picture counts; the state of the video neither delays nor prevents the report.
        case CS_EVENT_PIC_REQ:
            if (pic_done) return Verdict::kReport;
            if (pic_fail) return wrong();
            return Verdict::kWait;
        // A finished picture is enough at once. The video is the fallback after a failed picture,
        // so a finished video waits as long as the picture is undecided, and only two failures
        // drop the event.
        case CS_EVENT_VIDEO_OR_PIC_REQ:
            if (pic_done || (video_done && pic_fail)) return Verdict::kReport;
            if (video_fail && pic_fail) return wrong();
            return Verdict::kWait;
        // An option outside the three never reaches a decision here; such an event ends by its
        // timer in nubra_ek_cs_event_process.
        default:
            return Verdict::kWait;
    }
}

// One picture per channel at a time, the earliest event first.
void picture_step(cs_global_manage_s *m, uint8_t ch) {
    cs_event_manage_s *em = &m->vc[ch].event_manage;
    // A picture once chosen is kept over many visits until it has finished or failed, so an
    // earlier event that turns up meanwhile has to wait.
    if (em->upload_pic_event == nullptr) {
        cs_event_info_s *best = nullptr;
        {
            // The application's thread may be filling a slot at this moment. On equal start times
            // the slot that comes first in the list wins.
            CsLock g(&em->lock);
            for (cs_event_info_s &e : em->event_info_list)
                if (e.is_use && pic_state_of(&e) == IMG_NEED_UPLOAD &&
                    (best == nullptr || e.start_time < best->start_time))
                    best = &e;
        }
        if (best == nullptr) return;
        Log_d("cs search event[%d], state:%d", best->id, pic_state_of(best));
        em->upload_pic_event = best;
    }
    cs_event_info_s *e = em->upload_pic_event;
    upload_step(e, &em->duro_image_info);
    // Kept in a local because give_back overwrites the slot's state with IMA_PRO_DONE.
    const event_pic_state_e s = pic_state_of(e);
    if (s == IMG_FINISH) {
        give_back(m, ch, e, 0);
        add_flags(e, CS_EVENT_FLAG_PIC_DONE);
        em->upload_pic_event = nullptr;
        Log_d("channel:%d event[%d] pic upload success, event_flag:%x", ch, e->id, flags_of(e));
    } else if (s == IMG_ABNORMAL) {
        give_back(m, ch, e, 1);
        // No thumbnail that names an object which never arrived.
        e->pic_name[0] = '\0';
        add_flags(e, CS_EVENT_FLAG_PIC_FAIL);
        em->upload_pic_event = nullptr;
        Log_w("channel:%d event[%d] pic upload wrong, event_flag:%x", ch, e->id, flags_of(e));
    }
}

}  // namespace

extern "C" {

// With now at 1000000, 0 gives 1000000, 10 gives 999990 and 299 gives 999701, while 300 is already
// taken as an absolute second.
int64_t cs_event_time_of(uint32_t given, uint64_t now_sec) {
    if (given == 0) return static_cast<int64_t>(now_sec);
    if (given < 300) return static_cast<int64_t>(now_sec) - given;
    return given;
}

int32_t nubra_ek_cs_event_init(cs_global_manage_s *manage) {
    if (manage == nullptr) return EK_ERR_CS_PRM_MALLOC_FAIL;
    // The locks are made with the channel's other resources (cs_video_channel_setup).
    for (cs_video_channel_s &vc : manage->vc) {
        if (!vc.is_enabled) continue;
        cs_event_manage_s *em = &vc.event_manage;
        em->channel_id = vc.chl_id;
        // Set anew at each init, so a time-out chosen by nubra_ek_cs_event_set_report_timeout
        // holds only if that call comes after the init.
        em->report_timeout_ms = CS_EVENT_REPORT_TIMEOUT_MS;
        em->first_stream_steart_sec = 0;
        em->upload_pic_event = nullptr;
    }
    return 0;
}

// Clears the slots without any callback and without the lock. It therefore belongs after the
// threads have ended and after nubra_ek_cs_release_final_event, which still returns pictures and
// tells results.
int32_t nubra_ek_cs_event_deinit(cs_global_manage_s *manage) {
    if (manage == nullptr) return 0;
    for (cs_video_channel_s &vc : manage->vc) {
        if (!vc.is_enabled) continue;
        cs_event_manage_s *em = &vc.event_manage;
        for (cs_event_info_s &e : em->event_info_list) {
            close_upload(&e);
            memset(&e, 0, sizeof(e));
        }
        em->upload_pic_event = nullptr;
        em->first_stream_steart_sec = 0;
    }
    return 0;
}

void nubra_ek_cs_event_set_report_timeout(uint32_t timeout_ms) {
    cs_global_manage_s *m = nubra_ek_cs_get_manage();
    if (timeout_ms == 0 || m == nullptr) return;
    // Applies to all channels, but only to events that stop from now on: a timer already armed
    // keeps the time it was given.
    for (cs_video_channel_s &vc : m->vc)
        __atomic_store_n(&vc.event_manage.report_timeout_ms, timeout_ms, __ATOMIC_RELEASE);
    Log_d("event set report timeout:%u", timeout_ms);
}

// Counts running events only, not stopped ones waiting for their report. A null argument gives -1,
// so callers should test for a positive count and not merely for nonzero.
int32_t nubra_ek_cs_get_event_happening(cs_event_manage_s *em) {
    if (em == nullptr) {
        Log_e("invaild param");
        return -1;
    }
    CsLock g(&em->lock);
    return running_count_locked(em);
}

// Unlike the count of running events, a stopped event keeps the list from being empty until its
// slot is released. A null list counts as empty.
int32_t nubra_ek_cs_event_node_is_empty(cs_event_manage_s *em) {
    if (em == nullptr) return 1;
    CsLock g(&em->lock);
    for (const cs_event_info_s &e : em->event_info_list)
        if (e.is_use) return 0;
    Log_d("event list empty");
    return 1;
}

// The pointer leads into the channel's fixed list and is returned without the lock. The slot
// behind it may be released and taken by another event later, so it must not be kept.
cs_event_info_s *nubra_cs_search_event_by_id(cs_event_manage_s *em, int32_t id) {
    if (em == nullptr) {
        Log_e("invaild param");
        return nullptr;
    }
    CsLock g(&em->lock);
    for (cs_event_info_s &e : em->event_info_list)
        if (is_running(e) && e.id == id) return &e;
    return nullptr;
}

// Reserves a slot, fetches the picture credentials, lets the application take the picture, reports
// the start, and only then starts the stream and offers the picture for upload. A failure after
// the reservation releases the slot again, with its callbacks, and returns the error.
int32_t nubra_ek_cs_event_start_pro(uint8_t channel, int32_t id, uint32_t event_time, uint32_t stream_time) {
    cs_global_manage_s *m = nubra_ek_cs_get_manage();
    const cs_work_status_e status = nubra_ek_cs_get_status();
    cs_video_channel_s *vc = enabled_channel(m, channel);
    if (status != EK_CS_WORKING_STATUS || vc == nullptr) {
        Log_e("channel:%d cs module is not working, status:%d", channel, status);
        return EK_ERR_CS_PRM_NOT_AVAILABLE;
    }
    const cs_balance_status_e plan = nubra_ek_cs_get_balance_type(channel);
    if (plan == EK_CS_BALANCE_STOP_NONE) {
        Log_w("channel:%d cs balance is wrong", channel);
        return EK_ERR_CS_NO_BALANCE;
    }
    Log_d("user channel:%d start event[%d], event_time:%u, stream_time:%u", channel, id, event_time,
          stream_time);
    cs_event_manage_s *em = &vc->event_manage;
    const uint64_t now = nubra_ek_tm_get_current_time_sec();
    cs_event_info_s *e = nullptr;
    {
        // The search for the same id and the reservation share one hold of the lock; otherwise two
        // starts with the same id could both pass the test.
        CsLock g(&em->lock);
        for (cs_event_info_s &s : em->event_info_list) {
            if (is_running(s) && s.id == id) {
                Log_e("channel:%d event[%d] not finish, do not trigger new event", channel, id);
                return EK_ERR_CS_EVENT_IS_VALID;
            }
        }
        for (cs_event_info_s &s : em->event_info_list) {
            if (!s.is_use && s.id == 0) {
                e = &s;
                break;
            }
        }
        if (e == nullptr) {
            Log_e("event list full");
            Log_e("channel:%d event info node alloc fail", channel);
            return EK_ERR_CS_PRM_MALLOC_FAIL;
        }
        memset(e, 0, sizeof(*e));
        e->is_use = 1;
        e->id = id;
        e->start_time = cs_event_time_of(event_time, now);
        e->stream_start_time = stream_time_of(stream_time, now);
    }
    // The lock is free from here on, so that the request and the application's callback do not
    // block the other event functions. The slot stays reserved through is_use.
    int32_t rc = cs_get_duro_image_key(channel, m->comm_handle, &em->duro_image_info, 0);
    if (rc == 0 && !params_usable(&em->duro_image_info)) {
        Log_e("channel:%d image duro info not usable", channel);
        rc = EK_ERR_CS_APPLY_NO_SERVICE;
    }
    if (rc == 0) {
        // The application fills in pointer and size. Its buffer must stay valid until the picture
        // result callback returns it, since the upload reads straight from it, possibly long after
        // this call.
        if (m->func_cb.ek_cs_event_capture_picture_cb)
            m->func_cb.ek_cs_event_capture_picture_cb(channel, id, &e->pic, &e->pic_size);
        if (e->pic != nullptr && e->pic_size > 0)
            name_picture(e, channel, storage_path_of(&em->duro_image_info));
        e->stop_time = 0;
        if (nubra_ek_cs_event_report(channel, m->comm_handle, e) != 0) {
            Log_e("channel:%d event[%d] start report fail", channel, id);
            rc = EK_ERR_CS_EVENT_IS_VALID;
        }
    }
    if (rc != 0) {
        // The application hears of the failure twice, by the result callback with 1 and by the
        // return value; a picture already taken is returned as well.
        e->msg_report_flag = 0;
        release_slot(m, channel, e);
        return rc;
    }
    // A count of 1 is this event itself, so only the first of several overlapping events starts
    // the stream. The connection is reset and the start second stored before the callback, because
    // the application may push frames from then on.
    if (plan == EK_CS_BALANCE_RUN_EVENT && nubra_ek_cs_get_event_happening(em) == 1) {
        nubra_ek_cs_http_reset(&vc->video_manage);
        __atomic_store_n(&em->first_stream_steart_sec, static_cast<uint64_t>(stream_time), __ATOMIC_RELEASE);
        if (m->func_cb.ek_cs_push_stream_start_cb) m->func_cb.ek_cs_push_stream_start_cb(channel);
    }
    // From IMG_NEED_UPLOAD on, the communication thread works on the picture, so this state comes
    // only after the names are set and the start is reported.
    if (e->pic != nullptr && e->pic_size > 0) {
        set_pic_state(e, IMG_NEED_UPLOAD);
    } else {
        // An empty picture goes back at once; the event goes on without one.
        if (e->pic != nullptr) give_back(m, channel, e, 1);
        // Settles the picture, so that nothing waits for it: after the stop the video alone can
        // carry the report, while an event that requires a picture is released unreported.
        add_flags(e, CS_EVENT_FLAG_PIC_FAIL);
        set_pic_state(e, IMA_PRO_DONE);
    }
    cs_wake_one(&m->comm_wake);  // its picture is uploaded by the communication thread
    return 0;
}

// Only marks the event as stopped and arms its timer. The final report and the release follow in
// nubra_ek_cs_event_process, once video and picture are decided or the timer has run out.
int32_t nubra_ek_cs_event_end_pro(uint8_t channel, int32_t id, uint32_t event_time, uint32_t stream_time) {
    cs_global_manage_s *m = nubra_ek_cs_get_manage();
    cs_video_channel_s *vc = enabled_channel(m, channel);
    if (nubra_ek_cs_get_status() != EK_CS_WORKING_STATUS || vc == nullptr) {
        Log_e("cs module is not working");
        return EK_ERR_CS_PRM_NOT_AVAILABLE;
    }
    Log_d("channel:%d user stop event[%d], event_time:%u, stream_time:%u", channel, id, event_time,
          stream_time);
    cs_event_manage_s *em = &vc->event_manage;
    const uint64_t now = nubra_ek_tm_get_current_time_sec();
    int others = 0;
    {
        CsLock g(&em->lock);
        cs_event_info_s *e = nullptr;
        for (cs_event_info_s &s : em->event_info_list)
            if (is_running(s) && s.id == id) e = &s;
        if (e == nullptr) {
            Log_e("channel:%d event[%d] not start", channel, id);
            return EK_ERR_CS_EVENT_IS_VALID;
        }
        // An end given as seconds ago may lie before the start: the span never runs backwards.
        const int64_t stop = cs_event_time_of(event_time, now);
        // For example, an event started at 1000 and ended at 1005 with 10 seconds ago would stop
        // at 995; it stops at 1000 instead.
        e->stop_time = stop < e->start_time ? e->start_time : stop;
        const int64_t stream_stop = stream_time_of(stream_time, now);
        e->stream_end_time = stream_stop < e->stream_start_time ? e->stream_start_time : stream_stop;
        // The timer is armed before the slot counts as stopped: the communication thread reads
        // it only after it has seen the flag.
        countdown_ms(&e->end_timer, __atomic_load_n(&em->report_timeout_ms, __ATOMIC_ACQUIRE));
        add_flags(e, CS_EVENT_FLAG_STOPPED);
        // Counted in the same hold that sets the flag: when the last two events end at once,
        // exactly one of the calls sees 0 and stops the stream.
        others = running_count_locked(em);
    }
    // Under a full-time plan the stream goes on without events. Under an event plan the
    // application is told to stop first, and then the open segment is suspended.
    if (others == 0 && nubra_ek_cs_get_balance_type(channel) == EK_CS_BALANCE_RUN_EVENT) {
        if (m->func_cb.ek_cs_push_stream_stop_cb) m->func_cb.ek_cs_push_stream_stop_cb(channel);
        nubra_ek_cs_video_posetive_suspend(channel, m, SUSPEND_PERPETUAL);
        __atomic_store_n(&em->first_stream_steart_sec, static_cast<uint64_t>(0), __ATOMIC_RELEASE);
    }
    cs_wake_one(&m->comm_wake);
    return 0;
}

// Compares one reported segment with each event whose video is still undecided. A segment that
// overlaps marks the video as seen; it is done when a later segment lies beyond the event's end,
// or at once when is_report_end is set.
void nubra_ek_cs_event_check(cs_event_manage_s *em, uint64_t seg_start, uint64_t seg_stop,
                             int8_t is_report_end) {
    if (em == nullptr) return;
    const int64_t a = static_cast<int64_t>(seg_start), b = static_cast<int64_t>(seg_stop);
    for (cs_event_info_s &e : em->event_info_list) {
        int64_t s = 0, end = 0;
        {
            CsLock g(&em->lock);
            if (!e.is_use) continue;
            s = e.stream_start_time;
            end = e.stream_end_time;
        }
        const int f = flags_of(&e);
        if ((f & (CS_EVENT_FLAG_VIDEO_DONE | CS_EVENT_FLAG_VIDEO_FAIL)) || s == 0) continue;
        // Used when the segment starts after the event's end: nothing more can come for this
        // event, so its video is done if an earlier segment held a part of it and failed if none
        // did.
        const int ended =
            (f & CS_EVENT_FLAG_VIDEO_SEEN) ? CS_EVENT_FLAG_VIDEO_DONE : CS_EVENT_FLAG_VIDEO_FAIL;
        const int seen = CS_EVENT_FLAG_VIDEO_SEEN | (is_report_end ? CS_EVENT_FLAG_VIDEO_DONE : 0);
        // The part of the event's span the segment holds.
        auto hold = [&] {
            const int64_t from = a > s ? a : s, to = end != 0 && end < b ? end : b;
            // The first segment sets the held range, later ones widen it. For an event from 100 to
            // 150, segments 90 to 120 and 121 to 160 give 100 to 120 and then 100 to 150.
            // CS_EVENT_FLAG_VIDEO_SEEN tells the first from the later ones, so hold must run
            // before that flag is added.
            CsLock g(&em->lock);
            if (!(flags_of(&e) & CS_EVENT_FLAG_VIDEO_SEEN) || from < e.held_a) e.held_a = from;
            if (!(flags_of(&e) & CS_EVENT_FLAG_VIDEO_SEEN) || to > e.held_b) e.held_b = to;
        };
        if (end != 0) {
            // For an event from 100 to 150, a segment 120 to 140 marks it as seen, and the next
            // one starting at 160 closes it as done.
            if (end < a) {
                add_flags(&e, ended);
            } else if (s <= b) {
                hold();
                add_flags(&e, seen);
            } else if (end == a) {
                add_flags(&e, ended);
            }
        } else if (s < a || s < b) {
            // The event is still running, with no end to compare. The segment must reach beyond
            // its start: an event starting at 120 gets nothing from a segment 100 to 120 and waits
            // for the next one.
            hold();
            add_flags(&e, seen);
        }
        Log_d(
            "channel:%d event[%d]:start:%lu, end:%lu; video start:%lu, video end:%lu; report_end:%d, "
            "event_state:%x",
            em->channel_id, e.id, static_cast<unsigned long>(s), static_cast<unsigned long>(end),
            static_cast<unsigned long>(a), static_cast<unsigned long>(b), is_report_end, flags_of(&e));
    }
}

// One visit of the communication thread to a channel's events. Running events are passed over,
// stopped ones are checked against their timer and then against the report option, and at the end
// one picture is moved on by a step.
void nubra_ek_cs_event_process(uint8_t channel, cs_global_manage_s *manage) {
    cs_video_channel_s *vc = enabled_channel(manage, channel);
    if (vc == nullptr) return;
    cs_event_manage_s *em = &vc->event_manage;
    for (cs_event_info_s &e : em->event_info_list) {
        // Read under the lock: a start on the application's thread may be filling a free slot.
        int f = 0;
        {
            // Released before the work below, because held_span and release_slot take the same
            // lock themselves.
            CsLock g(&em->lock);
            if (!e.is_use) continue;
            f = flags_of(&e);
        }
        if (!(f & CS_EVENT_FLAG_STOPPED)) continue;
        // Tested before the verdict, and the slot is released whatever becomes of this last
        // report, so an event that never gets decided cannot occupy its slot for good.
        if (expired(&e.end_timer)) {
            Log_w("channel:%d event[%d] is forced end, event_flag:%x, start:%lu, end:%lu", channel, e.id, f,
                  static_cast<unsigned long>(e.start_time), static_cast<unsigned long>(e.stop_time));
            // Reported only when some of its video reached the cloud.
            if (f & CS_EVENT_FLAG_VIDEO_SEEN) final_report(manage, channel, &e);
            release_slot(manage, channel, &e);
            continue;
        }
        switch (verdict_of(channel, em, &e, vc->chl_params.event_report_opt)) {
            case Verdict::kReport:
                // If the report could not be sent, the slot stays as it is and the next visit
                // tries again, until the timer ends it.
                if (final_report(manage, channel, &e)) {
                    Log_d("channel:%d event[%d] pro success; event_flag:%x", channel, e.id, flags_of(&e));
                    release_slot(manage, channel, &e);
                }
                break;
            case Verdict::kRelease:
                release_slot(manage, channel, &e);
                break;
            case Verdict::kWait:
                break;
        }
    }
    // Outside the loop, since the pictures of running events are uploaded too and need not wait
    // for the stop.
    picture_step(manage, channel);
}

// Takes the seconds a to b, both inclusive, of frames that were refused and notes them in each
// undecided event they touch.
void cs_event_note_lost(cs_event_manage_s *em, int64_t a, int64_t b) {
    if (em == nullptr) return;
    CsLock g(&em->lock);
    for (cs_event_info_s &e : em->event_info_list) {
        if (!e.is_use || e.stream_start_time == 0) continue;
        const int f = flags_of(&e);
        if (f & (CS_EVENT_FLAG_VIDEO_DONE | CS_EVENT_FLAG_VIDEO_FAIL)) continue;
        const int64_t end = e.stream_end_time;
        if (b < e.stream_start_time) continue;
        if (end == 0 || a <= end) {
            // One range is kept per event: losses of 110 to 115 and 130 to 135 become 110 to 135,
            // so the seconds between them count as lost as well.
            if (!(f & CS_EVENT_FLAG_VIDEO_LOST) || a < e.lost_a) e.lost_a = a;
            if (!(f & CS_EVENT_FLAG_VIDEO_LOST) || b > e.lost_b) e.lost_b = b;
            add_flags(&e, CS_EVENT_FLAG_VIDEO_LOST);
            Log_w("channel:%d event[%d] lost video from %ld to %ld", em->channel_id, e.id,
                  static_cast<long>(a), static_cast<long>(b));
        }
        // Lost up to the event's end or beyond: no segment will report its end, so its video is
        // decided now, as a later segment's report would decide it, not at the report time-out.
        if (end != 0 && b >= end)
            add_flags(&e,
                      (f & CS_EVENT_FLAG_VIDEO_SEEN) ? CS_EVENT_FLAG_VIDEO_DONE : CS_EVENT_FLAG_VIDEO_FAIL);
    }
}

// Settles every event that is not yet stopped and decided, so that the next visit has no video or
// picture left to wait for. Events already decided keep their flags and get their ordinary report.
void nubar_ek_cs_event_force_pro(cs_event_manage_s *em) {
    if (em == nullptr) return;
    for (cs_event_info_s &e : em->event_info_list) {
        int f = 0;
        {
            CsLock g(&em->lock);
            if (!e.is_use) continue;
            f = flags_of(&e);
        }
        const bool decided = (f & CS_EVENT_FLAG_STOPPED) &&
                             (f & (CS_EVENT_FLAG_VIDEO_DONE | CS_EVENT_FLAG_VIDEO_FAIL)) &&
                             (f & (CS_EVENT_FLAG_PIC_DONE | CS_EVENT_FLAG_PIC_FAIL));
        if (decided) continue;
        add_flags(&e, CS_EVENT_FLAG_STOPPED | CS_EVENT_FLAG_VIDEO_FAIL | CS_EVENT_FLAG_PIC_FAIL);
        Log_w("channel:%d event[%d] is forced pro, flag:%x", em->channel_id, e.id, flags_of(&e));
    }
    // A picture halfway through its upload is closed and handed back when its slot goes.
    em->upload_pic_event = nullptr;
}

// Ends all running events of a channel at the present second and returns how many there were.
// Unlike nubra_ek_cs_event_end_pro it calls no callback and leaves the stream alone; the exit
// tells the application and suspends the segment itself.
int32_t cs_event_stop_running(uint8_t channel, cs_global_manage_s *manage) {
    cs_video_channel_s *vc = enabled_channel(manage, channel);
    if (vc == nullptr) return 0;
    cs_event_manage_s *em = &vc->event_manage;
    const uint64_t now = nubra_ek_tm_get_current_time_sec();
    int32_t n = 0;
    CsLock g(&em->lock);
    for (cs_event_info_s &e : em->event_info_list) {
        if (!is_running(e)) continue;
        e.stop_time = static_cast<int64_t>(now) < e.start_time ? e.start_time : static_cast<int64_t>(now);
        e.stream_end_time =
            static_cast<int64_t>(now) < e.stream_start_time ? e.stream_start_time : static_cast<int64_t>(now);
        countdown_ms(&e.end_timer, __atomic_load_n(&em->report_timeout_ms, __ATOMIC_ACQUIRE));
        add_flags(&e, CS_EVENT_FLAG_STOPPED);
        ++n;
    }
    return n;
}

// Nonzero as long as a slot is running or waits for its report; the exit polls this while it
// drains. The argument must not be null.
int32_t cs_event_any_taken(cs_event_manage_s *em) {
    CsLock g(&em->lock);
    for (const cs_event_info_s &e : em->event_info_list)
        if (e.is_use) return 1;
    return 0;
}

// For the exit, after the communication thread has ended, since that thread works on the same
// slots without holding the lock throughout.
void nubra_ek_cs_release_final_event(uint8_t channel, cs_global_manage_s *manage) {
    cs_video_channel_s *vc = enabled_channel(manage, channel);
    if (vc == nullptr) return;
    for (cs_event_info_s &e : vc->event_manage.event_info_list) {
        if (!e.is_use) continue;
        Log_w("cs is exiting, channel:%d event[%d] is released, flag:%x", channel, e.id, flags_of(&e));
        // Whatever is still in the list had no final report delivered, so the application is told
        // 1.
        e.msg_report_flag = 0;
        release_slot(manage, channel, &e);
    }
}

// Reports an event without a slot: the calling thread is held until the picture is sent and the
// report is made. The picture stays the caller's and no callback returns it. A nonzero event_time
// is taken as an absolute second, so 10 does not mean ten seconds ago here.
int32_t nubra_ek_cs_event_directly_to_report(uint8_t channel, int32_t id, uint32_t event_time, uint8_t *pic,
                                             int32_t pic_len) {
    cs_global_manage_s *m = nubra_ek_cs_get_manage();
    const cs_work_status_e status = nubra_ek_cs_get_status();
    cs_video_channel_s *vc = enabled_channel(m, channel);
    if (status != EK_CS_WORKING_STATUS || vc == nullptr) {
        Log_e("cs module is not working, status:%d", status);
        return EK_ERR_CS_PRM_NOT_AVAILABLE;
    }
    // A credential record of its own, so that a direct report does not replace the one that the
    // pictures of the slots are using.
    duro_upload_image_info_s *rec = &vc->event_manage.duro_simple_image_info;
    if (cs_get_duro_image_key(channel, m->comm_handle, rec, 1) != 0) return EK_ERR_CS_PRM_NOT_AVAILABLE;
    if (!params_usable(rec)) {
        Log_e("channel:%d simple image duro info not usable", channel);
        return EK_ERR_CS_PRM_NOT_AVAILABLE;
    }
    const uint64_t now = nubra_ek_tm_get_current_time_sec();
    // A local record that is not in the channel's list: the communication thread never sees it,
    // and its fields need no lock.
    cs_event_info_s e{};
    e.id = id;
    // The uploaded object and the thumbnail of the report carry the same name.
    e.start_time = event_time ? static_cast<int64_t>(event_time) : static_cast<int64_t>(now);
    e.stop_time = 0;
    if (pic != nullptr && pic_len > 0) {
        e.pic = pic;
        e.pic_size = pic_len;
        name_picture(&e, channel, storage_path_of(rec));
        set_pic_state(&e, IMG_NEED_UPLOAD);
        // The first step sends only the head; the loop then sends the pieces, and the step with
        // the last piece also fetches the answer.
        upload_step(&e, rec);
        while (pic_state_of(&e) == IMG_UPLOAD) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kDirectStepMs));
            upload_step(&e, rec);
        }
        close_upload(&e);
        if (pic_state_of(&e) == IMG_FINISH) {
            Log_d("channel:%d event[%d] pic upload duro finish", channel, id);
        } else {
            Log_w("channel:%d event[%d] pic upload duro failed", channel, id);
            // A failed picture does not hold back the event: the report goes out without a
            // thumbnail name, as no object stands behind it.
            e.pic_name[0] = '\0';
        }
    } else {
        Log_d("event[%d] no pic", id);
    }
    if (nubra_ek_cs_event_report(channel, m->comm_handle, &e) != 0) {
        Log_e("channel:%d event[%d] report fail", channel, id);
        return EK_ERR_CS_EVENT_IS_VALID;
    }
    return 0;
}

}  // extern "C"
