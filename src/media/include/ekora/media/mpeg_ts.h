#ifndef MPEG_TS_H_
#define MPEG_TS_H_

/*
 * MPEG-2 transport stream writer (ISO/IEC 13818-1) for recording segments: one program,
 * ADTS AAC, H.264 and H.265 elementary streams, PES timestamps on the 90 kHz clock.
 *
 * Transport packet (188 bytes):
 *
 *   byte 0      0x47 sync
 *   byte 1-2    TEI:1 | payload_unit_start:1 | priority:1 | PID:13
 *   byte 3      scrambling:2 | adaptation_field_control:2 | continuity_counter:4
 *   [adaptation field]  length:8 | discontinuity:1 RAI:1 es_priority:1 PCR:1 OPCR:1 splice:1
 *                       private:1 ext:1 | [PCR base:33 reserved:6 ext:9] | 0xFF stuffing
 *   payload     PES bytes, or pointer_field + PSI section (PAT, PMT) + 0xFF fill
 *
 * Every call writes complete packets: the writer asks the caller's allocator for one packet
 * buffer at a time, fills it, hands it to the write callback and frees it before the next;
 * nothing stays buffered between calls. A caller that offers `span` gets the full packets of a
 * frame's payload filled in place, several at once, and handed to write together. PAT and PMT go out before
 * the first payload and before every IDR frame; the PCR rides on the first packet of each frame of the PCR
 * stream (the video stream, else the first stream added).
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MPEG_TS_PACKET_SIZE 188

/* mpeg_ts_write flags */
#define MPEG_FLAG_IDR_FRAME 0x0001

/* Elementary stream types of the PMT accepted by mpeg_ts_add_stream. */
enum mpeg_ts_stream_type {
    MPEG_TS_STREAM_AAC = 0x0F, /* ISO/IEC 13818-7 audio with ADTS transport syntax */
    MPEG_TS_STREAM_H264 = 0x1B,
    MPEG_TS_STREAM_H265 = 0x24
};

/* Results: 0 or one of these. */
enum mpeg_ts_error {
    MPEG_TS_ERR_PARAM = -1,  /* bad argument or unknown stream */
    MPEG_TS_ERR_NOMEM = -2,  /* the allocator gave no packet buffer */
    MPEG_TS_ERR_WRITE = -3,  /* the write callback refused a packet */
    MPEG_TS_ERR_STREAMS = -4 /* no room for another stream */
};

struct mpeg_ts_func_t {
    /* One packet buffer of at least bytes bytes, or NULL. */
    void *(*alloc)(void *param, size_t bytes);
    void (*free)(void *param, void *packet);
    /* Non-zero when the packet could not be taken. */
    int (*write)(void *param, const void *packet, size_t bytes);
    /* Optional (NULL: one packet at a time). Room in one piece for at most *bytes bytes of
     * packets: returns where and sets *bytes to how much there is, or NULL. The writer fills
     * whole packets there and hands them to write in one call (bytes a multiple of 188);
     * free is not called for them. */
    void *(*span)(void *param, size_t *bytes);
};

typedef struct mpeg_ts_t mpeg_ts_t;

/* The callback table is copied; param is passed to every callback. NULL when out of memory. */
mpeg_ts_t *mpeg_ts_create(const struct mpeg_ts_func_t *func, void *param);
int mpeg_ts_destroy(mpeg_ts_t *ts);

/* Returns the new stream's id (0, 1, ...) or a negative error. */
int mpeg_ts_add_stream(mpeg_ts_t *ts, int stream_type);

/* Packetises one access unit (an ADTS frame or an Annex-B picture) of a stream; pts and dts
 * on the 90 kHz clock. flags: MPEG_FLAG_IDR_FRAME for a video random-access point. The PCR
 * (on the first packet of each access unit of the PCR stream) is dts - 0.7 s, modulo 2^33,
 * so dts must not fall from one access unit to the next: a caller with B-frames passes
 * their decode times as dts. */
int mpeg_ts_write(mpeg_ts_t *ts, int stream, int flags, int64_t pts, int64_t dts, const void *data,
                  size_t bytes);
/* More bytes of the video access unit mpeg_ts_write began on this stream (a further pack of
 * the same frame): they carry on its PES, which video leaves unbounded (PES_packet_length
 * 0). Packets of other streams may come between. MPEG_TS_ERR_PARAM when no video PES was
 * begun on the stream. */
int mpeg_ts_write_more(mpeg_ts_t *ts, int stream, const void *data, size_t bytes);

#ifdef __cplusplus
}
#endif

#endif /* MPEG_TS_H_ */
