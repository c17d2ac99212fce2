#ifndef EKORA_SAMPLES_DEMO_COMMON_H_
#define EKORA_SAMPLES_DEMO_COMMON_H_

/* What both demo programs do alike. */

#include <cstdint>
#include <cstdio>

#include "ekora/cloud_storage/ek_cs.h"
#include "ekora/video_sdk/ek_av.h"
#include "ekora/video_sdk/ek_sys.h"

/* A folder of the program's own files: created 0700 when missing; refused when it is a link,
 * not ours, or cannot be closed to others. */
bool demo_private_dir(const char *path);

/* Reads the identity from path; when its device secret is the placeholder, registers the
 * device and writes the issued secret back into the same file (never logged). 0 or the
 * failing step's code; a file that is missing or cannot be read is said so, with its format. */
int demo_identity(const char *path, const char *placeholder);

/* The system clock to the cloud time, as a camera without a clock of its own wants; nothing
 * without a cloud time (0), or when keep is set (the demo runs on a machine whose clock is
 * not ours: option -k). */
void demo_set_clock(uint64_t time_ms, bool keep);

/* Exit statuses of both programs. */
constexpr int kDemoExitOk = 0;      /* ended by SIGINT or SIGTERM, everything stopped */
constexpr int kDemoExitStartup = 1; /* a start-up step failed (said on the output) */
constexpr int kDemoExitUsage = 2;   /* an unknown option or a missing option value */

/* What the command line asks. */
enum class demo_cmdline { run, help, bad };

/* The program's command line as getopt reads it: its usage text (the synopsis and the options,
 * one a line) and what the option letters it does not handle itself ask. */
struct demo_usage_s {
    const char *synopsis;
    const char *const *options; /* ends with nullptr */
};
/* "usage:", the synopsis with the program's name, the options and the exit statuses, to out. */
void demo_print_usage(FILE *out, const char *program, const demo_usage_s &usage);
/* For a getopt result the program does not handle: 'h' prints the usage to stdout (help),
 * anything else to stderr (bad). */
demo_cmdline demo_cmdline_other(int c, char **argv, const demo_usage_s &usage);
/* After the options: run, or bad (said on stderr) when arguments are left. */
demo_cmdline demo_cmdline_rest(int argc, char **argv, const demo_usage_s &usage);
/* The exit status a command line that does not run the program ends with; false for run. */
bool demo_cmdline_ends(demo_cmdline c, int *status);

/* Names the calling thread; the OS keeps 15 characters of a name, so a longer one is cut
 * there (as the OS adapter's threads are), never dropped. */
void demo_name_thread(const char *name);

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
