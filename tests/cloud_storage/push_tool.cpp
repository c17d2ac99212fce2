// Records frames through the recording controller's push path (ek_cs_push_stream: the AAC
// converter, the channel's timeline, segment cuts, suspend), as a full-time channel does,
// without the upload threads: the segments are taken from the ring as they close.
//
//   ek_cs_push_tool ts|fmp4 FRAMES OUT_DIR key=value...
//
// FRAMES: the records of frame_records.h; kind 0 audio, 1 video (key: bit 0 a key frame),
// 2 the cloud clock (pts: ms since the start), 3 a suspend (the segment closes, the next
// opens at a key frame). The last segment is closed by a suspend. Keys as ek_record_tool:
// audio=aac|pcm|g711a|g711u rate= channels= video=h264|h265 width= height= fps=.
// OUT_DIR gets seg000.ts/.m4s ..., init.mp4 for fMP4, and segments.txt, a line per segment:
// "name start_ms stop_ms duration_ms bytes pts_a pts_b". Prints "REFUSED <kind> <pts> <rc>"
// per refused frame and "pushed= refused= segments=".
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cs_push.h"
#include "cloud_storage/packer_support.h"
#include "cs_video.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_time_manage.h"
#include "frame_records.h"
#include "test_support.h"

namespace {

constexpr uint64_t kBaseMs = 1700000000000ULL;

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) return 2;
    IOT_Log_Set_Level(eLOG_ERROR);
    const bool fmp4 = std::strcmp(argv[1], "fmp4") == 0;
    const std::string dir = argv[3];
    const auto o = ek_test::tool_options(argc, argv, 4);
    nubra_ek_tm_set_current_time_ms(kBaseMs);

    std::unique_ptr<cs_global_manage_s> m(new cs_global_manage_s());
    memset(m.get(), 0, sizeof(*m));
    pthread_mutex_init(&m->vc_lock, nullptr);
    cs_video_channel_s &vc = m->vc[0];
    vc.chl_id = 0;
    vc.chl_params.channel_id = CS_SINGLE_CH;
    vc.chl_params.u32MaxGopSize = 16 << 20;
    vc.chl_params.av_fmt = ek_test::tool_format(o);
    vc.chl_params.cs_fmt = fmp4 ? EK_CS_FORMAT_FMP4 : EK_CS_FORMAT_TS;
    if (cs_video_channel_setup(&vc) != 0) return 1;
    vc.is_enabled = 1;
    nubra_ek_cs_set_manage(m.get());
    cs_replies_open();
    nubra_ek_cs_set_status(EK_CS_WORKING_STATUS);
    nubra_ek_cs_set_balance_type(0, EK_CS_BALANCE_RUN_FULLTIME);
    cs_video_manage_s *vm = &vc.video_manage;

    int segments = 0, pushed = 0, refused = 0;
    bool init_saved = false;
    FILE *list = std::fopen((dir + "/segments.txt").c_str(), "w");
    if (!list) return 1;
    // Every FINISH queued so far: its bytes are the ring's up to the segment's end.
    auto take_segments = [&] {
        void *data = nullptr;
        while (sta_list_head_read(&vm->mq_push_to_upload, &data) >= 0 && data) {
            const msg_push_to_upload_s msg = *static_cast<msg_push_to_upload_s *>(data);
            sta_list_head_pop(&vm->mq_push_to_upload);
            if (msg.state != UPLOAD_FINISH) continue;
            const cs_mux_file_info &f = msg.mux_file_info;
            std::vector<uint8_t> seg(static_cast<size_t>(f.total_size));
            if (!seg.empty() &&
                nubra_cs_rb_read(vm->mux_rb_handle, seg.data(), static_cast<uint32_t>(seg.size())) != 0)
                return false;
            char name[32];
            std::snprintf(name, sizeof(name), "seg%03d.%s", segments++, fmp4 ? "m4s" : "ts");
            ek_test::write_file(dir + "/" + name, seg.data(), seg.size());
            std::fprintf(list, "%s %llu %llu %d %d %llu %llu\n", name,
                         static_cast<unsigned long long>(f.start_ms),
                         static_cast<unsigned long long>(f.stop_ms), f.duration, f.total_size,
                         static_cast<unsigned long long>(f.pts_a), static_cast<unsigned long long>(f.pts_b));
        }
        return true;
    };
    // fMP4 packers are made again at a suspend: their init segment is the same.
    auto save_init = [&] {
        if (!fmp4 || init_saved) return;
        uint8_t *init = nullptr;
        uint32_t size = 0;
        if (vc.mux_func.cs_muxer_get_init_mp4(vm->mux_pack_handle, &init, &size) == CS_MUX_OK) {
            ek_test::write_file(dir + "/init.mp4", init, size);
            init_saved = true;
        }
    };
    uint32_t seq = 0;
    for (ek_test::FrameRecord &f : ek_test::read_frame_records(argv[2])) {
        if (f.kind == 2) {
            nubra_ek_tm_set_current_time_ms(kBaseMs + f.pts);
            continue;
        }
        if (f.kind == 3) {
            save_init();
            nubra_ek_cs_video_posetive_suspend(0, m.get(), SUSPEND_TEMPORARY);
            if (!take_segments()) return 1;
            continue;
        }
        int rc;
        if (f.kind == 1) {
            ek_cm_venc_pack_s v{f.data.data(), static_cast<uint32_t>(f.data.size()), f.pts,
                                (f.key & 1) ? EK_CM_FRAME_TYPE_I : EK_CM_FRAME_TYPE_P, seq++};
            rc = ek_cs_push_stream(CS_SINGLE_CH, EK_CM_STREAM_TYPE_VIDEO, &v);
        } else {
            ek_cm_aenc_pack_s a{f.data.data(), static_cast<uint32_t>(f.data.size()), f.pts, seq++};
            rc = ek_cs_push_stream(CS_SINGLE_CH, EK_CM_STREAM_TYPE_AUDIO, &a);
        }
        if (rc == 0) {
            ++pushed;
        } else {
            ++refused;
            std::printf("REFUSED %d %llu %d\n", f.kind, static_cast<unsigned long long>(f.pts), rc);
        }
        save_init();
        if (!take_segments()) return 1;
    }
    save_init();
    if (vc.mux_func.cs_muxer_is_file_open(vm->mux_pack_handle))
        nubra_ek_cs_video_posetive_suspend(0, m.get(), SUSPEND_PERPETUAL);
    if (!take_segments()) return 1;
    std::fclose(list);
    nubra_cs_video_deinit(m.get());
    cs_replies_close();
    nubra_ek_cs_set_manage(nullptr);
    pthread_mutex_destroy(&m->vc_lock);
    std::printf("pushed=%d refused=%d segments=%d\n", pushed, refused, segments);
    return 0;
}
