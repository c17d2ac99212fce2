#ifndef EK_CM_H_
#define EK_CM_H_

/* Media records shared by every media path of the SDK: live and playback streams,
 * talk-back, viewer commands, cloud recording and calls. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EK_CM_MAX_PACK_NUM 8

/* A file name holds up to this many characters; the fields keep one byte more for the
 * terminator. */
#define EK_CM_FILE_NAME_LEN 128

typedef enum {
    EK_CM_AENC_TYPE_PCM = 0,
    EK_CM_AENC_TYPE_G711A = 1,
    EK_CM_AENC_TYPE_G711U = 2,
    EK_CM_AENC_TYPE_G726 = 3,
    EK_CM_AENC_TYPE_AAC = 4,
    EK_CM_AENC_TYPE_AMR = 5,
    EK_CM_AENC_TYPE_ADPCMA = 6,
    EK_CM_AENC_TYPE_BUTT = 7,
} ek_cm_aenc_type_e;

typedef enum {
    EK_CM_AAC_TYPE_NONE = 0,
    EK_CM_AAC_TYPE_MAIN = 1,
    EK_CM_AAC_TYPE_LC = 2,
    EK_CM_AAC_TYPE_SSR = 3,
    EK_CM_AAC_TYPE_LTP = 4,
    EK_CM_AAC_TYPE_SBR = 5,
    EK_CM_AAC_TYPE_SCALCBLE = 6,
    EK_CM_AAC_TYPE_TWINVQ = 7,
    EK_CM_AAC_TYPE_CELP = 8,
    EK_CM_AAC_TYPE_HVXC = 9,
    EK_CM_AAC_TYPE_BUTT = 10,
} ek_cm_aac_type_e;

/* The value is the rate in Hz. */
typedef enum {
    EK_CM_AENC_SAMPLE_RATE_8000 = 8000,
    EK_CM_AENC_SAMPLE_RATE_11025 = 11025,
    EK_CM_AENC_SAMPLE_RATE_12000 = 12000,
    EK_CM_AENC_SAMPLE_RATE_16000 = 16000,
    EK_CM_AENC_SAMPLE_RATE_22050 = 22050,
    EK_CM_AENC_SAMPLE_RATE_24000 = 24000,
    EK_CM_AENC_SAMPLE_RATE_32000 = 32000,
    EK_CM_AENC_SAMPLE_RATE_44100 = 44100,
    EK_CM_AENC_SAMPLE_RATE_48000 = 48000,
    EK_CM_AENC_SAMPLE_RATE_64000 = 64000,
    EK_CM_AENC_SAMPLE_RATE_96000 = 96000,
    EK_CM_AENC_SAMPLE_RATE_BUTT = 96001,
} ek_cm_aenc_sample_rate_e;

typedef enum {
    EK_CM_AENC_BIT_WIDTH_8 = 0,
    EK_CM_AENC_BIT_WIDTH_16 = 1,
    EK_CM_AENC_BIT_WIDTH_24 = 2,
    EK_CM_AENC_BIT_WIDTH_BUTT = 3,
} ek_cm_aenc_bit_width_e;

typedef enum {
    EK_CM_AENC_MODE_MONO = 0,
    EK_CM_AENC_MODE_STEREO = 1,
    EK_CM_AENC_MODE_BUTT = 2,
} ek_cm_aenc_mode_e;

typedef enum {
    EK_CM_VENC_TYPE_H264 = 0,
    EK_CM_VENC_TYPE_H265 = 1,
    EK_CM_VENC_TYPE_BUTT = 2,
} ek_cm_venc_type_e;

typedef enum {
    EK_CM_FRAME_TYPE_I = 0,
    EK_CM_FRAME_TYPE_P = 1,
    EK_CM_FRAME_TYPE_BUTT = 2,
} ek_cm_frame_type_e;

typedef enum {
    EK_CM_FILE_TYPE_VIDEO = 0,
    EK_CM_FILE_TYPE_PIC = 1,
} ek_cm_file_type_e;

typedef enum {
    EK_CM_PIXEL_VARIABLE = 0,
    EK_CM_PIXEL_240x320 = 1,
    EK_CM_PIXEL_320x240 = 2,
    EK_CM_PIXEL_480x352 = 3,
    EK_CM_PIXEL_480x640 = 4,
    EK_CM_PIXEL_TYPE_BUTT = 5,
} ek_cm_pixel_type_e;

typedef enum {
    EK_CM_STREAM_TYPE_AUDIO = 0,
    EK_CM_STREAM_TYPE_VIDEO = 1,
    EK_CM_STREAM_TYPE_BUTT = 2,
} ek_cm_stream_type_e;

/* The format of one stream of a channel. */
typedef struct {
    ek_cm_aenc_type_e eAudioType;
    uint32_t u32AudioCodecOption; /* ek_cm_aac_type_e: the AAC object type */
    ek_cm_aenc_mode_e eAudioMode;
    ek_cm_aenc_bit_width_e eAudioBitWidth;
    ek_cm_aenc_sample_rate_e eAudioSampleRate;
    uint32_t u32SampleNumPerFrame; /* samples per audio frame over all channels */
    ek_cm_venc_type_e eVideoType;
    uint32_t u32VideoWidth;
    uint32_t u32VideoHeight;
    uint32_t u32Framerate;
    uint32_t u32Reserve[4];
} ek_cm_av_data_info_s;

/* One encoded audio frame. */
typedef struct {
    uint8_t *pu8Addr;
    uint32_t u32Len;
    uint64_t u64PTS; /* ms */
    uint32_t u32Seq;
} ek_cm_aenc_pack_s;

typedef struct {
    ek_cm_aenc_pack_s *pstAencPack[EK_CM_MAX_PACK_NUM];
    uint32_t u32PackCount;
} ek_cm_aenc_stream_s;

typedef struct {
    uint8_t *pu8Addr;
    uint32_t u32Len;
    uint64_t u64PTS;               /* ms */
    ek_cm_frame_type_e eFrameType; /* I marks a key frame */
    uint32_t u32Seq;
} ek_cm_venc_pack_s;

typedef struct {
    ek_cm_venc_pack_s *pstVencPack[EK_CM_MAX_PACK_NUM];
    uint32_t u32PackCount;
} ek_cm_venc_stream_s;

typedef struct {
    ek_cm_aenc_stream_s stAencStream;
    ek_cm_venc_stream_s stVencStream;
} ek_cm_avenc_stream_s;

/* A buffer crossing the API with its release function: whoever receives it calls
 * buf_free_fn(buf, size) when done, if it is set. */
typedef struct {
    uint8_t *buf;
    size_t size;
    void (*buf_free_fn)(void *buf, size_t size);
} ek_cm_memory_s;

typedef struct {
    uint32_t type; /* record type */
    uint64_t begin_time_s;
    uint64_t end_time_s;
} ek_cm_time_fragment_s;

typedef struct {
    uint32_t count;
    ek_cm_time_fragment_s fragments[];
} ek_cm_pb_list_s;

typedef struct {
    uint32_t year;  /* in */
    uint32_t month; /* in */
    uint32_t type;  /* in */
    uint32_t day;   /* out: bitmap of days with records */
} ek_cm_query_rd_by_month_s;

typedef struct {
    ek_cm_time_fragment_s time_fragment; /* in */
    void (*free_fn)(void *list);         /* out: frees rd_array */
    ek_cm_pb_list_s *rd_array;           /* out */
} ek_cm_query_rd_by_day_s;

typedef struct {
    ek_cm_file_type_e file_type;
    char file_name[EK_CM_FILE_NAME_LEN + 1];
    uint32_t file_size;
    uint32_t begin_time_s;
    uint32_t end_time_s;
    ek_cm_memory_s extra_info; /* a JSON value text, optional */
} ek_cm_file_info_s;

typedef struct {
    uint32_t count;
    ek_cm_file_info_s files[];
} ek_cm_file_list_s;

typedef struct {
    ek_cm_time_fragment_s time_fragment; /* in */
    void (*free_fn)(void *list);         /* out: frees file_array */
    ek_cm_file_list_s *file_array;       /* out */
} ek_cm_query_file_list_s;

typedef struct {
    char file_name[EK_CM_FILE_NAME_LEN + 1];
    int file_offset; /* bytes */
} ek_cm_download_param_s;

typedef struct {
    uint64_t seek_time_ms;
} ek_cm_pb_seek_s;

typedef struct {
    uint32_t speed;
} ek_cm_pb_ff_s;

typedef struct {
    uint32_t time_ms;
} ek_cm_pb_speed_s;

typedef struct {
    uint64_t begin_time_s;
    uint64_t end_time_s;
} ek_cm_pb_rewind_s;

#ifdef __cplusplus
}
#endif

#endif /* EK_CM_H_ */
