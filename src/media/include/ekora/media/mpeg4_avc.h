#ifndef MPEG4_AVC_H_
#define MPEG4_AVC_H_

/* H.264 parameter-set store and AVCDecoderConfigurationRecord (ISO/IEC 14496-15 5.3.3.1):
 *
 *   u8 configurationVersion (1) | u8 AVCProfileIndication | u8 profile_compatibility |
 *   u8 AVCLevelIndication | 6 reserved 1s + 2 lengthSizeMinusOne |
 *   3 reserved 1s + 5 numOfSequenceParameterSets | { u16 length | SPS }* |
 *   u8 numOfPictureParameterSets | { u16 length | PPS }* |
 *   for profiles other than 66, 77, 88: 6 1s + 2 chroma_format | 5 1s + 3 bit_depth_luma_minus8 |
 *   5 1s + 3 bit_depth_chroma_minus8 | u8 numOfSequenceParameterSetExt | { u16 length | SPS ext }* */

#include <stddef.h>
#include <stdint.h>

#include "mpeg4_annexb.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MPEG4_AVC_MAX_SPS 32
#define MPEG4_AVC_MAX_PPS 256
#define MPEG4_PS_DATA_SIZE 4096

/* A stored parameter set: its bytes are data[offset .. offset + bytes) of the store. */
typedef struct mpeg4_avc_ps_t {
    uint16_t bytes;
    uint16_t offset;
    uint8_t id;     /* seq_parameter_set_id or pic_parameter_set_id */
    uint8_t sps_id; /* PPS: the SPS it refers to */
} mpeg4_avc_ps_t;

typedef struct mpeg4_avc_t {
    uint8_t profile;
    uint8_t compatibility;
    uint8_t level;
    uint8_t nalu; /* NAL length size */
    uint8_t chroma_format_idc;
    uint8_t bit_depth_luma_minus8;
    uint8_t bit_depth_chroma_minus8;
    uint8_t nb_sps;
    uint16_t nb_pps;
    uint16_t off; /* bytes of data in use */
    mpeg4_avc_ps_t sps[MPEG4_AVC_MAX_SPS];
    mpeg4_avc_ps_t pps[MPEG4_AVC_MAX_PPS];
    uint8_t data[MPEG4_PS_DATA_SIZE];
} mpeg4_avc_t;

/* A parameter set handed to a record writer: the NAL unit, its header included. */
typedef struct mpeg4_ps_ref_t {
    const uint8_t *data;
    size_t bytes;
    int complete; /* HEVC: the record holds every set of this type (array_completeness) */
} mpeg4_ps_ref_t;

/* Record writer flag: refuse a parameter set whose syntax does not parse as far as the
 * record reads it (the VUI included). Without it a set whose stored fields parse is
 * taken, and what lies past them counts as unknown. */
#define MPEG4_RECORD_STRICT 1

/* Writes the AVCDecoderConfigurationRecord of the SPS (type 7), PPS (type 8) and SPS
 * extension (type 13) NAL units among `sets`, each type in the order given; other types
 * are skipped. Profile, compatibility and level are the first SPS's; profiles other than
 * 66, 77 and 88 take chroma format and bit depths from parsing it. Length size 4. Bytes
 * written (with out NULL: the bytes it takes), -EINVAL without an SPS of 4 bytes or more
 * and a PPS, for more sets than the record counts (31 SPS, 255 PPS, 255 extensions), a
 * set over 65535 bytes or a first SPS that does not parse, -ENOMEM when size is short. */
int mpeg4_avc_record_write(const mpeg4_ps_ref_t *sets, int count, int flags, uint8_t *out, size_t size);

/* Whether an SPS of this profile_idc carries chroma_format_idc and the bit depths. */
int mpeg4_avc_profile_has_chroma_format(uint32_t profile_idc);

/* Stores an SPS (type 7) or PPS (type 8) NAL unit: an equal copy changes nothing, a
 * changed one replaces the stored one with the same id(s), a new one is appended.
 * 1 stored, 0 unchanged (or not a parameter set), -1 invalid or no room. */
int mpeg4_avc_update(mpeg4_avc_t *avc, const uint8_t *nalu, size_t bytes);

/* Bytes read, or -1 (counts, lengths or the store's room exceeded). Replaces the store. */
int mpeg4_avc_decoder_configuration_record_load(const uint8_t *data, size_t bytes, mpeg4_avc_t *avc);
/* Bytes the record of the store takes (mpeg4_avc_record_write over the stored sets), or
 * -1 when there is no SPS or PPS, or more than the record can count (31 SPS, 255 PPS). */
int mpeg4_avc_decoder_configuration_record_size(const mpeg4_avc_t *avc);
/* Bytes written, or -1. */
int mpeg4_avc_decoder_configuration_record_save(const mpeg4_avc_t *avc, uint8_t *data, size_t bytes);

/* Length-prefixed NAL units (avc->nalu bytes each) to Annex-B with 4-byte start codes. An
 * IDR picture that brings no SPS or PPS of its own gets the stored ones in front.
 * Bytes written, -EINVAL for a malformed sample, -ENOMEM when out has no room. */
int h264_mp4toannexb(const mpeg4_avc_t *avc, const uint8_t *data, size_t bytes, uint8_t *out, size_t size);

/* One Annex-B access unit: clears *vcl and *update, records the NAL units in out (at most
 * size - 1 of them, then the end entry), stores parameter sets (*update = 1 when one is
 * new or changed) and sets *vcl to 1 for an IDR picture, 2 for another picture, 0 when
 * the unit has no slice. The payload is not copied. 0, or -E2BIG when NAL units beyond
 * the list were dropped. */
int h264_annexbtomp4(mpeg4_avc_t *avc, const void *data, size_t bytes, nalu_info_t *out, size_t size,
                     int *vcl, int *update);

/* 1 when this NAL unit begins a new access unit (ITU-T H.264 7.4.1.2.3): SEI, SPS, PPS,
 * access unit delimiter, types 14-18, or a slice (types 1, 2, 5) whose first_mb_in_slice is
 * 0; else 0. */
int h264_is_new_access_unit(const uint8_t *nalu, size_t bytes);

#ifdef __cplusplus
}
#endif

#endif /* MPEG4_AVC_H_ */
