/*
 * Writes and reads AMF0 values in the caller's buffer, between a cursor p and its bound end.
 * Writers and readers return the position behind the value, or null when it does not fit or match.
 * Since room refuses a null cursor, calls can be chained and the result checked once at the end. A
 * caller builds an object from its opening marker, then name and value pairs, then the end marker.
 * Skipping walks the same layout and recurses into nested containers, with depth as the limit.
 */
#include "amf0.h"

#include <cstring>

#include "byte_order.h"

namespace {

using media::be16;
using media::be32;
using media::put_be16;
using media::put_be32;

// p == end is valid and has room for 0 bytes. Without p <= end, a negative distance would turn
// into a huge size in the cast.
bool room(const uint8_t *p, const uint8_t *end, size_t n) {
    return p && end && p <= end && static_cast<size_t>(end - p) >= n;
}

// Big-endian on every host, as the bytes come from shifts: 1.0 goes out as 3F F0 and six zero
// bytes. No bound is checked here; the caller has done it.
uint8_t *put_double(uint8_t *p, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 7; i >= 0; --i) *p++ = static_cast<uint8_t>(bits >> (8 * i));
    return p;
}

double get_double(const uint8_t *p) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

}  // namespace

extern "C" {

uint8_t *amf0_write_number(uint8_t *p, const uint8_t *end, double value) {
    if (!room(p, end, 9)) return nullptr;
    *p++ = AMF0_NUMBER;
    return put_double(p, value);
}

uint8_t *amf0_write_boolean(uint8_t *p, const uint8_t *end, int value) {
    if (!room(p, end, 2)) return nullptr;
    p[0] = AMF0_BOOLEAN;
    p[1] = value ? 1 : 0;
    return p + 2;
}

// The length picks the form: 65535 bytes still take the 3-byte head, 65536 take the long string's
// 5.
uint8_t *amf0_write_string(uint8_t *p, const uint8_t *end, const char *s, size_t len) {
    if (!s && len) return nullptr;
    if (len > 0xFFFFFFFFu) return nullptr;
    const bool is_long = len > 0xFFFF;
    const size_t head = is_long ? 5 : 3;
    // Two checks instead of one for head + len, a sum that could wrap where size_t has 32 bits.
    if (!room(p, end, head) || !room(p + head, end, len)) return nullptr;
    if (is_long) {
        *p = AMF0_LONG_STRING;
        put_be32(p + 1, static_cast<uint32_t>(len));
    } else {
        *p = AMF0_STRING;
        put_be16(p + 1, static_cast<uint16_t>(len));
    }
    // An empty string may come with a null s, which memcpy must not get.
    if (len) std::memcpy(p + head, s, len);
    return p + head + len;
}

uint8_t *amf0_write_null(uint8_t *p, const uint8_t *end) {
    if (!room(p, end, 1)) return nullptr;
    *p = AMF0_NULL;
    return p + 1;
}

uint8_t *amf0_write_object(uint8_t *p, const uint8_t *end) {
    if (!room(p, end, 1)) return nullptr;
    *p = AMF0_OBJECT;
    return p + 1;
}

// The count is written as given; the properties and the end marker are still the caller's to
// write.
uint8_t *amf0_write_ecma_array(uint8_t *p, const uint8_t *end, uint32_t count) {
    if (!room(p, end, 5)) return nullptr;
    *p = AMF0_ECMA_ARRAY;
    put_be32(p + 1, count);
    return p + 5;
}

uint8_t *amf0_write_object_end(uint8_t *p, const uint8_t *end) {
    if (!room(p, end, 3)) return nullptr;
    p[0] = 0;
    p[1] = 0;
    p[2] = AMF0_OBJECT_END;
    return p + 3;
}

// Names carry no type marker and have only a 16-bit length, so there is no long form to fall back
// on.
uint8_t *amf0_write_property_name(uint8_t *p, const uint8_t *end, const char *name, size_t len) {
    if (!name || len > 0xFFFF || !room(p, end, 2) || !room(p + 2, end, len)) return nullptr;
    put_be16(p, static_cast<uint16_t>(len));
    std::memcpy(p + 2, name, len);
    return p + 2 + len;
}

const uint8_t *amf0_read_number(const uint8_t *p, const uint8_t *end, double *value) {
    if (!room(p, end, 9) || p[0] != AMF0_NUMBER) return nullptr;
    if (value) *value = get_double(p + 1);
    return p + 9;
}

const uint8_t *amf0_read_boolean(const uint8_t *p, const uint8_t *end, int *value) {
    if (!room(p, end, 2) || p[0] != AMF0_BOOLEAN) return nullptr;
    if (value) *value = p[1] ? 1 : 0;
    return p + 2;
}

// *s points into the input: it is not terminated and lives only as long as that buffer. On failure
// neither output is touched.
const uint8_t *amf0_read_string(const uint8_t *p, const uint8_t *end, const char **s, size_t *len) {
    if (!room(p, end, 1)) return nullptr;
    size_t head, n;
    if (p[0] == AMF0_STRING && room(p, end, 3)) {
        head = 3;
        n = be16(p + 1);
    } else if (p[0] == AMF0_LONG_STRING && room(p, end, 5)) {
        head = 5;
        n = be32(p + 1);
    } else {
        return nullptr;
    }
    if (!room(p + head, end, n)) return nullptr;
    if (s) *s = reinterpret_cast<const char *>(p + head);
    if (len) *len = n;
    return p + head + n;
}

// An end marker's two zero bytes also read as an empty name, so ask amf0_is_object_end first.
const uint8_t *amf0_read_property_name(const uint8_t *p, const uint8_t *end, const char **name, size_t *len) {
    if (!room(p, end, 2)) return nullptr;
    const size_t n = be16(p);
    if (!room(p + 2, end, n)) return nullptr;
    if (name) *name = reinterpret_cast<const char *>(p + 2);
    if (len) *len = n;
    return p + 2 + n;
}

int amf0_is_object_end(const uint8_t *p, const uint8_t *end) {
    return room(p, end, 3) && p[0] == 0 && p[1] == 0 && p[2] == AMF0_OBJECT_END;
}

// Data that stops inside a name or value still gives null. At depth -1 an empty container passes,
// but a first property fails in amf0_skip_value.
static const uint8_t *skip_properties(const uint8_t *p, const uint8_t *end, int depth) {
    // Properties until the end marker; a container cut short by the end of data ends there.
    while (p && p < end) {
        if (amf0_is_object_end(p, end)) return p + 3;
        p = amf0_read_property_name(p, end, nullptr, nullptr);
        if (p) p = amf0_skip_value(p, end, depth);
    }
    return p;
}

const uint8_t *amf0_skip_value(const uint8_t *p, const uint8_t *end, int depth) {
    if (!room(p, end, 1) || depth < 0) return nullptr;
    switch (p[0]) {
        case AMF0_NUMBER:
            return room(p, end, 9) ? p + 9 : nullptr;
        case AMF0_BOOLEAN:
            return room(p, end, 2) ? p + 2 : nullptr;
        case AMF0_STRING:
        case AMF0_LONG_STRING:
            return amf0_read_string(p, end, nullptr, nullptr);
        case AMF0_XML_DOCUMENT: {
            if (!room(p, end, 5)) return nullptr;
            const size_t n = be32(p + 1);
            return room(p + 5, end, n) ? p + 5 + n : nullptr;
        }
        case AMF0_NULL:
        case AMF0_UNDEFINED:
        case AMF0_UNSUPPORTED:
            return p + 1;
        case AMF0_REFERENCE:
            return room(p, end, 3) ? p + 3 : nullptr;
        case AMF0_DATE:
            return room(p, end, 11) ? p + 11 : nullptr;
        case AMF0_OBJECT:
            return skip_properties(p + 1, end, depth - 1);
        case AMF0_TYPED_OBJECT: {
            const uint8_t *q = amf0_read_property_name(p + 1, end, nullptr, nullptr);
            return q ? skip_properties(q, end, depth - 1) : nullptr;
        }
        case AMF0_ECMA_ARRAY:
            // The array's count is ignored; the end marker decides where it stops.
            return room(p, end, 5) ? skip_properties(p + 5, end, depth - 1) : nullptr;
        // No names and no end marker here, so data that ends before the count is reached gives
        // null.
        case AMF0_STRICT_ARRAY: {
            if (!room(p, end, 5)) return nullptr;
            uint32_t n = be32(p + 1);
            const uint8_t *q = p + 5;
            // Every value takes at least one byte, so the count is bounded by the data.
            while (n-- > 0 && q) q = amf0_skip_value(q, end, depth - 1);
            return q;
        }
        // The length of an unknown type can't be told, so nothing behind it could be found.
        default:
            return nullptr;
    }
}

}  // extern "C"
