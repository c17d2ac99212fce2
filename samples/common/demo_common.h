#ifndef EKORA_SAMPLES_DEMO_COMMON_H_
#define EKORA_SAMPLES_DEMO_COMMON_H_

/* What both demo programs do alike. */

#include <cstdint>

#include "ekora/cloud_storage/ek_cs.h"
#include "ekora/video_sdk/ek_av.h"
#include "ekora/video_sdk/ek_sys.h"

/* A folder of the program's own files: created 0700 when missing; refused when it is a link,
 * not ours, or cannot be closed to others. */
bool demo_private_dir(const char *path);

/* Reads the identity from path; when its device secret is the placeholder, registers the
 * device and writes the issued secret back into the same file (never logged). 0 or the
 * failing step's code. */
int demo_identity(const char *path, const char *placeholder);

/* The system clock to the cloud time; nothing without a cloud time (0). */
void demo_set_clock(uint64_t time_ms);

/* The record both programs hand ek_sys_init (paths as given, may be empty). */
void demo_sys_parm(ek_sys_init_parm_s *p, const char *cache, const char *store, const char *dev_info_path,
                   void (*online)(uint64_t), void (*offline)(ek_sys_offline_status_type_e));

/* Event picture "./demo_media/pic/<id>.jpg" into a heap buffer the caller frees: 0, or -1
 * (nothing allocated) with its reason printed. */
int demo_read_picture(int32_t event_id, uint8_t **picture, int32_t *size);

/* The viewer commands both programs answer alike (channel name, month, fast forward, speed,
 * rewind, idr request); true when the command was one of them, *result its answer. */
bool demo_common_command(ek_avt_command_type_e command, uint32_t visitor, uint32_t channel, void *args,
                         int *result);

/* Prints an upload-state notice's slices. */
void demo_print_slices(const ek_cs_upload_info_s *info);

#endif /* EKORA_SAMPLES_DEMO_COMMON_H_ */
