#ifndef NUBRA_UTILS_JSON_ESCAPE_H_
#define NUBRA_UTILS_JSON_ESCAPE_H_

/* JSON string bodies: writing any text between two double quotes, and reading
 * one back. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes src escaped for the inside of a JSON string, and a terminator, into
 * out[0..out_size): '"', '\\' and control characters become escapes, and bytes
 * that are not valid UTF-8 become U+FFFD. Returns the length written (without
 * the terminator), or -1 when it does not fit (out then holds an empty text
 * when out_size > 0). A NULL src is written as the empty text. */
int utils_json_escape(char *out, size_t out_size, const char *src);

/* Length utils_json_escape would write for src, terminator not counted. */
size_t utils_json_escaped_len(const char *src);

/* Replaces the escapes of a JSON string body, in place, by the characters they
 * stand for (\u escapes as UTF-8, lone surrogates as U+FFFD). Returns 0, or -1
 * for an unknown or cut escape (the text is then left as it was). */
int utils_json_unescape(char *text);

/* The value at a key path (as LITE_json_value_of gives it) with a string
 * value unescaped: a heap text (HAL_Free), or NULL when the key is absent or
 * its string holds a broken escape. */
char *utils_json_value_unescaped(const char *key, const char *json);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_UTILS_JSON_ESCAPE_H_ */
