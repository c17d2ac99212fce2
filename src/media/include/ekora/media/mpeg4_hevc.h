#ifndef MPEG4_HEVC_H_
#define MPEG4_HEVC_H_

/* H.265 parameter-set store and HEVCDecoderConfigurationRecord (ISO/IEC 14496-15 8.3.3.1):
 *
 *   u8 configurationVersion (1) | 2 general_profile_space | 1 general_tier_flag |
 *   5 general_profile_idc | u32 general_profile_compatibility_flags |
 *   u48 general_constraint_indicator_flags | u8 general_level_idc |
 *   4 1s + 12 min_spatial_segmentation_idc | 6 1s + 2 parallelismType |
 *   6 1s + 2 chromaFormat | 5 1s + 3 bitDepthLumaMinus8 | 5 1s + 3 bitDepthChromaMinus8 |
 *   u16 avgFrameRate | 2 constantFrameRate | 3 numTemporalLayers | 1 temporalIdNested |
 *   2 lengthSizeMinusOne | u8 numOfArrays |
 *   { 1 array_completeness | 1 reserved | 6 NAL_unit_type | u16 numNalus |
 *     { u16 nalUnitLength | NAL unit }* }* */

#include <stddef.h>
#include <stdint.h>

#include "mpeg4_annexb.h"
#include "mpeg4_avc.h" /* MPEG4_PS_DATA_SIZE */

#ifdef __cplusplus
extern "C" {
#endif

#define MPEG4_HEVC_MAX_NALU 64

#define H265_NAL_VPS 32
#define H265_NAL_SPS 33
#define H265_NAL_PPS 34
#define H265_NAL_SEI_PREFIX 39
#define H265_NAL_SEI_SUFFIX 40

/* A stored NAL unit (one per entry): data[offset .. offset + bytes) of the store. */
typedef struct mpeg4_hevc_nalu_t {
    uint8_t array_completeness;
    uint8_t type;
    uint16_t bytes;
    uint16_t offset;
    uint8_t id;     /* vps, sps or pps id */
    uint8_t ref_id; /* SPS: its VPS; PPS: its SPS */
} mpeg4_hevc_nalu_t;

typedef struct mpeg4_hevc_t {
    uint8_t configurationVersion;
    uint8_t general_profile_space;
    uint8_t general_tier_flag;
    uint8_t general_profile_idc;
    uint32_t general_profile_compatibility_flags;
    uint64_t general_constraint_indicator_flags; /* 48 bits */
    uint8_t general_level_idc;
    uint16_t min_spatial_segmentation_idc;
    uint8_t parallelismType;
    uint8_t chromaFormat;
    uint8_t bitDepthLumaMinus8;
    uint8_t bitDepthChromaMinus8;
    uint16_t avgFrameRate;
    uint8_t constantFrameRate;
    uint8_t numTemporalLayers;
    uint8_t temporalIdNested;
    uint8_t lengthSizeMinusOne;
    uint8_t numOfArrays; /* stored NAL units */
    uint16_t off;        /* bytes of data in use */
    mpeg4_hevc_nalu_t nalu[MPEG4_HEVC_MAX_NALU];
    uint8_t data[MPEG4_PS_DATA_SIZE];
} mpeg4_hevc_t;

/* Stores a VPS, SPS or PPS as mpeg4_avc_update does (a VPS also drops stored SEI).
 * 1 stored, 0 unchanged or not a parameter set, -1 invalid or no room. */
int mpeg4_hevc_update(mpeg4_hevc_t *hevc, const uint8_t *nalu, size_t bytes);

/* Bytes read, or -1. Replaces the store. */
int mpeg4_hevc_decoder_configuration_record_load(const uint8_t *data, size_t bytes, mpeg4_hevc_t *hevc);
/* Writes the HEVCDecoderConfigurationRecord of the VPS, SPS, PPS and SEI (prefix, suffix)
 * NAL units among `sets`: one array per type in that order, each set in the order given,
 * an array complete when all its sets are; other types are skipped. VPS, SPS and PPS are
 * parsed and merged: the highest tier, profile and level, the compatibility and
 * constraint flags all sets share, the most temporal layers, temporalIdNested when every
 * SPS nests, chroma format and bit depths of the last SPS, the lowest
 * min_spatial_segmentation_idc of the SPS (0 when one restricts nothing), parallelismType
 * when every PPS agrees on it and segmentation is restricted, else 0. Length size 4.
 * Bytes written (with out NULL: the bytes it takes), -EINVAL without a VPS, an SPS and a
 * PPS, for a set under 2 or over 65535 bytes or one that does not parse, -ENOMEM when
 * size is short. */
int mpeg4_hevc_record_write(const mpeg4_ps_ref_t *sets, int count, int flags, uint8_t *out, size_t size);

/* Bytes the record takes (mpeg4_hevc_record_write over the stored sets), or -1 unless a
 * VPS, an SPS and a PPS are stored. */
int mpeg4_hevc_decoder_configuration_record_size(const mpeg4_hevc_t *hevc);
int mpeg4_hevc_decoder_configuration_record_save(const mpeg4_hevc_t *hevc, uint8_t *data, size_t bytes);

/* As h264_mp4toannexb: an IRAP picture without in-band VPS, SPS and PPS gets the stored ones. */
int h265_mp4toannexb(const mpeg4_hevc_t *hevc, const uint8_t *data, size_t bytes, uint8_t *out, size_t size);

/* As h264_annexbtomp4; *vcl is 1 for IRAP pictures (NAL types 16-23). */
int h265_annexbtomp4(mpeg4_hevc_t *hevc, const void *data, size_t bytes, nalu_info_t *out, size_t size,
                     int *vcl, int *update);

/* 1 when this NAL unit begins a new access unit (ITU-T H.265 7.4.2.4.4): VPS, SPS, PPS,
 * access unit delimiter, prefix SEI, types 41-44 and 48-55, or a picture's slice (types
 * 0-31) with first_slice_segment_in_pic_flag set; else 0. */
int h265_is_new_access_unit(const uint8_t *nalu, size_t bytes);

#ifdef __cplusplus
}
#endif

#endif /* MPEG4_HEVC_H_ */
