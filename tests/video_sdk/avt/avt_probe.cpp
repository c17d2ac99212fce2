// A camera application on the SDK's AV transport, for the integration tests and the
// benchmark: every live or playback stream a viewer opens gets the source's frames from the
// start (a key frame first, as a camera asked for one would give), paced in real time,
// through ek_avt_send_stream; talk-back frames go to files; viewer commands are answered.
// Lines on stdout for the tests:
//   PORT <n>                   the LAN listener is up
//   START <v> <c> <r> / STOP <v> <c> <r>
//   SENT <v> <c> <r> <frames>  the whole source went into that stream (then it is finished)
//   TALK <type> <len> <pts>    one talk-back frame; TALK_START <type>; TALK_STOP
//   EVENT <n>                  an AV transport event; ZELP <text> the published P2P information
//   CMD <type>                 a viewer command reached the application
//   REFUSED <code> <pts> <v>   ek_avt_send_stream refused a frame (no room is not reported)
// End of standard input stops it.
//
//   avt_probe --video FILE [--hevc] [--fps N] [--audio FILE --audio-type aac|g711a|g711u|pcm]
//             [--rate HZ] [--channels N] [--lan-info TEXT] [--stun IP:PORT] [--talk PREFIX] [--loop]
//             [--size WxH] [--connect N] [--download FILE] [--no-finish] [--fast]
//             [--watermark LOW,WARN,HIGH] [--refuse-info CH] [--refuse-start CH]
//   avt_probe --frames FILE ...   the frames of a record file (frame_records.h: kind 0 audio,
//             1 video; key bit 0 a key frame, bit 1 another pack of the video frame before),
//             each frame one ek_avt_send_stream call of all its packs, in file order and at
//             once (a full ring is waited for).
#include <arpa/inet.h>
#include <cJSON.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ekora/video_sdk/ek_av.h"
#include "ekora/video_sdk/ek_dm_core.h"
#include "ekora/video_sdk/ek_err.h"
#include "ekora/p2p/camera_p2p.h"
#include "frame_records.h"
#include "media_samples.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using ek_test::Frame;

// The program loads its media before starting the transport, then serves viewers from SDK
// callbacks and one sender thread. main fills g_frames or g_items and g_format, calls ek_avt_init,
// and starts the sender, which runs until standard input ends. on_start adds a Stream to g_streams
// and wakes the sender; on_stop takes it out; g_lock guards that list and is held while frames are
// pushed. The other callbacks answer with fixed data or write talk-back to files, and results are
// reported as lines through say. Shutdown joins the sender before ek_avt_exit.
std::mutex g_out;
// Callbacks and the sender may print at the same time, so the lock keeps lines whole. The flush
// matters because stdout is fully buffered on a pipe, and a test waiting for a line would not see
// it.
void say(const std::string &line) {
    std::lock_guard<std::mutex> lock(g_out);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

// The source for --video and --audio, sorted by timestamp. It is complete before ek_avt_init and
// not changed afterwards, so the sender needs no lock for it.
std::vector<Frame> g_frames;
// --frames: a frame of one or more packs, pushed in one call.
struct Item {
    bool video;
    bool key;
    uint64_t pts;
    // Holds at least one pack, since main adds the first along with the item, and at most
    // EK_CM_MAX_PACK_NUM. push_item reads packs[0] of an audio item without checking.
    std::vector<std::vector<uint8_t>> packs;
};
// When this has entries, sender() hands over to item_sender and g_frames is not sent.
std::vector<Item> g_items;
ek_cm_av_data_info_s g_format{};
bool g_loop = false, g_finish = true, g_fast = false;
std::string g_talk, g_download;
uint64_t g_picture_ms = 40;

// One open stream, identified by visitor, channel and resolution together. `next` indexes the
// shared source, so streams opened at different times progress independently, each paced from its
// own `start`.
struct Stream {
    uint32_t visitor, channel;
    ek_avt_video_res_type_e res;
    Clock::time_point start;
    size_t next = 0;
    uint64_t lap_ms = 0;  // added to the source's timestamps on every loop
    // Keeps a finished stream in the list until on_stop without sending it again; otherwise SENT
    // and the finish call would repeat at each wake-up.
    bool done = false;
};

// The sender holds references into g_streams while it loops, so adding or erasing without this
// lock could leave them dangling.
std::mutex g_lock;
std::condition_variable g_wake;
std::vector<Stream> g_streams;
std::atomic<bool> g_quit{false};

// --refuse-info CH / --refuse-start CH: the camera has no such channel / will not start it.
long g_refuse_info = -1, g_refuse_start = -1;

// Copies out the format main prepared. The -1 default of g_refuse_info matches no ordinary channel
// number, so nothing is refused unless the option is given.
int on_enc_info(uint32_t, uint32_t c, ek_avt_video_res_type_e, ek_cm_av_data_info_s *info) {
    if (long(c) == g_refuse_info) return -1;
    *info = g_format;
    return 0;
}

int on_start(uint32_t v, uint32_t c, ek_avt_video_res_type_e r, ek_avt_req_stream_info_s *) {
    if (long(c) == g_refuse_start) {
        say("REFUSE_START " + std::to_string(v) + " " + std::to_string(c) + " " + std::to_string(r));
        return -1;
    }
    // Printed before the stream joins the list, so the sender cannot report SENT for it ahead of
    // START.
    say("START " + std::to_string(v) + " " + std::to_string(c) + " " + std::to_string(r));
    std::lock_guard<std::mutex> lock(g_lock);
    // The clock starts now and `next` defaults to 0, so this viewer gets the source from its
    // beginning whatever others have reached.
    g_streams.push_back(Stream{v, c, r, Clock::now()});
    // Without this the sender could sleep on for up to 200 ms before noticing the new stream.
    g_wake.notify_all();
    return 0;
}

int on_stop(uint32_t v, uint32_t c, ek_avt_video_res_type_e r) {
    say("STOP " + std::to_string(v) + " " + std::to_string(c) + " " + std::to_string(r));
    std::lock_guard<std::mutex> lock(g_lock);
    // The sender pushes under the same lock, so once this returns it sends nothing more to the
    // erased stream. Other channels or resolutions of the same visitor stay.
    g_streams.erase(
        std::remove_if(g_streams.begin(), g_streams.end(),
                       [&](const Stream &s) { return s.visitor == v && s.channel == c && s.res == r; }),
        g_streams.end());
    return 0;
}

// Opens and closes the file for each call, so the bytes have left this process's buffers on
// return. Existing content is kept and added to.
void append(const std::string &path, const uint8_t *data, size_t n) {
    if (FILE *f = std::fopen(path.c_str(), "ab")) {
        std::fwrite(data, 1, n, f);
        std::fclose(f);
    }
}

int on_recv_start(uint32_t, uint32_t, ek_avt_stream_type_e type, ek_cm_av_data_info_s *) {
    say("TALK_START " + std::to_string(type));
    return 0;
}

int on_recv_stop(uint32_t, uint32_t, ek_avt_stream_type_e) {
    say("TALK_STOP");
    return 0;
}

// `type` decides what `stream` points to: an audio stream for EK_AVT_STREAM_TYPE_AUDIO, otherwise
// a video stream. The first pack is the one recorded.
int on_recv(uint32_t, uint32_t, ek_avt_stream_type_e type, void *stream) {
    const uint8_t *data;
    uint32_t len;
    uint64_t pts;
    if (type == EK_AVT_STREAM_TYPE_AUDIO) {
        const ek_cm_aenc_pack_s *p = static_cast<ek_cm_aenc_stream_s *>(stream)->pstAencPack[0];
        data = p->pu8Addr, len = p->u32Len, pts = p->u64PTS;
    } else {
        const ek_cm_venc_pack_s *p = static_cast<ek_cm_venc_stream_s *>(stream)->pstVencPack[0];
        data = p->pu8Addr, len = p->u32Len, pts = p->u64PTS;
    }
    // Written ahead of the TALK line, so a test that has seen the line can already read the bytes.
    if (!g_talk.empty()) append(g_talk + (type == EK_AVT_STREAM_TYPE_AUDIO ? ".audio" : ".video"), data, len);
    say("TALK " + std::to_string(type) + " " + std::to_string(len) + " " + std::to_string(pts));
    return 0;
}

void on_notify(ek_avt_event_e e, uint32_t, uint32_t, ek_avt_video_res_type_e) {
    say("EVENT " + std::to_string(e));
    if (e == EK_AVT_EVENT_P2P_PEER_READY) {
        const char *info = get_zelp_info();  // the event may come before ek_avt_init returned
        say(std::string("ZELP ") + (info ? info : ""));
    }
}

// Release function handed out with an ek_cm_memory_s. It fits buffers from malloc, strdup and
// cJSON with its default allocator, which are the sources used here.
void free_heap(void *buf, size_t) {
    std::free(buf);
}

void free_list(void *list) {
    std::free(list);
}

// Takes over `o` and deletes it; the printed text is a separate allocation that goes to the
// receiver with free_heap. The size leaves out the terminating zero.
ek_cm_memory_s json_memory(cJSON *o) {
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    return ek_cm_memory_s{reinterpret_cast<uint8_t *>(text), std::strlen(text), free_heap};
}

// `cmd` fixes the type behind `args`, and answers are written back through it. Most answers are
// constants or derived from the request, so a test can predict them. Commands not handled return 0
// with `args` untouched.
int on_command(ek_avt_command_type_e cmd, uint32_t, uint32_t, ek_avt_video_res_type_e, void *args) {
    say("CMD " + std::to_string(cmd));
    switch (cmd) {
        case EK_AVT_COMMAND_USR_DATA: {
            auto *p = static_cast<ek_avt_usr_data_parm_s *>(args);
            cJSON *o = cJSON_CreateObject();
            // The request comes with a length, so it is copied into a string first to get a
            // terminator. A payload of hi returns as {"echo":"hi"}; anything after an embedded
            // zero byte is lost.
            cJSON_AddStringToObject(o, "echo", std::string(p->src, p->src_len).c_str());
            p->dst = json_memory(o);
            return 0;
        }
        case EK_AVT_COMMAND_PLAYBACK_QUERY_DAY: {
            auto *p = static_cast<ek_cm_query_rd_by_day_s *>(args);
            // The fragments follow the header in a single block, so one free releases both. A
            // query starting at 1000 gets 1000 to 1060 and 1120 to 1180.
            auto *list = static_cast<ek_cm_pb_list_s *>(
                std::calloc(1, sizeof(ek_cm_pb_list_s) + 2 * sizeof(ek_cm_time_fragment_s)));
            list->count = 2;
            list->fragments[0] = {1, p->time_fragment.begin_time_s, p->time_fragment.begin_time_s + 60};
            list->fragments[1] = {2, p->time_fragment.begin_time_s + 120,
                                  p->time_fragment.begin_time_s + 180};
            p->rd_array = list;
            p->free_fn = free_list;
            return 0;
        }
        case EK_AVT_COMMAND_PLAYBACK_QUERY_MONTH:
            static_cast<ek_cm_query_rd_by_month_s *>(args)->day = 0x5;
            return 0;
        case EK_AVT_COMMAND_QUERY_FILE_LIST: {
            auto *p = static_cast<ek_cm_query_file_list_s *>(args);
            auto *list = static_cast<ek_cm_file_list_s *>(
                std::calloc(1, sizeof(ek_cm_file_list_s) + 2 * sizeof(ek_cm_file_info_s)));
            list->count = 2;
            // The second entry is named rec "1"\.mp4, with size 1001 and times 100 to 150.
            for (uint32_t i = 0; i < 2; ++i) {
                ek_cm_file_info_s &f = list->files[i];
                f.file_type = EK_CM_FILE_TYPE_VIDEO;
                // A name with characters a JSON text must escape.
                std::snprintf(f.file_name, sizeof f.file_name, "rec \"%u\"\\.mp4", unsigned(i));
                f.file_size = 1000 + i;
                f.begin_time_s = 100 * i;
                f.end_time_s = 100 * i + 50;
            }
            p->file_array = list;
            p->free_fn = free_list;
            return 0;
        }
        case EK_AVT_COMMAND_CHN_NAME: {
            auto *p = static_cast<ek_avt_chn_name_param_s *>(args);
            // Allocated with strdup so that free_heap can release it. The quotes inside the name
            // need escaping in JSON too.
            char *name = strdup("front \"door\"");
            p->name = ek_cm_memory_s{reinterpret_cast<uint8_t *>(name), std::strlen(name), free_heap};
            p->is_online = 1;
            return 0;
        }
        case EK_AVT_COMMAND_PLAYBACK_PROGRESS:
            *static_cast<uint64_t *>(args) = 1234;
            return 0;
        default:
            return 0;
    }
}

struct Download {
    size_t offset = 0;
};
// The read position lives here between callbacks and is shared by the process, so it serves one
// download at a time.
Download g_dl;

// START sets the position from the requested offset, so a download can begin mid-file, and is
// refused without --download. Each RUNNING call then hands out the next piece: 10000 bytes go as
// 4096, 4096 and 1808.
int on_download(ek_avt_download_status_e status, uint32_t, uint32_t, void *args) {
    say("DOWNLOAD " + std::to_string(status));
    if (status == EK_AVT_DOWNLOAD_STATUS_START) {
        g_dl.offset = size_t(static_cast<ek_cm_download_param_s *>(args)->file_offset);
        return g_download.empty() ? -1 : 0;
    }
    if (status != EK_AVT_DOWNLOAD_STATUS_RUNNING) return 0;
    const std::vector<uint8_t> all = ek_test::read_file(g_download);
    // At or past the end `args` is left as it came. The check also keeps the subtraction below
    // from wrapping when the requested offset lies beyond the file.
    if (g_dl.offset >= all.size()) return 0;
    const size_t n = std::min<size_t>(4096, all.size() - g_dl.offset);
    auto *buf = static_cast<uint8_t *>(std::malloc(n));
    std::memcpy(buf, all.data() + g_dl.offset, n);
    g_dl.offset += n;
    *static_cast<ek_cm_memory_s *>(args) = ek_cm_memory_s{buf, n, free_heap};
    return 0;
}

size_t g_marks[3] = {};  // --watermark low,warn,high: the send-buffer marks, with their events

// Wraps one frame as a stream of one pack and returns the code of ek_avt_send_stream. The
// timestamp is passed separately because looping adds to f.pts_ms. The pack sits on the stack and
// points into the shared source, so both stay valid for the call.
int push(const Stream &s, const Frame &f, uint64_t pts) {
    if (f.video) {
        ek_cm_venc_pack_s pack{const_cast<uint8_t *>(f.data.data()), uint32_t(f.data.size()), pts,
                               f.key ? EK_CM_FRAME_TYPE_I : EK_CM_FRAME_TYPE_P, f.seq};
        ek_cm_venc_stream_s v{};
        v.pstVencPack[0] = &pack;
        v.u32PackCount = 1;
        return ek_avt_send_stream(s.visitor, s.channel, s.res, EK_AVT_STREAM_TYPE_VIDEO, &v);
    }
    ek_cm_aenc_pack_s pack{const_cast<uint8_t *>(f.data.data()), uint32_t(f.data.size()), pts, f.seq};
    ek_cm_aenc_stream_s a{};
    a.pstAencPack[0] = &pack;
    a.u32PackCount = 1;
    return ek_avt_send_stream(s.visitor, s.channel, s.res, EK_AVT_STREAM_TYPE_AUDIO, &a);
}

int push_item(const Stream &s, const Item &it) {
    if (it.video) {
        // Declared outside the loop because pstVencPack keeps pointers to these entries until the
        // send call below.
        ek_cm_venc_pack_s packs[EK_CM_MAX_PACK_NUM];
        ek_cm_venc_stream_s v{};
        for (size_t i = 0; i < it.packs.size() && i < EK_CM_MAX_PACK_NUM; ++i) {
            packs[i] =
                ek_cm_venc_pack_s{const_cast<uint8_t *>(it.packs[i].data()), uint32_t(it.packs[i].size()),
                                  it.pts, it.key ? EK_CM_FRAME_TYPE_I : EK_CM_FRAME_TYPE_P, uint32_t(i)};
            v.pstVencPack[i] = &packs[i];
            // Counted as entries are filled, so it matches them even when the loop stops at
            // EK_CM_MAX_PACK_NUM. The packs share one timestamp and are numbered from 0 within the
            // frame.
            v.u32PackCount = uint32_t(i + 1);
        }
        return ek_avt_send_stream(s.visitor, s.channel, s.res, EK_AVT_STREAM_TYPE_VIDEO, &v);
    }
    ek_cm_aenc_pack_s pack{const_cast<uint8_t *>(it.packs[0].data()), uint32_t(it.packs[0].size()), it.pts,
                           0};
    ek_cm_aenc_stream_s a{};
    a.pstAencPack[0] = &pack;
    a.u32PackCount = 1;
    return ek_avt_send_stream(s.visitor, s.channel, s.res, EK_AVT_STREAM_TYPE_AUDIO, &a);
}

// --frames: every stream gets the items in order, as fast as its ring takes them.
void item_sender() {
    std::unique_lock<std::mutex> lock(g_lock);
    while (!g_quit.load()) {
        bool busy = false;
        for (Stream &s : g_streams) {
            while (!s.done) {
                if (s.next == g_items.size()) {
                    s.done = true;
                    say("SENT " + std::to_string(s.visitor) + " " + std::to_string(s.channel) + " " +
                        std::to_string(s.res) + " " + std::to_string(g_items.size()));
                    if (g_finish) ek_avt_send_finish_stream(s.visitor, s.channel, s.res);
                    break;
                }
                const Item &it = g_items[s.next];
                const int r = push_item(s, it);
                // Breaking out before s.next moves keeps the refused item first in line, so order
                // holds and nothing is dropped on a full ring.
                if (r == EK_ERR_AVT_REQ_CHN_BUSY) {
                    busy = true;
                    break;
                }
                // Any other error is reported and the item passed over. SENT still gives the full
                // item count.
                if (r != 0) say("REFUSED " + std::to_string(r) + " " + std::to_string(it.pts));
                s.next++;
            }
        }
        // Waiting releases g_lock, which is when on_start and on_stop can change the list. A full
        // ring is retried after 1 ms; otherwise the thread idles for up to 200 ms or until
        // notified.
        g_wake.wait_for(lock, std::chrono::milliseconds(busy ? 1 : 200));
    }
}

// One sender thread for every stream, as one encoder feeds every viewer: a full ring of one
// viewer refuses that viewer's frame at once and holds up nobody.
void sender() {
    if (!g_items.empty()) return item_sender();
    // A loop starts one picture after the last picture (without video: one audio frame after
    // the last one), so the pictures stay evenly spaced.
    uint64_t video_end = 0, audio_end = 40;
    for (const Frame &f : g_frames) {
        if (f.video)
            video_end = std::max<uint64_t>(video_end, f.pts_ms + g_picture_ms);
        else
            audio_end = std::max<uint64_t>(audio_end, f.pts_ms + 64);
    }
    // For 4 seconds at 25 fps the last picture is at 3960 and the period is 4000, so round two
    // begins at 4000. Audio reaching past that point does not lengthen the period.
    const uint64_t period = video_end ? video_end : audio_end;
    std::unique_lock<std::mutex> lock(g_lock);
    while (!g_quit.load()) {
        // The longest sleep; each stream with a frame still ahead pulls it earlier, so the thread
        // wakes for whichever is due first.
        Clock::time_point due = Clock::now() + std::chrono::milliseconds(200);
        for (Stream &s : g_streams) {
            while (!s.done) {
                if (s.next == g_frames.size()) {
                    if (g_loop) {
                        s.next = 0;
                        // The added time keeps timestamps rising over the seam and also moves the
                        // send times, which are computed from pts.
                        s.lap_ms += period;
                        continue;
                    }
                    s.done = true;
                    say("SENT " + std::to_string(s.visitor) + " " + std::to_string(s.channel) + " " +
                        std::to_string(s.res) + " " + std::to_string(g_frames.size()));
                    if (g_finish) ek_avt_send_finish_stream(s.visitor, s.channel, s.res);
                    break;
                }
                const Frame &f = g_frames[s.next];
                const uint64_t pts = f.pts_ms + s.lap_ms;
                const Clock::time_point at = s.start + std::chrono::milliseconds(pts);
                // Frames are sorted, so when this one is early the later ones are too and the
                // stream can be left. With --fast the time is ignored.
                if (!g_fast && at > Clock::now()) {
                    due = std::min(due, at);
                    break;
                }
                const int r = push(s, f, pts);
                if (r != 0 && r != EK_ERR_AVT_REQ_CHN_BUSY)
                    say("REFUSED " + std::to_string(r) + " " + std::to_string(pts) + " " +
                        std::to_string(s.visitor));
                // Only --fast holds the frame for another try. In real-time pacing a full ring
                // costs the viewer this frame: s.next moves on, and the busy code is not printed.
                if (r == EK_ERR_AVT_REQ_CHN_BUSY && g_fast) {
                    due = Clock::now() + std::chrono::milliseconds(1);
                    break;  // the viewer is behind: try again shortly
                }
                s.next++;
            }
        }
        g_wake.wait_until(lock, due);
    }
}

// Cuts raw audio into pieces of 1024 bytes and times them as one byte per sample; a shorter rest
// is dropped. Multiplying before dividing keeps rounding from adding up: at 48000 Hz piece 3 is at
// 64 ms, not three times 21.
std::vector<Frame> alaw_frames(const std::vector<uint8_t> &all, uint32_t rate) {
    std::vector<Frame> out;
    for (size_t at = 0, i = 0; at + 1024 <= all.size(); at += 1024, ++i)
        out.push_back(Frame{false, false, uint64_t(i) * 1024 * 1000 / rate, uint32_t(i),
                            std::vector<uint8_t>(all.begin() + long(at), all.begin() + long(at + 1024))});
    return out;
}

// A single attempt, closed at once; main repeats it to learn when the listener accepts
// connections.
bool connects(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    std::string video, audio, audio_type = "aac", lan = "lan-avt-probe", stun, frames;
    bool hevc = false;
    uint32_t fps = 25, rate = 48000, connect_num = 8, width = 320, height = 240, channels = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const std::string v = i + 1 < argc ? argv[i + 1] : "";
        // Steps over the value so the loop does not read it as an option, and returns the copy
        // made above. The value is taken even if it starts with dashes.
        auto take = [&] { return ++i, v; };
        if (a == "--video")
            video = take();
        else if (a == "--hevc")
            hevc = true;
        else if (a == "--fps")
            fps = uint32_t(std::stoul(take()));
        else if (a == "--audio")
            audio = take();
        else if (a == "--audio-type")
            audio_type = take();
        else if (a == "--rate")
            rate = uint32_t(std::stoul(take()));
        else if (a == "--lan-info")
            lan = take();
        else if (a == "--stun")
            stun = take();
        else if (a == "--talk")
            g_talk = take();
        else if (a == "--loop")
            g_loop = true;
        else if (a == "--connect")
            connect_num = uint32_t(std::stoul(take()));
        else if (a == "--download")
            g_download = take();
        else if (a == "--no-finish")
            g_finish = false;
        else if (a == "--watermark")
            std::sscanf(take().c_str(), "%zu,%zu,%zu", &g_marks[0], &g_marks[1], &g_marks[2]);
        else if (a == "--fast")
            g_fast = true;
        else if (a == "--frames")
            frames = take();
        else if (a == "--channels")
            channels = uint32_t(std::stoul(take()));
        else if (a == "--refuse-info")
            g_refuse_info = std::stol(take());
        else if (a == "--refuse-start")
            g_refuse_start = std::stol(take());
    }
    if (!frames.empty()) {
        for (ek_test::FrameRecord &r : ek_test::read_frame_records(frames.c_str())) {
            if (r.kind > 1) continue;
            // A record with key bit 1 joins the item before it if that is video and has room;
            // otherwise it starts its own. Video records with key 1 and then 2 become one key
            // frame of two packs, while an audio record between them would prevent the join.
            if (r.kind == 1 && (r.key & 2) && !g_items.empty() && g_items.back().video &&
                g_items.back().packs.size() < EK_CM_MAX_PACK_NUM) {
                g_items.back().packs.push_back(std::move(r.data));
                g_items.back().key = g_items.back().key || (r.key & 1);
                continue;
            }
            g_items.push_back(Item{r.kind == 1, (r.key & 1) != 0, r.pts, {}});
            g_items.back().packs.push_back(std::move(r.data));
        }
    }
    std::vector<Frame> v =
        video.empty() ? std::vector<Frame>{} : ek_test::split_video(ek_test::read_file(video), hevc, fps);
    // Whole milliseconds: 25 fps gives 40 and 30 fps gives 33.
    g_picture_ms = 1000 / std::max<uint32_t>(fps, 1);
    std::vector<Frame> au;
    if (!audio.empty())
        au = audio_type == "aac" ? ek_test::split_adts(ek_test::read_file(audio), rate)
                                 : alaw_frames(ek_test::read_file(audio), rate);
    // std::merge takes from the first range on equal timestamps, so audio precedes video there.
    // Both inputs are already in order because their times grow with the frame index.
    std::merge(au.begin(), au.end(), v.begin(), v.end(), std::back_inserter(g_frames),
               [](const Frame &x, const Frame &y) { return x.pts_ms < y.pts_ms; });

    g_format.eAudioType = audio_type == "aac"     ? EK_CM_AENC_TYPE_AAC
                          : audio_type == "g711a" ? EK_CM_AENC_TYPE_G711A
                          : audio_type == "pcm"   ? EK_CM_AENC_TYPE_PCM
                                                  : EK_CM_AENC_TYPE_G711U;
    g_format.u32AudioCodecOption = EK_CM_AAC_TYPE_LC;
    g_format.eAudioMode = channels == 2 ? EK_CM_AENC_MODE_STEREO : EK_CM_AENC_MODE_MONO;
    g_format.eAudioBitWidth = EK_CM_AENC_BIT_WIDTH_16;
    g_format.eAudioSampleRate = ek_cm_aenc_sample_rate_e(rate);
    g_format.u32SampleNumPerFrame = 1024 * (channels == 2 ? 2 : 1);
    g_format.eVideoType = hevc ? EK_CM_VENC_TYPE_H265 : EK_CM_VENC_TYPE_H264;
    // A record file counts as video whatever it holds. Without video, the frame rate and height
    // are reported as 0.
    const bool has_video = !video.empty() || !g_items.empty();
    g_format.u32Framerate = has_video ? fps : 0;
    g_format.u32VideoWidth = width;
    g_format.u32VideoHeight = has_video ? height : 0;

    // The identity is filled in place, before ek_avt_init starts the transport.
    DeviceInfo *dev = nubra_ek_dm_get_DeviceInfo2();
    std::snprintf(dev->product_id, sizeof dev->product_id, "AVTPROBE1");
    std::snprintf(dev->device_name, sizeof dev->device_name, "avt_probe");
    std::snprintf(dev->device_secret, sizeof dev->device_secret, "cHJvYmVzZWNyZXQ=");

    // The STUN record stores bare pointers into this string, so it has to outlive the block; being
    // static, it lasts until the process ends and is not modified again.
    static std::string stun_ip;
    if (!stun.empty()) {
        p2p_stun_info_t *rec = get_p2p_stun_info();
        const size_t colon = stun.rfind(':');
        stun_ip = stun.substr(0, colon);
        rec->host = stun_ip.c_str();
        rec->fallback = stun_ip.c_str();
        rec->port = uint16_t(std::stoi(stun.substr(colon + 1)));
    }
    const int port = ek_test::free_port();

    ek_avt_init_parm_s p{};
    p.max_frame_size = 512;
    p.max_connect_num = connect_num;
    p.ek_avt_get_av_enc_info_cb = on_enc_info;
    p.ek_avt_start_real_play_cb = on_start;
    p.ek_avt_stop_real_play_cb = on_stop;
    p.ek_avt_start_recv_stream_cb = on_recv_start;
    p.ek_avt_stop_recv_stream_cb = on_recv_stop;
    p.ek_avt_recv_stream_cb = on_recv;
    p.ek_avt_notify_cb = on_notify;
    p.ek_avt_recv_command_cb = on_command;
    p.ek_avt_download_file_cb = on_download;
    p.p2p_keep_alive = {10, 3};
    // Fewer than three parsed numbers leave the last mark at 0, and the congestion settings then
    // stay at their zeroed state.
    if (g_marks[2]) p.congestion = {g_marks[0], g_marks[1], g_marks[2], true};
    p.p2p_init_params.log_level = EK_AVT_P2P_LOG_ERROR;
    std::snprintf(p.net_info.local_addr, sizeof p.net_info.local_addr, "%s", lan.c_str());
    p.net_info.trans_port = port;
    // Callbacks may run from here on, which is why the source, format and options are set first. A
    // stream opened before the sender thread exists waits in g_streams.
    const int r = ek_avt_init(&p);
    if (r != 0) {
        std::fprintf(stderr, "ek_avt_init failed %d\n", r);
        return 1;
    }
    // The listener may come up after ek_avt_init returns. The sleeps allow for about 50 seconds.
    for (int i = 0; i < 10000 && !connects(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    say("PORT " + std::to_string(port));
    std::thread t(sender);
    std::string line;
    // Input is read and thrown away; the end of the stream is what lets main continue.
    while (std::getline(std::cin, line)) {
    }
    // The flag is set without g_lock, so the notification can fall just before the sender starts
    // waiting; its 200 ms limit on sleeping covers that case. Joining before ek_avt_exit ensures
    // no frame is pushed into a transport being shut down.
    g_quit = true;
    g_wake.notify_all();
    t.join();
    ek_avt_exit();
    return 0;
}
