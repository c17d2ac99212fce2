/* The public headers compile as C. */
#include "ek_aac_convert.h"
#include "ek_avt_stream_head.h"
#include "ek_cm.h"
#include "ek_err.h"

int video_sdk_c_headers_compile(void);
int video_sdk_c_headers_compile(void) { return (int)sizeof(avt_stream_head_s) + EK_ERR_NONE; }
