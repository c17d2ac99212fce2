#ifndef AMF0_H_
#define AMF0_H_

/* AMF0 values as FLV script tags carry them. All multi-byte fields are big-endian.
 *
 *   number       00 | IEEE-754 double (8)
 *   boolean      01 | u8
 *   string       02 | u16 length | bytes
 *   object       03 | { u16 name length | name | value }* | 00 00 09
 *   null         05
 *   ECMA array   08 | u32 count (a hint) | properties as in an object | 00 00 09
 *   strict array 0A | u32 count | values
 *   date         0B | double | s16 time zone
 *   long string  0C | u32 length | bytes
 *
 * Writers return the position behind what they wrote, or NULL when it does not
 * fit before `end`. Readers expect the type marker at `p` and return the position
 * behind the value, or NULL when the value is of another type or runs past `end`. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum amf0_type_e {
    AMF0_NUMBER = 0x00,
    AMF0_BOOLEAN = 0x01,
    AMF0_STRING = 0x02,
    AMF0_OBJECT = 0x03,
    AMF0_MOVIECLIP = 0x04,
    AMF0_NULL = 0x05,
    AMF0_UNDEFINED = 0x06,
    AMF0_REFERENCE = 0x07,
    AMF0_ECMA_ARRAY = 0x08,
    AMF0_OBJECT_END = 0x09,
    AMF0_STRICT_ARRAY = 0x0A,
    AMF0_DATE = 0x0B,
    AMF0_LONG_STRING = 0x0C,
    AMF0_UNSUPPORTED = 0x0D,
    AMF0_XML_DOCUMENT = 0x0F,
    AMF0_TYPED_OBJECT = 0x10,
};

uint8_t *amf0_write_number(uint8_t *p, const uint8_t *end, double value);
uint8_t *amf0_write_boolean(uint8_t *p, const uint8_t *end, int value);
/* A string of more than 65535 bytes is written as a long string. */
uint8_t *amf0_write_string(uint8_t *p, const uint8_t *end, const char *s, size_t len);
uint8_t *amf0_write_null(uint8_t *p, const uint8_t *end);
uint8_t *amf0_write_object(uint8_t *p, const uint8_t *end);
uint8_t *amf0_write_ecma_array(uint8_t *p, const uint8_t *end, uint32_t count);
uint8_t *amf0_write_object_end(uint8_t *p, const uint8_t *end);
/* The name of an object or ECMA-array property (no marker); the value follows. */
uint8_t *amf0_write_property_name(uint8_t *p, const uint8_t *end, const char *name, size_t len);

const uint8_t *amf0_read_number(const uint8_t *p, const uint8_t *end, double *value);
const uint8_t *amf0_read_boolean(const uint8_t *p, const uint8_t *end, int *value);
/* string or long string; *s points into the input and is not terminated */
const uint8_t *amf0_read_string(const uint8_t *p, const uint8_t *end, const char **s, size_t *len);
const uint8_t *amf0_read_property_name(const uint8_t *p, const uint8_t *end, const char **name, size_t *len);
/* True when p starts the 00 00 09 end of an object or ECMA array. */
int amf0_is_object_end(const uint8_t *p, const uint8_t *end);
/* Any value, nested containers included up to `depth` levels. */
const uint8_t *amf0_skip_value(const uint8_t *p, const uint8_t *end, int depth);

#ifdef __cplusplus
}
#endif

#endif /* AMF0_H_ */
