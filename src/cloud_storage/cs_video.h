// Recording controller helpers shared by the push path and the recording threads: status and
// plan accessors, kept connections, credential requests, the segment clock and the key-frame
// positions.
#ifndef CLOUD_STORAGE_CS_VIDEO_H_
#define CLOUD_STORAGE_CS_VIDEO_H_

#include <stdint.h>

#include "cs_manage.h"

#ifdef __cplusplus
extern "C" {
#endif

/* EK_CS_INIT_FAILED when no controller exists. */
cs_work_status_e nubra_ek_cs_get_status(void);
void nubra_ek_cs_set_status(cs_work_status_e status);
/* EK_CS_BALANCE_STOP_NONE for a channel above 3 or without controller. */
cs_balance_status_e nubra_ek_cs_get_balance_type(uint8_t channel);
void nubra_ek_cs_set_balance_type(uint8_t channel, cs_balance_status_e type);
void nubra_ek_cs_http_opt(cs_http_manage *m, cs_http_opt_e opt, cs_http_status_e *status);

/* Credential requests: they block their caller while they poll. 0, the send error, or -603. */
int32_t nubra_ek_cs_get_duro_video_key(uint8_t channel, cs_global_manage_s *manage, int32_t tries);
int32_t nubra_ek_cs_get_duro_video_list_key(cs_global_manage_s *manage, int32_t tries);
int32_t nubra_ek_cs_get_init_mp4_key(uint8_t channel, cs_global_manage_s *manage);
int32_t nubra_ek_cs_get_init_mp4_list_key(cs_global_manage_s *manage);
/* The same requests without the wait, for a caller that looks for the answer later: send
 * (0 or the send error, logged) clears the record's `useable`; arrived is 1 once an answer
 * filled it again (the init-segment one then names the init segment). */
int32_t cs_send_duro_video_key(uint8_t channel, cs_global_manage_s *manage);
int32_t cs_duro_video_key_arrived(uint8_t channel, cs_global_manage_s *manage);
int32_t cs_send_init_mp4_key(uint8_t channel, cs_global_manage_s *manage);
int32_t cs_init_mp4_key_arrived(uint8_t channel, cs_global_manage_s *manage);
/* Picture credentials (simple: those of direct reports) that stay valid for 480 s, requested
 * and waited for when they do not. 0, or -605 when the request or its wait failed. */
int32_t cs_get_duro_image_key(uint8_t channel, void *handle, duro_upload_image_info_s *rec, int32_t simple);

/* Shift of recording time from now for a stream that started at `stream_start_sec`: below 300
 * it counts seconds before now, from 300 on it is a cloud time in seconds; 0 is no start. */
int32_t cs_stream_start_shift(uint64_t stream_start_sec, uint64_t now_sec);
void cs_pts_clock_reset(pts_clock *clock, int32_t shift_sec, uint64_t pts_ms);
/* Closes the clock's segment at cloud time `now_ms`, moving a shifted clock toward real time. */
void cs_pts_clock_stop(pts_clock *clock, uint64_t now_ms);

int32_t cs_frame_info_init(frame_info *info);
void cs_frame_info_destroy(frame_info *info);
void cs_frame_info_clear(frame_info *info);
/* 0, or -1 with "I frame info buffer is full" when ten are stored. */
int32_t cs_frame_info_push(frame_info *info, int32_t pos);
/* The same with the key frame's PTS and sequence. */
int32_t cs_frame_info_push_at(frame_info *info, int32_t pos, uint64_t pts, uint32_t seq);
/* The oldest stored position, or -1. */
int32_t cs_frame_info_read(frame_info *info);
/* The same with its PTS and sequence (left as they are when none is stored). */
int32_t cs_frame_info_read_at(frame_info *info, uint64_t *pts, uint32_t *seq);
/* Drops the oldest position: 0, or -1 with "I frame info buffer is empty". */
int32_t cs_frame_info_drop(frame_info *info);
/* Drops positions the ring's used region [head, tail) no longer holds. */
void cs_frame_info_refresh(frame_info *info, uint32_t head, uint32_t tail);

#ifdef __cplusplus
}
#endif

#endif  // CLOUD_STORAGE_CS_VIDEO_H_
