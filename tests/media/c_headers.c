/* The public headers compile as C. */
#include "amf0.h"
#include "av1_codec_config.h"
#include "flv_demuxer.h"
#include "flv_header.h"
#include "flv_muxer.h"
#include "flv_writer.h"
#include "mpeg4_aac.h"
#include "mpeg4_annexb.h"
#include "mpeg4_avc.h"
#include "mpeg4_bits.h"
#include "mpeg4_hevc.h"
#include "opus_head.h"

/* The separate prototype satisfies builds that warn about external functions without one; sizeof
   in the definition needs mpeg4_hevc_t to be a complete type. */
int media_c_headers_compile(void);
int media_c_headers_compile(void) { return (int)sizeof(mpeg4_hevc_t); }
