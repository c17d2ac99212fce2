/* The simulated camera: fixed media per resolution, one table serving live viewers, playback
 * viewers and the cloud channels from the same file streams, and one sender thread. */
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ipc.h"

namespace {

// Plays fixed media files as if they came from a camera. Each resolution has one table entry with
// one file stream, opened for its first user and closed after its last, and viewers and cloud
// channels take slots in it. A single thread sweeps the table, reads the next frames once per
// entry and hands them to each slot that is ready for them. g_lock guards the table, the slots and
// the user counts, and control calls from other threads take it as well. The outputs are function
// pointers in g_sink, which must be set before the thread starts.
struct media_s {
    const char *audio;
    const char *video;
    ek_cm_aenc_sample_rate_e rate;
    ek_cm_venc_type_e vtype;
    uint32_t width, height;
};
constexpr media_s kMedia[4] = {
    {"./demo_media/audio_sample16000_stereo_64kbps.aac", "./demo_media/video_size640x360_gop50_fps25.h264",
     EK_CM_AENC_SAMPLE_RATE_16000, EK_CM_VENC_TYPE_H264, 640, 360},
    {"./demo_media/audio_sample16000_stereo_64kbps.aac", "./demo_media/video_size1280x720_gop50_fps25.h264",
     EK_CM_AENC_SAMPLE_RATE_16000, EK_CM_VENC_TYPE_H264, 1280, 720},
    {"./demo_media/audio_sample48000_stereo_96kbps.aac", "./demo_media/video_size1920x1080_gop50_fps25.h265",
     EK_CM_AENC_SAMPLE_RATE_48000, EK_CM_VENC_TYPE_H265, 1920, 1080},
    {"./demo_media/audio_sample16000_stereo_64kbps.aac", "./demo_media/video_size1280x720_gop50_fps25.h264",
     EK_CM_AENC_SAMPLE_RATE_16000, EK_CM_VENC_TYPE_H264, 1280, 720},
};

constexpr int kViewerSlots = 4;
constexpr int kSlots = 8; /* 0-3 viewers, 4-7 cloud channels 1-4 */

// One user of an entry's stream. wait_key holds frames back until a key frame arrives, since a
// decoder cannot begin in the middle of a group. playback_end and pause_time matter only for
// playback, and a playback_end of 0 means no end.
struct slot_s {
    bool used = false;
    bool paused = false;
    bool wait_key = false;
    uint32_t visitor = 0;
    uint64_t playback_end = 0; /* monotonic seconds */
    uint64_t pause_time = 0;
    uint32_t send_count = 0;
};

// One resolution and its shared stream. users counts the occupied slots of this entry, and the
// stream stays open as long as it is above 0.
struct entry_s {
    file_stream_s *stream = nullptr;
    bool open = false;
    uint32_t channel = 0;
    int res = 0;
    std::array<slot_s, kSlots> slots{};
    int users = 0;
};

std::mutex g_lock;
std::array<entry_s, 4> g_table;
// Users over all entries. The sweep reports whether it is above 0, which sets the pace of the
// sender thread.
int g_active = 0;
std::thread g_thread;
std::atomic<bool> g_run{false};
ipc_sink_s g_sink{};
// Replaces the monotonic clock when set, so the playback end can be driven by another time source.
uint64_t (*g_clock)() = nullptr;

uint64_t now_sec() {
    return g_clock ? g_clock() : _get_monotonic_sec();
}

/* A frame copied out of the stream, for the cloud pushes made after the lock is let go: a
 * viewer's stop may close the stream (and its buffers) meanwhile. */
struct frame_copy_s {
    std::vector<uint8_t> data;
    uint64_t pts = 0;
    uint32_t seq = 0;
    ek_cm_frame_type_e type = EK_CM_FRAME_TYPE_P;
};

// Searches the viewer slots only: a cloud slot has visitor 0 and must not be taken for a viewer
// with that number. Call it with g_lock held, and do not keep the pointer after the lock is
// released.
slot_s *viewer_slot(entry_s &e, uint32_t visitor) {
    for (int i = 0; i < kViewerSlots; i++)
        if (e.slots[size_t(i)].used && e.slots[size_t(i)].visitor == visitor) return &e.slots[size_t(i)];
    return nullptr;
}

/* Opens the entry's stream for its first user. Called locked. */
bool open_entry(entry_s &e, int res) {
    if (e.open) {
        Log_w("venc %d has already started!", res);
        return true;
    }
    e.stream = nubra_file_stream_init(res, 1);
    if (!e.stream) {
        Log_e("venc %d file stream init failed!", res);
        return false;
    }
    e.open = true;
    e.res = res;
    return true;
}

/* A user leaves: counts down and closes the stream after the last. Called locked. */
void leave_entry(entry_s &e) {
    // Every start counts its user before it opens the stream, so this also undoes a start whose
    // open failed.
    if (e.users > 0) e.users--;
    if (e.users == 0) {
        nubra_file_stream_close(e.stream);
        e.stream = nullptr;
        e.open = false;
    }
    if (g_active > 0) g_active--;
}

void send_to_viewer(entry_s &e, slot_s &s, bool has_a, ek_cm_aenc_pack_s &a, bool has_v,
                    ek_cm_venc_pack_s &v) {
    if (!g_sink.send) return;
    ek_cm_aenc_stream_s as{};
    as.pstAencPack[0] = &a;
    as.u32PackCount = 1;
    ek_cm_venc_stream_s vs{};
    vs.pstVencPack[0] = &v;
    vs.u32PackCount = 1;
    const auto res = ek_avt_video_res_type_e(e.res);
    int r = 0;
    if (has_a && has_v) {
        // The frame with the lower time goes first, and equal times put audio first. Video at 40
        // and audio at 64 sends the video before the audio.
        const bool video_first = v.u64PTS < a.u64PTS;
        r = g_sink.send(s.visitor, e.channel, res,
                        video_first ? EK_AVT_STREAM_TYPE_VIDEO : EK_AVT_STREAM_TYPE_AUDIO,
                        video_first ? static_cast<void *>(&vs) : static_cast<void *>(&as));
        /* The second frame goes out whatever became of the first; the first failure is told. */
        const int second = g_sink.send(s.visitor, e.channel, res,
                                       video_first ? EK_AVT_STREAM_TYPE_AUDIO : EK_AVT_STREAM_TYPE_VIDEO,
                                       video_first ? static_cast<void *>(&as) : static_cast<void *>(&vs));
        if (r == 0) r = second;
        if (r != 0)
            Log_d("visitor %d channel %d stream %d send av failed %d", s.visitor, e.channel, e.res, r);
    } else if (has_a) {
        r = g_sink.send(s.visitor, e.channel, res, EK_AVT_STREAM_TYPE_AUDIO, &as);
        if (r != 0)
            Log_d("visitor %d channel %d stream %d send audio failed %d", s.visitor, e.channel, e.res, r);
    } else {
        r = g_sink.send(s.visitor, e.channel, res, EK_AVT_STREAM_TYPE_VIDEO, &vs);
        if (r != 0)
            Log_d("visitor %d channel %d stream %d send video failed %d", s.visitor, e.channel, e.res, r);
    }
}

void virtual_ipc_proc() {
    // A std::thread, named as an OS adapter thread would be: exit joins it, which an adapter
    // thread does not allow.
    demo_name_thread("_virtual_ipc_proc");
    Log_d("virtual_ipc_proc thread begin!");
    while (g_run.load()) {
        const bool active = nubra_virtual_ipc_sweep();
        // With users the files are looked at every 10 ms; without any, ten times a second is
        // enough to notice a new one.
        std::this_thread::sleep_for(std::chrono::milliseconds(active ? 10 : 100));
    }
    Log_d("virtual_ipc_proc thread end!");
}

}  // namespace

// Makes one pass over the table and returns whether there are any users. Viewers are served under
// the lock, so a stop cannot close the stream while its buffers are being sent. Cloud pushes are
// only collected there and go out from copies after the lock is released.
bool nubra_virtual_ipc_sweep() {
    for (auto &e : g_table) {
        std::vector<std::pair<int, bool>> cloud;  // (cloud channel, has a key frame wait ended)
        frame_copy_s acopy, vcopy;
        bool has_a = false, has_v = false;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            if (!e.stream) continue;
            ek_cm_aenc_pack_s a{};
            ek_cm_venc_pack_s v{};
            // The stream is read once per pass and the result is shared by all slots. Reading once
            // per slot would split the frames between the users.
            has_a = nubra_get_audio_from_file(e.stream, &a) == 0;
            has_v = nubra_get_video_from_file(e.stream, &v) == 0;
            if (!has_a && !has_v) continue;
            const bool key = has_v && v.eFrameType == EK_CM_FRAME_TYPE_I;
            // Taken once, so all viewers of this entry are measured against the same second.
            const uint64_t now = now_sec();
            for (int i = 0; i < kViewerSlots; i++) {
                slot_s &s = e.slots[size_t(i)];
                if (!s.used) continue;
                if (s.wait_key) {
                    // Audio is held back as well until the key frame comes, so a new viewer starts
                    // with both together.
                    if (!key) continue;
                    Log_d("got key frame, start sending stream");
                    s.wait_key = false;
                }
                if (e.res == EK_AVT_VIDEO_RES_PB) {
                    // A paused viewer is passed over before the end check, so the finish message
                    // cannot reach it during the pause.
                    if (s.paused) continue;
                    // The end second itself still plays: with an end of 110, frames go out at 110
                    // and stop at 111.
                    if (s.playback_end && s.playback_end < now) {
                        Log_i("send finish stream message");
                        const int r =
                            g_sink.finish ? g_sink.finish(s.visitor, e.channel, EK_AVT_VIDEO_RES_PB) : 0;
                        if (r != 0)
                            Log_e("send visitor %d channel %d stream %d finish failed %d", s.visitor,
                                  e.channel, e.res, r);
                        continue;
                    }
                }
                send_to_viewer(e, s, has_a, a, has_v, v);
                // Statistics are logged at the first send and then at every 200th, so for counts
                // 0, 200, 400 and so on. Passes in which the viewer got nothing do not count.
                if (s.send_count % 200 == 0 && g_sink.stats) {
                    const auto r = ek_avt_video_res_type_e(e.res);
                    ek_p2p_send_stats_s st{};
                    const size_t buf = g_sink.buf ? g_sink.buf(s.visitor, e.channel, r) : 0;
                    if (g_sink.stats(s.visitor, e.channel, r, &st) == 0)
                        Log_d(
                            "visitor %d stream %d send_buf %zu inst_net_rate %uave_sent_rate %u "
                            "sum_sent_acked %llu "
                            "link_mode %u",
                            s.visitor, e.res, buf, st.inst_net_rate, st.ave_sent_rate,
                            (unsigned long long)st.sum_sent_acked, st.link_mode);
                }
                s.send_count++;
            }
            for (int i = kViewerSlots; i < kSlots; i++) {
                slot_s &s = e.slots[size_t(i)];
                if (!s.used) continue;
                if (s.wait_key) {
                    if (!key) continue;
                    Log_d("got key frame, start uploading stream");
                    s.wait_key = false;
                }
                // Turns the slot number into the cloud's channel number: slot 4 is channel 1 and
                // slot 7 is channel 4.
                cloud.emplace_back(i - 3, true);
            }
            // The frames are copied only when a cloud channel will use them; with viewers alone no
            // copy is made.
            if (!cloud.empty()) {
                if (has_a)
                    acopy = frame_copy_s{std::vector<uint8_t>(a.pu8Addr, a.pu8Addr + a.u32Len), a.u64PTS,
                                         a.u32Seq};
                if (has_v)
                    vcopy = frame_copy_s{std::vector<uint8_t>(v.pu8Addr, v.pu8Addr + v.u32Len), v.u64PTS,
                                         v.u32Seq, v.eFrameType};
            }
        }
        for (const auto &c : cloud) {
            if (!g_sink.push) break;
            if (has_a) {
                ek_cm_aenc_pack_s a{acopy.data.data(), uint32_t(acopy.data.size()), acopy.pts, acopy.seq};
                const int r = g_sink.push(c.first, EK_CM_STREAM_TYPE_AUDIO, &a);
                if (r < 0) Log_d("send cs audio stream failed %d", r);
            }
            if (has_v) {
                ek_cm_venc_pack_s v{vcopy.data.data(), uint32_t(vcopy.data.size()), vcopy.pts, vcopy.type,
                                    vcopy.seq};
                const int r = g_sink.push(c.first, EK_CM_STREAM_TYPE_VIDEO, &v);
                if (r < 0) Log_d("send cs video stream failed %d", r);
            }
        }
    }
    // The lock is taken anew because g_active changes under it on other threads.
    std::lock_guard<std::mutex> guard(g_lock);
    return g_active > 0;
}

void nubra_virtual_ipc_set_sink(const ipc_sink_s &sink) {
    g_sink = sink;
}
void nubra_virtual_ipc_set_clock(uint64_t (*clock)()) {
    g_clock = clock;
}

// Describes the media of one resolution. The sound format is the same for all apart from the
// sample rate, while the video type and size come from kMedia. The stream reader is opened with
// this same description.
int ipc_get_av_info(int res, ek_cm_av_data_info_s *out) {
    if (!out) {
        Log_e("invalid params!");
        return -1;
    }
    if (res < 0 || res > 3) {
        Log_e("invalid stream type %d!", res);
        return -1;
    }
    const media_s &m = kMedia[res];
    *out = ek_cm_av_data_info_s{};
    out->eAudioType = EK_CM_AENC_TYPE_AAC;
    out->u32AudioCodecOption = EK_CM_AAC_TYPE_LC;
    out->eAudioMode = EK_CM_AENC_MODE_STEREO;
    out->eAudioBitWidth = EK_CM_AENC_BIT_WIDTH_16;
    out->eAudioSampleRate = m.rate;
    out->u32SampleNumPerFrame = 1024;
    out->eVideoType = m.vtype;
    out->u32VideoWidth = m.width;
    out->u32VideoHeight = m.height;
    out->u32Framerate = 25;
    return 0;
}

// Opens the two files of a resolution. The index is checked by ipc_get_av_info before kMedia is
// used, so a bad one returns null.
file_stream_s *nubra_file_stream_init(int res, int realtime) {
    printf("nubra_file_stream_init type %d\n", res);
    ek_cm_av_data_info_s info{};
    if (ipc_get_av_info(res, &info) != 0) return nullptr;
    file_stream_s *s = nubra_file_stream_open(kMedia[res].audio, kMedia[res].video, &info, realtime);
    if (!s) printf("init file av reader failed\n");
    return s;
}

// Starts the sender thread once; a second call is refused until nubra_virtual_ipc_exit has joined
// the first.
int nubra_virtual_ipc_init() {
    if (g_thread.joinable()) {
        Log_e("virtual_ipc_proc thread have already run, please exit.");
        return -1;
    }
    g_run = true;
    try {
        g_thread = std::thread(virtual_ipc_proc);
    } catch (...) {
        g_run = false;
        Log_e("failed to create the virtual_ipc_proc thread.");
        return -1;
    }
    return 0;
}

void nubra_virtual_ipc_exit() {
    g_run = false;
    // Joined before the lock is taken. The sweep needs the same lock, so holding it here would
    // leave both threads waiting for each other.
    if (g_thread.joinable()) g_thread.join();
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto &e : g_table) {
        nubra_file_stream_close(e.stream);
        e = entry_s{};
    }
    g_active = 0;
}

// Gives a viewer a slot in the entry of the resolution. A visitor can hold one slot per
// resolution, so it may watch two resolutions at once. pb_time is null for live view; for playback
// it sets how long the viewer is served.
int nubra_av_enc_start(uint32_t visitor, uint32_t channel, int res, const ek_cm_time_fragment_s *pb_time) {
    if (res < 0 || res >= 4) {
        Log_e("invalid video res %d", res);
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    entry_s &e = g_table[size_t(res)];
    if (viewer_slot(e, visitor)) {
        Log_e("visitor %d venc %d has already started!", visitor, res);
        return -1;
    }
    slot_s *s = nullptr;
    for (int i = 0; i < kViewerSlots && !s; i++)
        if (!e.slots[size_t(i)].used) s = &e.slots[size_t(i)];
    if (!s) {
        Log_e("connect number has reached max value! %d", kViewerSlots);
        return -1;
    }
    *s = slot_s{};
    s->used = true;
    s->visitor = visitor;
    s->wait_key = true;
    if (pb_time) {
        const uint64_t now = now_sec();
        if (pb_time->begin_time_s < pb_time->end_time_s) {
            // Only the length of the range counts, not its place in time, because the monotonic
            // clock has nothing to do with recording times. A range from 1000 to 1600 that starts
            // at second 50 ends at 650.
            s->playback_end = now + (pb_time->end_time_s - pb_time->begin_time_s);
        } else {
            Log_w("invalid start time %lld and end time %lld", (long long)pb_time->begin_time_s,
                  (long long)pb_time->end_time_s);
            s->playback_end = now + 10;
        }
    }
    // Counted before the open, because the failure branch goes through leave_entry, which counts
    // down.
    g_active++;
    e.users++;
    e.channel = channel;
    if (!open_entry(e, res)) {
        *s = slot_s{};
        leave_entry(e);
        return -1;
    }
    Log_d("nubra_av_enc_start stream %d success!", res);
    return 0;
}

// Frees the viewer's slot and closes the stream if it was the last user. Since the sweep sends to
// viewers under the same lock, no further frame goes to this visitor from here once the call has
// returned.
int nubra_av_enc_stop(uint32_t visitor, uint32_t, int res) {
    if (res < 0 || res > 3) {
        Log_e("invalid video res %d", res);
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    entry_s &e = g_table[size_t(res)];
    slot_s *s = viewer_slot(e, visitor);
    if (!s) return -1;
    *s = slot_s{};
    leave_entry(e);
    Log_d("nubra_av_enc_stop stream %d success!", res);
    return 0;
}

// Does for a cloud channel what nubra_av_enc_start does for a viewer, but the slot is fixed by the
// index: index 0 takes slot 4. If a viewer already has the stream open, it is shared and the
// channel joins at the next key frame.
int nubra_cs_stream_start(int index, int res) {
    if (res < 0 || res >= 4 || index < 0 || index >= 4) {
        Log_e("invalid video res %d", res);
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    entry_s &e = g_table[size_t(res)];
    slot_s &s = e.slots[size_t(kViewerSlots + index)];
    if (s.used) {
        Log_e("cloud storage in venc %d has already started!", res);
        return -1;
    }
    s = slot_s{};
    s.used = true;
    s.wait_key = true;
    g_active++;
    e.users++;
    if (!open_entry(e, res)) {
        s = slot_s{};
        leave_entry(e);
        return -1;
    }
    Log_i("cloud storage stream %u start success!", unsigned(index));
    return 0;
}

// The slot is freed under the lock, but a sweep that has already collected its frames may still
// push them once after this returns.
int nubra_cs_stream_stop(int index, int res) {
    if (res < 0 || res >= 4 || index < 0 || index >= 4) {
        Log_e("invalid video res %d", res);
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    entry_s &e = g_table[size_t(res)];
    slot_s &s = e.slots[size_t(kViewerSlots + index)];
    if (!s.used) {
        Log_e("cloud storage in venc %d is not running!", res);
        return -1;
    }
    s = slot_s{};
    leave_entry(e);
    Log_i("cloud storage stream %u stop success!", unsigned(index));
    return 0;
}

// Pausing holds back this viewer's frames only; the shared stream runs on. The end time moves by
// the length of the pause: with an end of 110, a pause at 104 and a resume at 109 give 115.
int nubra_av_playback_pause(uint32_t visitor, uint32_t, int res, bool paused) {
    if (res != EK_AVT_VIDEO_RES_PB) {
        Log_e("invalid res_type for playback control %d", res);
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    slot_s *s = viewer_slot(g_table[size_t(res)], visitor);
    if (!s) return -1;
    const uint64_t now = now_sec();
    // A second pause leaves pause_time alone, so the whole wait since the first one is added on
    // resume.
    if (paused && !s->paused) {
        s->pause_time = now;
    } else if (!paused && s->paused) {
        /* Only a pause that happened moves the end: a resume on its own changes nothing. */
        const uint64_t held = now - s->pause_time;
        if (s->playback_end) s->playback_end += held;
        Log_i("increase visitor %u playback endtime by %u", visitor, unsigned(held));
    }
    s->paused = paused;
    Log_i("%s stream data for visitor %u", paused ? "stop" : "resume", visitor);
    return 0;
}

// Tells when a viewer's playback ends, in the seconds of now_sec. The answer is 0 for live view,
// an unknown visitor or a bad resolution.
uint64_t nubra_virtual_ipc_playback_end(uint32_t visitor, int res) {
    if (res < 0 || res > 3) return 0;
    std::lock_guard<std::mutex> guard(g_lock);
    slot_s *s = viewer_slot(g_table[size_t(res)], visitor);
    return s ? s->playback_end : 0;
}

// The position belongs to the shared playback stream, not to a visitor, so all playback viewers
// get the same answer. Without an open stream the result is -1.
int nubra_av_playback_get_progress(uint32_t, uint32_t, int res) {
    if (res != EK_AVT_VIDEO_RES_PB) {
        Log_e("invalid res_type for playback control %d", res);
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    return g_table[3].stream ? nubra_file_stream_get_progress(g_table[3].stream) : -1;
}

// Moves the one shared stream, so a seek by one viewer shifts the picture for the other playback
// viewers too. It does not change their end times.
int nubra_av_playback_seek(uint32_t, uint32_t, int res, uint64_t target_ms) {
    if (res != EK_AVT_VIDEO_RES_PB) {
        Log_e("invalid res_type for playback control %d", res);
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    return g_table[3].stream ? nubra_file_stream_seek(g_table[3].stream, target_ms) : -1;
}
