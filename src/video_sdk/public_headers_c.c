/* Compiles the public headers as C, so a C caller can include them. */
#include "ek_time_manage.h"
#include "sta_list.h"
