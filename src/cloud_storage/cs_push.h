// The push path of the recording controller: a channel's resources, frames into the packer
// and the ring, segment cuts at key frames, and suspend.
#ifndef CLOUD_STORAGE_CS_PUSH_H_
#define CLOUD_STORAGE_CS_PUSH_H_

#include <stdint.h>

#include "cs_manage.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Builds what one enabled channel records with: AAC converter, queues, ring, packer, key-frame
 * list, locks. 0, -606 (lists, ring, locks) or -602 (converter, packer); what was built stays
 * for cs_video_channel_release. */
int32_t cs_video_channel_setup(cs_video_channel_s *vc);
void cs_video_channel_release(cs_video_channel_s *vc);
/* Releases every enabled channel; 0 or -605. */
int32_t nubra_cs_video_deinit(cs_global_manage_s *manage);
/* Non-zero when a slot of the channel holds an event that has not stopped. */
int32_t cs_event_any_running(cs_event_manage_s *em);
/* Closes the open segment and queues its FINISH; 0 or -604. */
int32_t nubra_ek_cs_video_posetive_suspend(uint8_t channel, cs_global_manage_s *manage,
                                           stream_suspend_type_e type);
/* Recreates the packer of an fMP4 channel; 0, -605 or -602. */
int32_t nubra_cs_muxer_reinit(uint8_t channel);

#ifdef __cplusplus
}
#endif

#endif  // CLOUD_STORAGE_CS_PUSH_H_
