// Drives the public cloud-recording API (init, events, direct reports, exit) against the
// gateway and object-storage stand-ins for tests/integration/test_cs_events.py; one JSON line
// per command, the application's callbacks recorded as they come.
//   csapi_probe <http|https> <product/device> <secret> <store dir> <command>...
// Commands: ntp | init:<ch>/<ts|fmp4>/<report opt>[/<ring bytes>][,...] | exit | status | sockets
//   picfile:<path> (the pictures the capture callback hands out; none before)
//   start:<ch>:<id>[:<event time>:<stream time>] | stop:<ch>:<id>[:<event time>:<stream time>]
//   direct:<ch>:<id>:<event time>:<path or "none">
//   check:<ch>:<start offset s>:<stop offset s>:<report end>   (a segment report answered)
//   lost:<ch>:<start offset s>:<stop offset s>   (frames of that stream span were refused)
//   timeout:<ms> | wait:<callback kind>:<count> | events
//   record:<ch>:<seconds>[:drop]   (ffmpeg-made frames pushed with the cloud clock following
//       them; with drop a frame refused for a full ring is not pushed again, as a camera does)
//   nvr:<sync type>   (a plan list query, as the model trigger or the hourly refresh sends)
//   until:<path>   (waits, at most two minutes, until the test makes that file)
//   live:<ch>[,<ch>...]:<seconds>:<stop path>   (ffmpeg-made frames pushed in real time on every
//       channel, as a camera does, until the stop file exists or the time is up; a refused frame
//       is not pushed again; "pushes" lists [channel, video, pts ms, result, cloud ms] of each)
//   settle:<seconds>   (until every enabled channel's uploads, copies and reports are done)
//   learnhost:<host>   (the object-storage host the cloud taught, as the DNS answer sets it)
// Callback kinds: start, stop, capture, picture, report, notify, slice (one per slice result).
#include <cJSON.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cs_event.h"
#include "cs_upload.h"
#include "cs_video.h"
#include "ekora/cloud_storage/ek_cs.h"
#include "ekora/video_sdk/ek_sys.h"
#include "ekora/video_sdk/ek_time_manage.h"
#include "ekora/video_sdk/ek_err.h"
#include "packer_support.h"
#include "probe_support.h"
#include "test_support.h"

namespace {

struct Record {
    std::string kind;
    int channel;
    long long a, b, c, d;
};

std::mutex g_lock;
std::vector<Record> g_records;
std::vector<uint8_t> g_picture;
int g_pictures_out = 0;  // handed to the SDK and not yet given back

void note(const std::string &kind, int ch, long long a = 0, long long b = 0, long long c = 0,
          long long d = 0) {
    std::lock_guard<std::mutex> g(g_lock);
    g_records.push_back(Record{kind, ch, a, b, c, d});
}

size_t count_of(const std::string &kind) {
    std::lock_guard<std::mutex> g(g_lock);
    size_t n = 0;
    for (const Record &r : g_records)
        if (r.kind == kind) ++n;
    return n;
}

int on_start(int ch) {
    note("start", ch);
    return 0;
}
int on_stop(int ch) {
    note("stop", ch);
    return 0;
}
int on_capture(int ch, int32_t id, uint8_t **pic, int32_t *len) {
    std::lock_guard<std::mutex> g(g_lock);
    g_records.push_back(Record{"capture", ch, id, 0, 0, 0});
    if (g_picture.empty()) return 0;
    *pic = static_cast<uint8_t *>(malloc(g_picture.size()));
    memcpy(*pic, g_picture.data(), g_picture.size());
    *len = static_cast<int32_t>(g_picture.size());
    ++g_pictures_out;
    return 0;
}
int on_picture(int ch, uint8_t **pic, int32_t result) {
    std::lock_guard<std::mutex> g(g_lock);
    g_records.push_back(Record{"picture", ch, result, 0, 0, 0});
    free(*pic);
    *pic = nullptr;
    --g_pictures_out;
    return 0;
}
int on_report(int ch, ek_cs_event_result_info *info) {
    note("report", ch, info->result_code, info->event_id, info->start_time_s, info->end_time_s);
    return 0;
}
int on_notify(int ch, ek_cs_notify_msg_type_e type, ek_cs_notify_msg_data *data) {
    note("notify", ch, type);
    if (type == EK_CS_AV_UPLOAD_STATE_MSG && data && data->av_result_info) {
        const ek_cs_upload_info_s *info = data->av_result_info;
        for (int i = 0; i < info->num && i < 10; ++i) {
            const ek_cs_upload_slice_info_s &sl = info->slice_info[i];
            note("slice", ch, static_cast<long long>(sl.utc_sec_a), static_cast<long long>(sl.utc_sec_b),
                 sl.state, sl.upload_size == sl.total_size ? 1 : 0);
        }
    }
    return 0;
}

// ffmpeg-made frames with a key frame every 2 s; none (and the reason printed) when ffmpeg failed.
std::vector<ek_test::Frame> probe_frames(const ek_test::TempDir &media, double seconds) {
    ek_test::AvSource src;
    src.seconds = seconds;
    src.gop = 50;
    std::string error;
    std::vector<ek_test::Frame> frames = ek_test::make_av(media, src, &error);
    if (frames.empty()) fprintf(stderr, "media: %s\n", error.c_str());
    return frames;
}

int32_t push_to(int ch, const ek_test::Frame &f) {
    return ek_test::push_frame(
        [](void *channel, void *pack, ek_cm_stream_type_e type, int) {
            const int c = *static_cast<int *>(channel);
            return static_cast<int32_t>(ek_cs_push_stream(static_cast<ek_cs_chn_e>(c), type, pack));
        },
        &ch, f);
}

// Pushes a recording as a camera would, the cloud clock following the frames; a full ring
// waits for the upload threads, unless the frame is dropped. 0, or the first result that
// refused a frame for another cause.
int record(int ch, double seconds, bool drop) {
    ek_test::TempDir media;
    const std::vector<ek_test::Frame> frames = probe_frames(media, seconds);
    if (frames.empty()) return -1;
    const uint64_t base_ms = nubra_ek_tm_get_current_time_ms();
    bool seen_video = false;
    for (const ek_test::Frame &f : frames) {
        nubra_ek_tm_set_current_time_ms(base_ms + f.pts_ms);
        int32_t r = 0;
        ek_test::wait_for(
            [&] {
                r = push_to(ch, f);
                return drop || r != EK_ERR_CS_PRM_MALLOC_FAIL;
            },
            60000);
        // Only audio ahead of the first picture may be refused: a segment opens at a key frame.
        // Dropped, what follows a full ring waits for a key frame.
        if (drop && (r == EK_ERR_CS_PRM_MALLOC_FAIL || r == EK_ERR_CS_NEED_IDR_FRAME)) r = 0;
        if (r != 0 && (seen_video || r != EK_ERR_CS_NEED_IDR_FRAME)) return r;
        seen_video = seen_video || f.video;
    }
    return 0;
}

// Pushes frames on the clock as a camera does: each when it falls due, refused or not.
int live(const std::vector<int> &channels, double seconds, const std::string &stop_path, cJSON *pushes) {
    ek_test::TempDir media;
    const std::vector<ek_test::Frame> frames = probe_frames(media, seconds);
    if (frames.empty()) return -1;
    const auto start = std::chrono::steady_clock::now();
    for (const ek_test::Frame &f : frames) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(f.pts_ms));
        if (access(stop_path.c_str(), F_OK) == 0) break;
        for (int ch : channels) {
            const int32_t r = push_to(ch, f);
            cJSON *p = cJSON_CreateArray();
            for (double v : {static_cast<double>(ch), f.video ? 1.0 : 0.0, static_cast<double>(f.pts_ms),
                             static_cast<double>(r), static_cast<double>(nubra_ek_tm_get_current_time_ms())})
                cJSON_AddItemToArray(p, cJSON_CreateNumber(v));
            cJSON_AddItemToArray(pushes, p);
        }
    }
    return 0;
}

// Nothing of any enabled channel left to upload, copy, report or tell.
bool settled() {
    cs_global_manage_s *m = nubra_ek_cs_get_manage();
    if (m == nullptr) return true;
    for (cs_video_channel_s &vc : m->vc) {
        if (!vc.is_enabled) continue;
        cs_video_manage_s &vm = vc.video_manage;
        if (!sta_list_is_empty(&vm.mq_push_to_upload) || !sta_list_is_empty(&vm.mq_upload_to_rename) ||
            !sta_list_is_empty(&vm.cs_report_msg_list) || !sta_list_is_empty(&vm.upload_slice_info))
            return false;
        for (uploading_info &slot : vm.upload_info) {
            if (_get_set_up_info_state(&slot, UPLOAD_IDLE, UPLOAD_IDLE) != 0 &&
                _get_set_up_info_state(&slot, UPLOAD_CLEANUP, UPLOAD_CLEANUP) != 0)
                return false;
        }
    }
    return true;
}

uint32_t arg_u32(const std::vector<std::string> &a, size_t i) {
    return a.size() > i ? static_cast<uint32_t>(strtoul(a[i].c_str(), nullptr, 10)) : 0;
}

int sockets_open() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent *e = readdir(d)) {
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t len = readlink(link.c_str(), target, sizeof(target) - 1);
        if (len > 0 && strncmp(target, "socket:", 7) == 0) ++n;
    }
    closedir(d);
    return n;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) return 2;
    cs_probe::Device dev(argv, EK_eLOG_DEBUG);
    if (dev.error) return dev.error;
    void *handle = dev.handle;

    std::vector<ek_cs_channel_params_s> sets;
    for (int i = 5; i < argc; ++i) {
        const std::string cmd = argv[i];
        const std::vector<std::string> a = cs_probe::split(cmd);
        const int ch = a.size() > 1 ? atoi(a[1].c_str()) : 0;
        cJSON *out = cJSON_CreateObject();
        cJSON_AddStringToObject(out, "cmd", cmd.c_str());
        int rc = 0;
        if (a[0] == "ntp") {
            rc = nubra_ek_tm_update_ntp_time_sync(handle, 1, 5000);
        } else if (a[0] == "init") {
            sets.clear();
            for (const std::string &spec : cs_probe::split(a[1], ',')) {
                const std::vector<std::string> f = cs_probe::split(spec, '/');
                ek_cs_channel_params_s p{};
                p.channel_id = static_cast<ek_cs_chn_e>(atoi(f[0].c_str()));
                p.u32MaxGopSize = f.size() > 3 ? static_cast<uint32_t>(atoi(f[3].c_str())) : 4u << 20;
                p.av_fmt = ek_test::channel_format();
                p.cs_fmt = f.size() > 1 && f[1] == "fmp4" ? EK_CS_FORMAT_FMP4 : EK_CS_FORMAT_TS;
                p.event_report_opt = static_cast<ek_cs_event_report_opt_e>(f.size() > 2 ? atoi(f[2].c_str())
                                                                                        : CS_EVENT_VIDEO_REQ);
                sets.push_back(p);
            }
            ek_cs_init_parm_s p{};
            p.channel_num = static_cast<int>(sets.size());
            p.ch_params = sets.data();
            p.func_cb.ek_cs_push_stream_start_cb = on_start;
            p.func_cb.ek_cs_push_stream_stop_cb = on_stop;
            p.func_cb.ek_cs_event_capture_picture_cb = on_capture;
            p.func_cb.ek_cs_event_picture_result_cb = on_picture;
            p.func_cb.ek_cs_event_report_result_cb = on_report;
            p.func_cb.ek_cs_notify_cb = on_notify;
            rc = ek_cs_init(&p);
            cJSON *plans = cJSON_AddArrayToObject(out, "plans");
            for (uint8_t c = 0; c < CS_CHANNEL_MAX; ++c)
                cJSON_AddItemToArray(plans, cJSON_CreateNumber(nubra_ek_cs_get_balance_type(c)));
        } else if (a[0] == "exit") {
            rc = ek_cs_exit();
        } else if (a[0] == "status") {
            rc = nubra_ek_cs_get_status();
        } else if (a[0] == "sockets") {
            rc = sockets_open();
        } else if (a[0] == "picfile") {
            std::lock_guard<std::mutex> g(g_lock);
            g_picture = ek_test::read_file(cmd.substr(cmd.find(':') + 1));
            rc = static_cast<int>(g_picture.size());
        } else if (a[0] == "start" || a[0] == "stop") {
            const int32_t id = static_cast<int32_t>(arg_u32(a, 2));
            const uint32_t t1 = arg_u32(a, 3), t2 = arg_u32(a, 4);
            rc = a[0] == "start" ? ek_cs_event_start_ext(static_cast<ek_cs_chn_e>(ch), id, t1, t2)
                                 : ek_cs_event_stop_ext(static_cast<ek_cs_chn_e>(ch), id, t1, t2);
        } else if (a[0] == "direct") {
            std::vector<uint8_t> pic;
            // The path is everything after the fourth field.
            size_t at = 0;
            for (int k = 0; k < 4; ++k) at = cmd.find(':', at) + 1;
            const std::string path = cmd.substr(at);
            if (path != "none") pic = ek_test::read_file(path);
            rc = ek_cs_event_directly_report(
                static_cast<ek_cs_chn_e>(ch), static_cast<int32_t>(arg_u32(a, 2)), arg_u32(a, 3),
                pic.empty() ? nullptr : pic.data(), static_cast<int32_t>(pic.size()));
        } else if (a[0] == "check") {
            cs_global_manage_s *m = nubra_ek_cs_get_manage();
            const int64_t now = static_cast<int64_t>(nubra_ek_tm_get_current_time_sec());
            if (m) {
                nubra_ek_cs_event_check(&m->vc[ch & 3].event_manage,
                                        static_cast<uint64_t>(now + atoll(a[2].c_str())),
                                        static_cast<uint64_t>(now + atoll(a[3].c_str())),
                                        static_cast<int8_t>(atoi(a[4].c_str())));
            }
        } else if (a[0] == "lost") {
            cs_global_manage_s *m = nubra_ek_cs_get_manage();
            const int64_t now = static_cast<int64_t>(nubra_ek_tm_get_current_time_sec());
            if (m)
                cs_event_note_lost(&m->vc[ch & 3].event_manage, now + atoll(a[2].c_str()),
                                   now + atoll(a[3].c_str()));
        } else if (a[0] == "record") {
            rc = record(ch, atof(a[2].c_str()), a.size() > 3 && a[3] == "drop");
        } else if (a[0] == "nvr") {
            rc = _cs_request_balance(static_cast<cs_balance_sync_type_e>(atoi(a[1].c_str())));
        } else if (a[0] == "live") {
            std::vector<int> channels;
            for (const std::string &c : cs_probe::split(a[1], ',')) channels.push_back(atoi(c.c_str()));
            const size_t at = cmd.find(':', cmd.find(':', cmd.find(':') + 1) + 1);
            rc =
                live(channels, atof(a[2].c_str()), cmd.substr(at + 1), cJSON_AddArrayToObject(out, "pushes"));
        } else if (a[0] == "settle") {
            rc = ek_test::wait_for(settled, static_cast<int>(arg_u32(a, 1)) * 1000) ? 0 : -1;
        } else if (a[0] == "until") {
            const std::string path = cmd.substr(cmd.find(':') + 1);
            rc = ek_test::wait_for([&] { return access(path.c_str(), F_OK) == 0; }, 120000) ? 0 : -1;
        } else if (a[0] == "learnhost") {
            std::string host = cmd.substr(cmd.find(':') + 1);
            rc = ek_sys_cfg_set_domain_host(EK_COMM_MODULE_DURO, &host[0]);
        } else if (a[0] == "timeout") {
            rc = ek_cs_set_event_report_timeout(arg_u32(a, 1));
        } else if (a[0] == "wait") {
            const size_t want = arg_u32(a, 2);
            rc = ek_test::wait_for([&] { return count_of(a[1]) >= want; }, 60000) ? 0 : -1;
        } else if (a[0] == "events") {
            cJSON *list = cJSON_AddArrayToObject(out, "events");
            std::lock_guard<std::mutex> g(g_lock);
            for (const Record &r : g_records) {
                cJSON *o = cJSON_CreateObject();
                cJSON_AddStringToObject(o, "kind", r.kind.c_str());
                cJSON_AddNumberToObject(o, "ch", r.channel);
                cJSON_AddNumberToObject(o, "a", static_cast<double>(r.a));
                cJSON_AddNumberToObject(o, "b", static_cast<double>(r.b));
                cJSON_AddNumberToObject(o, "c", static_cast<double>(r.c));
                cJSON_AddNumberToObject(o, "d", static_cast<double>(r.d));
                cJSON_AddItemToArray(list, o);
            }
            cJSON_AddNumberToObject(out, "pictures_out", g_pictures_out);
        } else {
            rc = -9999;
        }
        cJSON_AddNumberToObject(out, "rc", rc);
        cJSON_AddNumberToObject(out, "now", static_cast<double>(nubra_ek_tm_get_current_time_sec()));
        cs_probe::print_json(out);
    }
    ek_cs_exit();
    dev.stop();
    return 0;
}
