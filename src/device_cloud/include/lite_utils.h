#ifndef NUBRA_LITE_UTILS_H_
#define NUBRA_LITE_UTILS_H_

/* Small text helpers of the device-cloud library. */

#ifdef __cplusplus
extern "C" {
#endif

/* Writes exactly 2 * len hexadecimal digits, high nibble first, and no
 * terminator: the caller zeroes the output first. */
void LITE_hexbuf_convert(const unsigned char *digest, char *out, int len, int uppercase);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_LITE_UTILS_H_ */
