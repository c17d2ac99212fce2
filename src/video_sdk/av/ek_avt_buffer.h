#ifndef EK_AVT_BUFFER_H_
#define EK_AVT_BUFFER_H_

// The frame ring of one live or playback stream: the application's sender thread packs
// each frame as FLV straight into the ring, the P2P engine thread lends out the oldest
// entry and releases it once the viewer has it.
//
//   | header (24) | FLV data (size) | pad to 4 | header | ... | wrap marker (end 1) |
//
// An entry that does not fit before the end goes to offset 0; a wrap marker is left at
// the write offset when more than 24 bytes remain there, otherwise the reader wraps by
// itself.
//
// Lifetime: the ring is shared by the thread that stops the stream and the sender
// threads that write into it. ek_avt_buffer_deinit only closes it and drops the owner's
// reference; a sender that took a reference with ek_avt_buffer_hold (while the ring was
// still published to it) keeps the memory alive until ek_avt_buffer_drop, and its writes
// after the close are refused. So the stopping thread never waits for a sender and a
// sender never writes into freed memory.

#include <cstddef>
#include <cstdint>

#include "ek_avt_stream_head.h"
#include "ek_cm.h"
#include "ekora/media/mpeg4_annexb.h"

extern "C" {

/* max_size: the FLV packing limit in bytes (0: 393216); the ring holds 2 × max_size.
 * NULL on failure. The caller holds the owner's reference. */
void *ek_avt_buffer_init(int max_size, const ek_cm_av_data_info_s *av_info);
/* Closes the ring and drops the owner's reference. NULL is ignored. */
void ek_avt_buffer_deinit(void *handle);

/* Another reference for a sender; the handle, or NULL when the ring is closed. Call it
 * only while the handle is known to be live (under the lock of the table that publishes
 * it). */
void *ek_avt_buffer_hold(void *handle);
void ek_avt_buffer_drop(void *handle);

/* State of the stream's sender that must live exactly as long as the ring (the audio
 * converter): free_fn(user) runs when the last reference drops. Set it before the ring is
 * published to senders. */
void ek_avt_buffer_set_user(void *handle, void *user, void (*free_fn)(void *user));
void *ek_avt_buffer_user(void *handle);

/* Packs one frame into a new entry. 0, EK_ERR_AVT_INIT_PRM_NULL, EK_ERR_AVT_INIT_PRM_RANGE
 * (size below 1), EK_ERR_AVT_NEED_IDR_FRAME (video before the first decodable key frame),
 * EK_ERR_AVT_REQ_CHN_BUSY (no room), EK_ERR_AVT_FAILED (packing failed or produced
 * nothing), EK_ERR_AVT_CHN_NOT_EXIT (the ring was closed). */
int ek_avt_write_data_to_buffer(void *handle, int stream_type, int code_type, const uint8_t *data, int size,
                                int is_key, uint64_t pts_ms);
/* The same for a frame in parts (the packs of one video access unit make one entry), with
 * its decode time: the FLV timestamp is dts_ms (see ek_avt_flv_muxer_raw_parts). */
int ek_avt_write_frame_to_buffer(void *handle, int stream_type, int code_type, const av_part_t *parts,
                                 int count, int is_key, uint64_t pts_ms, uint64_t dts_ms);

/* The oldest entry: its FLV byte count, *data at its bytes and *head a copy of its header;
 * 0 when there is none, the ring is busy or closed; EK_ERR_AVT_INIT_PRM_NULL. The entry
 * stays lent (a second fetch returns it again) until it is released. */
int ek_avt_get_data_from_buffer(void *handle, uint8_t **data, avt_stream_head_s *head);
/* Releases the lent entry whose header is `head`: 0, or -1 (NULL, nothing lent, or a
 * header of another entry; then nothing changes). */
int ek_avt_release_data_from_buffer(void *handle, const avt_stream_head_s *head);

/* Bytes the ring holds (entries written and not yet released, with their headers); readable
 * from any thread without the lock. 0 for NULL. */
size_t ek_avt_buffer_queued(void *handle);
/* Drops queued entries so that the viewer goes on at a key frame: everything before the newest
 * key frame in the ring, or, when the oldest entry is that key frame or there is none, every
 * entry after it, and then video waits for the next key frame. Entries that start the stream or
 * bring parameter sets are kept, and nothing while an entry is lent. Returns the entries dropped. */
int ek_avt_buffer_shed(void *handle);
/* As ek_avt_buffer_shed, but where there is no newer key frame to go on at, the oldest entries
 * that fit in `keep_bytes` (headers counted) stay too, and only what follows them is dropped. */
int ek_avt_buffer_trim(void *handle, size_t keep_bytes);
/* What went through the ring over its life: FLV bytes written, entries and their bytes shed. */
typedef struct {
    uint64_t written_bytes;
    uint32_t shed_entries;
    uint64_t shed_bytes;
} ek_avt_buffer_stats_s;
void ek_avt_buffer_get_stats(void *handle, ek_avt_buffer_stats_s *out);

}  // extern "C"

#endif  // EK_AVT_BUFFER_H_
