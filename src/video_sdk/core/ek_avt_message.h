#ifndef EK_AVT_MESSAGE_H_
#define EK_AVT_MESSAGE_H_

// The camera's P2P information reported to the gateway, and the P2P configuration the cloud
// gives over HTTP and by its "configureP2P" push. The gateway handle and the service-messaging
// handle are given by the caller: this module calls back into no module of the connection core.

#include <stdint.h>

#include "core/ek_avt_p2p.h"
#include "core/ek_cs_comm.h"

#define EK_AVT_PEERNAME_MAX 63
#define EK_AVT_REPORT_RETRY_NUM 30

// 0, or EK_ERR_AVT_FAILED when the lock cannot be made.
int nubra_avt_message_init(void);
void nubra_avt_message_exit(void);
// The P2P library's peer is ready with this information (at most 63 characters kept); 0.
int nubra_avt_save_p2p_peername(char *text);
// Waits at most ms for information the P2P library gives (a report owed); true when one is.
bool nubra_avt_wait_p2p_peername(uint32_t ms);
// One report step through the gateway handle: 1 when nothing is owed, else 0.
int nubra_avt_send_p2p_peername_check(void *comm_handle);
// In how many ms the report step has work (0: now), UINT32_MAX while none is owed.
uint32_t nubra_avt_p2p_peername_due_ms(void);
// fn runs (on the P2P library's thread) each time information to report arrives; null for none.
void nubra_avt_set_peername_notify(void (*fn)(void));
// Applies a configuration object; the text is lower-cased in place. 0.
int nubra_avt_set_p2p_config(char *text, int valid);
// As nubra_avt_set_p2p_config, but says whether the object was read: 0, or -1 when malformed.
int nubra_avt_apply_p2p_config(char *text, int valid);
// Reads a lower-cased configuration object: 0, or -1 when a key is missing or a value unknown.
int nubra_avt_parse_p2p_config(const char *text, p2p_auto_info_t *info);
// 1 when the P2P library holds a valid configuration.
int nubra_avt_zelp_config_is_valid(void);
// 1 when the request succeeded, the gateway code when it failed, -205 for a null handle.
int nubra_avt_zelp_get_config_sync(void *comm_handle, int timeout_ms);
int nubra_avt_zelp_get_config_by_mqtt(void *mqtt_comm_handle);
int nubra_ek_zelp_auto_cfg_mqtt_reg(void *mqtt_comm_handle);
// Reply handler of the "getP2PConfig" request (applies its "params"); nothing registers it.
void nubra_avt_zelp_config_reply(void *user_args, char *token, char *payload, int32_t length,
                                 msg_err_code err);
int nubra_ek_zelp_auto_cfg_mqtt_unreg(void *mqtt_comm_handle);

// The report retry delays in ms (30 entries).
extern const uint32_t kAvtReportTimerTableMs[EK_AVT_REPORT_RETRY_NUM];

#endif  // EK_AVT_MESSAGE_H_
