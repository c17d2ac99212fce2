/* Compiles the public headers as C, so a C caller can include them. */
#include "fmp4_writer.h"
#include "mr_av_log.h"
#include "mr_avio.h"
#include "mr_isom.h"
