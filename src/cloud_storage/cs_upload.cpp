// Upload threads and the per-slot state machine.
#include "cs_upload.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "cs_duro_params.h"
#include "cs_event.h"
#include "cs_lock.h"
#include "cs_video.h"
#include "ekora/device_cloud/nubra_iot_export_error.h"
#include "ekora/device_cloud/nubra_iot_import.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_err.h"
#include "ekora/video_sdk/ek_time_manage.h"
#include "nubra_duro.h"
#include "utils_backoff.h"
#include "utils_timer.h"

namespace {

constexpr int32_t kSkipAfterError = 60;
constexpr uint32_t kOpenRetryFirstMs = 250;
constexpr uint32_t kOpenRetryMaxMs = 8000;
constexpr uint32_t kPieceDivisor = 84;
constexpr uint32_t kPassSleepMs = 10;
constexpr uint32_t kIdleWaitMs = 1000;

bool is_doing(upload_state_e s) {
    return (0x1554u >> static_cast<unsigned>(s)) & 1u;
}

upload_state_e state_of(uploading_info *slot) {
    pthread_mutex_lock(&slot->lock);
    const upload_state_e s = slot->up_state;
    pthread_mutex_unlock(&slot->lock);
    return s;
}

void set_conn(uploading_info *slot, cs_http_status_e st) {
    nubra_ek_cs_http_opt(&slot->upload_httpc_m, HTTP_SET_STATUS, &st);
}

// Takes the lowest free name; -1 when all eight are in use.
int take_cache_index(uint8_t *index) {
    uint8_t cur = __atomic_load_n(index, __ATOMIC_ACQUIRE);
    for (;;) {
        int n = 0;
        while (n < CS_CACHE_NAME_NUM && (cur & (1u << n))) ++n;
        if (n == CS_CACHE_NAME_NUM) return -1;
        const uint8_t next = static_cast<uint8_t>(cur | (1u << n));
        if (__atomic_compare_exchange_n(index, &cur, next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return n;
    }
}

void release_slot_name(cs_video_manage_s *vm, uploading_info *slot) {
    if (slot->cache_name[0]) _cs_release_video_cache_index(&vm->cache_name_index, slot->cache_name);
    slot->cache_name[0] = '\0';
}

// Frees up to `len` used bytes from the ring head.
void free_ring(cs_rb_handle *rb, uint32_t len) {
    const uint32_t used = nubra_cs_rb_get_used_size(rb);
    if (len > used) len = used;
    if (len) nubra_cs_rb_read_free(rb, len);
}

void refresh_key_frames(cs_video_manage_s *vm) {
    cs_frame_info_refresh(&vm->i_frame_list, nubra_cs_rb_tell_head(vm->mux_rb_handle),
                          nubra_cs_rb_tell_tail(vm->mux_rb_handle));
}

// Changes whenever a pass of the channel got anywhere: a slot stepped, bytes left the ring,
// a boundary or a hand-over was taken.
uint64_t progress_mark(cs_video_manage_s *vm) {
    uint64_t mark = nubra_cs_rb_tell_head(vm->mux_rb_handle);
    mark = mark * 131 + static_cast<uint32_t>(sta_list_used_num(&vm->mq_push_to_upload));
    mark = mark * 131 + static_cast<uint32_t>(sta_list_used_num(&vm->mq_upload_to_rename));
    for (uploading_info &slot : vm->upload_info) mark = mark * 131 + static_cast<uint32_t>(state_of(&slot));
    return mark;
}

// What the head of the push queue asks for, without taking it.
bool peek_push(cs_video_manage_s *vm, msg_push_to_upload_s *out) {
    void *data = nullptr;
    if (sta_list_head_read(&vm->mq_push_to_upload, &data) < 0 || data == nullptr) return false;
    *out = *static_cast<msg_push_to_upload_s *>(data);
    return true;
}

// The boundaries a slot takes from the head of the push queue, one row per state that takes
// one. Each NEW follows the FINISH of the segment before it, and each FINISH the NEW of its
// own segment, taken by the same slot; `open_boundary_slot` says which is due. A NEW waits
// while the other slot still sends the segment before it (IDLE or an answer awaited is done),
// so the ring's bytes go out in order. Every other pairing leaves the boundary queued.
struct BoundaryRule {
    upload_state_e slot;      // state of the slot that looks
    upload_state_e boundary;  // the head of the queue
    bool other_sent;          // the other slot must have sent its segment whole
    upload_state_e to;
};
constexpr BoundaryRule kBoundaryRules[] = {
    {UPLOAD_IDLE, UPLOAD_NEW, true, UPLOAD_NEW},
    {UPLOAD_CLEANUP, UPLOAD_NEW, true, UPLOAD_NEW},
    {UPLOAD_RUN, UPLOAD_FINISH, false, UPLOAD_FINISH},
    {UPLOAD_CLEANUP, UPLOAD_FINISH, false, UPLOAD_FINISH},
};

bool other_sent(upload_state_e s) {
    return s == UPLOAD_IDLE || s == UPLOAD_WAIT_RESP || s == UPLOAD_DOING_WAIT_RESP;
}

const BoundaryRule *boundary_rule(upload_state_e slot, upload_state_e boundary, upload_state_e other) {
    for (const BoundaryRule &r : kBoundaryRules)
        if (r.slot == slot && r.boundary == boundary && (!r.other_sent || other_sent(other))) return &r;
    return nullptr;
}

void pop_boundary(cs_video_manage_s *vm) {
    int32_t rc = sta_list_head_pop(&vm->mq_push_to_upload);
    if (rc != LIST_OK) Log_e("delete upload message error, return %d", rc);
}

// A boundary out of its order (the push path never queues one, so this is a fault kept from
// growing): the segment it leaves without its other end cannot be stored whole. It goes to the
// application as a failed slice with the span it had, its bytes leave the ring, and the queue
// goes on. Both slot locks are held; false while the slot concerned is in a step.
bool repair_order(cs_video_channel_s *vc, int open_slot, const msg_push_to_upload_s &msg) {
    cs_video_manage_s *vm = &vc->video_manage;
    cs_rb_handle *rb = vm->mux_rb_handle;
    if (msg.state == UPLOAD_NEW) {
        // The open segment lost its FINISH: it ended where this NEW begins.
        uploading_info *slot = &vm->upload_info[open_slot];
        if (is_doing(slot->up_state)) return false;
        Log_e("channel:%d segment boundary missing: segment from %lu ms not stored", vc->chl_id,
              static_cast<unsigned long>(slot->seg_start_ms));
        const uint64_t stop = msg.mux_file_info.start_ms > slot->seg_start_ms ? msg.mux_file_info.start_ms
                                                                              : slot->seg_start_ms + 1000;
        _add_cs_upload_state(vm, slot->seg_start_ms, stop, 0, 0, 0, 0, 0, 0, CS_UPLOAD_HTTP_ERR);
        const int32_t rest = cs_upload_bytes_to(rb, msg.mux_file_info.tail_pos);
        if (rest > 0) free_ring(rb, static_cast<uint32_t>(rest));
        refresh_key_frames(vm);
        release_slot_name(vm, slot);
        cs_http_status_e st = CS_HTTP_NEED_UPDATE;
        nubra_ek_cs_http_opt(&slot->upload_httpc_m, HTTP_SET_STATUS, &st);
        slot->up_state = UPLOAD_IDLE;
        slot->restarted = 0;
        vm->open_boundary_slot = 0;
        return true;  // the NEW itself is taken by the rules
    }
    // A FINISH without its NEW: no object holds its bytes.
    const cs_mux_file_info &f = msg.mux_file_info;
    Log_e("channel:%d segment boundary missing: segment %s not stored", vc->chl_id, f.filename);
    _add_cs_upload_state(vm, f.start_ms, f.stop_ms, f.total_size, f.seq_a, f.seq_b, f.pts_a, f.pts_b, 0,
                         CS_UPLOAD_HTTP_ERR);
    const int32_t rest = cs_upload_bytes_to(rb, f.tail_pos);
    if (rest > 0) free_ring(rb, static_cast<uint32_t>(rest));
    refresh_key_frames(vm);
    pop_boundary(vm);
    return true;
}

// Step 3: the next segment boundary, applied to slot i when the table has a row for it.
void take_boundary(cs_video_channel_s *vc, int i) {
    cs_video_manage_s *vm = &vc->video_manage;
    uploading_info *slot = &vm->upload_info[i];
    // Both slots locked, always in the same order: two threads taking boundaries for the two
    // slots at once would otherwise both take the same NEW and drop the message behind it.
    CsLock l0(&vm->upload_info[0].lock);
    CsLock l1(&vm->upload_info[1].lock);
    msg_push_to_upload_s msg;
    if (!peek_push(vm, &msg)) return;
    const int open = vm->open_boundary_slot - 1;
    const bool in_order = msg.state == UPLOAD_NEW ? open < 0 : open == i;
    if (!in_order) {
        if (msg.state == UPLOAD_FINISH && open >= 0) return;  // the other slot's segment: it takes it
        if (!repair_order(vc, open, msg) || msg.state == UPLOAD_FINISH) return;
    }
    const BoundaryRule *rule = boundary_rule(slot->up_state, msg.state, vm->upload_info[i ^ 1].up_state);
    if (rule == nullptr) return;
    if (msg.state == UPLOAD_NEW) {
        // Bytes before the segment's start belong to no object still open: an upload does not
        // begin with another segment's tail.
        const int32_t before = cs_upload_bytes_to(vm->mux_rb_handle, msg.mux_file_info.tail_pos);
        if (before > 0) {
            Log_w("channel:%d %d bytes before the segment's start dropped", vc->chl_id,
                  static_cast<int>(before));
            free_ring(vm->mux_rb_handle, static_cast<uint32_t>(before));
            refresh_key_frames(vm);
        }
        slot->seg_start_ms = msg.mux_file_info.start_ms;
        slot->restarted = 0;
        vm->open_boundary_slot = i + 1;
    } else {
        slot->mux_file_info = msg.mux_file_info;
        slot->suspend_type = msg.suspend_type;
        slot->enable_discard = msg.enable_discard;
        vm->open_boundary_slot = 0;
    }
    slot->up_state = rule->to;
    pop_boundary(vm);
}

// The wait before an upload the storage did not let open is tried again: doubling from a
// quarter of a second to eight seconds, each a random time between half of it and all of it.
uint32_t open_backoff_ms(int32_t failures) {
    return nubra_backoff_after(kOpenRetryFirstMs, kOpenRetryMaxMs, failures);
}

int32_t step_new(cs_video_channel_s *vc, uploading_info *slot) {
    cs_video_manage_s *vm = &vc->video_manage;
    slot->uploaded_size = 0;
    if (slot->open_failures > 0 && !expired(&slot->open_retry_timer)) {
        _get_set_up_info_state(slot, UPLOAD_DOING_NEW, UPLOAD_NEW);
        return 0;
    }
    nubra_duro_params params;
    memset(&params, 0, sizeof(params));
    bool valid = false;
    pthread_mutex_lock(&vm->duro_video_lock);
    const duro_upload_video_info_s &cred = vm->duro_video_info;
    if (nubra_ek_tm_get_current_time_sec() < cred.expires_utc) {
        cs::duro_params_of(cred, &params);
        slot->cred_expires_utc = cred.expires_utc;
        valid = true;
    }
    pthread_mutex_unlock(&vm->duro_video_lock);
    if (!valid) {
        _get_set_up_info_state(slot, UPLOAD_DOING_NEW, UPLOAD_NEW);
        return 0;
    }
    const int n = take_cache_index(&vm->cache_name_index);
    if (n < 0) {
        // Without a name of its own the upload would land on the storage path itself: wait
        // until a rename gives one back.
        Log_e("cs video cache index full, please check upload");
        _get_set_up_info_state(slot, UPLOAD_DOING_NEW, UPLOAD_NEW);
        return EK_ERR_CS_UPLOAD_OPEN_FILE_FAIL;
    }
    snprintf(slot->cache_name, sizeof(slot->cache_name), "cache_%d.tmp", n & 7);
    nubra_ek_cs_http_opt(&slot->upload_httpc_m, HTTP_CHECK_DISCONNECT, nullptr);
    int32_t rc = duro_upload_head_chunked(&slot->upload_httpc_m.httpc, &params, slot->cache_name);
    if (rc != 0) {
        Log_e("upload head error, return %d", rc);
        ++slot->open_failures;
        countdown_ms(&slot->open_retry_timer, open_backoff_ms(slot->open_failures));
        release_slot_name(vm, slot);
        set_conn(slot, CS_HTTP_NEED_UPDATE);
        _get_set_up_info_state(slot, UPLOAD_DOING_NEW, UPLOAD_NEW);
        _cs_upload_connect_notify(vc, 0);
        return rc;
    }
    slot->open_failures = 0;
    set_conn(slot, CS_HTTP_WORK);
    _cs_upload_connect_notify(vc, 1);
    slot->duro_params = params;
    _get_set_up_info_state(slot, UPLOAD_DOING_NEW, UPLOAD_RUN);
    return 0;
}

void log_short(uint32_t expect, uint32_t real) {
    if (expect != real)
        Log_e("expect uplaod size %d, real upload size %d", static_cast<int>(expect), static_cast<int>(real));
}

// An upload started over with no key frame left in the ring begins at the next one written:
// what comes before it could not be played. `used` bytes are the segment's (no FINISH was
// queued when they were counted).
void skip_to_key_frame(cs_video_manage_s *vm, uploading_info *slot, uint32_t used) {
    cs_rb_handle *rb = vm->mux_rb_handle;
    uint64_t pts = 0;
    uint32_t seq = 0;
    const int32_t key = cs_frame_info_read_at(&vm->i_frame_list, &pts, &seq);
    const int32_t to_key = key < 0 ? -1 : cs_upload_bytes_to(rb, key);
    const uint32_t drop = to_key < 0 ? used : static_cast<uint32_t>(to_key);
    free_ring(rb, drop);
    slot->restart_dropped += static_cast<int32_t>(drop);
    refresh_key_frames(vm);
    if (to_key < 0) return;
    slot->restarted = 1;
    slot->restart_pts = pts;
    slot->restart_seq = seq;
}

int32_t step_run(cs_video_channel_s *vc, uploading_info *slot) {
    cs_video_manage_s *vm = &vc->video_manage;
    cs_rb_handle *rb = vm->mux_rb_handle;
    const uint32_t piece = vc->chl_params.u32MaxGopSize / kPieceDivisor;
    const uint32_t used = nubra_cs_rb_get_used_size(rb);
    msg_push_to_upload_s msg;
    // Read after the used size: a FINISH queued meanwhile means the ring may already hold
    // the next segment's first bytes, which must not go into this object. The FINISH step
    // sends exactly up to the segment's end.
    const bool finish_waiting = peek_push(vm, &msg) && msg.state == UPLOAD_FINISH;
    if (slot->restarted == 2 && !finish_waiting) {
        // Sending goes on with the next pass, from the key frame.
        skip_to_key_frame(vm, slot, used);
        _get_set_up_info_state(slot, UPLOAD_DOING_RUN, UPLOAD_RUN);
        return 0;
    }
    if (piece == 0 || piece >= used || finish_waiting) {
        _get_set_up_info_state(slot, UPLOAD_DOING_RUN, UPLOAD_RUN);
        return 0;
    }
    uint32_t sent = piece;
    int32_t rc = _cs_upload_in_rb(rb, &slot->upload_httpc_m.httpc, &sent, slot->enable_discard);
    refresh_key_frames(vm);
    if (rc != 0 || sent < piece) {
        if (!slot->restarted) slot->restart_dropped = 0;
        slot->restart_dropped += slot->uploaded_size + static_cast<int32_t>(sent);
        slot->uploaded_size = 0;
        log_short(piece, sent);
        release_slot_name(vm, slot);
        set_conn(slot, CS_HTTP_NEED_UPDATE);
        if (rc == NUBRA_ERR_HTTP_CLOSED)
            Log_e("Connection was closed by server, clean ringbuffer");
        else
            Log_e("error in uplaod, return %d", rc);
        // The next object starts over at a key frame so that it plays on its own.
        uint64_t key_pts = 0;
        uint32_t key_seq = 0;
        const int32_t key = cs_frame_info_read_at(&vm->i_frame_list, &key_pts, &key_seq);
        const int32_t to_key = key < 0 ? -1 : cs_upload_bytes_to(rb, key);
        const uint32_t drop = to_key < 0 ? nubra_cs_rb_get_used_size(rb) : static_cast<uint32_t>(to_key);
        free_ring(rb, drop);
        refresh_key_frames(vm);
        slot->restart_dropped += static_cast<int32_t>(drop);
        slot->restarted = to_key < 0 ? 2 : 1;
        slot->restart_pts = key_pts;
        slot->restart_seq = key_seq;
        _get_set_up_info_state(slot, UPLOAD_DOING_RUN, UPLOAD_NEW);
        return rc != 0 ? rc : EK_ERR_CS_UPLOAD_OPEN_FILE_FAIL;
    }
    slot->uploaded_size += static_cast<int32_t>(piece);
    _get_set_up_info_state(slot, UPLOAD_DOING_RUN, UPLOAD_RUN);
    return 0;
}

// The segment's bytes still in the ring go: its object can no longer be finished.
void drop_segment_rest(cs_video_manage_s *vm, uploading_info *slot) {
    if (slot->mux_file_info.tail_pos >= 0) {
        const int32_t rest = cs_upload_bytes_to(vm->mux_rb_handle, slot->mux_file_info.tail_pos);
        if (rest > 0) free_ring(vm->mux_rb_handle, static_cast<uint32_t>(rest));
        slot->mux_file_info.tail_pos = -1;
    }
    refresh_key_frames(vm);
}

// A segment whose object would hold no byte: the PUT opened for it is cut before its last
// chunk, so that nothing is stored, copied or reported. One that had bytes and lost them all
// is told to the application as failed.
void abandon_empty(cs_video_channel_s *vc, uploading_info *slot) {
    cs_video_manage_s *vm = &vc->video_manage;
    const cs_mux_file_info &f = slot->mux_file_info;
    if (f.total_size > 0)
        _add_cs_upload_state(vm, f.start_ms, f.stop_ms, f.total_size, f.seq_a, f.seq_b, f.pts_a, f.pts_b, 0,
                             CS_UPLOAD_HTTP_ERR);
    else
        Log_d("channel:%d segment %s holds nothing, not uploaded", vc->chl_id, f.filename);
    release_slot_name(vm, slot);
    set_conn(slot, CS_HTTP_NEED_UPDATE);
    nubra_ek_cs_http_opt(&slot->upload_httpc_m, HTTP_CHECK_DISCONNECT, nullptr);
    drop_segment_rest(vm, slot);
    _get_set_up_info_state(slot, UPLOAD_DOING_FINISH, UPLOAD_IDLE);
}

// An upload that started over from a later key frame holds the segment from that frame on: its
// record is made to say so, and the part before it goes to the application as lost. False when
// nothing of the segment is left to store.
bool take_restart(cs_video_channel_s *vc, uploading_info *slot) {
    cs_video_manage_s *vm = &vc->video_manage;
    cs_mux_file_info &f = slot->mux_file_info;
    const int32_t restarted = slot->restarted;
    slot->restarted = 0;
    if (restarted == 0) return true;
    const bool inside = restarted == 1 && slot->restart_seq >= f.seq_a && slot->restart_seq <= f.seq_b &&
                        slot->restart_pts >= f.pts_a && slot->restart_pts <= f.pts_b;
    const uint64_t from_ms = inside ? f.start_ms + (slot->restart_pts - f.pts_a) : f.stop_ms;
    if (from_ms >= f.stop_ms) {
        Log_w("channel:%d segment %s lost: its upload started over %s", vc->chl_id, f.filename,
              restarted == 1 ? "after its last key frame" : "without a key frame");
        Log_d("restart pts %lu seq %u, segment pts %lu..%lu seq %u..%u",
              static_cast<unsigned long>(slot->restart_pts), slot->restart_seq,
              static_cast<unsigned long>(f.pts_a), static_cast<unsigned long>(f.pts_b), f.seq_a, f.seq_b);
        return false;
    }
    Log_w("channel:%d segment %s stored from %lu ms on, %d bytes lost", vc->chl_id, f.filename,
          static_cast<unsigned long>(from_ms), static_cast<int>(slot->restart_dropped));
    const int32_t kept = f.total_size > slot->restart_dropped ? f.total_size - slot->restart_dropped : 0;
    // The part lost ends before the key frame: that frame is the first of what is stored.
    if (from_ms > f.start_ms)
        _add_cs_upload_state(vm, f.start_ms, from_ms, f.total_size - kept, f.seq_a,
                             slot->restart_seq > f.seq_a ? slot->restart_seq - 1 : f.seq_a, f.pts_a,
                             slot->restart_pts - 1, 0, CS_UPLOAD_HTTP_ERR);
    const char *ext = strrchr(f.filename, '.');
    char name[64];
    snprintf(name, sizeof(name), "%lu_%lu%.8s", static_cast<unsigned long>(from_ms / 1000),
             static_cast<unsigned long>(f.stop_ms / 1000), ext ? ext : "");
    const size_t n = strnlen(name, sizeof(f.filename) - 1);
    memcpy(f.filename, name, n);
    f.filename[n] = '\0';
    f.start_ms = from_ms;
    f.duration = static_cast<int32_t>(f.stop_ms - f.start_ms);
    f.pts_a = slot->restart_pts;
    f.seq_a = slot->restart_seq;
    f.total_size = kept;
    return true;
}

int32_t step_finish(cs_video_channel_s *vc, uploading_info *slot) {
    cs_video_manage_s *vm = &vc->video_manage;
    cs_rb_handle *rb = vm->mux_rb_handle;
    if (!take_restart(vc, slot)) {
        slot->uploaded_size = 0;
        abandon_empty(vc, slot);
        return 0;
    }
    const cs_mux_file_info &f = slot->mux_file_info;
    int32_t want = cs_upload_bytes_to(rb, f.tail_pos);
    if (want < 0) {
        Log_e("video file end pos err");
        want = 0;
    }
    if (want == 0 && slot->uploaded_size == 0) {
        abandon_empty(vc, slot);
        return 0;
    }
    uint32_t sent = static_cast<uint32_t>(want);
    int32_t rc = 0;
    if (want > 0) rc = _cs_upload_in_rb(rb, &slot->upload_httpc_m.httpc, &sent, slot->enable_discard);
    refresh_key_frames(vm);
    if (rc != 0 || sent < static_cast<uint32_t>(want)) {
        _add_cs_upload_state(vm, f.start_ms, f.stop_ms, f.total_size, f.seq_a, f.seq_b, f.pts_a, f.pts_b, 0,
                             CS_UPLOAD_HTTP_ERR);
        log_short(static_cast<uint32_t>(want), sent);
        release_slot_name(vm, slot);
        set_conn(slot, CS_HTTP_NEED_UPDATE);
        // The rest of this segment cannot go anywhere; the ring's next bytes already belong to
        // the next segment and stay for it.
        drop_segment_rest(vm, slot);
        if (rc == NUBRA_ERR_HTTP_CLOSED) {
            Log_e("Connection was closed by server, clean ringbuffer");
            _get_set_up_info_state(slot, UPLOAD_DOING_FINISH, UPLOAD_CLEANUP);
        } else {
            Log_e("error in uplaod finish, return %d", rc);
            _get_set_up_info_state(slot, UPLOAD_DOING_FINISH, UPLOAD_IDLE);
        }
        return rc != 0 ? rc : EK_ERR_CS_UPLOAD_OPEN_FILE_FAIL;
    }
    slot->uploaded_size += want;
    _get_set_up_info_state(slot, UPLOAD_DOING_FINISH, UPLOAD_WAIT_RESP);
    return 0;
}

int32_t step_wait_resp(cs_video_channel_s *vc, uploading_info *slot) {
    cs_video_manage_s *vm = &vc->video_manage;
    int32_t rc = duro_upload_end_chunked_etag(&slot->upload_httpc_m.httpc, slot->etag, sizeof(slot->etag));
    if (rc != 0) {
        // Not copied even when the answer may only have come late: a temporary name is used
        // again and again, and its object could still hold an earlier segment.
        set_conn(slot, CS_HTTP_NEED_UPDATE);
        Log_e("duro upload end chunked fail, video will lost");
        const cs_mux_file_info &f = slot->mux_file_info;
        _add_cs_upload_state(vm, f.start_ms, f.stop_ms, f.total_size, f.seq_a, f.seq_b, f.pts_a, f.pts_b,
                             slot->uploaded_size, CS_UPLOAD_RESP_ERR);
        release_slot_name(vm, slot);
        _get_set_up_info_state(slot, UPLOAD_DOING_WAIT_RESP, UPLOAD_IDLE);
        return rc;
    }
    _get_set_up_info_state(slot, UPLOAD_DOING_WAIT_RESP, UPLOAD_RENAME);
    return 0;
}

void fill_meta(cs_video_manage_s *vm, const cs_mux_file_info &f, duro_meta_info *meta) {
    memset(meta, 0, sizeof(*meta));
    snprintf(meta->x_duro_meta_bizid, sizeof(meta->x_duro_meta_bizid), "52289");
    snprintf(meta->x_duro_meta_discinterval, sizeof(meta->x_duro_meta_discinterval), "60");
    snprintf(meta->x_duro_meta_duration, sizeof(meta->x_duro_meta_duration), "%.2f",
             static_cast<double>(f.duration) / 1000.0);
    const int32_t seq = __atomic_fetch_add(&vm->meta_seq_count, 1, __ATOMIC_ACQ_REL);
    snprintf(meta->x_duro_meta_seq, sizeof(meta->x_duro_meta_seq), "%d", static_cast<int>(seq));
    pthread_mutex_lock(&vm->duro_video_lock);
    snprintf(meta->x_duro_meta_shiftduration, sizeof(meta->x_duro_meta_shiftduration), "%s",
             vm->meta_shiftduration_buf);
    snprintf(meta->x_duro_meta_streamname, sizeof(meta->x_duro_meta_streamname), "%.55s",
             vm->duro_video_info.stream_name);
    pthread_mutex_unlock(&vm->duro_video_lock);
    snprintf(meta->x_duro_meta_type, sizeof(meta->x_duro_meta_type), "2");
    pthread_mutex_lock(&vm->duro_init_mp4_lock);
    snprintf(meta->x_duro_meta_ext_x_map, sizeof(meta->x_duro_meta_ext_x_map), "%s", vm->init_mp4_full_url);
    pthread_mutex_unlock(&vm->duro_init_mp4_lock);
}

int32_t step_rename(cs_video_channel_s *vc, uploading_info *slot) {
    cs_video_manage_s *vm = &vc->video_manage;
    void *data = nullptr;
    int32_t rc = 0;
    sta_node_index node = sta_list_node_new(&vm->mq_upload_to_rename, &data);
    if (node < 0 || data == nullptr) {
        // The object is stored under its temporary name: it waits for the communication thread
        // to take the copies before it (which go on while the gateway is away), not dropped.
        Log_w("rename message queue is full");
        _get_set_up_info_state(slot, UPLOAD_DOING_RENAME, UPLOAD_RENAME);
        return 0;
    } else {
        auto *msg = static_cast<msg_upload_to_rename_s *>(data);
        memset(msg, 0, sizeof(*msg));
        msg->upload_size = slot->uploaded_size;
        msg->mux_file_info = slot->mux_file_info;
        snprintf(msg->cache_name, sizeof(msg->cache_name), "%s", slot->cache_name);
        snprintf(msg->etag, sizeof(msg->etag), "%s", slot->etag);
        msg->duro_params = slot->duro_params;
        msg->cred_expires_utc = slot->cred_expires_utc;
        msg->suspend_type = slot->suspend_type;
        fill_meta(vm, slot->mux_file_info, &msg->meta_info);
        int32_t prc = sta_list_tail_push(&vm->mq_upload_to_rename, node);
        if (prc != LIST_OK) {
            Log_e("push rename message error, return %d", prc);
            rc = EK_ERR_CS_PRM_MALLOC_FAIL;
            Log_e("send rename message error, return %d", rc);
            release_slot_name(vm, slot);
        } else {
            slot->cache_name[0] = '\0';  // the communication thread releases it after the copy
            cs_global_manage_s *m = nubra_ek_cs_get_manage();
            if (m) cs_wake_one(&m->comm_wake);
        }
    }
    _get_set_up_info_state(slot, UPLOAD_DOING_RENAME, UPLOAD_IDLE);
    return rc;
}

void step_cleanup(cs_video_channel_s *vc, uploading_info *slot) {
    set_conn(slot, CS_HTTP_NEED_UPDATE);
    _cs_upload_connect_notify(vc, 0);
    drop_segment_rest(&vc->video_manage, slot);
    _get_set_up_info_state(slot, UPLOAD_DOING_CLEANUP, UPLOAD_CLEANUP);
}

}  // namespace

extern "C" {

int32_t _get_set_up_info_state(uploading_info *slot, upload_state_e old_state, upload_state_e new_state) {
    pthread_mutex_lock(&slot->lock);
    const bool match = slot->up_state == old_state;
    if (match) slot->up_state = new_state;
    pthread_mutex_unlock(&slot->lock);
    return match ? 0 : 1;
}

int32_t cs_upload_bytes_to(cs_rb_handle *rb, int32_t end_pos) {
    if (rb == nullptr || end_pos < 0) return -1;
    const uint32_t size = nubra_cs_rb_tell_size(rb);
    const uint32_t used = nubra_cs_rb_get_used_size(rb);
    const uint32_t head = nubra_cs_rb_tell_head(rb);
    const uint32_t e = static_cast<uint32_t>(end_pos);
    if (size == 0 || e > size) return -1;
    uint32_t d = (e % size + size - head) % size;
    if (d == 0 && used == size) d = size;  // a full ring whose every byte is the segment's
    return d <= used ? static_cast<int32_t>(d) : -1;
}

int32_t _cs_upload_in_rb(cs_rb_handle *rb, HTTPClient *client, uint32_t *length, int32_t enable_discard) {
    if (rb == nullptr || client == nullptr || length == nullptr) return NUBRA_ERR_INVAL;
    const uint32_t want = *length;
    if (want == 0) return 0;
    uint32_t first = want;
    uint8_t *p = nubra_cs_rb_read_no_cp(rb, &first);
    if (p == nullptr || first == 0) {
        *length = 0;  // nothing sent: the caller must not count these bytes as uploaded
        return 0;
    }
    uint32_t freed = 0;
    int32_t rc =
        duro_upload_slice_chunked(client, reinterpret_cast<const char *>(p), static_cast<int>(first));
    if (rc != 0) Log_e("duro_upload_slice error, return %d", rc);
    if (rc == 0 || enable_discard) {
        nubra_cs_rb_read_free(rb, first);
        freed += first;
    }
    if (first < want) {
        if (rc != 0) {
            // The connection is gone: the wrapped part is not sent (a second try from the head
            // would repeat the first part), only freed when the data is to be discarded anyway.
            if (enable_discard) {
                nubra_cs_rb_read_free(rb, want - first);
                freed = want;
            }
        } else {
            uint32_t second = want - first;
            p = nubra_cs_rb_read_no_cp(rb, &second);
            if (p != nullptr && second == want - first) {
                rc = duro_upload_slice_chunked(client, reinterpret_cast<const char *>(p),
                                               static_cast<int>(second));
                if (rc != 0) Log_e("duro_upload_slice error, return %d", rc);
                if (rc == 0 || enable_discard) {
                    nubra_cs_rb_read_free(rb, second);
                    freed += second;
                }
            }
        }
    }
    *length = freed;
    return rc;
}

int32_t _cs_release_video_cache_index(uint8_t *index, const char *name) {
    int n = -1;
    char dot = 0;
    if (index == nullptr || name == nullptr || sscanf(name, "cache_%d%c", &n, &dot) != 2 || dot != '.' ||
        n < 0 || n >= CS_CACHE_NAME_NUM) {
        Log_e("cache fromt[%s] wrong", name ? name : "");
        return EK_ERR_CS_UPLOAD_OPEN_FILE_FAIL;
    }
    const uint8_t bit = static_cast<uint8_t>(1u << n);
    const uint8_t before = __atomic_fetch_and(index, static_cast<uint8_t>(~bit), __ATOMIC_ACQ_REL);
    if (!(before & bit)) {
        Log_w("cs release cache index fail, please check, index:%x", before);
        return EK_ERR_CS_UPLOAD_OPEN_FILE_FAIL;
    }
    return 0;
}

void _cs_upload_connect_notify(cs_video_channel_s *vc, int32_t normal) {
    cs_global_manage_s *m = nubra_ek_cs_get_manage();
    if (m == nullptr || vc == nullptr || m->func_cb.ek_cs_notify_cb == nullptr) return;
    cs_video_manage_s *vm = &vc->video_manage;
    uint8_t expect = normal ? 0 : 1;
    if (!__atomic_compare_exchange_n(&vm->upload_connect_normal, &expect,
                                     static_cast<uint8_t>(normal ? 1 : 0), false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        return;
    ek_cs_notify_msg_data data;
    memset(&data, 0, sizeof(data));
    m->func_cb.ek_cs_notify_cb(
        vc->chl_id, normal ? EK_CS_AV_UPLOAD_CONNECT_RECOVER : EK_CS_AV_UPLOAD_CONNECT_FAIL, &data);
}

void _add_cs_upload_state(cs_video_manage_s *vm, uint64_t start_ms, uint64_t stop_ms, int32_t total_size,
                          uint32_t seq_a, uint32_t seq_b, uint64_t pts_a, uint64_t pts_b, int32_t upload_size,
                          cs_upload_state_internal state) {
    // A span lost is video the events it meets do not have, whatever lost it (frames refused,
    // an upload or a copy that failed, a segment abandoned): they are reported with the part
    // they hold, like any event with a hole.
    cs_global_manage_s *m = nubra_ek_cs_get_manage();
    for (int c = 0;
         m != nullptr && c < CS_CHANNEL_MAX && state != CS_UPLOAD_OK && state != CS_UPLOAD_WAIT_REPORT; ++c) {
        if (&m->vc[c].video_manage != vm) continue;
        cs_event_note_lost(&m->vc[c].event_manage, static_cast<int64_t>(start_ms / 1000),
                           static_cast<int64_t>(stop_ms / 1000));
        break;
    }
    const bool stored = state == CS_UPLOAD_OK || state == CS_UPLOAD_WAIT_REPORT;
    void *data = nullptr;
    // The last entry is kept for a stored segment: the copy checks for room before it copies,
    // and a failure told meanwhile must not take that room (failures can always be merged).
    sta_node_index node = -1;
    if (stored || sta_list_free_num(&vm->upload_slice_info) < CS_UPLOAD_SLICE_NUM - 1)
        node = sta_list_node_new(&vm->upload_slice_info, &data);
    if (node < 0 || data == nullptr) {
        if (stored) {
            Log_e("upload slice info queue is full");
            return;
        }
        // A failure is never dropped: it joins the ones told with the next results.
        Log_w("upload slice info queue is full: failed span from %lu ms told with the next results",
              static_cast<unsigned long>(start_ms));
        CsLock g(&vm->msg_lock);
        if (!vm->overflow_failed || start_ms < vm->overflow_a_ms) vm->overflow_a_ms = start_ms;
        if (!vm->overflow_failed || stop_ms > vm->overflow_b_ms) vm->overflow_b_ms = stop_ms;
        vm->overflow_failed = 1;
        return;
    }
    auto *r = static_cast<cs_upload_info_internal *>(data);
    memset(r, 0, sizeof(*r));
    r->msg_time = nubra_ek_tm_get_current_time_sec();
    r->state = state;
    r->state_info.utc_sec_a = start_ms / 1000;
    r->state_info.utc_sec_b = stop_ms / 1000;
    r->state_info.pts_ms_a = pts_a;
    r->state_info.pts_ms_b = pts_b;
    r->state_info.frame_seq_a = seq_a;
    r->state_info.frame_seq_b = seq_b;
    r->state_info.upload_size = static_cast<uint32_t>(upload_size);
    r->state_info.total_size = static_cast<uint32_t>(total_size);
    r->state_info.state = EK_CS_UPLOAD_OK;
    sta_list_tail_push(&vm->upload_slice_info, node);
}

int32_t _upload_channel(cs_video_channel_s *vc) {
    cs_video_manage_s *vm = &vc->video_manage;
    int32_t skip = __atomic_load_n(&vm->skip_count, __ATOMIC_ACQUIRE);
    while (skip > 0) {
        if (__atomic_compare_exchange_n(&vm->skip_count, &skip, skip - 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return 0;
    }
    const int i = __atomic_load_n(&vm->next_up_info_index, __ATOMIC_ACQUIRE) & 1;
    uploading_info *slot = &vm->upload_info[i];
    int32_t rc = 0;
    if (!is_doing(state_of(slot))) {
        take_boundary(vc, i);
        if (_get_set_up_info_state(slot, UPLOAD_NEW, UPLOAD_DOING_NEW) == 0) rc = step_new(vc, slot);
        if (rc == 0 && _get_set_up_info_state(slot, UPLOAD_RUN, UPLOAD_DOING_RUN) == 0)
            rc = step_run(vc, slot);
        if (rc == 0 && _get_set_up_info_state(slot, UPLOAD_FINISH, UPLOAD_DOING_FINISH) == 0)
            rc = step_finish(vc, slot);
        if (rc == 0 && _get_set_up_info_state(slot, UPLOAD_WAIT_RESP, UPLOAD_DOING_WAIT_RESP) == 0)
            rc = step_wait_resp(vc, slot);
        if (rc == 0 && _get_set_up_info_state(slot, UPLOAD_RENAME, UPLOAD_DOING_RENAME) == 0)
            rc = step_rename(vc, slot);
        if (_get_set_up_info_state(slot, UPLOAD_CLEANUP, UPLOAD_DOING_CLEANUP) == 0) step_cleanup(vc, slot);
    }
    // Toggle: other threads go on with the other slot while this one worked.
    int32_t cur = i;
    __atomic_compare_exchange_n(&vm->next_up_info_index, &cur, i ^ 1, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
    if (rc != 0) __atomic_store_n(&vm->skip_count, kSkipAfterError, __ATOMIC_RELEASE);
    return rc;
}

void pth_cs_upload(void *arg) {
    auto *m = static_cast<cs_global_manage_s *>(arg);
    char name[32] = "cs_upload_thr";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    while (__atomic_load_n(&m->run_cs_flag, __ATOMIC_ACQUIRE)) {
        uint64_t before = 0, after = 0;
        bool skipping = false;
        for (cs_video_channel_s &vc : m->vc) {
            if (!__atomic_load_n(&vc.is_enabled, __ATOMIC_ACQUIRE)) continue;
            before = before * 31 + progress_mark(&vc.video_manage);
            for (int slot = 0; slot < CS_UPLOAD_SLOT_NUM; ++slot) _upload_channel(&vc);  // each pass one slot
            after = after * 31 + progress_mark(&vc.video_manage);
            skipping = skipping || __atomic_load_n(&vc.video_manage.skip_count, __ATOMIC_ACQUIRE) > 0;
        }
        // A pass that moved something may have made the next step possible: look again at once.
        // Otherwise wait for the push path or the communication thread, or for the passes an
        // error skips, or for what only a clock brings (credentials renewed, a step another
        // thread holds).
        if (after != before) continue;
        cs_wake_wait(&m->upload_wake, skipping ? kPassSleepMs : kIdleWaitMs);
    }
    Log_i("%s end", name);
    // Last touch of the controller: exit may free it once every thread has counted itself out.
    __atomic_add_fetch(&m->thr_upload_exit, 1, __ATOMIC_ACQ_REL);
}

}  // extern "C"
