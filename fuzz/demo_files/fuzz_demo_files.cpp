// The files the demos read: the event script, the media files' frame index (H.264 and AAC
// tracks read through it, and seeks) and the INI file of channels and media. Input: a byte
// choosing the file (modulo 4: script, video index, AAC index, INI), then its content. Every
// line read keeps its numbers in range; every frame handed out lies in its track's buffer and
// has its record's size; the INI's values and file names are read without fault.
#include <fcntl.h>
#include <iniparser.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "demo.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "event_script.h"
#include "file_stream.h"
#include "../fuzz_check.h"

namespace {

char sg_dir[64];

// The INI reader tells of every syntax error on stderr.
int quiet(const char *, ...) {
    return 0;
}
std::string sg_video, sg_audio, sg_pcm, sg_ini;

std::string index_of(const std::string &media) {
    char out[256];
    CHECK(nubra_index_path(media.c_str(), out, sizeof(out)));
    return out;
}

void remove_dir() {
    for (const std::string &f : {sg_video, index_of(sg_video), sg_audio, index_of(sg_audio), sg_pcm, sg_ini})
        unlink(f.c_str());
    rmdir(sg_dir);
}

void write_file(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    CHECK(f != nullptr);
    CHECK(fwrite(data, 1, size, f) == size);
    CHECK(fclose(f) == 0);
}

// A media file of this size, read as holes: only the index is the input.
void sparse_file(const std::string &path, off_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    CHECK(fd >= 0 && ftruncate(fd, size) == 0 && close(fd) == 0);
}

void script(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at + (end < text.size() ? 1 : 0));
        const script_line_s l = parse_script_line(line.c_str());
        CHECK(l.cmd >= script_cmd::skip && l.cmd <= script_cmd::unknown);
        for (int a : l.arg) CHECK(a >= 0 && a <= 1000000);
        at = end + 1;
    }
}

void tracks(bool video, const uint8_t *data, size_t size) {
    write_file(index_of(video ? sg_video : sg_audio), data, size);
    ek_cm_av_data_info_s info{};
    info.eAudioType = video ? EK_CM_AENC_TYPE_PCM : EK_CM_AENC_TYPE_AAC;
    info.eAudioSampleRate = EK_CM_AENC_SAMPLE_RATE_8000;
    file_stream_s *s =
        nubra_file_stream_open((video ? sg_pcm : sg_audio).c_str(), sg_video.c_str(), &info, 0);
    if (s == nullptr) return;
    for (int i = 0; i < 24; ++i) {
        if (video) {
            ek_cm_venc_pack_s v{};
            if (nubra_get_video_from_file(s, &v) != 0) continue;
            CHECK(v.pu8Addr == s->video.buf.data() && v.u32Len > 0 && v.u32Len <= s->video.buf.size());
        } else {
            ek_cm_aenc_pack_s a{};
            if (nubra_get_audio_from_file(s, &a) != 0) continue;
            CHECK(a.pu8Addr == s->audio.buf.data() && a.u32Len > 0 && a.u32Len <= s->audio.buf.size());
        }
        if (i == 8) nubra_file_stream_seek(s, 1000);
        if (i == 16) nubra_file_stream_seek(s, 0);
    }
    nubra_file_stream_get_progress(s);
    nubra_file_stream_close(s);
}

void ini(const uint8_t *data, size_t size) {
    write_file(sg_ini, data, size);
    if (ek_config_init(sg_ini.c_str()) != 0) return;
    for (int ch = 0; ch < 2; ++ch) {
        ek_config_get_audio_file(ch);
        for (int slot = 0; slot < 3; ++slot) {
            ek_cm_av_data_info_s info{};
            CHECK(ek_config_get_av_param(ch, slot, &info) == 0);
            ek_config_get_video_file(ch, slot);
        }
    }
    ek_config_exit();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    IOT_Log_Set_Level(eLOG_DISABLE);
    // The file reader tells of every file it opens and closes on stdout.
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    iniparser_set_error_callback(quiet);
    snprintf(sg_dir, sizeof(sg_dir), "%s/fuzz_demo_files.XXXXXX",
             access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    if (mkdtemp(sg_dir) == nullptr) abort();
    const std::string dir = sg_dir;
    sg_video = dir + "/v.h264";
    sg_audio = dir + "/a.aac";
    sg_pcm = dir + "/a.pcm";
    sg_ini = dir + "/demo_media_cfg.ini";
    atexit(remove_dir);
    sparse_file(sg_video, 1 << 20);
    sparse_file(sg_audio, 1 << 16);
    sparse_file(sg_pcm, 4096);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    switch (data[0] % 4) {
        case 0:
            script(data + 1, size - 1);
            break;
        case 1:
            tracks(true, data + 1, size - 1);
            break;
        case 2:
            tracks(false, data + 1, size - 1);
            break;
        default:
            ini(data + 1, size - 1);
            break;
    }
    return 0;
}
