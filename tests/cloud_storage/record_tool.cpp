// Drives the recording packers from files, as the push path does, so the integration tests
// can read the segments back with demuxers of their own.
//
//   ek_record_tool ts|fmp4 FRAMES OUT_DIR key=value...
//
// FRAMES: records of u8 kind (0 audio, 1 video), u8 key, u64 pts (ms), u32 length, all
// little-endian, then the data. Keys: audio=aac|pcm|g711a|g711u rate= channels=
// video=h264|h265 width= height= fps= rebuild=N (the packer is exited and made again before
// segment N, as after a suspend). PCM and G.711 go through the AAC converter first. A segment
// is cut before every key frame but the first; OUT_DIR gets seg000.ts/.m4s ... and, for
// fMP4, init.mp4 from the first packer. Prints "segments= refused= primed=".

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cloud_storage/packer_support.h"
#include "ekora/cloud_storage/cs_ring_buffer.h"
#include "ekora/video_sdk/ek_aac_convert.h"
#include "ekora/video_sdk/ek_time_manage.h"
#include "frame_records.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

using ek_test::tool_number;

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) return 2;
    const bool fmp4 = std::strcmp(argv[1], "fmp4") == 0;
    const ek_test::PackerOps &pk = fmp4 ? ek_test::kFmp4Packer : ek_test::kTsPacker;
    const std::string dir = argv[3];
    const auto o = ek_test::tool_options(argc, argv, 4);
    ek_cm_av_data_info_s format = ek_test::tool_format(o);
    const int rebuild = tool_number(o, "rebuild", -1);
    nubra_ek_tm_set_current_time_ms(1700000000000ull);

    cs_rb_handle *rb = nullptr;
    if (nubra_cs_rb_init(&rb, 8u << 20) != RB_OK) return 1;
    void *converter = nullptr;
    if (format.eAudioType != EK_CM_AENC_TYPE_AAC && ek_aac_convert_init(&converter, &format) != 0) return 1;
    void *h = nullptr;
    if (pk.init(&h, rb, format) != CS_MUX_OK || pk.open(h, 0) != CS_MUX_OK) return 1;

    int segments = 0, refused = 0, primed = 0;
    bool init_saved = false, any_video = false;
    auto close = [&] {
        cs_mux_file_info info{};
        if (pk.close(h, &info, 0) != CS_MUX_OK) return false;
        if (fmp4 && !init_saved) {
            uint8_t *init = nullptr;
            uint32_t size = 0;
            if (nubra_fmp4_get_init_mp4(h, &init, &size) != CS_MUX_OK) return false;
            ek_test::write_file(dir + "/init.mp4", init, size);
            init_saved = true;
        }
        char name[32];
        std::snprintf(name, sizeof(name), "/seg%03d.%s", segments++, pk.ext);
        const Bytes bytes = ek_test::take_all(rb);
        return ek_test::write_file(dir + name, bytes.data(), bytes.size());
    };
    uint32_t seq = 0;
    for (ek_test::FrameRecord &f : ek_test::read_frame_records(argv[2])) {
        if (f.kind == 1 && f.key && any_video) {
            if (!close()) return 1;
            if (segments == rebuild) {
                pk.exit(&h);
                if (pk.init(&h, rb, format) != CS_MUX_OK) return 1;
            }
            if (pk.open(h, 0) != CS_MUX_OK) return 1;
        }
        int32_t rc;
        if (f.kind == 1) {
            ek_cm_venc_pack_s v{f.data.data(), static_cast<uint32_t>(f.data.size()), f.pts,
                                f.key ? EK_CM_FRAME_TYPE_I : EK_CM_FRAME_TYPE_P, seq++};
            rc = pk.write(h, &v, EK_CM_STREAM_TYPE_VIDEO, f.key);
            if (rc == CS_MUX_OK) any_video = true;
        } else {
            ek_cm_aenc_pack_s in{f.data.data(), static_cast<uint32_t>(f.data.size()), f.pts, seq++};
            ek_cm_aenc_pack_s *a = &in;
            if (converter) {
                const int r = ek_aac_convert(converter, &in, &a);
                if (r == EK_AAC_CONVERT_CACHE_FIRST_FRAME) {
                    ++primed;
                    continue;
                }
                if (r != EK_AAC_CONVERT_OK) return 1;
            }
            rc = pk.write(h, a, EK_CM_STREAM_TYPE_AUDIO, 0);
        }
        if (rc != CS_MUX_OK) ++refused;  // audio ahead of the first key frame, for fMP4
    }
    if (!close()) return 1;
    pk.exit(&h);
    if (converter) ek_aac_convert_exit(&converter);
    nubra_cs_rb_exit(&rb);
    std::printf("segments=%d refused=%d primed=%d\n", segments, refused, primed);
    return 0;
}
