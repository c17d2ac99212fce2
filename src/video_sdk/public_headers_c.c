/* Compiles the public headers as C, so a C caller can include them. */
#include "ek_aac_convert.h"
#include "ek_avt_stream_head.h"
#include "ek_cm.h"
#include "ek_err.h"
#include "ek_time_manage.h"
#include "sta_list.h"
