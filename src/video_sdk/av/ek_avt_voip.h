#ifndef EK_AVT_VOIP_H_
#define EK_AVT_VOIP_H_

// The call's payload: what the user's app needs to reach the camera over P2P.

#include <cstddef>

#include "ek_av_voip.h"

// Longest payload text, terminator not counted.
#define EK_AVT_VOIP_PAYLOAD_MAX 511

extern "C" {

// Writes the payload as a plain JSON object of string members (the voice-call client escapes
// it for the request itself) into out[0..size): its length, or -1 when it does not fit in
// size or in EK_AVT_VOIP_PAYLOAD_MAX characters or a text is NULL.
int nubra_avt_voip_payload(char *out, size_t size, const char *product_id, const char *device_name,
                           const char *zelp_info, const char *model_id, const char *hxa_appid, const char *sn,
                           const char *rid, voip_video_info_s v_info);

}  // extern "C"

#endif  // EK_AVT_VOIP_H_
