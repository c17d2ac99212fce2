#ifndef FLV_WRITER_H_
#define FLV_WRITER_H_

/* Frames FLV tags: the file header and PreviousTagSize0 when created, then for every tag
 * the 11-byte tag header, the data and the previous-tag size, through a write callback
 * or into a file; or in place around data that already sits in the caller's buffer. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct flv_writer_t flv_writer_t;

/* Returns the bytes written; fewer than `bytes` is a failure. */
typedef int (*flv_writer_write)(void *param, const void *data, size_t bytes);

flv_writer_t *flv_writer_create(const char *path, int audio, int video);
/* NULL when the header cannot be written completely. */
flv_writer_t *flv_writer_create2(flv_writer_write write, void *param, int audio, int video);
/* A writer on a file ends it with an end-of-sequence video tag and closes it. */
void flv_writer_destroy(flv_writer_t *writer);

/* 0, or -1 when a write was short or the data exceed the 24-bit size field. */
int flv_writer_input(flv_writer_t *writer, int type, const void *data, size_t bytes, uint32_t timestamp);
/* The tag header goes into the 11 bytes before data and the previous-tag size into the 4
 * bytes after it; the caller owns both. 0, or -1 for data beyond the size field. */
int flv_writer_input2(flv_writer_t *writer, int type, void *data, size_t bytes, uint32_t timestamp);

#ifdef __cplusplus
}
#endif

#endif /* FLV_WRITER_H_ */
