/* The stream table and its sender thread: one entry per channel and stream (FL, SD, HD and
 * playback each their own, so a playback viewer's seek or pause never moves a live one), each
 * shared by up to four viewers, fed from the entry's file stream in timestamp order. */
#include <pthread.h>

#include <array>
#include <mutex>
#include <thread>

#include "demo.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"

namespace {

// One viewer's place in an entry. A place with used false is free, and its other fields mean
// nothing.
struct viewer_s {
    bool used = false;
    bool paused = false;
    uint8_t start = 0;
    uint32_t visitor = 0;
    uint64_t playback_end = 0; /* monotonic seconds; 0: no end */
    uint32_t send_count = 0;
};

// One file stream and the viewers who share it. The stream is opened for the first viewer and
// closed when viewer_count returns to 0; channel and res are filled in at opening, for the sends.
struct entry_s {
    file_stream_s *stream = nullptr;
    bool open = false;
    uint32_t channel = 0;
    int res = 0;
    std::array<viewer_s, kDemoViewersPerEntry> viewers{};
    int viewer_count = 0;
};

// Guards g_table and the file streams in it, which do no locking of their own. It is not
// recursive, and the sink's functions are called with it held, so they must not call back into the
// functions here that take it.
std::mutex g_lock;
std::array<std::array<entry_s, kDemoEntries>, kDemoChannels> g_table;
std::thread g_sender;
std::atomic<bool> g_run{false};
demo_sink_s g_sink{};

// A sink without this function counts as a successful send, so frames are still read and paced.
int send_stream(uint32_t visitor, uint32_t channel, int res, ek_avt_stream_type_e type, void *stream) {
    return g_sink.send ? g_sink.send(visitor, channel, ek_avt_video_res_type_e(res), type, stream) : 0;
}

int send_finish(uint32_t visitor, uint32_t channel, int res) {
    return g_sink.finish ? g_sink.finish(visitor, channel, ek_avt_video_res_type_e(res)) : 0;
}

// Checks the range before indexing and gives nullptr outside it. Call it locked and use the
// pointer only while the lock is held.
entry_s *entry_of(uint32_t channel, int res) {
    if (channel >= uint32_t(kDemoChannels) || res < 0 || res >= kDemoEntries) return nullptr;
    return &g_table[channel][size_t(res)];
}

viewer_s *viewer_of(entry_s &e, uint32_t visitor) {
    // used has to be tested too: a cleared place has visitor 0 and would otherwise match a visitor
    // with that number.
    for (auto &v : e.viewers)
        if (v.used && v.visitor == visitor) return &v;
    return nullptr;
}

// Also works on an entry that was never opened, as closing a null stream does nothing. The viewers
// are left for the caller to clear.
void close_entry(entry_s &e) {
    nubra_file_stream_close(e.stream);
    e.stream = nullptr;
    e.open = false;
}

/* One entry: read what is due, hand it to every viewer that is not paused. Called locked. */
void serve_entry(entry_s &e) {
    ek_cm_aenc_pack_s apack{};
    ek_cm_venc_pack_s vpack{};
    // Each track is read once per pass, before the loop, and all viewers get the same packs.
    // Reading inside the loop would give every viewer different frames. The packs point into the
    // stream's buffers, which stay unchanged while the lock is held.
    const bool has_a = nubra_get_audio_from_file(e.stream, &apack) == 0;
    const bool has_v = nubra_get_video_from_file(e.stream, &vpack) == 0;
    if (!has_a && !has_v) return;
    ek_cm_aenc_stream_s astream{};
    astream.pstAencPack[0] = &apack;
    astream.u32PackCount = 1;
    ek_cm_venc_stream_s vstream{};
    vstream.pstVencPack[0] = &vpack;
    vstream.u32PackCount = 1;
    const uint64_t now = _get_monotonic_sec();
    for (auto &v : e.viewers) {
        // A paused viewer misses these frames; the shared stream does not wait for it.
        if (!v.used || v.paused) continue;
        // Whole seconds with a strict comparison: a playback_end of 100 is still served while the
        // clock reads 100 and gets the finish message from 101 on.
        if (v.playback_end && v.playback_end < now) {
            Log_i("send finish stream message");
            const int r = send_finish(v.visitor, e.channel, e.res);
            if (r != 0)
                Log_e("send visitor %d channel %d stream %d finish failed %d", v.visitor, e.channel, e.res,
                      r);
            continue;
        }
        int r = 0;
        if (has_a && !has_v) {
            r = send_stream(v.visitor, e.channel, e.res, EK_AVT_STREAM_TYPE_AUDIO, &astream);
            if (r != 0)
                Log_d("visitor %d channel %d stream %d send audio failed %d", v.visitor, e.channel, e.res, r);
        } else if (has_v && !has_a) {
            r = send_stream(v.visitor, e.channel, e.res, EK_AVT_STREAM_TYPE_VIDEO, &vstream);
            if (r != 0)
                Log_d("visitor %d channel %d stream %d send video failed %d", v.visitor, e.channel, e.res, r);
        } else {
            // The earlier timestamp goes first, and on a tie audio does: video 80 and audio 100
            // send video first, 100 and 100 send audio first.
            const bool video_first = vpack.u64PTS < apack.u64PTS;
            r = send_stream(v.visitor, e.channel, e.res,
                            video_first ? EK_AVT_STREAM_TYPE_VIDEO : EK_AVT_STREAM_TYPE_AUDIO,
                            video_first ? static_cast<void *>(&vstream) : static_cast<void *>(&astream));
            /* The second frame goes out whatever became of the first; the first failure is told. */
            const int second =
                send_stream(v.visitor, e.channel, e.res,
                            video_first ? EK_AVT_STREAM_TYPE_AUDIO : EK_AVT_STREAM_TYPE_VIDEO,
                            video_first ? static_cast<void *>(&astream) : static_cast<void *>(&vstream));
            if (r == 0) r = second;
            if (r != 0)
                Log_d("visitor %d channel %d stream %d send av failed %d", v.visitor, e.channel, e.res, r);
        }
        // The count rises on 200 passes and the next one asks for the statistics and starts again
        // at 0, which keeps the log short.
        if (v.send_count >= 200) {
            v.send_count = 0;
            ek_p2p_send_stats_s st{};
            if (g_sink.stats && g_sink.stats(v.visitor, e.channel, ek_avt_video_res_type_e(e.res), &st) == 0)
                Log_d(
                    "visitor %d channel %d stream %d transfer inst_net_rate: %u, ave_sent_rate:%u, "
                    "sum_sent_acked:%llu "
                    "link_mode %u",
                    v.visitor, e.channel, e.res, st.inst_net_rate, st.ave_sent_rate,
                    (unsigned long long)st.sum_sent_acked, st.link_mode);
        } else {
            v.send_count++;
        }
    }
}

void av_file_stream_proc() {
    demo_name_thread("av_file_stream_proc");
    Log_d("av_file_stream_proc thread begin!");
    while (g_run.load()) {
        nubra_av_stream_sweep();
        // The pause is taken without the lock, so waiting calls from other threads can get in.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Log_d("av_file_stream_proc thread end!");
}

}  // namespace

void nubra_av_stream_set_sink(const demo_sink_s &sink) {
    g_sink = sink;
}

void nubra_av_stream_sweep() {
    for (auto &channel : g_table)
        for (auto &e : channel) {
            // Locked for one entry at a time, so a start, stop or seek can slip in between two
            // entries and need not wait for the whole table.
            std::lock_guard<std::mutex> guard(g_lock);
            if (e.open && e.stream) serve_entry(e);
        }
}

int nubra_av_stream_init() {
    if (g_sender.joinable()) {
        Log_e("av_file_stream_proc pthread have run, please exit.");
        return -1;
    }
    // Set before the thread exists; otherwise its loop could see false and end at once.
    g_run = true;
    try {
        g_sender = std::thread(av_file_stream_proc);
    } catch (...) {
        g_run = false;
        Log_e("failed to create the av_file_stream_proc pthread.");
        return -1;
    }
    return 0;
}

void nubra_av_stream_exit() {
    g_run = false;
    // Joined before the lock is taken: the sender needs the same lock to finish its sweep, so
    // joining with it held could wait for ever. After the join nothing in the sender uses the
    // streams closed below.
    if (g_sender.joinable()) g_sender.join();
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto &channel : g_table)
        for (auto &e : channel) {
            close_entry(e);
            e = entry_s{};
        }
}

// Takes a free place for the viewer first and opens the file stream only when the entry has none
// yet. A later viewer joins the running stream at its present position. Both the search and the
// opening happen under one lock, so two starts cannot take the same place.
int nubra_av_enc_start(uint32_t visitor, uint32_t channel, int res, const ek_cm_time_fragment_s *pb_time) {
    std::lock_guard<std::mutex> guard(g_lock);
    entry_s *e = entry_of(channel, res);
    if (!e) {
        Log_e("invalid channel %u or stream %d", channel, res);
        return -1;
    }
    if (viewer_of(*e, visitor)) {
        Log_e("visitor %d channel:%u,venc:%d,has already started!", visitor, channel, res);
        return -1;
    }
    viewer_s *v = nullptr;
    for (auto &cand : e->viewers)
        if (!cand.used) {
            v = &cand;
            break;
        }
    if (!v) {
        Log_e("connect number has already max value!");
        return -1;
    }
    *v = viewer_s{true, false, 1, visitor, 0, 0};
    if (pb_time) {
        const uint64_t now = _get_monotonic_sec();
        if (pb_time->begin_time_s < pb_time->end_time_s) {
            // Only the length of the asked period counts: 100 to 160 asked for at second 5000 ends
            // at 5060. A period that is empty or reversed is played for 10 seconds.
            v->playback_end = now + (pb_time->end_time_s - pb_time->begin_time_s);
        } else {
            Log_e("invalid start time %lld and end time %lld", (long long)pb_time->begin_time_s,
                  (long long)pb_time->end_time_s);
            v->playback_end = now + 10;
        }
    }
    e->viewer_count++;
    // Sharing an open stream is a success despite the log level: the viewer is already entered and
    // gets the next frames.
    if (e->open) {
        Log_e("channel:%u,venc:%d,has already started!", channel, res);
        return 0;
    }
    e->stream = nubra_file_stream_init(int(channel), ek_config_slot_of_res(res), 1);
    if (!e->stream) {
        Log_e("channel:%u,venc:%d file stream failed!", channel, res);
        /* The viewer is refused: its entry is free again. */
        *v = viewer_s{};
        e->viewer_count--;
        return -1;
    }
    e->open = true;
    e->channel = channel;
    e->res = res;
    Log_d("nubra_av_enc_start success!");
    return 0;
}

// Stops or resumes sending to this one viewer. An unknown viewer changes nothing and still gives
// 0.
int nubra_av_enc_pause(uint32_t visitor, uint32_t channel, int res, bool paused) {
    std::lock_guard<std::mutex> guard(g_lock);
    entry_s *e = entry_of(channel, res);
    viewer_s *v = e ? viewer_of(*e, visitor) : nullptr;
    if (v) v->paused = paused;
    Log_d("%s stream data!", paused ? "stop" : "resume");
    return 0;
}

int nubra_av_enc_stop(uint32_t visitor, uint32_t channel, int res) {
    std::lock_guard<std::mutex> guard(g_lock);
    entry_s *e = entry_of(channel, res);
    viewer_s *v = e ? viewer_of(*e, visitor) : nullptr;
    // Stopping a viewer that is not there gives 0, so a repeated stop does not lower the count
    // twice.
    if (!v) return 0;
    *v = viewer_s{};
    if (e->viewer_count > 0) e->viewer_count--;
    // The last viewer to leave closes the files, so the next start opens a new stream.
    if (e->viewer_count == 0) close_entry(*e);
    Log_d("nubra_av_enc_stop channel %d stream %d success!", channel, res);
    return 0;
}

int nubra_av_stream_get_progress(uint32_t channel, int res) {
    std::lock_guard<std::mutex> guard(g_lock);
    entry_s *e = entry_of(channel, res);
    return e && e->stream ? nubra_file_stream_get_progress(e->stream) : -1;
}

// Moves the entry's one stream, and so all the viewers who share it. Gives -1 when the entry has
// no open stream or the seek is refused.
int nubra_av_stream_seek(uint32_t channel, int res, uint64_t target_ms) {
    std::lock_guard<std::mutex> guard(g_lock);
    entry_s *e = entry_of(channel, res);
    return e && e->stream ? nubra_file_stream_seek(e->stream, target_ms) : -1;
}
