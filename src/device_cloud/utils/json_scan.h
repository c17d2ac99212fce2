// Member lookup shared by the scanner's public lookup and the light JSON helpers.
#ifndef DEVICE_CLOUD_UTILS_JSON_SCAN_H_
#define DEVICE_CLOUD_UTILS_JSON_SCAN_H_

#include <stddef.h>

#include "json_parser.h"

namespace json_scan {

struct Value {
    const char *ptr = nullptr;
    int len = 0;
    int type = JSNONE;
};

// Top-level member key[0..key_len) of the object in text[0..len); null values included.
bool find_member(const char *text, int len, const char *key, size_t key_len, Value *out);

}  // namespace json_scan

#endif  // DEVICE_CLOUD_UTILS_JSON_SCAN_H_
