/*
 * Hands out audio and video frames from a pair of files at the pace of a clock and starts a file
 * again when it ends. Opening gives each track its own reader and buffer; each get call then
 * checks that the current frame is due, reads it, stamps it and moves the reader on. Two sums run
 * side by side in a reader: pace_start says when frames are due, base_ms turns file timestamps
 * into outgoing ones. A wrap, a restart or a seek must adjust both, or pacing and timestamps drift
 * apart. Nothing here locks, so calls on one stream must not overlap.
 */
#include "file_stream.h"

#include <cstring>
#include <ctime>

#include "ekora/device_cloud/nubra_iot_export_log.h"

namespace {

uint64_t (*g_clock)() = nullptr;

uint64_t now_ms() {
    return g_clock ? g_clock() : _get_monotonic_ms();
}

// Fills a local record first, so *rec is left untouched when the line is refused.
// "40,P,1000,40,512," gives mark 40, type P, offset 1000, timestamp 40 and size 512.
bool parse_index_line(const char *line, frame_index_s *rec) {
    frame_index_s r{};
    char type = 0;
    long long offset = -1;
    if (sscanf(line, "%d,%c,%lld,%d,%d,", &r.mark, &type, &offset, &r.timestamp, &r.size) != 5) return false;
    /* Negative offsets, times or sizes would seek before the file or read backwards. */
    if (offset < 0 || r.timestamp < 0 || r.size <= 0) return false;
    r.type = type;
    r.offset = offset;
    *rec = r;
    return true;
}

/* 0 with the next record, 1 at the end of the index, -1 on a line that does not parse. */
int read_record(file_av_reader_s &t, frame_index_s *rec) {
    char line[128];
    if (!fgets(line, sizeof line, t.index)) return 1;
    return parse_index_line(line, rec) ? 0 : -1;
}

// Clears both pointers, so closing a reader twice, or one that was only partly opened, does no
// harm.
void close_reader(file_av_reader_s &t) {
    if (t.index) fclose(t.index);
    if (t.media) fclose(t.media);
    t.index = t.media = nullptr;
}

bool open_reader(file_av_reader_s &t, const char *path, size_t buf_size) {
    if (!path) {
        printf("file name is null\n");
        return false;
    }
    // The index name is ten characters longer than the media name: 244 + 10 and the closing zero
    // make 255, which fits index_path.
    if (strlen(path) > kMaxMediaPathLen) {
        Log_e("file name or index file name larger than 256");
        return false;
    }
    if (nubra_media_has_index(path)) {
        char index_path[256];
        nubra_index_path(path, index_path, sizeof index_path);
        t.index = fopen(index_path, "r");
        if (!t.index) {
            printf("open file %s error!\n", index_path);
            return false;
        }
    }
    t.media = fopen(path, "rb");
    if (!t.media) {
        printf("file %s is not exist!\n", path);
        close_reader(t);
        return false;
    }
    // The buffer gets its full size once and is not resized by the reads, so the pointer in a
    // handed-out pack stays good until the next read overwrites the bytes.
    t.buf.assign(buf_size, 0);
    return true;
}

/* Starts (or restarts after a failed read) an indexed track at its first record; the timeline
 * goes on from the last frame handed out, so timestamps never go back. */
bool start_indexed(file_av_reader_s &t, uint64_t now) {
    rewind(t.index);
    frame_index_s first;
    if (read_record(t, &first) != 0) return false;
    t.cur = first;
    t.origin_ts = first.timestamp;
    // Chosen so that the first record comes out one frame after the last one sent: with last_pts
    // 1000, last_dur 40 and a first timestamp of 0, base_ms is 1040. The very first start keeps
    // the file's own timestamps.
    t.base_ms = t.sent_any ? int64_t(t.last_pts) + t.last_dur - first.timestamp : 0;
    // Zero is kept for "not started", so a clock that reads 0 is stored as 1.
    t.pace_start = now ? now : 1;
    return true;
}

/* After a failed read: from the start of the files at the next call. */
void fail_rewind(file_av_reader_s &t) {
    rewind(t.media);
    if (t.index) rewind(t.index);
    // Makes the next get call start the track anew; last_pts, last_dur and sent_any are kept
    // because the restart continues the timeline from them.
    t.pace_start = 0;
}

// A frame is due at its distance from the first record after pace_start: with pace_start 5000,
// origin_ts 0 and timestamp 80 it is due at 5080. The signed sums allow for a pace_start that a
// seek moved back.
bool due_indexed(const file_av_reader_s &t, uint64_t now) {
    return int64_t(now) >= int64_t(t.pace_start) + (t.cur.timestamp - t.origin_ts);
}

/* Reads the current record's frame into the track's buffer; its length, or -1. */
int read_indexed_frame(file_av_reader_s &t, const char *too_large, const char *short_read) {
    // The size comes from the index text, so it must be held against the buffer before fread
    // writes into it.
    if (size_t(t.cur.size) > t.buf.size()) {
        printf(too_large, t.cur.size);
        return -1;
    }
    if (fseeko(t.media, off_t(t.cur.offset), SEEK_SET) != 0 ||
        fread(t.buf.data(), 1, size_t(t.cur.size), t.media) != size_t(t.cur.size)) {
        Log_e("%s", short_read);
        return -1;
    }
    return t.cur.size;
}

/* Moves to the record after the one just handed out; at the end of the index starts the file
 * again, one frame interval after the last frame, on the same schedule. */
void advance_indexed(file_av_reader_s &t, uint64_t now) {
    const frame_index_s done = t.cur;
    frame_index_s next;
    const int r = read_record(t, &next);
    if (r == 0) {
        // Equal or falling timestamps leave the last good interval in place, as last_dur also
        // spaces the frames across a wrap or restart.
        if (next.timestamp > done.timestamp) t.last_dur = next.timestamp - done.timestamp;
        t.cur = next;
        return;
    }
    if (r < 0) {
        // The frame before the bad line has already been handed out; the track begins again at its
        // first record on the next call.
        fail_rewind(t);
        return;
    }
    rewind(t.index);
    frame_index_s first;
    if (read_record(t, &first) != 0) {
        fail_rewind(t);
        return;
    }
    const int dur = t.last_dur > 0 ? t.last_dur : 40;
    // With a last timestamp of 9960, a 40 ms interval and a first timestamp of 0, the round lasts
    // 10000 ms: pace_start moves on by that much and the first frame comes out at last_pts + 40.
    // The 40 stands in when no interval is known yet, as with a single record.
    const int64_t span = int64_t(done.timestamp) + dur - first.timestamp;
    t.base_ms = int64_t(t.last_pts) + dur - first.timestamp;
    t.pace_start += uint64_t(span);
    /* A reader that fell far behind starts the next round now rather than in a burst. */
    if (int64_t(t.pace_start) + 1000 < int64_t(now)) t.pace_start = now;
    t.cur = first;
    t.origin_ts = first.timestamp;
}

uint64_t pts_of(const file_av_reader_s &t) {
    const int64_t v = t.base_ms + t.cur.timestamp;
    return v < 0 ? 0 : uint64_t(v);
}

}  // namespace

uint64_t _get_monotonic_ms() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

uint64_t _get_monotonic_sec() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return uint64_t(ts.tv_sec);
}

// The clock is shared by all streams, and a pace_start taken from the old clock is not converted,
// so set it before the first read.
void nubra_file_stream_set_clock(uint64_t (*clock)()) {
    g_clock = clock;
}

bool nubra_media_has_index(const char *media) {
    const char *dot = media ? strrchr(media, '.') : nullptr;
    if (!dot) return false;
    return strstr(dot + 1, "h264") || strstr(dot + 1, "h265") || strstr(dot + 1, "aac");
}

bool nubra_index_path(const char *media, char *out, size_t out_size) {
    const char *dot = strrchr(media, '.');
    if (!dot) return false;
    // snprintf returns the length the whole name would need, so a result of out_size or more means
    // it was cut and is reported as false.
    const int n = snprintf(out, out_size, "%.*s_%s_index.txt", int(dot - media), media, dot + 1);
    return n > 0 && size_t(n) < out_size;
}

file_stream_s *nubra_file_stream_open(const char *audio_path, const char *video_path,
                                      const ek_cm_av_data_info_s *info, int realtime) {
    auto *s = new (std::nothrow) file_stream_s;
    if (!s) {
        printf("malloc memory %ld failed!\n", long(sizeof(file_stream_s)));
        return nullptr;
    }
    s->realtime = realtime;
    if (info) s->info = *info;
    // Audio is opened first; when either track fails, the close call releases whatever was opened
    // up to then, along with the stream itself.
    if (!open_reader(s->audio, audio_path, kAudioFrameBufSize) ||
        !open_reader(s->video, video_path, kVideoFrameBufSize)) {
        nubra_file_stream_close(s);
        return nullptr;
    }
    printf("\ntest audio file:%s\ntest video file:%s\n", audio_path, video_path);
    return s;
}

void nubra_file_stream_close(file_stream_s *s) {
    if (!s) return;
    close_reader(s->audio);
    close_reader(s->video);
    delete s;
    printf("file stream close!\n");
}

// AAC follows the index, as video does; PCM and G.711 are cut into blocks whose duration is worked
// out from their byte count. The pack points into the track's buffer, so the caller must use or
// copy the data before the next audio read.
int nubra_get_audio_from_file(file_stream_s *s, ek_cm_aenc_pack_s *out) {
    if (!s || !out || !s->audio.media) return -1;
    file_av_reader_s &t = s->audio;
    const uint64_t now = now_ms();
    const auto type = s->info.eAudioType;
    if (type == EK_CM_AENC_TYPE_AAC) {
        if (!t.index) return -1;
        if (t.pace_start == 0 && !start_indexed(t, now)) {
            fail_rewind(t);
            return -1;
        }
        // Not due gives -1 just as an error does, but the reader stays as it was, so the caller
        // can simply poll again.
        if (s->realtime && !due_indexed(t, now)) return -1;
        const int n = read_indexed_frame(t, "audio frame too large (%d)\n", "read aac frame error");
        if (n < 0) {
            fail_rewind(t);
            Log_d("aduio read fail");
            return -1;
        }
        *out = ek_cm_aenc_pack_s{t.buf.data(), uint32_t(n), pts_of(t), t.seq++};
        t.last_pts = out->u64PTS;
        t.sent_any = true;
        advance_indexed(t, now);
        return 0;
    }
    if (type != EK_CM_AENC_TYPE_G711A && type != EK_CM_AENC_TYPE_G711U && type != EK_CM_AENC_TYPE_PCM) {
        printf("don't support audio format %d!\n", int(type));
        return -1;
    }
    const uint32_t channels = uint32_t(s->info.eAudioMode) + 1;
    const uint32_t rate = s->info.eAudioSampleRate ? uint32_t(s->info.eAudioSampleRate) : 8000;
    const uint32_t bytes_per_sample = type == EK_CM_AENC_TYPE_PCM ? uint32_t(s->info.eAudioBitWidth) + 1 : 1;
    // A block in bytes. Mono G.711 at 8000 Hz takes 1024 bytes, which the division below turns
    // into 1024 * 1000 / 1 / 1 / 8000 = 128 ms.
    const size_t want = channels * (type == EK_CM_AENC_TYPE_PCM ? 2048u : 1024u);
    if (t.pace_start == 0) {
        // After a failed read the timeline goes on one block after the last one sent, while
        // elapsed_ms counts from 0 again.
        if (t.sent_any) t.base_ms = int64_t(t.last_pts) + t.last_dur;
        t.elapsed_ms = 0;
        t.pace_start = now ? now : 1;
    }
    if (s->realtime && now < t.pace_start + t.elapsed_ms) return -1;
    const size_t got = fread(t.buf.data(), 1, want, t.media);
    if (got == 0) {
        fail_rewind(t);
        Log_d("aduio read fail");
        return -1;
    }
    const uint64_t dur = uint64_t(got) * 1000u / channels / bytes_per_sample / rate;
    *out = ek_cm_aenc_pack_s{t.buf.data(), uint32_t(got), uint64_t(t.base_ms) + t.elapsed_ms, t.seq++};
    t.last_pts = out->u64PTS;
    t.last_dur = int(dur);
    t.sent_any = true;
    t.elapsed_ms += dur;
    // feof is set only once a read has run past the end, so a file that ends exactly with this
    // block is found by trying one more byte. Without this the next call would read nothing and
    // fail. The byte is put back below when there is one.
    if (got < want || feof(t.media) || fgetc(t.media) == EOF) {
        /* End of the file: the next round starts right after this frame. */
        rewind(t.media);
        // What was played in this round moves into both sums before elapsed_ms is cleared: after
        // three blocks of 128 ms each of them grows by 384, and the next block follows without a
        // gap.
        t.base_ms += int64_t(t.elapsed_ms);
        t.pace_start += t.elapsed_ms;
        if (int64_t(t.pace_start) + 1000 < int64_t(now)) t.pace_start = now;
        t.elapsed_ms = 0;
    } else {
        fseek(t.media, -1, SEEK_CUR);
    }
    return 0;
}

int nubra_get_video_from_file(file_stream_s *s, ek_cm_venc_pack_s *out) {
    if (!s || !out || !s->video.media || !s->video.index) return -1;
    file_av_reader_s &t = s->video;
    const uint64_t now = now_ms();
    if (t.pace_start == 0 && !start_indexed(t, now)) {
        fail_rewind(t);
        return -1;
    }
    // With realtime 0 this test is skipped and each call gives the next frame at once.
    if (s->realtime && !due_indexed(t, now)) return -1;
    const int n = read_indexed_frame(t, "video frame too large (%d)\n", "read video frame error");
    if (n < 0) {
        fail_rewind(t);
        return -1;
    }
    const ek_cm_frame_type_e ft = t.cur.type == 'I'   ? EK_CM_FRAME_TYPE_I
                                  : t.cur.type == 'P' ? EK_CM_FRAME_TYPE_P
                                                      : EK_CM_FRAME_TYPE_BUTT;
    *out = ek_cm_venc_pack_s{t.buf.data(), uint32_t(n), pts_of(t), ft, t.seq++};
    t.last_pts = out->u64PTS;
    t.sent_any = true;
    advance_indexed(t, now);
    return 0;
}

// cur is the frame that will be handed out next, not the one just sent; before the first read or
// seek its timestamp is 0.
int nubra_file_stream_get_progress(file_stream_s *s) {
    if (!s) return -1;
    printf("progress time ms %d ", s->video.cur.timestamp);
    return s->video.cur.timestamp;
}

namespace {

/* The record of the last key frame whose mark is at most target, and its index position. */
int find_key_frame(FILE *index, uint64_t target, frame_index_s *found, long *pos, int *last_ts) {
    rewind(index);
    char line[128];
    bool have = false;
    *last_ts = -1;
    for (;;) {
        // Taken before the line is read, so *pos is the start of the record and a seek can read it
        // again.
        const long here = ftell(index);
        if (!fgets(line, sizeof line, index)) break;
        frame_index_s r;
        if (!parse_index_line(line, &r)) return -1;
        *last_ts = r.timestamp;
        /* Marks rise through the file: the last key frame not after the target wins. */
        if (r.type == 'I' && (!have || uint64_t(r.mark) <= target)) {
            *found = r;
            *pos = here;
            have = true;
        }
    }
    return have ? 0 : -1;
}

/* The first record whose mark is at least ms (or the last one). */
int find_audio(FILE *index, int ms, frame_index_s *found, long *pos) {
    rewind(index);
    char line[128];
    bool have = false;
    for (;;) {
        const long here = ftell(index);
        if (!fgets(line, sizeof line, index)) break;
        frame_index_s r;
        if (!parse_index_line(line, &r)) return -1;
        *found = r;
        *pos = here;
        have = true;
        if (r.mark >= ms) break;
    }
    return have ? 0 : -1;
}

}  // namespace

// Both new positions are looked up before either track is changed. The searches move the index
// files, so each refusal goes through restore, which puts them back where the next record is
// expected.
int nubra_file_stream_seek(file_stream_s *s, uint64_t target_ms) {
    if (!s || !s->video.index) return -1;
    file_av_reader_s &v = s->video;
    file_av_reader_s &a = s->audio;
    const long vpos = ftell(v.index);
    const long apos = a.index ? ftell(a.index) : -1;
    auto restore = [&] {
        fseek(v.index, vpos, SEEK_SET);
        if (a.index) fseek(a.index, apos, SEEK_SET);
        return -1;
    };
    frame_index_s key{};
    long key_pos = 0;
    int last_ts = -1;
    if (find_key_frame(v.index, target_ms, &key, &key_pos, &last_ts) != 0) return restore();
    // The end of the last frame still counts as inside: with a last timestamp of 9960 and 40 ms a
    // frame, 10000 is taken and 10001 refused.
    if (target_ms > uint64_t(last_ts) + uint64_t(v.last_dur > 0 ? v.last_dur : 40)) return restore();
    frame_index_s aud{};
    long aud_pos = 0;
    // Audio is looked up by the key frame's mark and not by the target, so that it starts beside
    // the picture that is really shown.
    if (a.index && find_audio(a.index, key.mark, &aud, &aud_pos) != 0) return restore();

    /* Each track continues from its key record: the index points past it, the record is
     * the next frame, due when the replaced current frame was due, and its timestamp follows
     * the last one handed out. */
    auto place = [](file_av_reader_s &t, FILE *index, const frame_index_s &rec, long rec_pos) {
        fseek(index, rec_pos, SEEK_SET);
        char line[128];
        if (!fgets(line, sizeof line, index)) return;
        // Moving from timestamp 5000 back to 2000 gives a shift of 3000. Added to pace_start and
        // base_ms, it cancels the smaller timestamp in both sums, so due time and outgoing
        // timestamp stay as they were.
        const int shift = t.cur.timestamp - rec.timestamp;
        t.pace_start = uint64_t(int64_t(t.pace_start) + shift);
        t.base_ms += shift;
        t.cur = rec;
    };
    // A track that was never read has no pace or origin yet. This must come before place, because
    // it rewinds the index and sets cur to the first record.
    if (v.pace_start == 0) start_indexed(v, now_ms());
    place(v, v.index, key, key_pos);
    if (a.index) {
        if (a.pace_start == 0) start_indexed(a, now_ms());
        place(a, a.index, aud, aud_pos);
    }
    printf("seek time ms %d ", v.cur.timestamp);
    return 0;
}
