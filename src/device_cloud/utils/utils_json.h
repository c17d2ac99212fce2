#ifndef NUBRA_UTILS_JSON_H_
#define NUBRA_UTILS_JSON_H_

/* Light JSON helpers over the flat scanner: value lookup by key path with a
 * heap copy of the value, conversions of value texts, and arrays of numbers,
 * strings and objects. Values returned are allocated with HAL_Malloc and freed
 * by the caller with HAL_Free. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "json_parser.h"
#include "nubra_iot_export_data_template.h" /* JsonDataType */
#include "lite_utils.h"
#include "utils_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Value at a key path ("a.b.c": each name a member of the value found so far),
 * or NULL. A string comes without its quotes and with its escapes as written;
 * an object or array as its raw text; a number, boolean or null as its
 * literal text. */
char *LITE_json_value_of(const char *key, const char *src);
/* The same, also giving the value's kind: tells the literal null (JSNULL)
 * from a string such as "null" or "nullable" (JSSTRING). */
char *LITE_json_value_of_ex(const char *key, const char *src, JSONTYPE *kind);
/* LITE_json_value_of with every backslash removed. */
char *LITE_json_string_value_strip_transfer(const char *key, const char *src);

/* Keys of the object, nested ones as dotted names after their parent, in one
 * process-wide list of heap texts that ends with an entry without key. Call
 * with an empty prefix; not re-entrant, for one thread. */
List *LITE_json_keys_of(const char *src, const char *prefix);
void LITE_json_keys_release(List *keylist);

/* Conversions of a value text: 0, or NUBRA_ERR_FAILURE when the text does not
 * start with a number of that kind. */
int LITE_get_int32(int32_t *value, const char *src);
int LITE_get_int16(int16_t *value, const char *src);
int LITE_get_int8(int8_t *value, const char *src);
int LITE_get_uint32(uint32_t *value, const char *src);
int LITE_get_uint16(uint16_t *value, const char *src);
int LITE_get_uint8(uint8_t *value, const char *src);
int LITE_get_float(float *value, const char *src);
int LITE_get_double(double *value, const char *src);
/* False only for exactly "false". */
int LITE_get_boolean(bool *value, const char *src);
/* Copies at most capacity - 1 characters and a terminator into value, which
 * holds capacity bytes; a zero capacity gives NUBRA_ERR_FAILURE. */
int LITE_get_string(char *value, const char *src, uint16_t capacity);

/* Numbers of the array into consecutive 4-byte slots (int32 or float); returns
 * the count stored, or NUBRA_ERR_FAILURE for another kind. The text is
 * modified while it is walked and restored afterwards. */
int LITE_dt_parse_primitive_array(void *out, int out_bytes, char *arr, JsonDataType type);
/* String elements into count texts of text_size bytes each (out[count][text_size]),
 * cut and terminated; returns the count stored. */
int LITE_dt_parse_str_array(char *out, int count, int text_size, char *arr);

/* Parses one object element (a terminated text of obj_len characters) into a
 * slot of slot_size bytes; 0 when parsed. */
typedef int (*json_object_parse_t)(const char *obj, size_t obj_len, void *slot, size_t slot_size);
/* Hands each object element, terminated in place, to parse with the next slot
 * of elem_size bytes while a whole slot remains; returns the count handed over. */
int LITE_dt_parse_obj_array(void *out, int out_bytes, int elem_size, char *arr, json_object_parse_t parse);

/* "[v1,v2,...]" of values_bytes / 4 int32 or float values ("[]" for none);
 * 0, NUBRA_ERR_FAILURE for another kind, NUBRA_ERR_JSON when out is too small. */
int LITE_dt_format_primitive_array(char *out, int size, const void *values, int values_bytes,
                                   JsonDataType type);
/* "[t1, t2, ...]" of ready JSON texts ("[]" for none); 0 or NUBRA_ERR_FAILURE. */
int LITE_dt_format_strobj_array(char *out, int size, const char *const *texts, int count);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_UTILS_JSON_H_ */
