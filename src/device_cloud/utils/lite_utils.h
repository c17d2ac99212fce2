#ifndef NUBRA_LITE_UTILS_H_
#define NUBRA_LITE_UTILS_H_

/* Small text helpers of the device-cloud library. */

#ifdef __cplusplus
extern "C" {
#endif

/* Writes exactly 2 * len hexadecimal digits, high nibble first, and no
 * terminator: the caller zeroes the output first. */
void LITE_hexbuf_convert(const unsigned char *digest, char *out, int len, int uppercase);

/* Newly allocated (HAL_Malloc) text formatted as printf does, or NULL when out
 * of memory; the caller frees it with HAL_Free. */
char *LITE_format_string(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/* Removes every occurrence of ch from src, in place. */
void LITE_string_strip_char(char *src, char ch);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_LITE_UTILS_H_ */
