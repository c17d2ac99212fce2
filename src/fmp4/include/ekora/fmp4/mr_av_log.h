#ifndef MR_AV_LOG_H_
#define MR_AV_LOG_H_

/* The box library's levelled log: lines at or below the level go to standard output. */

#ifdef __cplusplus
extern "C" {
#endif

#define MR_AV_LOG_ERROR 16
#define MR_AV_LOG_WARNING 24
#define MR_AV_LOG_INFO 32
#define MR_AV_LOG_DEBUG 48
#define MR_AV_LOG_TRACE 56

void mr_av_log(void *avcl, int level, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
void mr_av_log_set_level(int level);
int mr_av_log_get_level(void);

#ifdef __cplusplus
}
#endif

#endif /* MR_AV_LOG_H_ */
