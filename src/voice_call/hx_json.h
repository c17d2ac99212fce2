#ifndef HX_JSON_H_
#define HX_JSON_H_

// In-place JSON checks for the service's replies and the identity file; nothing is allocated.

#include <stddef.h>

// 1 when text[0, len) is exactly one JSON value (RFC 8259) with surrounding white space,
// nested at most HX_JSON_MAX_DEPTH deep; else 0.
constexpr int HX_JSON_MAX_DEPTH = 32;
int hx_json_validate(const char *text, size_t len);

// 1 when the top-level object of text has the member key (compared with the key as written,
// escapes included; the first of duplicates wins). *value then points into text: for a string
// the characters between the quotes (still escaped), for anything else the whole token.
int hx_json_search(const char *text, size_t len, const char *key, size_t key_len, const char **value,
                   size_t *value_len);

#endif  // HX_JSON_H_
