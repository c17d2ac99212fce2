// A stream's frames on their way to a container: converted, timed and merged in time order,
// held (copied) only while the other track is behind.
#include "ek_av_order.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "ek_aac_convert.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/media/av_timeline.h"

namespace {

constexpr int kMaxParts = EK_CM_MAX_PACK_NUM;
constexpr int64_t kAudioHoldMs = 1000;  // audio waiting for reordered video, or for the gate

struct Entry {
    ek_cm_stream_type_e type;
    int64_t pts, dts;
    uint32_t flags;
    uint64_t src_pts;
    uint32_t seq;
    uint64_t serial;
    uint32_t count;
    av_part_t parts[kMaxParts];  // the caller's buffers, or one part in `held`
    std::vector<uint8_t> held;
    bool is_held;
    int64_t queued_ms;  // steady clock when it was queued
};

// A FIFO of entries over one growing array: a frame going through does not allocate.
class EntryQueue {
  public:
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    Entry &front() { return buf_[head_]; }
    const Entry &front() const { return buf_[head_]; }
    Entry &back() { return at(count_ - 1); }
    Entry &at(size_t i) { return buf_[(head_ + i) % buf_.size()]; }
    Entry &emplace_back() {
        if (count_ == buf_.size()) grow();
        Entry &e = at(count_++);
        std::vector<uint8_t> keep = std::move(e.held);  // a slot's buffer stays with the slot
        e = Entry();
        e.held = std::move(keep);
        return e;
    }
    void pop_front() {
        head_ = (head_ + 1) % buf_.size();
        --count_;
    }

  private:
    void grow() {
        std::vector<Entry> bigger(buf_.empty() ? 8 : buf_.size() * 2);
        for (size_t i = 0; i < count_; ++i) {
            bigger[i] = std::move(at(i));
            // A held frame's part points into its buffer, which moved with it (same address).
        }
        buf_ = std::move(bigger);
        head_ = 0;
    }
    std::vector<Entry> buf_;
    size_t head_ = 0, count_ = 0;
};

struct Order {
    ek_av_emit_fn emit;
    void *user;
    ek_av_emit_fn dropped = nullptr;  // told of audio the gate drops
    void *dropped_user = nullptr;
    unsigned options;
    av_timeline_t *tl = nullptr;
    void *aac = nullptr;  // the converter, unless the audio is AAC
    int64_t audio_ms = 0;
    int64_t video_ms = 40;
    EntryQueue aq, vq;
    bool gate = false;
    bool gate_tail = false;  // the gate opened: audio waits for the key frame's last pack
    bool flushing = false;
    int64_t overdue_before = INT64_MIN;  // audio queued before this steady time waits no more
    bool video_pushed = false, audio_pushed = false;
    int64_t newest_video = 0;  // decode time of the latest video frame pushed
    int64_t newest_audio = 0;  // time of the latest audio pack pushed
    bool video_out = false, any_out = false;
    int64_t last_video_dts = 0;
    int64_t last_out = 0;  // latest time handed on, either track (EK_AV_ORDER_LIVE)
    uint64_t serial = 0;
    uint64_t watched = 0;  // serial of the frame pushed in this call
    int result = 0;
    int first_failure = 0;
    uint32_t held_bytes = 0;

    ~Order() {
        if (aac) ek_aac_convert_exit(&aac);
        av_timeline_destroy(tl);
    }

    int64_t max_video_hold() const { return 5 * audio_ms + 2 * video_ms; }

    // Whether no AAC frame still to come will be earlier than this picture.
    bool video_ready(const Entry &v) const {
        if (!aac || flushing || v.queued_ms < overdue_before) return true;
        if (!audio_pushed || newest_video - v.dts > max_video_hold() ||
            newest_video - newest_audio > max_video_hold())
            return true;
        uint64_t next = 0;
        if (ek_aac_convert_pending(aac, &next) == 0) return true;
        return av_timeline_audio_peek(tl, next) > v.dts;
    }

    // FLV tags go out in time order: audio waits for the pictures of its time when it comes
    // ahead of them (with B-frames, their decode times lag).
    bool audio_waits_for_video() const { return (options & EK_AV_ORDER_LIVE) && video_pushed; }

    bool audio_ready(const Entry &a) const {
        if (flushing || !audio_waits_for_video() || a.queued_ms < overdue_before) return true;
        // Up to one picture past the last one handed on no picture can come before it: only
        // audio pushed ahead of the video (or beside pictures whose decode times lag) waits.
        if (video_out && a.pts <= last_video_dts + video_ms) return true;
        if (!vq.empty() && vq.front().dts >= a.pts) return true;
        return !video_out || a.pts - last_video_dts > kAudioHoldMs ||
               newest_audio - newest_video > kAudioHoldMs;
    }

    void recycle(Entry &e) {
        if (e.is_held) held_bytes -= uint32_t(e.held.size());
        e.is_held = false;
    }

    void hand_on(Entry &e) {
        ek_av_frame_s f{e.type, e.parts, e.count, e.pts, e.dts, e.flags, e.src_pts, e.seq};
        if (options & EK_AV_ORDER_LIVE) {
            const int64_t t = f.type == EK_CM_STREAM_TYPE_VIDEO ? f.dts : f.pts;
            if (any_out && t < last_out) {  // a tag may not go back in time: moved up to the last
                f.dts = last_out;
                if (f.pts < f.dts) f.pts = f.dts;
            }
            last_out = f.type == EK_CM_STREAM_TYPE_VIDEO ? f.dts : f.pts;
            any_out = true;
        }
        if (f.type == EK_CM_STREAM_TYPE_VIDEO) {
            video_out = true;
            last_video_dts = f.dts;
        }
        const int r = emit(user, &f);
        if (e.serial == watched) result = r;
        if (first_failure == 0) first_failure = r;
    }

    void pop(EntryQueue &q) {
        recycle(q.front());
        q.pop_front();
    }

    // Audio the gate lets go of without handing it on: its owner may have to account for it.
    void drop_audio() {
        if (dropped) {
            const Entry &e = aq.front();
            ek_av_frame_s f{e.type, e.parts, e.count, e.pts, e.dts, e.flags, e.src_pts, e.seq};
            dropped(dropped_user, &f);
        }
        pop(aq);
    }

    // Hands on what may go, oldest first.
    void run() {
        for (;;) {
            Entry *a = aq.empty() ? nullptr : &aq.front();
            Entry *v = vq.empty() ? nullptr : &vq.front();
            if (gate) {
                if (!v || !video_ready(*v)) {
                    trim_gated();
                    return;
                }
                const bool key = (v->flags & EK_AV_FRAME_KEY) != 0;
                const int64_t shown = v->pts;
                hand_on(*v);
                pop(vq);
                if (key) {
                    gate = false;
                    gate_tail = true;
                    while (!aq.empty() && aq.front().pts + audio_ms <= shown) drop_audio();
                }
                continue;
            }
            if (gate_tail) {
                // The key frame's further packs come first: until the frame is whole, a packer
                // may not yet know the video track the audio is recorded beside.
                if (v && (v->flags & EK_AV_FRAME_MORE)) {
                    hand_on(*v);
                    pop(vq);
                    continue;
                }
                if (!v && !flushing) return;
                gate_tail = false;
                while (!aq.empty() &&
                       (!v || aq.front().pts <= v->dts)) {  // behind the key frame, what plays with it
                    hand_on(aq.front());
                    pop(aq);
                }
                continue;
            }
            bool take_video;
            if (a && v)
                take_video = (v->flags & EK_AV_FRAME_MORE)
                                 ? v->dts <= a->pts
                                 : v->dts < a->pts || (v->dts == a->pts && v->serial < a->serial);
            else
                take_video = v != nullptr;
            if (!a && !v) return;
            if (take_video) {
                if (!video_ready(*v)) return;
                hand_on(*v);
                pop(vq);
            } else {
                if (!audio_ready(*a)) return;
                hand_on(*a);
                pop(aq);
            }
        }
    }

    // While gated, audio is kept for the key frame to come, not for ever.
    void trim_gated() {
        while (aq.size() > 1 && aq.back().pts - aq.front().pts > kAudioHoldMs) drop_audio();
    }

    // Frames still queued that point at the caller's buffers are copied: those buffers are
    // only lent for the call.
    void keep_leftovers() {
        for (EntryQueue *q : {&aq, &vq}) {
            for (size_t k = 0; k < q->size(); ++k) {
                Entry &e = q->at(k);
                if (e.is_held) continue;
                size_t n = 0;
                for (uint32_t i = 0; i < e.count; ++i) n += e.parts[i].bytes;
                e.held.resize(n);  // the slot's buffer of an earlier frame: grown only when short
                size_t at = 0;
                for (uint32_t i = 0; i < e.count; ++i) {
                    if (e.parts[i].bytes) std::memcpy(e.held.data() + at, e.parts[i].data, e.parts[i].bytes);
                    at += e.parts[i].bytes;
                }
                e.parts[0] = av_part_t{e.held.data(), n};
                e.count = 1;
                e.is_held = true;
                held_bytes += uint32_t(n);
            }
        }
    }

    int finish_call() {
        run();
        keep_leftovers();
        return result;
    }

    Entry &queue(EntryQueue &q, ek_cm_stream_type_e type) {
        Entry &e = q.emplace_back();
        e.type = type;
        e.serial = ++serial;
        e.is_held = false;
        e.queued_ms = ek_av_order_now_ms();
        return e;
    }

    void add_audio(const ek_cm_aenc_pack_s *out) {
        Entry &e = queue(aq, EK_CM_STREAM_TYPE_AUDIO);
        int64_t t = 0;
        const int f = av_timeline_audio(tl, out->u64PTS, &t);
        e.pts = e.dts = t;
        e.flags = (f & AV_TIMELINE_JUMP) ? EK_AV_FRAME_JUMP : 0;
        e.src_pts = out->u64PTS;
        e.seq = out->u32Seq;
        e.count = 1;
        e.parts[0] = av_part_t{out->pu8Addr, out->u32Len};
        watched = e.serial;
    }
};

}  // namespace

extern "C" {

int ek_av_order_create(void **handle, const ek_cm_av_data_info_s *format, unsigned options,
                       ek_av_emit_fn emit, void *user) {
    if (!handle || !format || !emit) return EK_AAC_CONVERT_PARAM_NULL_PTR;
    *handle = nullptr;
    Order *o = new (std::nothrow) Order();
    if (!o) return EK_AAC_CONVERT_MALLOC_FAILED;
    o->emit = emit;
    o->user = user;
    o->options = options;
    o->gate = (options & EK_AV_ORDER_GATE) != 0;
    const uint32_t rate = static_cast<uint32_t>(format->eAudioSampleRate);
    if (rate > 0) o->audio_ms = int64_t(1024) * 1000 / rate;
    if (format->u32Framerate) o->video_ms = 1000 / int64_t(format->u32Framerate);
    if (o->video_ms <= 0) o->video_ms = 40;
    o->tl =
        av_timeline_create(format->eVideoType == EK_CM_VENC_TYPE_H265 ? AV_TIMELINE_H265 : AV_TIMELINE_H264,
                           format->u32Framerate, static_cast<uint32_t>(o->audio_ms));
    if (!o->tl) {
        delete o;
        return EK_AAC_CONVERT_MALLOC_FAILED;
    }
    // A viewer reads the time from the tags: a pause in what was pushed stays a pause.
    if (options & EK_AV_ORDER_LIVE) av_timeline_keep_gaps(o->tl, 1);
    if (format->eAudioType != EK_CM_AENC_TYPE_AAC) {
        ek_cm_av_data_info_s f = *format;
        const int r = ek_aac_convert_init(&o->aac, &f);
        if (r != EK_AAC_CONVERT_OK) {
            o->aac = nullptr;
            delete o;
            return r;
        }
    }
    *handle = o;
    return 0;
}

void ek_av_order_destroy(void **handle) {
    if (!handle || !*handle) return;
    delete static_cast<Order *>(*handle);
    *handle = nullptr;
}

int ek_av_order_video(void *handle, ek_cm_venc_pack_s *const *packs, uint32_t count) {
    Order *o = static_cast<Order *>(handle);
    if (!o || !packs || count == 0 || count > kMaxParts) return 0;
    Entry &e = o->queue(o->vq, EK_CM_STREAM_TYPE_VIDEO);
    bool key = false;
    for (uint32_t i = 0; i < count; ++i) {
        e.parts[i] = av_part_t{packs[i]->pu8Addr, packs[i]->u32Len};
        key = key || packs[i]->eFrameType == EK_CM_FRAME_TYPE_I;
    }
    e.count = count;
    const int f = av_timeline_video(o->tl, e.parts, count, key ? 1 : 0, packs[0]->u64PTS, &e.pts, &e.dts);
    e.flags = (key ? EK_AV_FRAME_KEY : 0) | ((f & AV_TIMELINE_SAME) ? EK_AV_FRAME_MORE : 0) |
              ((f & AV_TIMELINE_JUMP) ? EK_AV_FRAME_JUMP : 0) |
              ((f & AV_TIMELINE_EARLY) ? EK_AV_FRAME_EARLY : 0);
    e.src_pts = packs[0]->u64PTS;
    e.seq = packs[0]->u32Seq;
    o->video_pushed = true;
    o->newest_video = e.dts;
    o->watched = e.serial;
    o->result = 0;
    return o->finish_call();
}

int ek_av_order_audio(void *handle, ek_cm_aenc_pack_s *pack) {
    Order *o = static_cast<Order *>(handle);
    if (!o || !pack) return 0;
    o->result = 0;
    o->watched = 0;
    o->audio_pushed = true;
    o->newest_audio = av_timeline_audio_peek(o->tl, pack->u64PTS);
    if (o->aac) {
        ek_cm_aenc_pack_s *out = nullptr;
        const int r = ek_aac_convert(o->aac, pack, &out);
        if (r == EK_AAC_CONVERT_CACHE_FIRST_FRAME) return o->finish_call();  // primed: nothing out yet
        if (r != EK_AAC_CONVERT_OK || !out || out->u32Len == 0) return r != 0 ? r : 0;
        o->add_audio(out);
    } else {
        o->add_audio(pack);
    }
    return o->finish_call();
}

int ek_av_order_flush(void *handle) {
    Order *o = static_cast<Order *>(handle);
    if (!o) return 0;
    int first = 0;
    o->flushing = true;
    if (o->aac) {
        ek_cm_aenc_pack_s *out = nullptr;
        // All of them queued first (copied: the converter reuses its buffer), so that they
        // merge with the pictures held meanwhile in time order.
        while (ek_aac_convert_flush(o->aac, &out) == EK_AAC_CONVERT_OK && out) {
            o->add_audio(out);
            o->keep_leftovers();
        }
    }
    o->watched = 0;
    o->first_failure = 0;
    o->run();
    first = o->first_failure;
    if (o->gate)
        while (!o->aq.empty()) o->drop_audio();
    o->keep_leftovers();
    o->flushing = false;
    return first;
}

int64_t ek_av_order_now_ms(void) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int ek_av_order_poll(void *handle, int64_t now_ms) {
    Order *o = static_cast<Order *>(handle);
    if (!o || (o->aq.empty() && o->vq.empty()) || o->gate || o->gate_tail) return 0;
    // Frames that wait for the other track, which may never come (the camera pushed its last
    // sound after its last picture, or stopped pushing).
    o->overdue_before = now_ms - kAudioHoldMs;
    o->watched = 0;
    o->first_failure = 0;
    o->run();
    o->overdue_before = INT64_MIN;
    o->keep_leftovers();
    return o->first_failure;
}

void ek_av_order_on_drop(void *handle, ek_av_emit_fn dropped, void *user) {
    Order *o = static_cast<Order *>(handle);
    if (!o) return;
    o->dropped = dropped;
    o->dropped_user = user;
}

void ek_av_order_wait_key(void *handle) {
    Order *o = static_cast<Order *>(handle);
    if (o && (o->options & EK_AV_ORDER_GATE)) o->gate = true;
}

uint32_t ek_av_order_held_bytes(void *handle) {
    Order *o = static_cast<Order *>(handle);
    return o ? o->held_bytes : 0;
}

}  // extern "C"
