// Camera frames may be damaged: split them, build both decoder configuration
// records from them and write them as video samples; nothing may read past the input.
//
// Input: raw bytes, or "hex:" followed by hex digits (the seed corpus is kept as text).
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "ekora/fmp4/fmp4_writer.h"
#include "ekora/fmp4/mr_av_log.h"
#include "ekora/fmp4/mr_avio.h"
#include "ekora/fmp4/mr_isom.h"

namespace {

int discard(void *, const void *, uint64_t) {
    return 0;
}

std::vector<uint8_t> decode(const uint8_t *data, size_t size) {
    auto nibble = [](uint8_t c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (size < 4 || data[0] != 'h' || data[1] != 'e' || data[2] != 'x' || data[3] != ':')
        return std::vector<uint8_t>(data, data + size);
    std::vector<uint8_t> out;
    for (size_t i = 4; i + 1 < size; i += 2) {
        const int hi = nibble(data[i]), lo = nibble(data[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return out;
}

void build_and_write(const std::vector<uint8_t> &frame, bool hevc) {
    iobuf_ctx rec;
    if (mr_avio_buf_init(&rec, 64) != 0) return;  // small, so records cross growths
    const int n = int(frame.size());
    const int r =
        hevc ? mr_ff_isom_write_hvcc(&rec, frame.data(), n, 1) : mr_ff_isom_write_avcc(&rec, frame.data(), n);
    uint8_t *record = nullptr;
    const int record_size = mr_avio_get_buf(&rec, &record);

    const mov_buffer_t out = {nullptr, discard, nullptr, nullptr, nullptr};
    fmp4_writer_t *w = mr_fmp4_writer_create(&out, nullptr, 0);
    if (w) {
        const int v = mr_fmp4_writer_add_video(w, hevc ? MOV_OBJECT_HEVC : MOV_OBJECT_H264, 320, 240,
                                               r == 0 ? record : nullptr, r == 0 ? size_t(record_size) : 0);
        if (v >= 0) {
            mr_fmp4_writer_write(w, v, frame.data(), frame.size(), 0, 0, MOV_AV_FLAG_KEYFRAME);
            mr_fmp4_writer_write(w, v, frame.data(), frame.size(), 40, 40, 0);
        }
        mr_fmp4_writer_destroy(w);
    }
    mr_avio_buf_close(&rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    mr_av_log_set_level(0);  // the refusals log at error level; keep the run quiet
    // Exact-size copy: a read past the frame is a read past the heap block.
    const std::vector<uint8_t> frame = decode(data, size);
    mr_nalu_t table[MR_MAX_NALUS];
    mr_fmp4_split_nalus(table, frame.data(), int(frame.size()));
    build_and_write(frame, false);
    build_and_write(frame, true);
    return 0;
}
