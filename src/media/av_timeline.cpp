// The pushed clock of a camera stream made carriable: re-based at restarts and jumps, decode
// times for pictures sent in decode order.
#include "av_timeline.h"

#include <cstdlib>
#include <new>

#include "ps_parse.h"

namespace {

constexpr int64_t kForwardJumpMs = 5000;
constexpr int64_t kReorderWindowMs = 1000;
constexpr int64_t kAdoptWindowMs = 1000;  // how near its own output a track takes the other's offset
constexpr int64_t kDefaultFrameMs = 40;
constexpr int kMaxReorder = 16;

struct Track {
    bool seen = false;
    int64_t off = 0;
    int64_t last_in = 0;  // audio: last time in; video: the latest presentation time in
    int64_t last_out = 0;
    uint64_t epoch = 0;  // of this track's last jump
};

}  // namespace

struct av_timeline_t {
    int codec;
    bool keep_gaps = false;    // a clock that jumps ahead keeps its gap
    int64_t nominal_frame_ms;  // from the frame rate; 0 when unknown
    int64_t audio_ms;
    int64_t seen_step_ms = 0;
    Track v, a;
    uint64_t epochs = 0;
    int reorder = 0;
    bool reorder_known = false;
    int64_t pool[kMaxReorder + 2];
    int pool_n = 0;
    bool dts_seen = false;
    int64_t last_dts = 0;
    bool have_last = false;  // the video frame before: its time in and its times out
    uint64_t last_pts_in = 0;
    int64_t last_pts_out = 0, last_dts_out = 0;
};

namespace {

int64_t frame_ms(const av_timeline_t *tl) {
    if (tl->nominal_frame_ms > 0) return tl->nominal_frame_ms;
    return tl->seen_step_ms > 0 ? tl->seen_step_ms : kDefaultFrameMs;
}

int64_t audio_step(const av_timeline_t *tl) {
    return tl->audio_ms > 0 ? tl->audio_ms : kDefaultFrameMs;
}

int64_t audio_back_window(const av_timeline_t *tl) {
    const int64_t two = 2 * audio_step(tl);
    return two > 50 ? two : 50;
}

int64_t video_back_window(const av_timeline_t *tl) {
    const int64_t depth = (tl->reorder + 2) * frame_ms(tl);
    return depth > kReorderWindowMs ? depth : kReorderWindowMs;
}

// Whether an audio time (the track seen) starts the track again: back by more than two
// frames, or far ahead unless gaps are kept.
bool audio_jumps(const av_timeline_t *tl, int64_t in) {
    const Track &a = tl->a;
    if (in < a.last_in - audio_back_window(tl)) return true;
    return !tl->keep_gaps && in > a.last_in + kForwardJumpMs;
}

// The offset a track takes at a jump: the other track's, when that one jumped since and the
// result stays near this track's output (the two stay in step), else one step behind what
// the track gave out (it carries on without a gap).
int64_t jump_offset(const Track *self, const Track *other, int64_t in, int64_t step) {
    if (other->seen && other->epoch > self->epoch) {
        const int64_t candidate = in + other->off;
        if (candidate >= self->last_out - kAdoptWindowMs && candidate <= self->last_out + kAdoptWindowMs)
            return other->off;
    }
    return self->last_out + step - in;
}

void mark_jump(av_timeline_t *tl, Track *t) {
    t->epoch = ++tl->epochs;
}

// The reorder depth an SPS declares, from the packs of a key frame: only the NAL units in
// front of the first slice are looked at.
int declared_reorder(int codec, const av_part_t *parts, size_t count) {
    struct Scan {
        int codec;
        int found;
    } scan{codec, -1};
    for (size_t i = 0; i < count; ++i) {
        if (!parts[i].data || parts[i].bytes == 0) continue;
        const int r = mpeg4_annexb_nalu_until(
            parts[i].data, parts[i].bytes,
            [](void *param, const uint8_t *nal, size_t bytes) -> int {
                Scan *s = static_cast<Scan *>(param);
                if (bytes < 2) return 0;
                if (s->codec == AV_TIMELINE_H264) {
                    const int type = nal[0] & 0x1F;
                    if (type >= 1 && type <= 5) return 1;  // a slice: nothing more in front
                    if (type == 7) {
                        const media::AvcSps sps = media::avc_parse_sps(nal, bytes);
                        if (sps.reorder_frames >= 0) s->found = sps.reorder_frames;
                        return 1;
                    }
                    return 0;
                }
                const int type = (nal[0] >> 1) & 0x3F;
                if (type < 32) return 1;
                if (type == 33) {
                    const media::HevcPs sps = media::hevc_parse_ps(nal, bytes);
                    if (sps.reorder_pics >= 0) s->found = sps.reorder_pics;
                    return 1;
                }
                return 0;
            },
            &scan);
        if (r != 0) break;  // an SPS or a slice: nothing further in front of the picture
    }
    return scan.found;
}

int64_t pool_pop_min(av_timeline_t *tl) {
    int at = 0;
    for (int i = 1; i < tl->pool_n; ++i)
        if (tl->pool[i] < tl->pool[at]) at = i;
    const int64_t v = tl->pool[at];
    tl->pool[at] = tl->pool[--tl->pool_n];
    return v;
}

int64_t pool_min(const av_timeline_t *tl) {
    int64_t m = tl->pool[0];
    for (int i = 1; i < tl->pool_n; ++i)
        if (tl->pool[i] < m) m = tl->pool[i];
    return m;
}

// The decode time of the next picture, presented at pts.
int64_t next_dts(av_timeline_t *tl, int64_t pts) {
    if (tl->pool_n < kMaxReorder + 2) tl->pool[tl->pool_n++] = pts;
    // A depth that shrank leaves more waiting than it needs: they go now.
    while (tl->pool_n > tl->reorder + 2) pool_pop_min(tl);
    int64_t dts;
    if (tl->pool_n > tl->reorder)
        dts = pool_pop_min(tl);
    else  // the first frames of a reordered stream: one step apart, ahead of the smallest time
        dts = pool_min(tl) - (tl->reorder + 1 - tl->pool_n) * frame_ms(tl);
    if (tl->dts_seen && dts < tl->last_dts) dts = tl->last_dts;
    if (dts < 0) dts = 0;
    tl->last_dts = dts;
    tl->dts_seen = true;
    return dts;
}

}  // namespace

extern "C" {

av_timeline_t *av_timeline_create(int codec, uint32_t frame_rate, uint32_t audio_frame_ms) {
    av_timeline_t *tl = new (std::nothrow) av_timeline_t();
    if (!tl) return nullptr;
    tl->codec = codec;
    tl->nominal_frame_ms = frame_rate ? 1000 / int64_t(frame_rate) : 0;
    if (tl->nominal_frame_ms <= 0) tl->nominal_frame_ms = 0;
    tl->audio_ms = audio_frame_ms;
    return tl;
}

void av_timeline_keep_gaps(av_timeline_t *tl, int keep) {
    if (tl) tl->keep_gaps = keep != 0;
}

void av_timeline_destroy(av_timeline_t *tl) {
    delete tl;
}

int av_timeline_video(av_timeline_t *tl, const av_part_t *parts, size_t count, int key, uint64_t pts,
                      int64_t *out_pts, int64_t *out_dts) {
    if (!tl || !out_pts || !out_dts) return 0;
    if (tl->have_last && pts == tl->last_pts_in) {
        // A further pack of the frame before. Its SPS, when the packs of a key frame bring it
        // only now, declares the depth from this frame on: the frame counts as waiting still,
        // as it would have with the depth known.
        const int declared = key ? declared_reorder(tl->codec, parts, count) : -1;
        if (declared >= 0 && !tl->reorder_known) {
            const int was = tl->reorder;
            tl->reorder = declared > kMaxReorder ? kMaxReorder : declared;
            tl->reorder_known = true;
            if (tl->reorder > was && tl->last_dts_out == tl->last_pts_out && tl->pool_n < kMaxReorder + 2)
                tl->pool[tl->pool_n++] = tl->last_pts_out;
        }
        *out_pts = tl->last_pts_out;
        *out_dts = tl->last_dts_out;
        return AV_TIMELINE_SAME;
    }
    if (key) {
        const int declared = declared_reorder(tl->codec, parts, count);
        if (declared >= 0) {
            tl->reorder = declared > kMaxReorder ? kMaxReorder : declared;
            tl->reorder_known = true;
        }
    }
    int flags = 0;
    const int64_t in = int64_t(pts);
    Track &v = tl->v;
    if (!v.seen) {
        v.off = tl->a.seen && tl->a.epoch > 0 ? tl->a.off : 0;
        v.seen = true;
        v.last_in = in;
        v.last_out = in + v.off;
    } else {
        const bool back = key ? in <= v.last_in : in < v.last_in - video_back_window(tl);
        const bool ahead = !tl->keep_gaps && in > v.last_in + kForwardJumpMs;
        if (back || ahead) {
            // The pictures carry on without a gap; audio that jumped just before follows them.
            const uint64_t since = v.epoch;
            v.off = v.last_out + frame_ms(tl) - in;
            Track &a = tl->a;
            if (a.seen && a.epoch > since) {
                const int64_t candidate = a.last_in + v.off;
                if (candidate >= a.last_out - kAdoptWindowMs && candidate <= a.last_out + kAdoptWindowMs)
                    a.off = v.off;
            }
            mark_jump(tl, &v);
            tl->pool_n = 0;  // decode order starts again with this picture
            v.last_in = in;
            flags |= AV_TIMELINE_JUMP;
        } else if (in > v.last_in) {
            const int64_t step = in - v.last_in;
            if (step < kForwardJumpMs && tl->reorder == 0) tl->seen_step_ms = step;
            v.last_in = in;
        }
    }
    const int64_t p = in + v.off;
    if (p > v.last_out) v.last_out = p;
    const int64_t d = next_dts(tl, p);
    if (p < d) {
        flags |= AV_TIMELINE_EARLY;
        if (!tl->reorder_known && tl->reorder < kMaxReorder) ++tl->reorder;
    }
    *out_pts = p;
    *out_dts = d;
    tl->have_last = true;
    tl->last_pts_in = pts;
    tl->last_pts_out = p;
    tl->last_dts_out = d;
    return flags;
}

int64_t av_timeline_audio_peek(const av_timeline_t *tl, uint64_t pts) {
    if (!tl) return int64_t(pts);
    const Track &a = tl->a;
    const int64_t in = int64_t(pts);
    if (!a.seen) return in + (tl->v.seen && tl->v.epoch > 0 ? tl->v.off : 0);
    int64_t off = a.off;
    if (audio_jumps(tl, in)) off = jump_offset(&a, &tl->v, in, audio_step(tl));
    const int64_t t = in + off;
    return t < a.last_out ? a.last_out : t;
}

int av_timeline_audio(av_timeline_t *tl, uint64_t pts, int64_t *out_pts) {
    if (!tl || !out_pts) return 0;
    Track &a = tl->a;
    const int64_t in = int64_t(pts);
    int flags = 0;
    if (!a.seen) {
        a.off = tl->v.seen && tl->v.epoch > 0 ? tl->v.off : 0;
        a.seen = true;
        a.last_out = in + a.off;
    } else if (audio_jumps(tl, in)) {
        a.off = jump_offset(&a, &tl->v, in, audio_step(tl));
        mark_jump(tl, &a);
        flags |= AV_TIMELINE_JUMP;
    }
    a.last_in = in;
    int64_t t = in + a.off;
    if (t < a.last_out) t = a.last_out;
    a.last_out = t;
    *out_pts = t;
    return flags;
}

int av_timeline_reorder(const av_timeline_t *tl) {
    return tl ? tl->reorder : 0;
}

int64_t av_timeline_frame_ms(const av_timeline_t *tl) {
    return tl ? frame_ms(tl) : kDefaultFrameMs;
}

}  // extern "C"
