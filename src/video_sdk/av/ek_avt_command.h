#ifndef EK_AVT_COMMAND_H_
#define EK_AVT_COMMAND_H_

// Viewer commands and the parameter texts of viewer requests.
//
// A parameter text is a run of key=value pairs joined by '&', with no percent decoding:
//
//   channel=1&action=inner_define&cmd=get_record_index&start_time=10&end_time=20
//
// Keys are found by substring search, so a key name inside another key or value is found
// too; parameters of a command are searched only behind the "action" value. Values are not
// terminated: a value pointer leads into the rest of the text and comes with its length.
//
// Replies are JSON texts in a buffer this module allocates; the P2P library sends
// frame_size bytes of it (no terminator counted) and releases it with nubra_avt_free.

#include <cstddef>
#include <cstdint>

#include "ek_av.h"
#include "ek_cm.h"
#include "ekora/p2p/camera_p2p.h"

// Status codes of the replies.
typedef enum {
    ERROR_REQUEST_MESSAGE = 404,  // unknown command
    EXCEED_MAX_LINK_NUM = 405,    // no slot for the viewer
    DONOT_SUPPORT_COMMAND = 406,  // unsupported action, missing support, bad parameters
    DEVICE_PROCESS_ERROR = 407,   // the application's callback returned a negative value
} ek_avt_command_status_e;

extern "C" {

// Name matching of actions, qualities, command names and "type" values: the value (length
// len) matches when it equals name or is a prefix of it, the empty value included; a longer
// value never matches. 1 on a match, else 0.
int nubra_avt_url_name_match(const char *value, int len, const char *name);

// The value of the first occurrence of key in text (behind the first '=' after it, up to
// the next '&' or the end), its length in *len; NULL when the key or its '=' is missing or
// the '=' ends the text.
const char *nubra_avt_url_string_parse(const char *text, const char *key, int *len);

// Decimal values: 0 with *out set; -1 when the key is missing (*out unchanged);
// EK_ERR_AVT_INIT_PRM_NULL for NULL arguments; EK_ERR_AVT_INPUT_PARAM_INVAILD when the value
// is empty, longer than 63 (127) characters, not a decimal number or out of range (*out
// unchanged).
int nubra_avt_url_int32_parse(const char *text, const char *key, int *out);
int nubra_avt_url_uint64_parse(const char *text, const char *key, uint64_t *out);

// "start_time" and "end_time" into the range (missing keys leave the fields as they are);
// a begin above 2147483646 becomes 0, an end of 0 becomes 2147483647. 0,
// EK_ERR_AVT_INIT_PRM_NULL, or EK_ERR_AVT_INPUT_PARAM_INVAILD for a malformed number.
int nubra_avt_url_parse_time_frag(const char *text, ek_cm_time_fragment_s *frag);

// "file_name" (at most EK_CM_FILE_NAME_LEN characters, terminated) and "offset". 0;
// EK_ERR_AVT_INIT_PRM_NULL; EK_ERR_AVT_INPUT_PARAM_INVAILD for a missing or overlong name
// or a malformed offset.
int nubra_avt_url_parse_download_param(const char *text, ek_cm_download_param_s *param);

// "standard" 0, "high" 1, "super" 2: 0 with *res set, or -1 (also for NULL arguments).
int nubra_avt_url_parse_quality(const char *value, int len, uint32_t *res);

// 0 when the value matches "on", 1 when not, -1 for NULL or an empty value.
int nubra_avt_url_parse_request_sei(const char *value, int len);

// The two command handlers. action points at the "action" value inside the command text
// (len its length); the command's parameters are searched behind it. They always fill
// *reply (an empty reply is NULL, 0) and return 0, or -1 for a NULL reply.
int nubra_avt_inner_command_process(uint32_t visitor, uint32_t channel, const char *action, int len,
                                    data_frame_t *reply, ek_avt_init_parm_s *init);
int nubra_avt_outer_command_process(uint32_t visitor, uint32_t channel, const char *action, int len,
                                    data_frame_t *reply, ek_avt_init_parm_s *init);

// The error reply with status code: [{"status":"code","appConnectNum":..,"maxConnectNum":..}].
int nubra_avt_abnormal_command_process(data_frame_t *reply, int code);

// Releases a reply buffer of this module.
void nubra_avt_free(uint8_t *buf, size_t size);

}  // extern "C"

#endif  // EK_AVT_COMMAND_H_
