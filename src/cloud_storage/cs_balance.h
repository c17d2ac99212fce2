// The service plan of each channel, cached from the cloud's answers and refreshed hourly, on
// a model change and on request; channels whose plan changed are flagged for the controller.
#ifndef CLOUD_STORAGE_CS_BALANCE_H_
#define CLOUD_STORAGE_CS_BALANCE_H_

#include <stdint.h>

#include "cs_manage.h"

typedef struct {
    int32_t cs_type;   /* an ek_cs_type_e value as the cloud sent it, perhaps an unknown one */
    int32_t cs_switch; /* non-zero when switched on */
    int32_t cs_days;
} cs_balance_info;

typedef enum {
    CS_BALANCE_SYNC_INIT = 0,
    CS_BALANCE_SYNC_MQTT = 1, /* the device model's plan property changed */
    CS_BALANCE_SYNC_USER = 2,
    CS_BALANCE_SYNC_TIMER = 3 /* hourly refresh */
} cs_balance_sync_type_e;

typedef enum {
    CS_BALANCE_MSG_STATE_IDLE = 0,
    CS_BALANCE_MSG_STATE_WAIT_RESP = 1,
    CS_BALANCE_MSG_STATE_RESP_OK = 2,
    CS_BALANCE_MSG_STATE_RESP_TIMEOUT = 3,
    CS_BALANCE_MSG_STATE_FAIL = 4
} cs_balance_msg_state_e;

#ifdef __cplusplus
extern "C" {
#endif

int32_t nubra_cs_balance_init(void);
int32_t nubra_cs_balance_deinit(void);
/* The periodic step, on the connection core's loop timer. */
int32_t cs_balance_http_loop(void);
/* In how many ms the step next has timed work (the periodic refresh, a query's retry). */
uint32_t cs_balance_due_ms(void);
/* 0, 1 (request failed) or 2 (answer incomplete). */
int32_t cs_get_balance_http_sync(uint8_t channel, cs_balance_info *out);
/* 0, -607, -608 (no answer in time) or the send error. */
int32_t cs_get_balance_http(uint8_t channel, uint32_t timeout_ms, int32_t block);
/* 0, or 1 while no answer is stored; clears the update flag it hands out. */
int32_t cs_get_balance_http_local(uint8_t channel, cs_balance_info *old_info, cs_balance_info *new_info,
                                  int32_t *need_update);
/* 0, -600, -608 or -612. */
int32_t nubra_ek_cs_get_balance_info(uint8_t channel, ek_cs_balance_info_s *info, uint32_t timeout_s);
void cs_detect_user_balance_change(uint8_t channel, cs_global_manage_s *manage);
int32_t _cs_request_balance(cs_balance_sync_type_e sync_type);

/* List queries still waiting or not yet handled by the periodic step. */
int32_t cs_balance_pending_num(void);

void _cs_status_reply_cb(void *usr, char *body, int32_t length, int32_t result);
void _cs_status_list_reply_cb(void *usr, char *body, int32_t length, int32_t result);

#ifdef __cplusplus
}
#endif

#endif  // CLOUD_STORAGE_CS_BALANCE_H_
