// Any bytes: the checks stay inside the text, and a found value lies inside it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <initializer_list>

#include "hx_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A copy of exactly `size` bytes, so that reading past it is caught.
    char *text = static_cast<char *>(malloc(size ? size : 1));
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(data[i]);
    hx_json_validate(text, size);
    for (const char *key : {"errcode", "device_key", "svr_timestamp", "a"}) {
        size_t key_len = 0;
        while (key[key_len]) ++key_len;
        const char *value = nullptr;
        size_t value_len = 0;
        if (hx_json_search(text, size, key, key_len, &value, &value_len) == 1) {
            if (value < text || value + value_len > text + size) abort();
        }
    }
    free(text);
    return 0;
}
