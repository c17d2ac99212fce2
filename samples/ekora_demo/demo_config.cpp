/* The INI file: per channel its audio, per encoder slot its video. */
#include <iniparser.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "demo.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"

namespace {
// Loads the INI file of channels and encoder slots into one global dictionary and answers
// questions about codecs and media files from it. ek_config_init has to succeed first; before
// that, and after ek_config_exit, the getters log an error and return -1 or null.
// nubra_file_stream_init combines the parameters and both file names of a channel and slot into an
// opened stream. The dictionary has no lock and owns the file names handed out, so ek_config_exit
// must come after their last use, which is why main calls it near the end.
dictionary *g_dict = nullptr;

// The format must match the slot: with slot >= 0 it takes channel, slot and key, with slot -1 only
// channel and key. Channel 1, slot 2 and "width" give "chn1_video_stream2:width"; channel 1, slot
// -1 and "aenc_mode" give "chn1_audio:aenc_mode". A key absent from the file yields def.
int get_int(const char *fmt, int channel, int slot, const char *key, int def) {
    char name[128];
    if (slot >= 0)
        snprintf(name, sizeof name, fmt, channel, slot, key);
    else
        snprintf(name, sizeof name, fmt, channel, key);
    return iniparser_getint(g_dict, name, def);
}
}  // namespace

namespace {

// What a demo can serve: the INI is checked whole at start, so that a wrong value stops the
// demo with the key's name instead of failing a viewer's request later.
bool file_present(const char *section, const char *value) {
    struct stat st;
    if (!value || !*value) {
        Log_e("%s:file is missing: the section needs its media file", section);
        return false;
    }
    if (stat(value, &st) != 0 || !S_ISREG(st.st_mode)) {
        Log_e("%s:file = %s: no such media file", section, value);
        return false;
    }
    // H.264, H.265 and AAC media are read through the frame index beside them.
    const char *dot = strrchr(value, '.');
    // The index name is built from the path up to the last dot, then the extension:
    // "media/cam.h264" needs "media/cam_h264_index.txt" in the same folder. Files with other
    // extensions pass without an index.
    if (dot && (strstr(dot, "h264") || strstr(dot, "h265") || strstr(dot, "aac"))) {
        char index[512];
        snprintf(index, sizeof index, "%.*s_%s_index.txt", int(dot - value), value, dot + 1);
        if (stat(index, &st) != 0 || !S_ISREG(st.st_mode)) {
            Log_e("%s:file = %s: its frame index %s is missing", section, value, index);
            return false;
        }
    }
    return true;
}

// A missing key passes as long as def is in the allowed list, which holds for the calls below.
// Those defaults repeat the ones in ek_config_get_av_param, so change both together; otherwise the
// value checked here is not the one served.
bool int_in(const char *section, const char *key, int def, std::initializer_list<int> allowed,
            const char *meaning) {
    char name[160];
    snprintf(name, sizeof name, "%s:%s", section, key);
    const int v = iniparser_getint(g_dict, name, def);
    for (int a : allowed)
        if (v == a) return true;
    // Logs the text as written in the file, since the converted number may hide what was typed.
    Log_e("%s = %s: not %s", name, iniparser_getstring(g_dict, name, "?"), meaning);
    return false;
}

// Counts the problems instead of stopping at the first, so one start logs the whole list. The
// result is 0 when the sections present are usable.
int check_config() {
    int bad = 0;
    const int sections = iniparser_getnsec(g_dict);
    for (int i = 0; i < sections; ++i) {
        const char *sec = iniparser_getsecname(g_dict, i);
        if (!sec) continue;
        // end must start at 0, because %n stores a position only when the whole pattern matched.
        // "chn1_video_stream2" also yields one number for the audio pattern, but end stays 0,
        // sec[0] is 'c' and the name goes on to the video pattern. The test for '\0' at end also
        // rejects trailing text such as "chn1_audio2".
        int channel = -1, slot = -1, end = 0;
        if (sscanf(sec, "chn%d_audio%n", &channel, &end) == 1 && sec[end] == '\0') {
            if (channel < 0 || channel >= kDemoChannels) {
                Log_e("[%s]: channel %d, the demo has channels 0 to %d", sec, channel, kDemoChannels - 1);
                ++bad;
                // With a channel out of range the keys of the section are not looked at; the
                // section counts as one problem.
                continue;
            }
            bad += !int_in(sec, "aenc_type", 4, {0, 1, 2, 4},
                           "an audio type (0 PCM, 1 G.711A, 2 G.711U, 4 AAC)");
            bad += !int_in(sec, "aenc_mode", 0, {0, 1}, "an audio mode (0 mono, 1 stereo)");
            bad += !int_in(sec, "aenc_bit_width", 0, {0, 1, 2}, "a bit width (0 8-bit, 1 16-bit, 2 24-bit)");
            bad += !int_in(sec, "aenc_sample_rate", 8000,
                           {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 96000},
                           "a sample rate in Hz");
            char key[160];
            snprintf(key, sizeof key, "%s:file", sec);
            bad += !file_present(sec, iniparser_getstring(g_dict, key, nullptr));
        } else if (sscanf(sec, "chn%d_video_stream%d%n", &channel, &slot, &end) == 2 && sec[end] == '\0') {
            // Slots 0 to 2 are the values ek_config_slot_of_res can return; a further slot needs a
            // change in both places.
            if (channel < 0 || channel >= kDemoChannels || slot < 0 || slot > 2) {
                Log_e("[%s]: channel %d stream %d, the demo has channels 0 to %d, streams 0 to 2", sec,
                      channel, slot, kDemoChannels - 1);
                ++bad;
                continue;
            }
            bad += !int_in(sec, "venc_type", 0, {0, 1}, "a video type (0 H.264, 1 H.265)");
            char key[160];
            snprintf(key, sizeof key, "%s:file", sec);
            bad += !file_present(sec, iniparser_getstring(g_dict, key, nullptr));
        } else {
            Log_e("[%s]: not a section of the demo (chn<N>_audio, chn<N>_video_stream<S>)", sec);
            ++bad;
        }
    }
    return bad;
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
    // Frees the dictionary of an earlier load, and with it the file names taken from it. The
    // return above for a missing file comes before this, so in that case the earlier configuration
    // stays loaded.
    ek_config_exit();
    g_dict = iniparser_load(path);
    if (!g_dict) {
        Log_e("iniparser_load file '%s' error!\n", path);
        return -1;
    }
    // A rejected file is unloaded again, so the getters behave as if nothing had been loaded.
    if (check_config() != 0) {
        Log_e("%s: fix the keys above (tools/make_demo_media.sh DIR writes a working one)", path);
        ek_config_exit();
        return -1;
    }
    Log_i("load %s ok!", path);
    return 0;
}

// Resetting the pointer makes a second call harmless and lets the getters notice that no file is
// loaded.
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
    // These casts do no range check; they rely on check_config having restricted the type, mode,
    // width and rate values at load.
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

// Null when no file is loaded or the key is absent. The text belongs to the dictionary and must
// not be freed by the caller.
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
