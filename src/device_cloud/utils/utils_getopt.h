#ifndef NUBRA_UTILS_GETOPT_H_
#define NUBRA_UTILS_GETOPT_H_

/* POSIX-style short-option scanner with process-wide state: for the start-up
 * thread only. A ':' after a letter in opts takes an argument; a leading ':'
 * makes errors silent (':' is then returned for a missing argument). */

#ifdef __cplusplus
extern "C" {
#endif

extern int utils_optind;   /* index of the next argument, initially 1 */
extern char *utils_optarg; /* argument of the last option, or NULL */
extern int utils_optopt;   /* the last option character */
extern int utils_optreset; /* non-zero: restart scanning */

/* Returns the option, '?' for an unknown option or a missing argument, ':' for
 * a missing argument in silent mode, -1 at the end of the options (and then
 * rewinds, so the next call scans from the first argument again). */
int utils_getopt(int nargc, char *const *nargv, const char *options);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_UTILS_GETOPT_H_ */
