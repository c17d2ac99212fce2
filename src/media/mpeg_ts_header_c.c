/* Compiles the transport-stream writer's header as C, so a C caller can include it. */
#include "mpeg_ts.h"
