#ifndef EKORA_SAMPLES_EKORA_DEMO_H_
#define EKORA_SAMPLES_EKORA_DEMO_H_

/* ekora_demo: a virtual camera driven by an INI file and media files. */

#include <atomic>
#include <cstdint>

#include "ekora/video_sdk/ek_av.h"
#include "ekora/video_sdk/ek_cm.h"
#include "ekora/video_sdk/ek_sys.h"
#include "demo_common.h"
#include "file_stream.h"

/* Program options, set once by the command line. */
struct demo_options_s {
    const char *config_path = "./demo_media/demo_media_cfg.ini";
    const char *dev_info_path = "./device_info.json";
    int p2p_log_level = 3;
    const char *netif = "eth";
    char proxy_host[32] = "";
    uint32_t proxy_port = 0;
    bool use_proxy = false;
    uint32_t sender_interval_ms = 10;
    int thread_priority = 0;
    bool t_flag = false;
    bool keep_clock = false;   /* -k: the system clock is not set to the cloud time */
    bool trace_pushes = false; /* -r: a line per frame handed to cloud recording */
};
extern demo_options_s g_opts;

/* Reads the options. An unknown option or a missing value prints the usage to stderr and gives
 * bad (the options read so far are kept); -h prints it to stdout and gives help. */
demo_cmdline demo_parse_options(int argc, char **argv, demo_options_s *opts);
/* "host:port" into the proxy fields; false (no proxy) for a text without a colon, an empty
 * host or a port outside 1..65535. At most 31 characters of the text are taken. */
bool demo_parse_proxy(const char *text, demo_options_s *opts);

/* Private folder of the program's own files (SDK cache and configuration, P2P log, firmware). */
constexpr const char *kDemoDataDir = "./ekora_demo_data";

/* Online status: 0 offline or reconnecting, 1 online, 2 disconnected for good. */
uint8_t sys_get_online_status();
bool demo_exit_requested();
void demo_install_signals();
int demo_exit_signal();
int sys_init();
void device_online(uint64_t time_ms);
void device_offline(ek_sys_offline_status_type_e status);

/* INI configuration. */
int ek_config_init(const char *path);
void ek_config_exit();
int ek_config_get_av_param(int channel, int slot, ek_cm_av_data_info_s *out);
const char *ek_config_get_video_file(int channel, int slot);
const char *ek_config_get_audio_file(int channel);
/* HD -> 2, SD -> 1, FL and playback -> 0. */
int ek_config_slot_of_res(int res);
file_stream_s *nubra_file_stream_init(int channel, int slot, int realtime);

/* Stream table and sender (3 channels x 4 entries: FL, SD, HD and playback each their own). */
constexpr int kDemoChannels = 3;
constexpr int kDemoEntries = 4;
constexpr int kDemoViewersPerEntry = 4;
int nubra_av_stream_init();
void nubra_av_stream_exit();
int nubra_av_enc_start(uint32_t visitor, uint32_t channel, int res, const ek_cm_time_fragment_s *pb_time);
int nubra_av_enc_pause(uint32_t visitor, uint32_t channel, int res, bool paused);
int nubra_av_enc_stop(uint32_t visitor, uint32_t channel, int res);
int nubra_av_stream_get_progress(uint32_t channel, int res);
int nubra_av_stream_seek(uint32_t channel, int res, uint64_t target_ms);
/* Where the sender hands frames: the transport's ek_avt_send_stream, ek_avt_send_finish_stream
 * and ek_avt_get_send_stream_status once it is up (a test puts its own there). */
struct demo_sink_s {
    int (*send)(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res, ek_avt_stream_type_e type,
                void *stream);
    int (*finish)(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res);
    int (*stats)(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res, ek_p2p_send_stats_s *stats);
};
void nubra_av_stream_set_sink(const demo_sink_s &sink);
/* Test hook: one sweep of the sender over every entry. */
void nubra_av_stream_sweep();

/* Viewer callbacks, talk-back and downloads. */
int av_talk_init();
void av_talk_exit();
int av_talk_command_proc(ek_avt_command_type_e command, uint32_t visitor, uint32_t channel,
                         ek_avt_video_res_type_e res, void *args);
int av_talk_download_proc(ek_avt_download_status_e status, uint32_t visitor, uint32_t channel, void *args);
int av_talk_start_recv_stream(uint32_t visitor, uint32_t channel, ek_avt_stream_type_e kind,
                              ek_cm_av_data_info_s *info);
int av_talk_stop_recv_stream(uint32_t visitor, uint32_t channel, ek_avt_stream_type_e kind);
int av_talk_recv_stream(uint32_t visitor, uint32_t channel, ek_avt_stream_type_e kind, void *stream);
/* The media folder downloads are confined to (default "./demo_media/"). */
void av_talk_set_media_dir(const char *dir);
/* Longest talk-back file and user-data file kept, in bytes: writing stops there. */
constexpr long kTalkFileMax = 64L << 20;
constexpr long kUserDataFileMax = 64L << 10;
void av_talk_set_talk_limit(long bytes);

/* Cloud storage. */
int cloud_storage_init();
int cloud_storage_exit();

/* Device model, user properties and firmware update. */
int dm_init();
int dm_env_init();
int upgrade_init();
int upgrade_prepare();
void upgrade_firmware_update(char *path, uint32_t length);
int _parse_presetList_obj(const char *obj, size_t len, void *out, size_t elem_size);

struct preset_s {
    int32_t enabled;
    char name[128];
    char picURL[256];
};
static_assert(sizeof(preset_s) == 388, "preset record");
constexpr int kMaxPresets = 16;

#endif /* EKORA_SAMPLES_EKORA_DEMO_H_ */
