/* The demo's face toward viewers: the transport's init record and callbacks, the answers to
 * viewer commands, talk-back written to files and downloads from the media folder. Every
 * callback runs on the P2P engine thread. */
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demo.h"
#include "viewer_common.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"

namespace {

// Answers the P2P engine's callbacks for viewers. av_talk_init fills the callback record, starts
// the transport and connects the stream sender to it; from then on the engine drives the code.
// Talk-back claims a viewer slot on start, appends packets to its file and closes it on stop,
// while downloads go through the same three stages and hand out file chunks. Commands are offered
// to demo_common_command first and then handled by a switch. The slot tables have no lock and rely
// on callbacks arriving on one thread, so av_talk_exit clears them after the transport has ended.
struct talk_viewer_s {
    bool used = false;
    uint32_t visitor = 0;
    // Null while the slot is used means the start named a format without a known file extension;
    // packets for such a slot are refused.
    FILE *fp = nullptr;
    // Bytes written in full since the start, compared with g_talk_limit before the next packet
    // goes out.
    long written = 0;
    // Keeps the limit warning to one per start, since packets keep arriving after the file is
    // full.
    bool full_logged = false;
};

// Talk-back state of one channel and one stream type. The active flag holds exactly while count is
// above zero, and count follows the used viewer slots.
struct talk_entry_s {
    bool active = false;
    uint32_t channel = 0;
    talk_viewer_s viewers[4];
    int count = 0;
};

// One running download. The slot owns both buf and fp from a successful start until the stop or
// av_talk_exit releases them, so used implies that both are non-null.
struct download_s {
    bool used = false;
    uint32_t visitor = 0;
    uint8_t *buf = nullptr;
    size_t len = 0;
    FILE *fp = nullptr;
};

// Indexed by channel, then by stream type. The checks below let channels 0 to 2 through, so
// kDemoChannels must be at least 3.
talk_entry_s g_talk[kDemoChannels][2];
download_s g_downloads[kDemoChannels][4];
// Set when a viewer's talk-back starts and cleared when one stops. While it is set, a viewer
// asking to send a stream is refused in av_talk_command_proc.
std::atomic<uint8_t> g_talk_flag{0};
std::string g_media_dir = "./demo_media/";
long g_talk_limit = kTalkFileMax;
// Static because the transport's init record receives a pointer to it; a local buffer would be
// gone once av_talk_init returns.
char g_p2p_log_dir[96];

constexpr const char *kUserReply = "Ekora Device C SDK";

// Adapts free to the release callback of ek_cm_memory_s, which also passes a length that free has
// no use for.
void free_buf(void *buf, size_t) {
    free(buf);
}

/* ---- talk-back ---- */

talk_viewer_s *talk_viewer(talk_entry_s &e, uint32_t visitor) {
    // The used test has to come with the visitor test: a cleared slot holds visitor 0 and would
    // otherwise match a real visitor 0.
    for (auto &v : e.viewers)
        if (v.used && v.visitor == visitor) return &v;
    return nullptr;
}

// Claims a viewer slot and opens its file. The slot is filled in only after the file is open, so
// an early return leaves the table unchanged.
int nubra_av_dec_start(uint32_t visitor, uint32_t channel, int kind, const ek_cm_av_data_info_s *fmt) {
    if (channel > 2 || kind > 1 || kind < 0 || !fmt) {
        Log_e("invalid channel %d or type %d!", channel, kind);
        return -1;
    }
    talk_entry_s &e = g_talk[channel][kind];
    // A second start would reopen the same file name with "wb" and cut off what the first one had
    // recorded.
    if (talk_viewer(e, visitor)) {
        Log_e("visitor %d channel:%u decode has already started!", visitor, channel);
        return -1;
    }
    talk_viewer_s *v = nullptr;
    for (auto &cand : e.viewers)
        if (!cand.used) {
            v = &cand;
            break;
        }
    // All four slots are taken, so a fifth viewer of this channel and type is turned away.
    if (!v) {
        Log_e("connect number has already max value!\n");
        return -1;
    }
    // Stays null for an unknown format. The start still succeeds and holds a slot, but without a
    // file.
    const char *ext = nullptr;
    if (kind == EK_AVT_STREAM_TYPE_VIDEO) {
        if (fmt->eVideoType == EK_CM_VENC_TYPE_H264)
            ext = "h264";
        else if (fmt->eVideoType == EK_CM_VENC_TYPE_H265)
            ext = "h265";
        else
            Log_e("invalid video format %d", fmt->eVideoType);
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
    FILE *fp = nullptr;
    if (ext) {
        char name[128];
        // Visitor 7 on channel 1 sending H264 gets ./visitor7_chn1_recv_stream.h264. The extension
        // is what keeps a viewer's audio and video files apart. Opening with "wb" means a later
        // talk-back by the same visitor in the same format replaces the earlier recording.
        snprintf(name, sizeof name, "./visitor%u_chn%u_recv_stream.%s", visitor, channel, ext);
        fp = fopen(name, "wb");
        if (!fp) {
            Log_e("channel:%u open file %s failed!", channel, name);
            return -1;
        }
    }
    *v = talk_viewer_s{true, visitor, fp, 0, false};
    e.count++;
    e.active = true;
    e.channel = channel;
    Log_d("nubra_av_dec_start success!\n");
    return 0;
}

// Appends the packets of one audio or video frame to the viewer's file. It needs an earlier
// nubra_av_dec_start for the same visitor, channel and type.
int nubra_av_dec_play(uint32_t visitor, uint32_t channel, int kind, void *stream) {
    if (channel > 2 || kind > 1 || kind < 0 || !stream) {
        Log_e("invalid channel %d or type %d!", channel, kind);
        return -1;
    }
    talk_entry_s &e = g_talk[channel][kind];
    if (!e.active) {
        Log_e("invalid channel %d", channel);
        return -1;
    }
    talk_viewer_s *v = talk_viewer(e, visitor);
    if (!v || !v->fp) {
        Log_e("visitor %d channel:%u decode is invalid!", visitor, channel);
        return -1;
    }
    // Shared by the audio and video branches, whose pack types differ but both offer an address
    // and a length.
    auto write = [&](const uint8_t *data, uint32_t len) {
        /* A viewer that talks for hours must not fill the disk: the file stops growing here. */
        if (v->written + long(len) > g_talk_limit) {
            if (!v->full_logged)
                Log_w("visitor %u talk-back file reached %ld bytes, later data dropped", visitor,
                      g_talk_limit);
            v->full_logged = true;
            return;
        }
        // A short write is not counted. The flush hands each packet to the system at once, so the
        // file on disk keeps up with the talk.
        if (fwrite(data, 1, len, v->fp) == len) v->written += long(len);
        fflush(v->fp);
    };
    // The type decides what the untyped stream pointer really is, so it must match the structure
    // the transport passed.
    if (kind == EK_AVT_STREAM_TYPE_AUDIO) {
        auto *s = static_cast<ek_cm_aenc_stream_s *>(stream);
        // The second bound keeps the index below EK_CM_MAX_PACK_NUM even if the frame claims more
        // packs; empty entries are skipped.
        for (uint32_t i = 0; i < s->u32PackCount && i < EK_CM_MAX_PACK_NUM; i++)
            if (s->pstAencPack[i]) write(s->pstAencPack[i]->pu8Addr, s->pstAencPack[i]->u32Len);
    } else {
        auto *s = static_cast<ek_cm_venc_stream_s *>(stream);
        for (uint32_t i = 0; i < s->u32PackCount && i < EK_CM_MAX_PACK_NUM; i++)
            if (s->pstVencPack[i]) write(s->pstVencPack[i]->pu8Addr, s->pstVencPack[i]->u32Len);
    }
    // Also returned when packets were dropped at the size limit, so a full file does not look like
    // a failed callback.
    return 0;
}

// Closes the viewer's file and frees the slot for another viewer. The entry stays active as long
// as other viewers still talk on the same channel and type.
int nubra_av_dec_stop(uint32_t visitor, uint32_t channel, int kind) {
    if (channel > 2 || kind > 1 || kind < 0) {
        Log_e("invalid channel %d or type %d!", channel, kind);
        return -1;
    }
    talk_entry_s &e = g_talk[channel][kind];
    talk_viewer_s *v = talk_viewer(e, visitor);
    if (!v) {
        Log_e("visitor %d channel:%u decode is invalid or not running!", visitor, channel);
        return -1;
    }
    if (v->fp) {
        Log_d("end of stream %d, close fp_save", kind);
        fclose(v->fp);
    }
    *v = talk_viewer_s{};
    // With two viewers, the first stop leaves count at 1 and the entry active; the second brings
    // it to 0 and makes nubra_av_dec_play refuse data.
    if (e.count > 0) e.count--;
    if (e.count == 0) e.active = false;
    Log_d("nubra_av_dec_stop success!");
    return 0;
}

/* ---- downloads ---- */

download_s *download_of(uint32_t channel, uint32_t visitor) {
    // The channel is used as an index unchecked, so callers must have tested it first.
    for (auto &d : g_downloads[channel])
        if (d.used && d.visitor == visitor) return &d;
    return nullptr;
}

// Opens a media file at the requested offset and claims a slot for it. Each failure path releases
// what was acquired before it, and the slot is written last.
int nubra_av_download_start(uint32_t visitor, uint32_t channel, ek_cm_download_param_s *p) {
    if (!p) {
        Log_e("input parameter is NULL!");
        return -1;
    }
    if (channel > 2) {
        Log_e("invalid channel %d!", channel);
        return -1;
    }
    // The later stages identify a download by visitor and channel alone, so a viewer can have just
    // one per channel.
    if (download_of(channel, visitor)) {
        Log_e("visitor %d channel:%u download has already started!", visitor, channel);
        return -1;
    }
    download_s *d = nullptr;
    for (auto &cand : g_downloads[channel])
        if (!cand.used) {
            d = &cand;
            break;
        }
    if (!d) {
        Log_e("connect number has already max value!\n");
        return -1;
    }
    char name[EK_CM_FILE_NAME_LEN + 1];
    // Copies at most EK_CM_FILE_NAME_LEN characters and always terminates the result; a longer
    // name is cut.
    snprintf(name, sizeof name, "%s", p->file_name);
    // An empty path means the name was not accepted under the media folder. It is then reported
    // like a file that cannot be opened.
    const std::string path = demo_confined_path(g_media_dir, name);
    FILE *fp = path.empty() ? nullptr : fopen(path.c_str(), "rb");
    if (!fp) {
        Log_e("open file %s failed!", name);
        return -1;
    }
    // The offset lets a viewer resume. One past the end of the file still passes fseek; the first
    // read then yields nothing and the download ends at once.
    if (p->file_offset < 0 || fseek(fp, p->file_offset, SEEK_SET) != 0) {
        Log_e("invalid offset %d of %s", p->file_offset, name);
        fclose(fp);
        return -1;
    }
    // One buffer serves the whole download and is refilled for each chunk.
    auto *buf = static_cast<uint8_t *>(malloc(1024));
    if (!buf) {
        Log_e("malloc buffer %d failed!", 1024);
        fclose(fp);
        return -1;
    }
    *d = download_s{true, visitor, buf, 0, fp};
    return 0;
}

// Reads the next chunk and lends it to the transport. The release function in the answer is null
// because the buffer stays with the slot, and the next call overwrites it.
int nubra_av_download_running(uint32_t visitor, uint32_t channel, ek_cm_memory_s *out) {
    // The channel test comes before download_of, which would otherwise index past the table.
    download_s *d = channel <= 2 ? download_of(channel, visitor) : nullptr;
    if (!d || !out) {
        Log_e("visitor %d channel:%u download is invalid!", visitor, channel);
        return -1;
    }
    // A file of 2500 bytes comes out as 1024, 1024 and 452 bytes; the fourth call reads 0 and
    // takes the end path below.
    d->len = fread(d->buf, 1, 1024, d->fp);
    if (d->len == 0) {
        // End of file and a read error give the same answer, a null buffer with length size_t(-1)
        // and the result -1; just the error is logged. The slot stays claimed until the stop.
        if (ferror(d->fp)) Log_e("read frame error!");
        *out = ek_cm_memory_s{nullptr, size_t(-1), nullptr};
        return -1;
    }
    *out = ek_cm_memory_s{d->buf, d->len, nullptr};
    return 0;
}

int nubra_av_download_stop(uint32_t visitor, uint32_t channel) {
    if (channel > 2) {
        Log_e("invalid channel %d!", channel);
        return -1;
    }
    download_s *d = download_of(channel, visitor);
    if (!d) {
        Log_e("visitor %d channel:%u download is invalid!", visitor, channel);
        return -1;
    }
    fclose(d->fp);
    free(d->buf);
    *d = download_s{};
    return 0;
}

/* ---- commands ---- */

int user_data(uint32_t visitor, uint32_t channel, ek_avt_usr_data_parm_s *p) {
    Log_i("visitor %d channel %d recv char = %p length = %hu\n", visitor, channel, p->src,
          (unsigned short)p->src_len);
    // The terminating zero is sent too, so the 18 characters of the text make a 19-byte reply. It
    // is a heap copy because the answer carries free_buf to release it.
    const size_t n = strlen(kUserReply) + 1;
    auto *reply = static_cast<uint8_t *>(malloc(n));
    if (reply) {
        memcpy(reply, kUserReply, n);
        p->dst = ek_cm_memory_s{reply, n, free_buf};
    }
    // The reply is already set at this point, so a command without data is still answered.
    if (!p->src) return 0;
    // Commands of 64 bytes or more go to a file that the same visitor's next long command on this
    // channel overwrites; shorter ones go to the log. The precision in that log format is needed
    // because the text need not end with a zero.
    if (p->src_len >= 64) {
        char name[128];
        snprintf(name, sizeof name, "./visitor%u_chn%u_recv_cmd.txt", visitor, channel);
        FILE *fp = fopen(name, "wb");
        if (fp) {
            /* One command per file; a huge one is cut rather than filling the disk. */
            const size_t keep =
                p->src_len < uint32_t(kUserDataFileMax) ? p->src_len : size_t(kUserDataFileMax);
            fwrite(p->src, 1, keep, fp);
            fclose(fp);
        }
    } else {
        Log_d("command:\n%.*s\n", int(p->src_len), p->src);
    }
    return 0;
}

// Answers a day query with five fixed fragments, whatever range was asked for. The list passes to
// the caller, who releases it through free_fn.
int playback_day(ek_cm_query_rd_by_day_s *q) {
    Log_i("query day start:%lld, end:%lld, type:%d", (long long)q->time_fragment.begin_time_s,
          (long long)q->time_fragment.end_time_s, q->time_fragment.type);
    auto *list = static_cast<ek_cm_pb_list_s *>(calloc(1, 128));
    if (!list) {
        Log_e("malloc failed!");
        return -1;
    }
    // Raising the number of fragments needs a larger allocation as well; this stops the build if
    // the two drift apart.
    static_assert(sizeof(ek_cm_pb_list_s) + 5 * sizeof(ek_cm_time_fragment_s) <= 128,
                  "day list fits 128 bytes");
    list->count = 5;
    for (uint32_t i = 0; i < 5; i++) {
        list->fragments[i].type = 0;
        // Fragments begin 200 seconds apart and last 120, which leaves gaps of 80. For i = 2 the
        // range is 1633061200 to 1633061320.
        list->fragments[i].begin_time_s = 1633060800 + 200 * i;
        list->fragments[i].end_time_s = list->fragments[i].begin_time_s + 120;
    }
    q->rd_array = list;
    q->free_fn = free;
    return 0;
}

/* ---- transport callbacks ---- */

int av_talk_get_enc_info(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res,
                         ek_cm_av_data_info_s *info) {
    Log_i("visitor:%d channel:%d stream %d", visitor, channel, res);
    return ek_config_get_av_param(int(channel), ek_config_slot_of_res(res), info);
}

// Starts sending to a viewer. The fragment pointer stays null for a live stream, and playback
// always passes one, zeroed if the request named no time.
int av_talk_start_real_play(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res,
                            ek_avt_req_stream_info_s *req) {
    const ek_cm_time_fragment_s *pb = nullptr;
    if (req) {
        Log_i("recv usr data:%p", static_cast<void *>(req));
        if (req->requester) Log_i("stream requester:%s", req->requester);
        if (req->user_args) Log_i("stream user_args:%p", static_cast<const void *>(req->user_args));
    }
    Log_i("visitor:%d channel:%d stream %d", visitor, channel, res);
    // Declared outside the branch because pb may point to it until nubra_av_enc_start returns.
    ek_cm_time_fragment_s none{};
    if (res == EK_AVT_VIDEO_RES_PB) {
        pb = req && req->pb_time ? req->pb_time : &none;
        Log_i("start palyback begin time:%lld and end time %lld", (long long)pb->begin_time_s,
              (long long)pb->end_time_s);
    }
    return nubra_av_enc_start(visitor, channel, res, pb);
}

int av_talk_stop_real_play(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res) {
    Log_i("visitor %d channel %d stream %d!", visitor, channel, res);
    return nubra_av_enc_stop(visitor, channel, res);
}

void av_talk_notify_process(ek_avt_event_e event, uint32_t visitor, uint32_t channel,
                            ek_avt_video_res_type_e res) {
    if (event == EK_AVT_EVENT_P2P_PEER_READY) Log_d("avt p2p is ready");
    Log_i("visitor %d channel %d stream %d event id %d", visitor, channel, res, event);
}

void av_talk_get_peer_outer_netinfo(uint32_t visitor, uint32_t channel, const char *addr) {
    Log_i("visitor is:%d, channel is:%d, peer outerip is: %s", visitor, channel, addr ? addr : "");
}

}  // namespace

// The folder that downloads and file lists are confined to. It must not be null, and it should be
// set before av_talk_init because the engine thread reads it without a lock.
void av_talk_set_media_dir(const char *dir) {
    g_media_dir = dir;
}
// Sets the size limit in bytes for each talk-back file. It is a plain variable read on the engine
// thread, so set it before av_talk_init too.
void av_talk_set_talk_limit(long bytes) {
    g_talk_limit = bytes;
}

int av_talk_start_recv_stream(uint32_t visitor, uint32_t channel, ek_avt_stream_type_e kind,
                              ek_cm_av_data_info_s *info) {
    Log_i("visitor %d channel %d stream %d", visitor, channel, kind);
    // Without a format there is nothing to open: no slot is claimed and the talk flag stays as it
    // was.
    if (!info) return 0;
    if (kind == EK_AVT_STREAM_TYPE_AUDIO)
        Log_i("audio: type(%d), mode(%d), bitwidth(%d), sample rate(%d) sample number(%d)", info->eAudioType,
              info->eAudioMode, info->eAudioBitWidth, info->eAudioSampleRate, info->u32SampleNumPerFrame);
    else
        Log_i("video: type(%d), width(%d), height(%d), sample rate(%d)", info->eVideoType,
              info->u32VideoWidth, info->u32VideoHeight, info->u32Framerate);
    nubra_av_dec_start(visitor, channel, int(kind), info);
    g_talk_flag = 1;
    return 0;
}

int av_talk_stop_recv_stream(uint32_t visitor, uint32_t channel, ek_avt_stream_type_e kind) {
    Log_i("visitor %d channel %d stream %d ", visitor, channel, kind);
    // A combined stop stands for two separate slots, since audio and video are started and stored
    // per type.
    if (kind == EK_AVT_STREAM_TYPE_AV) {
        nubra_av_dec_stop(visitor, channel, EK_AVT_STREAM_TYPE_AUDIO);
        nubra_av_dec_stop(visitor, channel, EK_AVT_STREAM_TYPE_VIDEO);
    } else {
        nubra_av_dec_stop(visitor, channel, int(kind));
    }
    g_talk_flag = 0;
    return 0;
}

int av_talk_recv_stream(uint32_t visitor, uint32_t channel, ek_avt_stream_type_e kind, void *stream) {
    return nubra_av_dec_play(visitor, channel, int(kind), stream);
}

// The status decides what args points to: the request on start, the memory record to fill while
// running. On stop it is merely logged.
int av_talk_download_proc(ek_avt_download_status_e status, uint32_t visitor, uint32_t channel, void *args) {
    switch (status) {
        case EK_AVT_DOWNLOAD_STATUS_START:
            Log_i("download  status %d visitor %d channel %d  args %p", status, visitor, channel, args);
            return nubra_av_download_start(visitor, channel, static_cast<ek_cm_download_param_s *>(args));
        case EK_AVT_DOWNLOAD_STATUS_RUNNING:
            return nubra_av_download_running(visitor, channel, static_cast<ek_cm_memory_s *>(args));
        case EK_AVT_DOWNLOAD_STATUS_STOP:
            Log_i("download  status %d visitor %d channel %d  args %p", status, visitor, channel, args);
            return nubra_av_download_stop(visitor, channel);
        default:
            return -1;
    }
}

// Handles a viewer's command in stages: call signals, the argument check, the shared handler, then
// the commands that belong to this file. Where args is used, results for the viewer are written
// through it.
int av_talk_command_proc(ek_avt_command_type_e command, uint32_t visitor, uint32_t channel,
                         ek_avt_video_res_type_e res, void *args) {
    Log_d("command %d visitor %d channel %d stream %d args %p", command, visitor, channel, res, args);
    static const char *const kCalls[] = {"call answer", "call hang up", "call reject",
                                         "call cancel", "call busy",    "call timeout"};
    // The names are picked by distance from EK_AVT_COMMAND_CALL_ANSWER, so kCalls must keep the
    // order of the enum and have one entry for each value in this range.
    if (command >= EK_AVT_COMMAND_CALL_ANSWER && command <= EK_AVT_COMMAND_CALL_TIMEOUT) {
        Log_i("receive command: %s", kCalls[command - EK_AVT_COMMAND_CALL_ANSWER]);
        return 0;
    }
    // The handlers below use args without a null test and depend on this check. An I-frame
    // request, pause, resume and values from EK_AVT_COMMAND_TYPE_BUTT upward may come without it.
    const bool needs_args = command != EK_AVT_COMMAND_REQ_IFRAME &&
                            command != EK_AVT_COMMAND_PLAYBACK_PAUSE &&
                            command != EK_AVT_COMMAND_PLAYBACK_RESUME && command < EK_AVT_COMMAND_TYPE_BUTT;
    if (needs_args && !args) {
        Log_e("invalid args");
        return -1;
    }
    int result = 0;
    // A true return means the shared handler dealt with the command, and its result is final; the
    // switch sees what is left.
    if (demo_common_command(command, visitor, channel, args, &result)) return result;
    switch (command) {
        case EK_AVT_COMMAND_USR_DATA:
            return user_data(visitor, channel, static_cast<ek_avt_usr_data_parm_s *>(args));
        case EK_AVT_COMMAND_REQ_STREAM: {
            auto *p = static_cast<ek_avt_req_stream_param_s *>(args);
            // A refusal is an answer and not an error: it travels in request_result while the
            // callback returns 0.
            p->request_result = p->request_type == EK_AVT_REQUEST_RECV_STREAM && g_talk_flag
                                    ? EK_AVT_DEV_REFUSE
                                    : EK_AVT_DEV_ACCEPT;
            return 0;
        }
        case EK_AVT_COMMAND_PLAYBACK_PAUSE:
            nubra_av_enc_pause(visitor, channel, res, true);
            Log_i("playback pause!");
            return 0;
        case EK_AVT_COMMAND_PLAYBACK_RESUME:
            nubra_av_enc_pause(visitor, channel, res, false);
            Log_i("playback resume!");
            return 0;
        case EK_AVT_COMMAND_PLAYBACK_QUERY_DAY:
            return playback_day(static_cast<ek_cm_query_rd_by_day_s *>(args));
        case EK_AVT_COMMAND_PLAYBACK_SEEK: {
            auto *s = static_cast<ek_cm_pb_seek_s *>(args);
            Log_i("playback seek time:%lld", (long long)s->seek_time_ms);
            return nubra_av_stream_seek(channel, res, s->seek_time_ms);
        }
        case EK_AVT_COMMAND_PLAYBACK_PROGRESS: {
            // A negative position means there is none. The viewer then gets 0 with the result -1,
            // because a negative int cast to uint64_t would become a huge position.
            const int ms = nubra_av_stream_get_progress(channel, res);
            *static_cast<uint64_t *>(args) = ms < 0 ? 0 : uint64_t(ms);
            return ms < 0 ? -1 : 0;
        }
        case EK_AVT_COMMAND_QUERY_FILE_LIST:
            return demo_file_list(g_media_dir, static_cast<ek_cm_query_file_list_s *>(args));
        default:
            return 0;
    }
}

// Brings up the transport first and the stream sender second, because the sender's sink consists
// of transport functions.
int av_talk_init() {
    ek_avt_init_parm_s p{};
    p.max_frame_size = 384;
    // Equal to the four viewer slots per talk-back entry and the four download slots per channel;
    // raise them together.
    p.max_connect_num = 4;
    p.ek_avt_get_av_enc_info_cb = av_talk_get_enc_info;
    p.ek_avt_start_real_play_cb = av_talk_start_real_play;
    p.ek_avt_stop_real_play_cb = av_talk_stop_real_play;
    p.ek_avt_start_recv_stream_cb = av_talk_start_recv_stream;
    p.ek_avt_stop_recv_stream_cb = av_talk_stop_recv_stream;
    p.ek_avt_recv_stream_cb = av_talk_recv_stream;
    p.ek_avt_notify_cb = av_talk_notify_process;
    p.ek_avt_recv_command_cb = av_talk_command_proc;
    p.ek_avt_download_file_cb = av_talk_download_proc;
    p.ek_avt_get_peer_outer_net_cb = av_talk_get_peer_outer_netinfo;
    p.congestion = congestion_ctrl_s{204800, 409600, 512000, true};
    p.p2p_init_params.log_level = ek_avt_p2p_log_level_e(g_opts.p2p_log_level);
    snprintf(g_p2p_log_dir, sizeof g_p2p_log_dir, "%s/p2p_log", kDemoDataDir);
    // If the private folder cannot be provided, the path is null and the start goes on.
    p.p2p_init_params.log_file_path = demo_private_dir(g_p2p_log_dir) ? g_p2p_log_dir : nullptr;
    p.p2p_init_params.log_file_size = 1048576;
    p.p2p_init_params.sender_interval_ms = g_opts.sender_interval_ms;
    if (g_opts.use_proxy) {
        p.p2p_init_params.proxy_ip = g_opts.proxy_host;
        p.p2p_init_params.proxy_port = g_opts.proxy_port;
        // The thread policy and priority are applied in proxy mode alone, and there just for a
        // priority above 0.
        if (g_opts.thread_priority > 0) {
            p.p2p_init_params.thread_policy = 1;
            p.p2p_init_params.thread_priority = g_opts.thread_priority;
        }
        Log_d("avt p2p use proxy mode with %s", g_opts.proxy_host);
        g_opts.t_flag = false;
    }
    int r = ek_avt_init(&p);
    if (r != 0) {
        Log_e("ek_avt_init error:%d", r);
        return r;
    }
    // The sink must be in place before nubra_av_stream_init, so that the sender has somewhere to
    // deliver its first frame.
    nubra_av_stream_set_sink(
        demo_sink_s{ek_avt_send_stream, ek_avt_send_finish_stream, ek_avt_get_send_stream_status});
    r = nubra_av_stream_init();
    if (r != 0) {
        Log_e("nubra_av_stream_init error:%d", r);
        return r;
    }
    g_talk_flag = 0;
    return 0;
}

void av_talk_exit() {
    /* The sender stops first: it must not hand a frame to a transport that is gone. */
    nubra_av_stream_exit();
    // An empty sink drops the pointers to the transport functions before the transport shuts down.
    nubra_av_stream_set_sink(demo_sink_s{});
    ek_avt_exit();
    // This runs after ek_avt_exit, when callbacks should no longer touch the tables. The null test
    // covers free slots and those without a file.
    for (auto &channel : g_talk)
        for (auto &e : channel)
            for (auto &v : e.viewers)
                if (v.fp) fclose(v.fp);
    for (auto &channel : g_downloads)
        for (auto &d : channel)
            if (d.used) {
                fclose(d.fp);
                free(d.buf);
            }
    // Clearing the tables drops the closed pointers and lets a later av_talk_init start with free
    // slots.
    for (auto &channel : g_talk)
        for (auto &e : channel) e = talk_entry_s{};
    for (auto &channel : g_downloads)
        for (auto &d : channel) d = download_s{};
}
