/* The simulated camera's face toward viewers: transport record and callbacks, talk-back (one
 * talker per stream kind), downloads and viewer commands. Every callback runs on the P2P
 * engine thread. */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "demo_common.h"
#include "ipc.h"
#include "viewer_common.h"

namespace {

// Receives what viewers send and serves what they ask for, through callbacks that av_talk_init
// registers with the transport. Live and playback requests are passed on to the camera's slot
// table, talk-back packs are written to one local file per stream kind, and downloads are read
// from the media directory in blocks. Talk-back and download state lives in two small tables
// without a lock, which holds only while the callbacks stay on one thread. av_talk_exit shuts the
// transport down first and then closes whatever files are still open.
constexpr long kTalkFileMax = 64L << 20; /* a talk-back file stops growing here */
constexpr const char *kMediaDir = "./demo_media/";
constexpr const char *kUserReply = "Command reply from Ekora device";

// State of one talk-back recording. The index in g_talk is the stream kind, so one visitor at a
// time holds the video place and one the audio place. While active is true, fp is an open file
// that this record owns.
struct talk_s {
    bool active = false;
    uint32_t visitor = 0;
    FILE *fp = nullptr;
    long written = 0;
};
// One running download, at most one per visitor. The record owns both the file and the block
// buffer, and the transport is given a pointer straight into buf, so the record has to outlive the
// use of each block.
struct download_s {
    bool used = false;
    uint32_t visitor = 0;
    uint8_t buf[4096];
    size_t len = 0;
    FILE *fp = nullptr;
};
talk_s g_talk[2];
download_s g_downloads[4];
// Non-zero between start_recv and stop_recv. The stream request command reads it to refuse a
// second voice request while one viewer is already talking.
std::atomic<uint8_t> g_talk_flag{0};

// Release function handed out together with the malloc'ed command reply. It fits the callback's
// two-argument signature and ignores the size, which free does not need.
void free_buf(void *buf, size_t) {
    free(buf);
}

// Claims the place for this stream kind and opens the recording file. A place already in use is
// refused even to the visitor who holds it, so a stop must come before a new start. The record is
// filled in only after the file is open, so a failed start leaves the place free.
int nubra_av_dec_start(uint32_t visitor, int kind, const ek_cm_av_data_info_s *fmt) {
    if (kind < 0 || kind >= 2 || !fmt) {
        Log_e("invalid channel %d or type!", kind);
        return -1;
    }
    talk_s &t = g_talk[kind];
    if (t.active) {
        Log_e("decoder has already started! visitor %d", t.visitor);
        return -1;
    }
    // Stays null for a format that is not recognised. The check after the branches then returns
    // before any file is created, so an unknown format leaves no empty file behind.
    const char *ext = nullptr;
    if (kind == EK_AVT_STREAM_TYPE_VIDEO) {
        ext = fmt->eVideoType == EK_CM_VENC_TYPE_H264   ? "h264"
              : fmt->eVideoType == EK_CM_VENC_TYPE_H265 ? "h265"
                                                        : nullptr;
        if (!ext) Log_e("invalid video format %d", fmt->eVideoType);
    } else {
        switch (fmt->eAudioType) {
            case EK_CM_AENC_TYPE_PCM:
                ext = "pcm";
                break;
            case EK_CM_AENC_TYPE_G711A:
            case EK_CM_AENC_TYPE_G711U:
                ext = "g711";
                break;
            case EK_CM_AENC_TYPE_AAC:
                ext = "aac";
                break;
            default:
                Log_e("invalid audio format %d", fmt->eAudioType);
        }
    }
    if (!ext) return -1;
    // The name is built from the visitor number and the extension only. Visitor 7 sending AAC
    // gives ./visitor7_recv_stream.aac, and mode "wb" empties that file when the same visitor
    // talks again in the same format.
    char name[64];
    snprintf(name, sizeof name, "./visitor%u_recv_stream.%s", visitor, ext);
    FILE *fp = fopen(name, "wb");
    if (!fp) {
        Log_e("open file %s failed!", name);
        return -1;
    }
    t = talk_s{true, visitor, fp, 0};
    Log_i("nubra_av_dec_start %d success! visitor %u", kind, visitor);
    return 0;
}

// Appends the packs of one received stream to the talker's file. Only the visitor who started the
// decoder may write, and kind decides which stream structure the untyped pointer is read as, so
// the two must agree.
int nubra_av_dec_play(uint32_t visitor, int kind, void *stream) {
    if (kind < 0 || kind >= 2 || !stream) {
        Log_e("invalid type %d!", kind);
        return -1;
    }
    talk_s &t = g_talk[kind];
    if (!t.active || t.visitor != visitor) {
        Log_e("decoder for visitor %u is not running!", visitor);
        return -1;
    }
    auto write = [&](const uint8_t *d, uint32_t n) {
        // A pack that would pass the limit is dropped whole, and the call still reports success.
        // With 67108000 bytes written, a pack of 1000 would reach 67109000, above the limit of
        // 67108864, and is skipped, while one of 800 still fits.
        if (t.written + long(n) > kTalkFileMax) return;
        if (fwrite(d, 1, n, t.fp) == n) t.written += long(n);
        // Flushed after each pack, so the data has left the stdio buffer and can be read from the
        // file while the viewer is still talking.
        fflush(t.fp);
    };
    if (kind == EK_AVT_STREAM_TYPE_AUDIO) {
        auto *s = static_cast<ek_cm_aenc_stream_s *>(stream);
        // Bounded by the array size as well as by the count in the structure, so a count that is
        // too large cannot run past the pack array. Null entries are skipped.
        for (uint32_t i = 0; i < s->u32PackCount && i < EK_CM_MAX_PACK_NUM; i++)
            if (s->pstAencPack[i]) write(s->pstAencPack[i]->pu8Addr, s->pstAencPack[i]->u32Len);
    } else {
        auto *s = static_cast<ek_cm_venc_stream_s *>(stream);
        for (uint32_t i = 0; i < s->u32PackCount && i < EK_CM_MAX_PACK_NUM; i++)
            if (s->pstVencPack[i]) write(s->pstVencPack[i]->pu8Addr, s->pstVencPack[i]->u32Len);
    }
    return 0;
}

int nubra_av_dec_stop(uint32_t visitor, int kind) {
    if (kind < 0 || kind >= 2) {
        Log_e("invalid type %d!", kind);
        return -1;
    }
    // Only the visitor who holds the place can end it; a stop from another one leaves the
    // recording running.
    talk_s &t = g_talk[kind];
    if (!t.active || t.visitor != visitor) {
        Log_e("decoder for visitor %u is not running!", visitor);
        return -1;
    }
    fclose(t.fp);
    // Back to the empty state. With fp null again, av_talk_exit will not close the same file a
    // second time.
    t = talk_s{};
    Log_i("nubra_av_dec_stop %d success! visitor %u", kind, visitor);
    return 0;
}

// Finds the visitor's running download, or null. START uses it to refuse a second one, RUNNING and
// STOP to find the record they work on.
download_s *download_of(uint32_t visitor) {
    for (auto &d : g_downloads)
        if (d.used && d.visitor == visitor) return &d;
    return nullptr;
}

// Runs one download through its states: START opens the file and takes a free record, RUNNING
// hands out the next block, STOP closes the file and frees the record. What args points to depends
// on the status: the request parameters for START, the block description to fill in for RUNNING,
// and nothing that is read for STOP.
int download(ek_avt_download_status_e status, uint32_t visitor, void *args) {
    if (status == EK_AVT_DOWNLOAD_STATUS_START) {
        auto *p = static_cast<ek_cm_download_param_s *>(args);
        if (!p) {
            Log_e("input parameter is NULL!");
            return -1;
        }
        if (download_of(visitor)) {
            Log_e("visitor %d download has already started!", visitor);
            return -1;
        }
        download_s *d = nullptr;
        // Takes the first free record. Nothing is written to it until the file is open and
        // positioned, so the failure paths below have no record to give back.
        for (auto &cand : g_downloads)
            if (!cand.used && !d) d = &cand;
        if (!d) {
            Log_e("connect number has already max value!\n");
            return -1;
        }
        char name[EK_CM_FILE_NAME_LEN + 1];
        snprintf(name, sizeof name, "%s", p->file_name);
        const std::string path = demo_confined_path(kMediaDir, name);
        // An empty result from demo_confined_path means the name is not accepted. It then takes
        // the same failure path as a file that cannot be opened.
        FILE *fp = path.empty() ? nullptr : fopen(path.c_str(), "rb");
        // The order of the tests matters: fseek needs an open file, and a negative offset is
        // refused before it is used. The file may be open when a later test fails, so the branch
        // closes it.
        if (!fp || p->file_offset < 0 || fseek(fp, p->file_offset, SEEK_SET) != 0) {
            Log_e("open file %s failed!", name);
            if (fp) fclose(fp);
            return -1;
        }
        d->used = true;
        d->visitor = visitor;
        d->fp = fp;
        d->len = 0;
        return 0;
    }
    download_s *d = download_of(visitor);
    if (!d) {
        Log_e("visitor %d download is invalid!", visitor);
        return -1;
    }
    if (status == EK_AVT_DOWNLOAD_STATUS_RUNNING) {
        auto *out = static_cast<ek_cm_memory_s *>(args);
        if (!out) return -1;
        // Each call overwrites the previous block. A file of 10000 bytes read from offset 0 gives
        // blocks of 4096, 4096 and 1808 bytes, and the fourth call reads 0 and reports the end.
        d->len = fread(d->buf, 1, sizeof d->buf, d->fp);
        if (d->len == 0) {
            // End of file and a read error both give the caller a null block, a size of size_t(-1)
            // and a return of -1; only the log tells them apart. The record stays in use until
            // STOP arrives.
            if (ferror(d->fp)) Log_e("read frame error!");
            *out = ek_cm_memory_s{nullptr, size_t(-1), nullptr};
            return -1;
        }
        *out = ek_cm_memory_s{d->buf, d->len, nullptr};
        return 0;
    }
    if (status == EK_AVT_DOWNLOAD_STATUS_STOP) {
        // Closed before the record is cleared, because clearing it drops the only pointer to the
        // file.
        fclose(d->fp);
        *d = download_s{};
        return 0;
    }
    return -1;
}

int get_enc_info(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res,
                 ek_cm_av_data_info_s *info) {
    Log_i("visitor:%d channel:%d stream %d", visitor, channel, res);
    return ipc_get_av_info(res, info);
}

int start_real_play(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res,
                    ek_avt_req_stream_info_s *req) {
    Log_i("visitor:%d channel:%d stream %d", visitor, channel, res);
    if (req && req->requester) Log_i("stream requester:%s", req->requester);
    const ek_cm_time_fragment_s none{};
    const ek_cm_time_fragment_s *pb = nullptr;
    // Playback needs a time range, and nubra_av_enc_start takes a null range to mean live. When
    // the request has no range, a zeroed one is passed instead; its begin is not before its end,
    // so the camera falls back to a playback of ten seconds.
    if (res == EK_AVT_VIDEO_RES_PB) {
        pb = req && req->pb_time ? req->pb_time : &none;
        Log_i("start palyback begin time:%lld and end time %lld", (long long)pb->begin_time_s,
              (long long)pb->end_time_s);
    }
    return nubra_av_enc_start(visitor, channel, res, pb);
}

int stop_real_play(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res) {
    Log_i("visitor %d channel %d stream %d!", visitor, channel, res);
    return nubra_av_enc_stop(visitor, channel, res);
}

int start_recv(uint32_t visitor, uint32_t channel, ek_avt_stream_type_e kind, ek_cm_av_data_info_s *info) {
    Log_i("visitor %d channel %d stream %d", visitor, channel, kind);
    nubra_av_dec_start(visitor, int(kind), info);
    g_talk_flag = 1;
    return 0;
}

int stop_recv(uint32_t visitor, uint32_t channel, ek_avt_stream_type_e kind) {
    Log_i("visitor %d channel %d stream %d ", visitor, channel, kind);
    // The combined kind has no place of its own in g_talk, so both places are looked at, and only
    // those held by this visitor are closed. Checking first also avoids an error log for a kind
    // that was not running.
    if (kind == EK_AVT_STREAM_TYPE_AV) {
        if (g_talk[0].active && g_talk[0].visitor == visitor) nubra_av_dec_stop(visitor, 0);
        if (g_talk[1].active && g_talk[1].visitor == visitor) nubra_av_dec_stop(visitor, 1);
    } else {
        nubra_av_dec_stop(visitor, int(kind));
    }
    g_talk_flag = 0;
    return 0;
}

int recv_stream(uint32_t visitor, uint32_t, ek_avt_stream_type_e kind, void *stream) {
    return nubra_av_dec_play(visitor, int(kind), stream);
}

void notify(ek_avt_event_e event, uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res) {
    Log_i("visitor %d channel %d stream %d event id %d", visitor, channel, res, event);
}

int download_proc(ek_avt_download_status_e status, uint32_t visitor, uint32_t channel, void *args) {
    Log_i("download  status %d visitor %d channel %d  args %p", status, visitor, channel, args);
    return download(status, visitor, args);
}

}  // namespace

// Answers one viewer command. Answers go back through args, and the return value tells whether the
// command was handled. Commands from CALL_ANSWER upwards are accepted without any action, before
// args is looked at.
int av_talk_command_proc(ek_avt_command_type_e command, uint32_t visitor, uint32_t channel,
                         ek_avt_video_res_type_e res, void *args) {
    Log_d("command %d visitor %d channel %d stream %d args %p", command, visitor, channel, res, args);
    if (command >= EK_AVT_COMMAND_CALL_ANSWER) return 0;
    // These three commands carry no data, so a null args is fine for them. For the others it is
    // refused here, which lets the cases below use args without a check.
    const bool needs_args = command != EK_AVT_COMMAND_REQ_IFRAME &&
                            command != EK_AVT_COMMAND_PLAYBACK_PAUSE &&
                            command != EK_AVT_COMMAND_PLAYBACK_RESUME;
    if (needs_args && !args) {
        Log_e("invalid args");
        return -1;
    }
    int result = 0;
    // The handler shared by the demos goes first. When it takes the command, its result is final
    // and the switch is not reached.
    if (demo_common_command(command, visitor, channel, args, &result)) return result;
    switch (command) {
        case EK_AVT_COMMAND_USR_DATA: {
            auto *p = static_cast<ek_avt_usr_data_parm_s *>(args);
            Log_i("visitor %d channel %d recv char = %p length = %hu\n", visitor, channel, p->src,
                  (unsigned short)p->src_len);
            // The reply is sent with its terminating zero: 31 characters and one more give 32
            // bytes. It goes on the heap because it is handed over with free_buf as its release
            // function. If malloc fails, dst is left as it came and the command still succeeds.
            const size_t n = strlen(kUserReply) + 1;
            auto *reply = static_cast<uint8_t *>(malloc(n));
            if (reply) {
                memcpy(reply, kUserReply, n);
                p->dst = ek_cm_memory_s{reply, n, free_buf};
            }
            // Short data is printed with an explicit length, as it need not end in a zero; from
            // 128 bytes on only the length is logged.
            if (p->src_len >= 128)
                Log_d("user command length %u", p->src_len);
            else if (p->src)
                Log_d("user command:\n%.*s\n", int(p->src_len), p->src);
            return 0;
        }
        case EK_AVT_COMMAND_REQ_STREAM: {
            auto *p = static_cast<ek_avt_req_stream_param_s *>(args);
            const bool voice = p->request_type == EK_AVT_REQUEST_RECV_STREAM;
            // Only a voice request can be refused, and only while someone is talking. The verdict
            // travels in request_result, so the command itself returns 0 in both cases.
            p->request_result = voice && g_talk_flag ? EK_AVT_DEV_REFUSE : EK_AVT_DEV_ACCEPT;
            Log_i("req stream param %d voice is %s", p->request_type, g_talk_flag ? "on" : "off");
            return 0;
        }
        case EK_AVT_COMMAND_PLAYBACK_PAUSE:
        case EK_AVT_COMMAND_PLAYBACK_RESUME: {
            const bool pause = command == EK_AVT_COMMAND_PLAYBACK_PAUSE;
            const int r = nubra_av_playback_pause(visitor, channel, res, pause);
            Log_i("playback %s! visitor %d res %d", pause ? "pause" : "resume", visitor, res);
            return r;
        }
        case EK_AVT_COMMAND_PLAYBACK_QUERY_DAY: {
            auto *q = static_cast<ek_cm_query_rd_by_day_s *>(args);
            auto *list = static_cast<ek_cm_pb_list_s *>(calloc(1, 128));
            if (!list) {
                Log_e("malloc failed!");
                return -1;
            }
            // A fixed answer, whatever day is asked for: five recordings of 600 seconds each. The
            // first ends at 1626325800, 600 seconds before the second begins, and the other four
            // follow each other without a gap.
            static const uint64_t kBegins[5] = {1626325200, 1626326400, 1626327000, 1626327600, 1626328200};
            static const uint64_t kEnds[5] = {1626325800, 1626327000, 1626327600, 1626328200, 1626328800};
            list->count = 5;
            for (int i = 0; i < 5; i++) list->fragments[i] = ek_cm_time_fragment_s{0, kBegins[i], kEnds[i]};
            q->rd_array = list;
            // The list was allocated with calloc and is passed on with free as its release
            // function, so it must stay a heap block and must not be freed here.
            q->free_fn = free;
            return 0;
        }
        case EK_AVT_COMMAND_PLAYBACK_SEEK: {
            auto *s = static_cast<ek_cm_pb_seek_s *>(args);
            Log_i("playback seek time:%lld", (long long)s->seek_time_ms);
            return nubra_av_playback_seek(visitor, channel, res, s->seek_time_ms);
        }
        case EK_AVT_COMMAND_PLAYBACK_PROGRESS: {
            // A negative progress means that no playback stream is open or that the stream gave an
            // error. The viewer then gets a value with all bits set, and the command fails.
            const int ms = nubra_av_playback_get_progress(visitor, channel, res);
            *static_cast<uint64_t *>(args) = ms < 0 ? uint64_t(-1) : uint64_t(ms);
            return ms < 0 ? -1 : 0;
        }
        case EK_AVT_COMMAND_QUERY_FILE_LIST:
            return demo_file_list(kMediaDir, static_cast<ek_cm_query_file_list_s *>(args));
        default:
            return 0;
    }
}

// Registers the callbacks and starts the transport. On failure the error is returned unchanged,
// and main goes on without live view, leaving the sender without a send function.
int av_talk_init() {
    ek_avt_init_parm_s p{};
    p.max_frame_size = 384;
    p.max_connect_num = 4;
    p.ek_avt_get_av_enc_info_cb = get_enc_info;
    p.ek_avt_start_real_play_cb = start_real_play;
    p.ek_avt_stop_real_play_cb = stop_real_play;
    p.ek_avt_start_recv_stream_cb = start_recv;
    p.ek_avt_stop_recv_stream_cb = stop_recv;
    p.ek_avt_recv_stream_cb = recv_stream;
    p.ek_avt_notify_cb = notify;
    p.ek_avt_recv_command_cb = av_talk_command_proc;
    p.ek_avt_download_file_cb = download_proc;
    p.congestion = congestion_ctrl_s{102400, 204800, 307200, true};
    p.p2p_init_params.log_level = ek_avt_p2p_log_level_e(g_ipc_opts.p2p_log_level);
    p.p2p_init_params.log_file_size = 1048576;
    const int r = ek_avt_init(&p);
    if (r != 0) {
        Log_e("ek_avt_init error:%d", r);
        return r;
    }
    g_talk_flag = 0;
    return 0;
}

void av_talk_exit() {
    ek_avt_exit();
    // Covers viewers that were still talking or downloading when the program ended: no stop
    // arrived for them, so their files are still open. The loops come after ek_avt_exit because
    // the callbacks use the same records.
    for (auto &t : g_talk) {
        if (t.fp) fclose(t.fp);
        t = talk_s{};
    }
    for (auto &d : g_downloads) {
        if (d.fp) fclose(d.fp);
        d = download_s{};
    }
}
