// JSON writing and field reading of the data-template messages. Private to the library.
//
// Writers append at the end of the terminated text already in buf[0..size)
// and end each member with a comma; a closing writer then writes its closing
// text over the last character. Texts that come from the application or the
// cloud are written escaped; those read back are unescaped.
#ifndef NUBRA_DATA_TEMPLATE_JSON_H_
#define NUBRA_DATA_TEMPLATE_JSON_H_

#include <atomic>
#include <stddef.h>
#include <stdint.h>

#include "json_parser.h"
#include "nubra_iot_export_data_template.h"

// NUBRA_ERR_JSON_BUFFER_TRUNCATED when a formatted length rc reaches max (or
// formatting failed), else 0.
int check_snprintf_return(int rc, size_t max);
// Appends formatted text: 0, NUBRA_ERR_JSON_BUFFER_TOO_SMALL (1 byte of room
// or less, nothing written) or NUBRA_ERR_JSON_BUFFER_TRUNCATED (text cut).
int template_json_append(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Appends text escaped, without quotes.
int template_json_append_escaped(char *buf, size_t size, const char *text);
// Appends text as a quoted JSON string ("null" unquoted for none).
int template_json_append_string(char *buf, size_t size, const char *text);
// Writes text over the last character of the text in buf.
int template_json_close(char *buf, size_t size, const char *text);
// Writes {"clientToken":"<prefix>-<n>"} from the start of buf, n the counter
// taken and incremented.
int build_empty_json(std::atomic<uint32_t> *token_num, char *buf, size_t size, const char *prefix);
// Appends "key":value, for property reports (booleans as true/false, objects member by member).
int put_json_node(char *buf, size_t size, const DeviceProperty *pJsonNode);
// Appends "key":value, for event parameters and action outputs (booleans as
// 0/1, objects and arrays as ready JSON text).
int template_put_json_node(char *buf, size_t size, const char *key, const void *data, JsonDataType type);
// Shifts the text from pos on to the right and copies src in; dest must have room.
void insert_str(char *dest, const char *src, size_t pos);

// Field readers: a heap copy (HAL_Free) of the value, string values unescaped;
// none when the key is absent or its string value holds a broken escape.
char *parse_client_token(const char *json);
char *parse_template_method_type(const char *json);
char *parse_status_return(const char *json);
char *parse_template_get_control(const char *json);
char *parse_template_cmd_control(const char *json);
char *parse_action_id(const char *json);
char *parse_action_input(const char *json);
bool parse_code_return(const char *json, int32_t *code);
bool parse_time_stamp(const char *json, uint32_t *timestamp);
// Stores a value read from the cloud (text, of JSON kind kind) into data as an
// integer, float or boolean of type; *rc is 0, or NUBRA_ERR_FAILURE with nothing
// stored when the value is no number of that type (an integer must be whole and
// within the type's range, a float finite and within its range). False, nothing
// stored, for any other type.
bool template_store_scalar(JsonDataType type, void *data, const char *text, JSONTYPE kind, int *rc);

// A property's scalar is written by the thread that takes the cloud's controls and read by
// whichever thread reports it: whole-word accesses, so neither sees a torn value.
template <typename T>
void template_scalar_store(void *data, T value) {
    __atomic_store(static_cast<T *>(data), &value, __ATOMIC_RELAXED);
}
template <typename T>
T template_scalar_load(const void *data) {
    T value;
    __atomic_load(static_cast<const T *>(data), &value, __ATOMIC_RELAXED);
    return value;
}

// A heap text freed at the end of the scope.
class HeapText {
  public:
    explicit HeapText(char *p = nullptr) : p_(p) {}
    ~HeapText();
    HeapText(const HeapText &) = delete;
    HeapText &operator=(const HeapText &) = delete;
    char *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    char *p_;
};

#endif  // NUBRA_DATA_TEMPLATE_JSON_H_
