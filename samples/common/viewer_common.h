#ifndef EKORA_SAMPLES_VIEWER_COMMON_H_
#define EKORA_SAMPLES_VIEWER_COMMON_H_

#include <string>

#include "ekora/video_sdk/ek_cm.h"

/* The real path of name inside media_dir, or "" when it would lead outside the folder (an
 * absolute name, "..", a link pointing elsewhere) or does not exist. */
std::string demo_confined_path(const std::string &media_dir, const char *name);
/* The two-entry file list both demos answer (sizes from media_dir); 0 or -1. */
int demo_file_list(const std::string &media_dir, ek_cm_query_file_list_s *q);

#endif /* EKORA_SAMPLES_VIEWER_COMMON_H_ */
