// Upload threads: each segment the push path packs into a channel's ring goes out as one
// chunked PUT of a temporary object while it is still being written, in pieces sent straight
// out of the ring. Two slots per channel, each a small state machine advanced by
// compare-and-set steps, so any number of threads can drive them.
#ifndef CLOUD_STORAGE_CS_UPLOAD_H_
#define CLOUD_STORAGE_CS_UPLOAD_H_

#include <stdint.h>

#include "cs_manage.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Thread body; the argument is the controller record. */
void pth_cs_upload(void *arg);
/* One pass over one slot of one channel; 0 or the error of the step that failed. */
int32_t _upload_channel(cs_video_channel_s *vc);
/* Under the slot lock: old -> new and 0, or 1 when the state is not `old`. */
int32_t _get_set_up_info_state(uploading_info *slot, upload_state_e old_state, upload_state_e new_state);
/* Sends *length bytes from the ring head as chunks and frees what was sent (or everything
 * with enable_discard); *length becomes the bytes freed. Returns the last send result. */
int32_t _cs_upload_in_rb(cs_rb_handle *rb, HTTPClient *client, uint32_t *length, int32_t enable_discard);
/* Clears the bit of "cache_<n>.<ext>"; 0 or -604. */
int32_t _cs_release_video_cache_index(uint8_t *index, const char *name);
/* Tells the application once per change that the upload connection failed or recovered. */
void _cs_upload_connect_notify(cs_video_channel_s *vc, int32_t normal);
/* Appends a slice result (dropped with a log when the list is full). */
void _add_cs_upload_state(cs_video_manage_s *vm, uint64_t start_ms, uint64_t stop_ms, int32_t total_size,
                          uint32_t seq_a, uint32_t seq_b, uint64_t pts_a, uint64_t pts_b, int32_t upload_size,
                          cs_upload_state_internal state);
/* Bytes from the ring head to a segment end position, or -1 when the position is not inside
 * the used region. */
int32_t cs_upload_bytes_to(cs_rb_handle *rb, int32_t end_pos);

#ifdef __cplusplus
}
#endif

#endif  // CLOUD_STORAGE_CS_UPLOAD_H_
