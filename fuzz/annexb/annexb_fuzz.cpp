// Camera frames in Annex-B form: the splitter, the parameter-set stores and the muxer with
// its records, and the way back from length-prefixed samples.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ekora/media/flv_demuxer.h"
#include "ekora/media/flv_muxer.h"
#include "ekora/media/mp3_header.h"
#include "ekora/media/mpeg4_avc.h"
#include "ekora/media/mpeg4_hevc.h"

namespace {

// Feeds one input to the H.264 and H.265 Annex-B splitters, the configuration records, the FLV
// muxer and demuxer and the MP3 header reader, trapping when a result contradicts itself. The
// frames go first, because the parameter sets they leave in the two stores are what the records
// are then built from. The muxer's packets end in a callback that drops them and reports success.
int sink(void *, int, const void *, size_t, uint32_t) {
    return 0;
}

// The announced size, the bytes saved and the bytes loaded back must all be the same number. The
// raw input is then tried as a record of its own, and a store loaded that way drives the
// conversion back to Annex-B.
template <class Store, class Load, class Save, class Size, class Back>
void records(const Store &store, Load load, Save save, Size record_size, Back back, const uint8_t *data,
             size_t size) {
    const int n = record_size(&store);
    if (n > 0) {
        std::vector<uint8_t> record(static_cast<size_t>(n));
        if (save(&store, record.data(), record.size()) != n) __builtin_trap();
        Store again;
        if (load(record.data(), record.size(), &again) != n) __builtin_trap();
    }
    Store loaded;
    if (load(data, size, &loaded) > 0) {
        std::vector<uint8_t> out(size * 3 + 8192);
        back(&loaded, data, size, out.data(), out.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static mpeg4_avc_t avc;
    static mpeg4_hevc_t hevc;
    // The stores are static and outlive a call, so they are cleared to keep a result dependent on
    // the current input alone.
    std::memset(&avc, 0, sizeof avc);
    std::memset(&hevc, 0, sizeof hevc);
    nalu_info_t list[NALU_LIST_SIZE];
    int vcl, update;
    // Frames are separated by "AU": parameter sets stored by one are updated by the next.
    const uint8_t *p = data, *end = data + size;
    while (true) {
        const uint8_t *q = p;
        while (q + 1 < end && !(q[0] == 'A' && q[1] == 'U')) ++q;
        // The scan stops one byte short of the end, so the last byte is added here: "xAUy" gives
        // the frames "x" and "y".
        if (q + 1 >= end) q = end;
        h264_annexbtomp4(&avc, p, static_cast<size_t>(q - p), list, NALU_LIST_SIZE, &vcl, &update);
        h265_annexbtomp4(&hevc, p, static_cast<size_t>(q - p), list, NALU_LIST_SIZE, &vcl, &update);
        for (int k = 0; k < NALU_LIST_SIZE && list[k].bytes; ++k) {
            // A listed unit must lie wholly inside the current frame, from p up to q.
            if (list[k].data < p || list[k].data + list[k].bytes > q) __builtin_trap();
            h264_is_new_access_unit(list[k].data, size_t(list[k].bytes));
            h265_is_new_access_unit(list[k].data, size_t(list[k].bytes));
        }
        if (q == end) break;
        p = q + 2;
    }
    records(avc, mpeg4_avc_decoder_configuration_record_load, mpeg4_avc_decoder_configuration_record_save,
            mpeg4_avc_decoder_configuration_record_size, h264_mp4toannexb, data, size);
    records(hevc, mpeg4_hevc_decoder_configuration_record_load, mpeg4_hevc_decoder_configuration_record_save,
            mpeg4_hevc_decoder_configuration_record_size, h265_mp4toannexb, data, size);

    // The muxer into an external buffer that may be too small.
    flv_muxer_t *flv = flv_muxer_create(sink, nullptr);
    // Smaller than the input once that exceeds 128 bytes: 1000 bytes get 564.
    std::vector<uint8_t> out(size / 2 + 64);
    flv_muxer_config(flv, out.data(), 0, out.size());
    flv_muxer_avc(flv, data, size, 0, 0);
    flv_muxer_hevc(flv, data, size, 0, 0);
    flv_muxer_aac(flv, data, size, 0, 0);
    flv_muxer_mp3(flv, data, size, 0, 0);
    flv_muxer_opus(flv, data, size, 0, 0);  // a head when the data start with "OpusHead"
    flv_muxer_opus(flv, data, size, 0, 0);
    flv_muxer_destroy(flv);

    mp3_header_t mp3;
    // A bitrate of 0 is accepted, a frequency of 0 is not.
    if (mp3_header_load(&mp3, data, size) == 4 && (mp3_get_frequency(&mp3) <= 0 || mp3_get_bitrate(&mp3) < 0))
        __builtin_trap();
    flv_demuxer_t *demux = flv_demuxer_create(
        [](void *, int, const void *, size_t, uint32_t, uint32_t, int) { return 0; }, nullptr);
    flv_demuxer_usrdata(demux, data, size);
    flv_demuxer_destroy(demux);
    return 0;
}
