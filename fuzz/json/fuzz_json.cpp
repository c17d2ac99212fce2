// The JSON scanner and the light JSON helpers on untrusted text. Input: an
// optional key path on the first line, then the document.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "json_parser.h"
#include "ekora/device_cloud/nubra_iot_export.h"
#include "utils_json.h"

namespace {

volatile unsigned g_sink;

void touch(const char *p, int n) {
    unsigned s = 0;
    for (int i = 0; i < n; ++i) s += static_cast<unsigned char>(p[i]);
    g_sink = g_sink + s;
}

int on_member(const char *key, int key_len, const char *val, int val_len, int, void *) {
    touch(key, key_len);
    touch(val, val_len);
    return 0;
}

int on_object(const char *obj, size_t len, void *slot, size_t slot_size) {
    touch(obj, static_cast<int>(len));
    if (strlen(obj) != len) abort();  // the element must arrive terminated at its length
    memset(slot, 0, slot_size);
    return 0;
}

void lookup(const char *path, const char *doc) {
    char *v = LITE_json_value_of(path, doc);
    if (v) {
        touch(v, static_cast<int>(strlen(v)));
        HAL_Free(v);
    }
    JSONTYPE kind;
    v = LITE_json_value_of_ex(path, doc, &kind);
    HAL_Free(v);
}

// Walks a copy without terminator, bounded only by its end pointer.
void walk_unterminated(const std::string &doc, int scan) {
    const size_t n = doc.size();
    std::unique_ptr<char[]> buf(new char[n ? n : 1]);
    memcpy(buf.get(), doc.data(), n);
    const char *end = buf.get() + n;
    const char *p = json_get_object(scan, buf.get(), end);
    if (!p) p = buf.get();
    if (scan == JSARRAY_SCAN && p < end) ++p;
    const char *key = nullptr, *val = nullptr;
    int key_len = 0, val_len = 0, type = 0;
    while ((p = json_get_next_object(scan, p, end, &key, &key_len, &val, &val_len, &type))) {
        if (val) touch(val, val_len);
        if (scan == JSOBJECT_SCAN && key) touch(key, key_len);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    IOT_Log_Set_Level(eLOG_DISABLE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    std::string path = "a.b";
    std::string doc = input;
    const size_t nl = input.find('\n');
    if (nl != std::string::npos && nl <= 64) {
        path = input.substr(0, nl);
        doc = input.substr(nl + 1);
    }
    const char *text = doc.c_str();  // terminated at the first NUL of the input, if any
    const int len = static_cast<int>(strlen(text));

    lookup(path.c_str(), text);
    lookup("key_deviceinfo.deviceSecret", text);
    lookup("params", text);

    json_parse_name_value(text, len, on_member, nullptr);
    json_parse_name_value(text, len / 2 + 1, on_member, nullptr);
    json_parse_name_value(text, len + 16, on_member, nullptr);
    int vlen = 0, vtype = 0;
    const char *v = json_get_value_by_name(text, len, path.c_str(), &vlen, &vtype);
    if (v) touch(v, vlen);

    walk_unterminated(doc, JSOBJECT_SCAN);
    walk_unterminated(doc, JSARRAY_SCAN);

    // The array walks modify their text while they run and must restore it.
    std::string arr(text);
    const std::string before = arr;
    int32_t ints[8];
    LITE_dt_parse_primitive_array(ints, sizeof(ints), &arr[0], JINT32);
    float floats[8];
    LITE_dt_parse_primitive_array(floats, sizeof(floats), &arr[0], JFLOAT);
    char strs[4][16];
    LITE_dt_parse_str_array(&strs[0][0], 4, 16, &arr[0]);
    unsigned char slots[3][24];
    LITE_dt_parse_obj_array(slots, sizeof(slots), 24, &arr[0], on_object);
    if (arr != before) abort();

    List *keys = LITE_json_keys_of(text, "");
    LITE_json_keys_release(keys);
    return 0;
}
