#ifndef EK_AVT_H_
#define EK_AVT_H_

// The AV transport's module state and the stream hooks the P2P binding calls on the engine
// thread when a viewer starts, reads, stops or talks.

#include <cstdint>

#include "av/ek_avt_chn_mgmt.h"
#include "ek_av.h"
#include "ek_avt_stream_head.h"

typedef int (*avt_recv_stream_hook)(uint32_t visitor, uint32_t channel, avt_stream_head_s *head,
                                    uint8_t *data);
typedef int (*avt_get_stream_hook)(void *ring, uint8_t **data, avt_stream_head_s *head);
typedef int (*avt_release_stream_hook)(void *ring, const avt_stream_head_s *head);
typedef int (*avt_start_stream_hook)(uint32_t visitor, uint32_t channel, avt_stream_info_s *slot,
                                     ek_avt_req_stream_info_s *req);
typedef int (*avt_stop_stream_hook)(uint32_t visitor, uint32_t channel, avt_stream_info_s *slot);

typedef struct {
    avt_recv_stream_hook recv_stream_cb;
    avt_get_stream_hook get_stream_cb;
    avt_release_stream_hook release_stream_cb;
    avt_start_stream_hook start_stream_cb;
    avt_stop_stream_hook stop_stream_cb;
    ek_avt_init_parm_s avt_init_cfg;
    uint8_t int_cfg_success;
} avt_zelp_ops_s;

extern "C" {

int _ek_start_real_stream(uint32_t visitor, uint32_t channel, avt_stream_info_s *slot,
                          ek_avt_req_stream_info_s *req);
int _ek_stop_real_stream(uint32_t visitor, uint32_t channel, avt_stream_info_s *slot);
int _ek_recv_real_stream(uint32_t visitor, uint32_t channel, avt_stream_head_s *head, uint8_t *data);

// The module state (tests and the binding): the record ek_avt_init filled.
avt_zelp_ops_s *nubra_ek_avt_get_ops(void);

}  // extern "C"

#endif  // EK_AVT_H_
