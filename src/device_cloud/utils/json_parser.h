#ifndef NUBRA_JSON_PARSER_H_
#define NUBRA_JSON_PARSER_H_

/* Flat JSON scanner: finds members and array elements directly in the text,
 * without a tree, without allocating and without writing into the text. It
 * does not validate; its grammar is only this:
 *
 *   value starts at   "  string (value begins after the quote, length without quotes)
 *                     - or digit  number: digits and '.' (a sign only first, no exponent)
 *                     [ {  array / object: up to the bracket of its own kind that
 *                          balances the count (brackets inside strings count too)
 *                     t T f F  boolean "true"/"TRUE"/"false"/"FALSE" (else length 0)
 *                     n N      null "null"/"NULL" (else length 0)
 *   everything else before a value is skipped; keys are the text between two
 *   double quotes (no escapes), followed by ':'.
 *
 * Every walk is bounded by its end pointer (or the text's terminator when the
 * end is NULL): nothing is read past it. */

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    JSNONE = -1,
    JSSTRING = 0,
    JSOBJECT = 1,
    JSARRAY = 2,
    JSNUMBER = 3,
    JSBOOLEAN = 4,
    JSNULL = 5,
    JSTYPEMAX = 6
} JSONTYPE;

/* Scan kinds. */
#define JSOBJECT_SCAN 1 /* members of an object */
#define JSARRAY_SCAN 2  /* elements of an array */

/* Callback of json_parse_name_value; return JSON_PARSE_STOP to end the walk. */
#define JSON_PARSE_STOP 2
typedef int (*json_parse_cb)(const char *key, int key_len, const char *val, int val_len, int val_type,
                             void *context);

/* Skips spaces (' ' only); the position of '{' (JSOBJECT_SCAN) or '[' (JSARRAY_SCAN),
 * or NULL. */
const char *json_get_object(int type, const char *str, const char *str_end);

/* Finds the next member (JSOBJECT_SCAN: key and value) or element (JSARRAY_SCAN)
 * from str and returns the position after its value, or NULL when there is none
 * (then *val_type is JSNONE and *val_len 0). An array walk starts after the '['. */
const char *json_get_next_object(int type, const char *str, const char *str_end, const char **key,
                                 int *key_len, const char **val, int *val_len, int *val_type);

/* Hands every top-level member with a non-empty key and value of the object
 * in the first len bytes of text to cb. 0 when at least one member was handed
 * over, -1 otherwise. */
int json_parse_name_value(const char *text, int len, json_parse_cb cb, void *context);

/* Value of the top-level member named name, or NULL. The length and kind are
 * stored in the out-arguments given; with val_type given, a null value gives
 * NULL (and *val_type JSNULL). */
const char *json_get_value_by_name(const char *text, int len, const char *name, int *val_len, int *val_type);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_JSON_PARSER_H_ */
