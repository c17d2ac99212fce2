// avcC and hvcC records from the parameter sets of an Annex-B frame: the frame is split
// here, the record itself is media's, so the MP4 sample entry and the viewers' FLV
// sequence header carry the same bytes.
#include <inttypes.h>
#include <stdlib.h>

#include "ekora/media/mpeg4_avc.h"
#include "ekora/media/mpeg4_hevc.h"
#include "mr_av_log.h"
#include "mr_isom.h"
#include "mr_nalu_walk.h"

namespace {

bool starts_with_start_code(const uint8_t *data, int len) {
    return (len >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) ||
           (len >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1);
}

// The frame's NAL units of the types `wanted` accepts, in frame order.
template <class Wanted>
int collect(const uint8_t *data, int len, int complete, Wanted wanted, mpeg4_ps_ref_t sets[MR_MAX_NALUS]) {
    mr_nalu_t table[MR_MAX_NALUS];
    if (mr_fmp4_split_nalus(table, data, len) < 0) return -1;
    mr_nalu_ref nalus[MR_MAX_NALUS];
    const int n = mr_nalu_resolve(table, data, nalus);
    int count = 0;
    for (int i = 0; i < n; ++i)
        if (nalus[i].size > 0 && wanted(nalus[i]))
            sets[count++] = {nalus[i].data, size_t(nalus[i].size), complete};
    return count;
}

using Writer = int (*)(const mpeg4_ps_ref_t *, int, int, uint8_t *, size_t);

// Builds the record in a buffer of its size and appends it; `shown` sees it first.
template <class Shown>
int append(iobuf_ctx *pb, Writer write, const mpeg4_ps_ref_t *sets, int count, Shown shown) {
    const int need = write(sets, count, MPEG4_RECORD_STRICT, nullptr, 0);
    if (need < 0) return MR_AVERROR_INVALIDDATA;
    uint8_t *record = static_cast<uint8_t *>(malloc(size_t(need)));
    if (!record) return MR_AVERROR_NOMEM;
    const int n = write(sets, count, MPEG4_RECORD_STRICT, record, size_t(need));
    if (n == need) {
        shown(record, n);
        mr_avio_write(pb, record, n);
    }
    free(record);
    return n == need ? pb->error : MR_AVERROR_INVALIDDATA;
}

unsigned be16(const uint8_t *p) {
    return unsigned(p[0]) << 8 | p[1];
}

// Every field of a well-formed hvcC record, at trace level.
void dump_hvcc(const uint8_t *r, int size) {
    if (mr_av_log_get_level() < MR_AV_LOG_TRACE || size < 23) return;
#define FIELD(name, fmt, value) mr_av_log(nullptr, MR_AV_LOG_TRACE, "%-37s" fmt "\n", name ":", value)
    const uint64_t constraints = uint64_t(be16(r + 6)) << 32 | uint64_t(be16(r + 8)) << 16 | be16(r + 10);
    FIELD("configurationVersion", "%u", unsigned(r[0]));
    FIELD("general_profile_space", "%u", unsigned(r[1] >> 6));
    FIELD("general_tier_flag", "%u", unsigned(r[1] >> 5 & 1));
    FIELD("general_profile_idc", "%u", unsigned(r[1] & 0x1F));
    FIELD("general_profile_compatibility_flags", "0x%08" PRIx32, uint32_t(be16(r + 2) << 16 | be16(r + 4)));
    FIELD("general_constraint_indicator_flags", "0x%012" PRIx64, constraints);
    FIELD("general_level_idc", "%u", unsigned(r[12]));
    FIELD("min_spatial_segmentation_idc", "%u", be16(r + 13) & 0x0FFF);
    FIELD("parallelismType", "%u", unsigned(r[15] & 3));
    FIELD("chromaFormat", "%u", unsigned(r[16] & 3));
    FIELD("bitDepthLumaMinus8", "%u", unsigned(r[17] & 7));
    FIELD("bitDepthChromaMinus8", "%u", unsigned(r[18] & 7));
    FIELD("avgFrameRate", "%u", be16(r + 19));
    FIELD("constantFrameRate", "%u", unsigned(r[21] >> 6));
    FIELD("numTemporalLayers", "%u", unsigned(r[21] >> 3 & 7));
    FIELD("temporalIdNested", "%u", unsigned(r[21] >> 2 & 1));
    FIELD("lengthSizeMinusOne", "%u", unsigned(r[21] & 3));
    FIELD("numOfArrays", "%u", unsigned(r[22]));
    const uint8_t *p = r + 23, *end = r + size;
    for (unsigned a = 0; a < r[22] && end - p >= 3; ++a) {
        FIELD("array_completeness", "%u", unsigned(p[0] >> 7));
        FIELD("NAL_unit_type", "%u", unsigned(p[0] & 0x3F));
        const unsigned count = be16(p + 1);
        FIELD("numNalus", "%u", count);
        p += 3;
        for (unsigned j = 0; j < count && end - p >= 2; ++j) {
            FIELD("nalUnitLength", "%u", be16(p));
            p += 2 + be16(p);
        }
    }
#undef FIELD
}

}  // namespace

extern "C" int mr_ff_isom_write_avcc(iobuf_ctx *pb, const uint8_t *data, int len) {
    if (!pb || !data || len < 7) return MR_AVERROR_INVALIDDATA;
    if (!starts_with_start_code(data, len)) {  // already a record
        mr_avio_write(pb, data, len);
        return pb->error;
    }
    mpeg4_ps_ref_t sets[MR_MAX_NALUS];
    const int count = collect(
        data, len, 1, [](const mr_nalu_ref &) { return true; }, sets);
    if (count < 0) return MR_AVERROR_INVALIDDATA;
    return append(pb, mpeg4_avc_record_write, sets, count, [](const uint8_t *, int) {});
}

extern "C" int mr_ff_isom_write_hvcc(iobuf_ctx *pb, const uint8_t *data, int len, int ps_array_completeness) {
    if (!pb || !data || len <= 5) return MR_AVERROR_INVALIDDATA;
    if (data[0] == 1) {  // already a record
        mr_avio_write(pb, data, len);
        return pb->error;
    }
    // Only VPS, SPS and PPS go into the record; a NAL of one byte has no type to tell.
    auto parameter_set = [](const mr_nalu_ref &nal) {
        const int type = (nal.data[0] >> 1) & 0x3F;
        return nal.size >= 2 && type >= H265_NAL_VPS && type <= H265_NAL_PPS;
    };
    mpeg4_ps_ref_t sets[MR_MAX_NALUS];
    const int count = collect(data, len, ps_array_completeness ? 1 : 0, parameter_set, sets);
    if (count < 0) return MR_AVERROR_INVALIDDATA;  // also: no start code
    return append(pb, mpeg4_hevc_record_write, sets, count, dump_hvcc);
}
