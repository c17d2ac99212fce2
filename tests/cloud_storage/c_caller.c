/* Calls into the public API as a C program may: with values outside the enumerations. */
#include <stdint.h>

#include "ekora/cloud_storage/ek_cs.h"

int c_caller_push(int channel, int type) {
    uint8_t data[4] = {0};
    ek_cm_venc_pack_s v = {data, sizeof(data), 0, EK_CM_FRAME_TYPE_I, 0};
    return ek_cs_push_stream((ek_cs_chn_e)channel, (ek_cm_stream_type_e)type, &v);
}

int c_caller_event_start(int channel) {
    return ek_cs_event_start((ek_cs_chn_e)channel, 1);
}
