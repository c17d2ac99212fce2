// Event slots: up to ten running or finishing events per channel, each a time span with a
// picture. Start and stop run on the application's thread, processing, the video check and
// the forced end on the communication thread, the final release at exit.
#ifndef CLOUD_STORAGE_CS_EVENT_H_
#define CLOUD_STORAGE_CS_EVENT_H_

#include <stdint.h>

#include "cs_manage.h"

/* event_flag bits */
#define CS_EVENT_FLAG_VIDEO_DONE 0x01
#define CS_EVENT_FLAG_PIC_DONE 0x02
#define CS_EVENT_FLAG_VIDEO_FAIL 0x04
#define CS_EVENT_FLAG_PIC_FAIL 0x08 /* failed or absent */
#define CS_EVENT_FLAG_STOPPED 0x10
#define CS_EVENT_FLAG_VIDEO_SEEN 0x20 /* a segment of the event's span was reported */
#define CS_EVENT_FLAG_VIDEO_LOST 0x40 /* frames of the event's span were refused */

#define CS_EVENT_REPORT_TIMEOUT_MS 40000
#define CS_EVENT_PIC_PIECE 65536

#ifdef __cplusplus
extern "C" {
#endif

/* Locks of every enabled channel; 0, or -606 with "create lock err". */
int32_t nubra_ek_cs_event_init(cs_global_manage_s *manage);
int32_t nubra_ek_cs_event_deinit(cs_global_manage_s *manage);

/* Times: an event time of 0 is now, 1 to 299 that many seconds ago, larger values absolute
 * cloud seconds; a stream time of 0 is now, any other value is kept as given. */
int32_t nubra_ek_cs_event_start_pro(uint8_t channel, int32_t id, uint32_t event_time, uint32_t stream_time);
int32_t nubra_ek_cs_event_end_pro(uint8_t channel, int32_t id, uint32_t event_time, uint32_t stream_time);
/* Uploads one picture and reports the event at once; the picture stays the caller's. */
int32_t nubra_ek_cs_event_directly_to_report(uint8_t channel, int32_t id, uint32_t event_time, uint8_t *pic,
                                             int32_t pic_len);
void nubra_ek_cs_event_set_report_timeout(uint32_t timeout_ms);

/* Push path: frames of the stream seconds from a to b were refused, so the events whose span
 * meets them do not hold their whole video. */
void cs_event_note_lost(cs_event_manage_s *em, int64_t a, int64_t b);
/* Communication thread: one visit of the channel's slots. */
void nubra_ek_cs_event_process(uint8_t channel, cs_global_manage_s *manage);
/* Communication thread: the span of an answered segment report. */
void nubra_ek_cs_event_check(cs_event_manage_s *em, uint64_t seg_start, uint64_t seg_stop,
                             int8_t is_report_end);
/* Ends every event of the channel when its plan closes. */
void nubar_ek_cs_event_force_pro(cs_event_manage_s *em);
/* Exit: every remaining slot released, its picture handed back. */
void nubra_ek_cs_release_final_event(uint8_t channel, cs_global_manage_s *manage);
/* Exit: every running event of the channel ends now, to be reported with its last segment.
 * Returns how many were running. */
int32_t cs_event_stop_running(uint8_t channel, cs_global_manage_s *manage);
/* 1 while some slot of the channel is taken. */
int32_t cs_event_any_taken(cs_event_manage_s *em);

/* Running events; -1 with "invaild param" for null. */
int32_t nubra_ek_cs_get_event_happening(cs_event_manage_s *em);
/* 1 when no slot is taken, else 0. */
int32_t nubra_ek_cs_event_node_is_empty(cs_event_manage_s *em);
/* The running slot with that id, or null. */
cs_event_info_s *nubra_cs_search_event_by_id(cs_event_manage_s *em, int32_t id);

/* Event time by the rule above. */
int64_t cs_event_time_of(uint32_t given, uint64_t now_sec);

#ifdef __cplusplus
}
#endif

#endif  // CLOUD_STORAGE_CS_EVENT_H_
