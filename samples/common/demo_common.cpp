/*
 * Gathers what the demo programs share: a private folder, the device identity, SDK start-up
 * settings, clock, command line, thread names, and stock answers to viewer commands. Control runs
 * from the demo into these functions and back, with no state of their own kept between calls. The
 * identity step may register the device over the network and rewrite its file. The command-line
 * helpers turn the getopt outcome into a verdict, which is then turned into an exit status.
 */
#include "demo_common.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ekora/device_cloud/nubra_iot_device.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"

// Leaves `path` as a folder owned by this process's user and closed to group and others, or
// returns false. A folder from an earlier run is accepted, but only after the checks below. Parent
// folders are not created.
bool demo_private_dir(const char *path) {
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        Log_e("can not create %s", path);
        return false;
    }
    struct stat st;
    // mkdir also reports EEXIST for a plain file or a symbolic link, so the type is settled here.
    // lstat looks at the link itself: a link to a folder is refused, where stat would have
    // followed it.
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        Log_e("%s is not a folder of ours", path);
        return false;
    }
    // An existing folder keeps its old mode through mkdir. For 0755, 0755 & 077 is 055, so it is
    // narrowed to 0700; for 0700 the result is 0 and chmod is skipped.
    if ((st.st_mode & 077) != 0 && chmod(path, 0700) != 0) {
        Log_e("can not close %s to others", path);
        return false;
    }
    return true;
}

namespace {
void device_file_hint(const char *path) {
    Log_e(
        "%s must be a JSON object of at most 1024 bytes: {\"auth_mode\":\"KEY\",\"productId\":\"...\","
        "\"deviceName\":\"...\",\"region\":\"china\",\"productSecret\":\"...\","
        "\"key_deviceinfo\":{\"deviceSecret\":\"...\"}} (docs/connecting-a-camera.md; -d names another file)",
        path);
}
}  // namespace

// Returns 0 when the file already holds a real secret, or when registration obtained one and it
// was saved. A secret equal to `placeholder` marks a device not yet registered. Other results are
// non-zero, not always -1, as SDK codes are passed through.
int demo_identity(const char *path, const char *placeholder) {
    struct stat st;
    if (stat(path, &st) != 0) {
        Log_e("device information file %s not found", path);
        device_file_hint(path);
        return -1;
    }
    DeviceInfo info{};
    int r = HAL_GetDevInfoFromFile(path, &info);
    if (r != 0) {
        Log_e("read device information faile");
        device_file_hint(path);
        return r;
    }
    if (strcmp(info.device_secret, placeholder) != 0) {
        Log_i("dev psk exist");
        return 0;
    }
    Log_d("dev psk not exist!");
    ek_sys_device_info reg{};
    // `reg` borrows the strings of `info`, so `info` must stay unchanged until registration
    // returns.
    reg.product_id = info.product_id;
    reg.device_name = info.device_name;
    reg.product_secret = info.product_secret;
    reg.region = info.region; /* registers with its own region's host */
    char psk[64] = {0};
    r = ek_sys_dyn_reg_device(&reg, psk, sizeof psk);
    if (r < 0) {
        Log_e("dynamic register dev fail:%d", r);
        return r;
    }
    // The precision limits the read to the 64 bytes of `psk`, even if no terminator is among them.
    snprintf(info.device_secret, sizeof info.device_secret, "%.*s", int(sizeof psk), psk);
    memset(psk, 0, sizeof psk);
    /* The secret goes back into the file the identity came from, not the default one. */
    r = HAL_SetDevInfoFile(path);
    if (r == 0) r = HAL_SetDevInfo(&info);
    memset(info.device_secret, 0, sizeof info.device_secret);
    if (r != 0) {
        Log_e("devices info save fail");
        return r;
    }
    Log_i("dynamic register success, productID: %s, devName: %s", info.product_id, info.device_name);
    return 0;
}

// `time_ms` counts milliseconds since the epoch. Zero returns before `keep` is looked at, so
// nothing is logged then.
void demo_set_clock(uint64_t time_ms, bool keep) {
    /* Without a cloud time there is nothing to set: the epoch would be worse than the clock. */
    if (time_ms == 0) return;
    if (keep) {
        Log_i("system clock left as it is (-k)");
        return;
    }
    struct timeval tv {};
    tv.tv_sec = time_t(time_ms / 1000);
    // The remainder becomes microseconds: 1700000000123 gives 1700000000 s and 123000 us. Setting
    // the clock needs privilege, so a refusal is only a warning and the demo goes on.
    tv.tv_usec = suseconds_t((time_ms % 1000) * 1000);
    if (settimeofday(&tv, nullptr) != 0) Log_w("update local time failed");
}

// Resets the whole structure first, so a caller's own settings must be made after this call.
void demo_sys_parm(ek_sys_init_parm_s *p, const char *cache, const char *store, const char *dev_info_path,
                   void (*online)(uint64_t), void (*offline)(ek_sys_offline_status_type_e)) {
    *p = ek_sys_init_parm_s{};
    snprintf(p->sys_cache_path, sizeof p->sys_cache_path, "%s", cache);
    snprintf(p->sys_store_path, sizeof p->sys_store_path, "%s", store);
    // Only the pointer is kept, unlike the two paths above, which are copied and cut to fit. The
    // string must live as long as `p` is in use.
    p->dev_info_path = const_cast<char *>(dev_info_path);
    p->command_timeout = 10000;
    p->keep_alive_ms = 60000;
    p->auto_connect_enable = 1;
    p->max_channel_num = 3;
    p->ek_sys_online_cb = online;
    p->ek_sys_offline_cb = offline;
}

void demo_print_usage(FILE *out, const char *program, const demo_usage_s &usage) {
    fprintf(out, "usage:\n%s %s\n", program, usage.synopsis);
    // The option list has no count: it must end with a null pointer.
    for (const char *const *o = usage.options; *o; ++o) fprintf(out, "  %s\n", *o);
    fprintf(out,
            "exit status: %d after SIGINT or SIGTERM, %d when start-up fails, %d for a bad command line\n",
            kDemoExitOk, kDemoExitStartup, kDemoExitUsage);
}

// For any option letter the demo does not handle itself. 'h' prints to stdout as requested output;
// anything else, such as getopt's '?', prints to stderr and counts as bad.
demo_cmdline demo_cmdline_other(int c, char **argv, const demo_usage_s &usage) {
    const bool help = c == 'h';
    demo_print_usage(help ? stdout : stderr, argv[0], usage);
    return help ? demo_cmdline::help : demo_cmdline::bad;
}

// Call once getopt has finished, since `optind` then indexes the first leftover argument. With
// argc 3, optind 3 means run, while optind 2 reports argv[2].
demo_cmdline demo_cmdline_rest(int argc, char **argv, const demo_usage_s &usage) {
    if (optind >= argc) return demo_cmdline::run;
    fprintf(stderr, "%s: unexpected argument %s\n", argv[0], argv[optind]);
    demo_print_usage(stderr, argv[0], usage);
    return demo_cmdline::bad;
}

// Tells whether the program should exit now. `status` is written only when it returns true.
bool demo_cmdline_ends(demo_cmdline c, int *status) {
    if (c == demo_cmdline::run) return false;
    *status = c == demo_cmdline::help ? kDemoExitOk : kDemoExitUsage;
    return true;
}

void demo_name_thread(const char *name) {
    // Linux allows 15 characters and a terminator, and refuses longer names outright, so a long
    // name is cut instead of lost.
    char kept[16];
    snprintf(kept, sizeof kept, "%s", name);
    const int r = pthread_setname_np(pthread_self(), kept);
    if (r != 0) Log_w("thread name %s not set: %d", kept, r);
}

// On success the caller owns `*picture` and releases it with free. On failure it is null and
// `*size` is 0. Event 3 reads 03.jpg, event 120 reads 120.jpg.
int demo_read_picture(int32_t event_id, uint8_t **picture, int32_t *size) {
    *picture = nullptr;
    *size = 0;
    char path[64];
    snprintf(path, sizeof path, "./demo_media/pic/%02d.jpg", event_id);
    FILE *fp = fopen(path, "rb");
    if (!fp) {
        printf("can not open %s\n", path);
        return -1;
    }
    // Stays -1 if the seek fails, and ftell also gives -1 on error, so one range check below
    // covers both.
    long len = -1;
    if (fseek(fp, 0, SEEK_END) == 0) len = ftell(fp);
    rewind(fp);
    /* A picture is a few hundred KiB at most; anything far larger is no event picture. */
    if (len <= 0 || len > (16L << 20)) {
        printf("file %s size is zero!\n", path);
        fclose(fp);
        return -1;
    }
    auto *buf = static_cast<uint8_t *>(malloc(size_t(len)));
    if (!buf) {
        printf("malloc img_buf size %d error\n", int(len));
        fclose(fp);
        return -1;
    }
    const size_t got = fread(buf, 1, size_t(len), fp);
    fclose(fp);
    // A short read yields no picture at all, so a partly filled buffer never reaches the caller.
    if (got != size_t(len)) {
        printf("read file %s error %d\n", path, int(got));
        free(buf);
        return -1;
    }
    *picture = buf;
    *size = int32_t(len);
    return 0;
}

namespace {
// Release function handed out with the channel name buffer; it must match the calloc there.
void free_buf(void *buf, size_t) {
    free(buf);
}
}  // namespace

// True means the command was dealt with here, even if `*result` is -1; false leaves it to the
// caller, with `*result` at 0. `command` decides which structure `args` is cast to, so the two
// must agree.
bool demo_common_command(ek_avt_command_type_e command, uint32_t visitor, uint32_t channel, void *args,
                         int *result) {
    *result = 0;
    switch (command) {
        case EK_AVT_COMMAND_CHN_NAME: {
            auto *p = static_cast<ek_avt_chn_name_param_s *>(args);
            Log_i("visitor %d channel %d", visitor, channel);
            auto *name = static_cast<uint8_t *>(calloc(1, 32));
            if (!name) {
                Log_e("malloc buffer failed!");
                *result = -1;
                return true;
            }
            snprintf(reinterpret_cast<char *>(name), 32, "test_ipc%u", channel);
            // The buffer goes out together with its release function, so it is not freed here. The
            // size given is the full 32 bytes, zero-filled by calloc past the text; the longest
            // name, "test_ipc4294967295", takes 19 with its terminator.
            p->name = ek_cm_memory_s{name, 32, free_buf};
            p->is_online = 1;
            return true;
        }
        case EK_AVT_COMMAND_REQ_IFRAME:
            Log_d("visitor need idr frame!");
            return true;
        case EK_AVT_COMMAND_PLAYBACK_QUERY_MONTH: {
            auto *q = static_cast<ek_cm_query_rd_by_month_s *>(args);
            // A fixed answer: the year and month asked for are only logged.
            q->day = 1;
            Log_i("query month year:%d, month:%d, day:%d", q->year, q->month, q->day);
            return true;
        }
        case EK_AVT_COMMAND_PLAYBACK_FF:
            Log_i("playback fast forward:%d", static_cast<ek_cm_pb_ff_s *>(args)->speed);
            return true;
        case EK_AVT_COMMAND_PLAYBACK_SPEED:
            Log_i("playback speed time_ms:%d", static_cast<ek_cm_pb_speed_s *>(args)->time_ms);
            return true;
        case EK_AVT_COMMAND_PLAYBACK_REWIND: {
            auto *r = static_cast<ek_cm_pb_rewind_s *>(args);
            Log_i("playback rewind begin time:%lld and end time:%lld", (long long)r->begin_time_s,
                  (long long)r->end_time_s);
            return true;
        }
        default:
            return false;
    }
}

void demo_print_slices(const ek_cs_upload_info_s *u) {
    printf("cloud storage upload state:");
    // Prints at most ten slices: with `num` 12 the last two are left out, and with 0 only the
    // heading appears.
    for (int i = 0; i < u->num && i < 10; i++) {
        const ek_cs_upload_slice_info_s &s = u->slice_info[i];
        printf("state %d, size %d / %d, frame %d, %d, pts %lu, %lu, utc %lu, %lu\n", s.state, s.upload_size,
               s.total_size, s.frame_seq_a, s.frame_seq_b, (unsigned long)s.pts_ms_a,
               (unsigned long)s.pts_ms_b, (unsigned long)s.utc_sec_a, (unsigned long)s.utc_sec_b);
    }
    printf("\n");
}
