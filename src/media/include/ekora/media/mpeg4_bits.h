#ifndef MPEG4_BITS_H_
#define MPEG4_BITS_H_

/* Bounded MSB-first bit reader for codec headers (H.264/H.265 parameter sets).
 * With `ep` set it skips the emulation-prevention byte of every 00 00 03 run,
 * so RBSP fields are read straight from the NAL bytes. Reading past the end
 * yields zero bits and latches `error`; callers check it once at the end. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mpeg4_bits_t {
    const uint8_t *data;
    size_t bytes;
    size_t pos; /* byte holding the next bit */
    int bit;    /* bits of data[pos] already read, 0..7 */
    int zeros;  /* zero bytes just before data[pos] */
    int ep;     /* skip emulation-prevention bytes */
    int error;  /* latched: a read went past the end or a code was invalid */
} mpeg4_bits_t;

void mpeg4_bits_init(mpeg4_bits_t *bits, const void *data, size_t bytes, int ep);
/* n in 0..32 */
uint32_t mpeg4_bits_read(mpeg4_bits_t *bits, int n);
void mpeg4_bits_skip(mpeg4_bits_t *bits, size_t n);
/* Exp-Golomb: more than 31 leading zero bits is invalid and latches error. */
uint32_t mpeg4_bits_read_ue(mpeg4_bits_t *bits);
int32_t mpeg4_bits_read_se(mpeg4_bits_t *bits);

#ifdef __cplusplus
}
#endif

#endif /* MPEG4_BITS_H_ */
