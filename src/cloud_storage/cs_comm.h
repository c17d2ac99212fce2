// The communication thread "cs_msg_comm_thr": after a segment's upload it copies the object
// to its final name and reports it; per channel it retries reports and terminates, drives the
// event slots, applies plan changes, notices a stalled stream, tells the application its
// slice results and ring fill, renews credentials and uploads the fMP4 init segment.
// Also the start and stop of all recording threads.
#ifndef CLOUD_STORAGE_CS_COMM_H_
#define CLOUD_STORAGE_CS_COMM_H_

#include <stdint.h>

#include "cs_balance.h"
#include "cs_manage.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Thread body; the argument is the controller record. */
void pth_cs_comm(void *arg);
/* One visit of one enabled channel (steps of the thread body), without its sleep. */
void cs_comm_channel_step(cs_video_channel_s *vc, cs_global_manage_s *manage);

/* Rename and report of the oldest finished upload, if there is one. */
void cs_comm_rename(cs_video_channel_s *vc, cs_global_manage_s *manage);
void cs_comm_terminate_retry(cs_video_channel_s *vc, cs_global_manage_s *manage);
void cs_comm_terminate_periodic(cs_video_channel_s *vc, cs_global_manage_s *manage);
void cs_comm_plan_change(cs_video_channel_s *vc, cs_global_manage_s *manage);

void _cs_state_report_to_user(cs_video_channel_s *vc, cs_global_manage_s *manage);
/* Also called by every push. */
void _cs_buf_watermark_notify(cs_video_channel_s *vc, cs_global_manage_s *manage);
void _cs_balance_open(cs_video_channel_s *vc, cs_global_manage_s *manage, const cs_balance_info *plan);
void _cs_balance_close(cs_video_channel_s *vc, cs_global_manage_s *manage);
/* 0, 1 (no init segment for this packer or no credentials), or the upload's error. */
int32_t _cs_upload_init_mp4(cs_video_channel_s *vc, cs_global_manage_s *manage);

/* Starts "cs_msg_comm_thr" and chl_num x 2 "cs_upload_thr_%d" with run_cs_flag set. 0, or
 * -606 with "create thread %s fail: %d": then the threads already started have ended before
 * it returns, so the caller may free what they use. */
int32_t cs_threads_start(cs_global_manage_s *manage);
/* The same with another thread creator (tests make it fail). */
int32_t cs_threads_start_with(cs_global_manage_s *manage, int (*create)(ThreadParams *));
/* Clears run_cs_flag and waits up to 500 x 100 ms for every thread to end, then stops the
 * rest by force. 0, or the result of a forced stop. */
int32_t cs_threads_stop(cs_global_manage_s *manage);

#ifdef __cplusplus
}
#endif

#endif  // CLOUD_STORAGE_CS_COMM_H_
