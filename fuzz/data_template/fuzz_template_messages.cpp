// What the device reads from the cloud's data-template and firmware messages:
// the field readers with their unescaping, control values stored into
// properties of every type, the firmware update command, and JSON string
// escaping round trips. Input: one downstream payload.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/device_cloud/nubra_iot_import.h"
#include "services/data_template/data_template_client.h"
#include "services/data_template/data_template_json.h"
#include "services/ota/ota_internal.h"
#include "utils_json_escape.h"
#include "../fuzz_check.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    IOT_Log_Set_Level(eLOG_DISABLE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const char *json = text.c_str();  // cut at the first NUL, as the device's copy would be

    for (char *(*reader)(const char *) :
         {parse_client_token, parse_template_method_type, parse_status_return, parse_template_get_control,
          parse_template_cmd_control, parse_action_id})
        HAL_Free(reader(json));
    int32_t code;
    uint32_t ts;
    parse_code_return(json, &code);
    parse_time_stamp(json, &ts);

    int32_t i32;
    int16_t i16;
    int8_t i8;
    uint32_t u32;
    uint16_t u16;
    uint8_t u8, b;
    float f;
    double d;
    char s[8] = "", arr[16] = "", member[4] = "";
    sDataPoint members[1] = {{{"m", member, {sizeof(member)}, JSTRING}, eNOCHANGE}};
    DeviceProperty props[] = {
        {"i32", &i32, {0}, JINT32},     {"i16", &i16, {0}, JINT16},        {"i8", &i8, {0}, JINT8},
        {"u32", &u32, {0}, JUINT32},    {"u16", &u16, {0}, JUINT16},       {"u8", &u8, {0}, JUINT8},
        {"f", &f, {0}, JFLOAT},         {"d", &d, {0}, JDOUBLE},           {"b", &b, {0}, JBOOL},
        {"s", s, {sizeof(s)}, JSTRING}, {"a", arr, {sizeof(arr)}, JARRAY}, {"o", members, {1}, JOBJECT},
    };
    for (DeviceProperty &p : props) {
        update_value_if_key_match(json, &p);
        if (p.type == JSTRING || p.type == JARRAY)
            CHECK(strnlen(static_cast<char *>(p.data), p.data_buff_len) < p.data_buff_len);
    }

    char *type = nullptr, *url = nullptr, *url2 = nullptr, *version = nullptr;
    char md5[OTA_MD5_TEXT_LEN + 1];
    uint32_t file_size = 0;
    if (nubra_otalib_get_params(json, &type, &url, &url2, &version, md5, &file_size) == 0) {
        CHECK(file_size > 0 && strlen(md5) <= OTA_MD5_TEXT_LEN);
        char msg[OTA_REPORT_MSG_SIZE];
        nubra_otalib_gen_report_msg(msg, sizeof(msg), 0, version, 50, IOT_OTAR_DOWNLOADING);
    }
    for (char *p : {type, url, url2, version}) HAL_Free(p);

    // Any text escapes to a body that reads back without error.
    std::string escaped(utils_json_escaped_len(json) + 1, '\0');
    const int n = utils_json_escape(&escaped[0], escaped.size(), json);
    CHECK(n >= 0 && static_cast<size_t>(n) + 1 == escaped.size());
    CHECK(utils_json_unescape(&escaped[0]) == 0);
    std::string copy = text;
    utils_json_unescape(&copy[0]);
    return 0;
}
