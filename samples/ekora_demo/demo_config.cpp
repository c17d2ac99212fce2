/* The INI file: per channel its audio, per encoder slot its video. */
#include <iniparser.h>
#include <sys/stat.h>

#include <cstdio>

#include "demo.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"

namespace {
dictionary *g_dict = nullptr;

int get_int(const char *fmt, int channel, int slot, const char *key, int def) {
    char name[128];
    if (slot >= 0)
        snprintf(name, sizeof name, fmt, channel, slot, key);
    else
        snprintf(name, sizeof name, fmt, channel, key);
    return iniparser_getint(g_dict, name, def);
}
}  // namespace

int ek_config_init(const char *path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) {
        /* Without its channels and media files the demo has nothing to serve. */
        Log_e(
            "config file %s not found: -c names the INI file of the channels and their media files "
            "(tools/make_demo_media.sh DIR writes DIR/demo_media_cfg.ini)",
            path ? path : "(null)");
        return -1;
    }
    ek_config_exit();
    g_dict = iniparser_load(path);
    if (!g_dict) {
        Log_e("iniparser_load file '%s' error!\n", path);
        return -1;
    }
    Log_i("load %s ok!", path);
    return 0;
}

void ek_config_exit() {
    if (g_dict) iniparser_freedict(g_dict);
    g_dict = nullptr;
}

int ek_config_slot_of_res(int res) {
    if (res == EK_AVT_VIDEO_RES_HD) return 2;
    if (res == EK_AVT_VIDEO_RES_SD) return 1;
    return 0;
}

int ek_config_get_av_param(int channel, int slot, ek_cm_av_data_info_s *out) {
    if (!g_dict || !out) {
        Log_e("parameter is NULL!");
        return -1;
    }
    const char *v = "chn%d_video_stream%d:%s";
    const char *a = "chn%d_audio:%s";
    out->eVideoType = ek_cm_venc_type_e(get_int(v, channel, slot, "venc_type", 0));
    out->u32Framerate = uint32_t(get_int(v, channel, slot, "framerate", 25));
    out->u32VideoWidth = uint32_t(get_int(v, channel, slot, "width", 640));
    out->u32VideoHeight = uint32_t(get_int(v, channel, slot, "height", 480));
    out->eAudioType = ek_cm_aenc_type_e(get_int(a, channel, -1, "aenc_type", 4));
    out->eAudioMode = ek_cm_aenc_mode_e(get_int(a, channel, -1, "aenc_mode", 0));
    out->eAudioBitWidth = ek_cm_aenc_bit_width_e(get_int(a, channel, -1, "aenc_bit_width", 0));
    out->eAudioSampleRate = ek_cm_aenc_sample_rate_e(get_int(a, channel, -1, "aenc_sample_rate", 8000));
    out->u32SampleNumPerFrame = uint32_t(get_int(a, channel, -1, "aenc_sample_num_per_frame", 1024));
    return 0;
}

const char *ek_config_get_video_file(int channel, int slot) {
    if (!g_dict) {
        Log_e("parameter is NULL!");
        return nullptr;
    }
    char name[128];
    snprintf(name, sizeof name, "chn%d_video_stream%d:file", channel, slot);
    return iniparser_getstring(g_dict, name, nullptr);
}

const char *ek_config_get_audio_file(int channel) {
    if (!g_dict) {
        Log_e("parameter is NULL!");
        return nullptr;
    }
    char name[128];
    snprintf(name, sizeof name, "chn%d_audio:file", channel);
    return iniparser_getstring(g_dict, name, nullptr);
}

file_stream_s *nubra_file_stream_init(int channel, int slot, int realtime) {
    ek_cm_av_data_info_s info{};
    if (ek_config_get_av_param(channel, slot, &info) != 0) return nullptr;
    return nubra_file_stream_open(ek_config_get_audio_file(channel), ek_config_get_video_file(channel, slot),
                                  &info, realtime);
}
