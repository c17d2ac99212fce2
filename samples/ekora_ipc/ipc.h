#ifndef EKORA_SAMPLES_EKORA_IPC_H_
#define EKORA_SAMPLES_EKORA_IPC_H_

/* ekora_ipc: a simulated IP camera with built-in media files and a built-in event run. */

#include <cstdint>

#include "ekora/video_sdk/ek_av.h"
#include "ekora/video_sdk/ek_cm.h"
#include "ekora/video_sdk/ek_sys.h"
#include "demo_common.h"
#include "file_stream.h"

struct ipc_options_s {
    const char *dev_info_path = "./device_info.json";
    int p2p_log_level = 3;
    bool keep_clock = false; /* -k: the system clock is not set to the cloud time */
};
extern ipc_options_s g_ipc_opts;

constexpr const char *kIpcDataDir = "./ekora_ipc_data";
/* As the first demo's: bad after the usage on stderr, help after it on stdout. */
demo_cmdline ipc_parse_options(int argc, char **argv, ipc_options_s *opts);

uint8_t sys_get_online_status();
int sys_init();
int dm_init();
void device_online(uint64_t time_ms);
void device_offline(ek_sys_offline_status_type_e status);

/* The fixed media and encoding description of a resolution (0 FL, 1 SD, 2 HD, 3 playback). */
int ipc_get_av_info(int res, ek_cm_av_data_info_s *out);
file_stream_s *nubra_file_stream_init(int res, int realtime);

/* Virtual IPC: one stream per resolution serving 4 viewers and the 4 cloud channels. */
int nubra_virtual_ipc_init();
void nubra_virtual_ipc_exit();
int nubra_av_enc_start(uint32_t visitor, uint32_t channel, int res, const ek_cm_time_fragment_s *pb_time);
int nubra_av_enc_stop(uint32_t visitor, uint32_t channel, int res);
int nubra_av_playback_pause(uint32_t visitor, uint32_t channel, int res, bool paused);
int nubra_av_playback_get_progress(uint32_t visitor, uint32_t channel, int res);
int nubra_av_playback_seek(uint32_t visitor, uint32_t channel, int res, uint64_t target_ms);
int nubra_cs_stream_start(int index, int res);
int nubra_cs_stream_stop(int index, int res);
/* Test hook: where frames go (the SDK's ek_avt_send_stream and ek_cs_push_stream by default
 * once av_talk_init ran). */
struct ipc_sink_s {
    int (*send)(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res, ek_avt_stream_type_e type,
                void *stream);
    int (*finish)(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res);
    int (*push)(int cloud_channel, ek_cm_stream_type_e type, void *pack);
    int (*stats)(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res, ek_p2p_send_stats_s *stats);
    size_t (*buf)(uint32_t visitor, uint32_t channel, ek_avt_video_res_type_e res);
};
void nubra_virtual_ipc_set_sink(const ipc_sink_s &sink);
/* Test hook: one pass of the sender over every resolution; true when a slot is active. */
bool nubra_virtual_ipc_sweep();
/* Test hook: the monotonic seconds the playback ends are measured in (nullptr: the clock). */
void nubra_virtual_ipc_set_clock(uint64_t (*now_sec)());
/* Playback end of the visitor's slot (monotonic seconds), 0 when none. */
uint64_t nubra_virtual_ipc_playback_end(uint32_t visitor, int res);

int av_talk_init();
void av_talk_exit();
int av_talk_command_proc(ek_avt_command_type_e command, uint32_t visitor, uint32_t channel,
                         ek_avt_video_res_type_e res, void *args);

int cloud_storage_init();
int cloud_storage_exit();
int cloud_storage_start_event_test();
void cloud_storage_stop_event_test();

#endif /* EKORA_SAMPLES_EKORA_IPC_H_ */
