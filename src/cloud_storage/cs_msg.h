// Cloud-recording requests to the gateway: credentials, reports, terminate, event report,
// destroy. Results are the gateway layer's codes (EK_COMM_HTTP_*), or 1 where noted.
#ifndef CLOUD_STORAGE_CS_MSG_H_
#define CLOUD_STORAGE_CS_MSG_H_

#include <stdint.h>

#include "cs_manage.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A fresh client token (CS_TOKEN_LEN bytes with its terminator) for a request whose answer
 * is matched by it. */
void cs_msg_new_token(char *token);

int32_t nubra_ek_cs_upload_create_video(uint8_t channel, void *handle, char *token);
int32_t nubra_ek_cs_create_video_list(void *handle, char *token);
int32_t nubra_ek_cs_create_init_mp4(uint8_t channel, void *handle, char *token);
int32_t nubra_ek_cs_create_init_mp4_list(void *handle, char *token);
int32_t nubra_ek_cs_create_image(uint8_t channel, void *handle, duro_upload_image_info_s *info, char *token);
int32_t nubra_ek_cs_create_simple_image(uint8_t channel, void *handle, duro_upload_image_info_s *info,
                                        char *token);
/* 1 (nothing sent) when start or stop is 0. */
int32_t nubra_ek_cs_upload_report(uint8_t channel, void *handle, char *token, int64_t start, int64_t stop,
                                  cs_report_msg *msg);
int32_t nubra_ek_cs_upload_terminate(uint8_t channel, void *handle, char *token, const char *session_key,
                                     int64_t start, int64_t stop, cs_ternimate_msg *msg);
/* From now on the synchronous requests (terminate, event report, destroy) wait no longer than
 * until steady_ms_by (cs_msg_steady_ms's clock); one made near or after it gets 3 s, but none
 * waits past steady_ms_by + 3 s. 0 lifts it. */
void cs_msg_set_exit_deadline(int64_t steady_ms_by);
int64_t cs_msg_steady_ms(void);
/* 1 when the channel has no open span. */
int32_t nubra_ek_cs_upload_terminate_sync(uint8_t channel, cs_global_manage_s *manage);
int32_t nubra_ek_cs_event_report(uint8_t channel, void *handle, cs_event_info_s *event);
/* 0, or -608 (EK_ERR_CS_QUERY_SERVICE_TIMEOUT). */
int32_t nubar_ek_cs_destroy(uint32_t timeout_ms);

/* Reply handlers, on the gateway client's loop. */
void _cs_create_upload_reply_cb(void *usr, char *body, int32_t length, int32_t result);
void _cs_init_mp4_reply_cb(void *usr, char *body, int32_t length, int32_t result);
void _create_image_reply_cb(void *usr, char *body, int32_t length, int32_t result);
void _create_simple_image_reply_cb(void *usr, char *body, int32_t length, int32_t result);
void _create_upload_list_reply_cb(void *usr, char *body, int32_t length, int32_t result);
void _cs_init_mp4_list_reply_cb(void *usr, char *body, int32_t length, int32_t result);
void _cs_report_reply_cb(void *usr, char *body, int32_t length, int32_t result);
void _cs_terminate_upload_reply_cb(void *usr, char *body, int32_t length, int32_t result);

#ifdef __cplusplus
}
#endif

#endif  // CLOUD_STORAGE_CS_MSG_H_
