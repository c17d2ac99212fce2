// JSON writing and field reading of the data-template messages.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <atomic>
#include <string>

#include "nubra_iot_export_error.h"
#include "nubra_iot_import.h"
#include "services/data_template/data_template_json.h"

// Stores a control or sync value into a property: the library's own routine (private).
bool update_value_if_key_match(const char *json, DeviceProperty *pProperty);

namespace {

// put_json_node (report) or template_put_json_node (events, actions) of one value into a fresh buffer.
std::string report_of(const DeviceProperty &p, int *rc = nullptr, size_t size = 512) {
    // The buffer starts as all zero bytes, so the writer sees an empty string. Returning through
    // c_str() cuts the result at the first terminator, which keeps the unused padding out of the
    // comparisons.
    std::string buf(size, '\0');
    int r = put_json_node(&buf[0], size, &p);
    if (rc) *rc = r;
    return buf.c_str();
}

// For payloads that are expected to fit. EXPECT_EQ is used because the ASSERT macros return void
// and would not compile in a function that returns a string.
std::string event_of(const char *key, const void *data, JsonDataType type) {
    char buf[512] = {0};
    EXPECT_EQ(template_put_json_node(buf, sizeof(buf), key, data, type), 0);
    return buf;
}

// The property keeps the caller's pointers and copies nothing, so key and data must outlive it.
// Value initialisation zeroes the fields not set here; objects must still fill in struct_obj_num
// themselves.
DeviceProperty prop(const char *key, void *data, JsonDataType type, uint16_t len = 0) {
    DeviceProperty p{};
    p.key = key;
    p.data = data;
    p.type = type;
    p.data_buff_len = len;
    return p;
}

// Each value is written as a key, a colon, the value and a trailing comma, so that members can be
// appended one after another. A null key prints as "null", and a null data pointer gives the value
// null.
TEST(TemplateJson, PropertyValuesByType) {
    int32_t i32 = -5;
    int16_t i16 = -300;
    int8_t i8 = -7;
    // Above the int32_t maximum of 2147483647: printed as signed, it would come out as -294967296.
    uint32_t u32 = 4000000000u;
    uint16_t u16 = 65535;
    uint8_t u8 = 255;
    float f = 1.5f;
    double d = -2.25;
    // JSON has no notation for NaN or infinity, so both must be reported as null to keep the
    // document parsable.
    float nan_f = NAN;
    double inf_d = INFINITY;
    // Two rather than one, to show that a nonzero byte other than 1 also prints as true.
    uint8_t yes = 2, no = 0;
    char text[32] = "say \"hi\"\n";
    char arr[32] = "[1,2,3]";
    // Array text is copied in unquoted. Empty text would leave nothing after the colon, hence the
    // expected null.
    char empty_arr[8] = "";
    struct Case {
        DeviceProperty p;
        const char *want;
    };
    const Case cases[] = {
        {prop("i32", &i32, JINT32), "\"i32\":-5,"},
        {prop("i16", &i16, JINT16), "\"i16\":-300,"},
        {prop("i8", &i8, JINT8), "\"i8\":-7,"},
        {prop("u32", &u32, JUINT32), "\"u32\":4000000000,"},
        {prop("u16", &u16, JUINT16), "\"u16\":65535,"},
        {prop("u8", &u8, JUINT8), "\"u8\":255,"},
        {prop("f", &f, JFLOAT), "\"f\":1.500000,"},
        {prop("d", &d, JDOUBLE), "\"d\":-2.250000,"},
        {prop("nan", &nan_f, JFLOAT), "\"nan\":null,"},
        {prop("inf", &inf_d, JDOUBLE), "\"inf\":null,"},
        {prop("on", &yes, JBOOL), "\"on\":true,"},
        {prop("off", &no, JBOOL), "\"off\":false,"},
        {prop("name", text, JSTRING, sizeof(text)), "\"name\":\"say \\\"hi\\\"\\n\","},
        {prop("arr", arr, JARRAY, sizeof(arr)), "\"arr\":[1,2,3],"},
        {prop("arr0", empty_arr, JARRAY, sizeof(empty_arr)), "\"arr0\":null,"},
        {prop("k\"ey", &i32, JINT32), "\"k\\\"ey\":-5,"},
        {prop(nullptr, &i32, JINT32), "\"null\":-5,"},
        {prop("nodata", nullptr, JINT32), "\"nodata\":null,"},
    };
    for (const Case &c : cases) EXPECT_EQ(report_of(c.p), c.want) << c.want;
}

TEST(TemplateJson, ObjectsPrintTheirKeyedMembers) {
    int32_t x = 3;
    uint8_t b = 1;
    char s[16] = "v";
    // The second member has no key and must vanish from the output. This differs from a property
    // passed directly, whose null key prints as "null".
    sDataPoint inner[2] = {{prop("b", &b, JBOOL), eNOCHANGE}, {prop(nullptr, &x, JINT32), eNOCHANGE}};
    DeviceProperty inner_obj = prop("in", inner, JOBJECT);
    // The data pointer carries no length, so this count has to match the number of elements in the
    // array.
    inner_obj.struct_obj_num = 2;
    sDataPoint members[3] = {
        {prop("x", &x, JINT32), eNOCHANGE}, {prop("s", s, JSTRING, 16), eNOCHANGE}, {inner_obj, eNOCHANGE}};
    DeviceProperty obj = prop("obj", members, JOBJECT);
    obj.struct_obj_num = 3;
    EXPECT_EQ(report_of(obj), "\"obj\":{\"x\":3,\"s\":\"v\",\"in\":{\"b\":true}},");

    // With its only member skipped, the object has no trailing comma to drop, and both braces must
    // still be there.
    sDataPoint keyless[1] = {{prop(nullptr, &x, JINT32), eNOCHANGE}};
    DeviceProperty none = prop("none", keyless, JOBJECT);
    none.struct_obj_num = 1;
    EXPECT_EQ(report_of(none), "\"none\":{},");
}

// Here booleans become 1 and 0 instead of true and false, and an object is passed as ready JSON
// text instead of an sDataPoint array. Strings are still quoted and escaped.
TEST(TemplateJson, EventAndActionValues) {
    uint8_t yes = 1, no = 0;
    int32_t n = 7;
    char obj[] = "{\"a\":1}";
    char arr[] = "[\"x\"]";
    char text[] = "tab\there";
    EXPECT_EQ(event_of("on", &yes, JBOOL), "\"on\":1,");
    EXPECT_EQ(event_of("off", &no, JBOOL), "\"off\":0,");
    EXPECT_EQ(event_of("n", &n, JINT32), "\"n\":7,");
    EXPECT_EQ(event_of("o", obj, JOBJECT), "\"o\":{\"a\":1},");
    EXPECT_EQ(event_of("a", arr, JARRAY), "\"a\":[\"x\"],");
    EXPECT_EQ(event_of("t", text, JSTRING), "\"t\":\"tab\\there\",");
}

TEST(TemplateJson, AppendsNeverOverrunTheBuffer) {
    char text[64] = "0123456789";
    DeviceProperty p = prop("k", text, JSTRING, sizeof(text));
    // "k":"0123456789", is 17 characters: 18 bytes hold it.
    int rc = -1;
    EXPECT_EQ(report_of(p, &rc, 18), "\"k\":\"0123456789\",");
    EXPECT_EQ(rc, 0);
    // The first 16 characters and their terminator fill all 17 bytes.
    report_of(p, &rc, 17);  // the closing comma finds one byte of room
    EXPECT_EQ(rc, NUBRA_ERR_JSON_BUFFER_TOO_SMALL);

    // The writer is told 10 bytes while the array has 24, so a write past the limit lands in the
    // '#' bytes and is seen without leaving the array.
    char guarded[24];
    memset(guarded, '#', sizeof(guarded));
    // The '#' fill has no terminator, so the text to append to must be made an empty string first.
    guarded[0] = '\0';
    EXPECT_EQ(put_json_node(guarded, 10, &p), NUBRA_ERR_JSON_BUFFER_TRUNCATED);
    for (size_t i = 10; i < sizeof(guarded); ++i) EXPECT_EQ(guarded[i], '#') << i;

    // Three characters and the terminator leave no room at all, which is reported as too small
    // with the old text kept. Below, "a" leaves room for one more character but "xy" needs two,
    // which counts as truncated.
    char full[4] = "abc";
    EXPECT_EQ(template_json_append(full, sizeof(full), "x"), NUBRA_ERR_JSON_BUFFER_TOO_SMALL);
    EXPECT_STREQ(full, "abc");
    char two[3] = "a";
    EXPECT_EQ(template_json_append(two, sizeof(two), "xy"), NUBRA_ERR_JSON_BUFFER_TRUNCATED);
    // snprintf returns the length it wanted to write, without the terminator. So 9 fits in 10
    // bytes, 10 does not, and a negative result is treated like a cut-off.
    EXPECT_EQ(check_snprintf_return(-1, 10), NUBRA_ERR_JSON_BUFFER_TRUNCATED);
    EXPECT_EQ(check_snprintf_return(9, 10), 0);
    EXPECT_EQ(check_snprintf_return(10, 10), NUBRA_ERR_JSON_BUFFER_TRUNCATED);
}

// The token is the given prefix, a dash and the counter's value before it is incremented. Three
// calls therefore use 0, 1 and 2 and leave the counter at 3.
TEST(TemplateJson, EmptyTokenDocumentCountsAndStaysInItsBuffer) {
    std::atomic<uint32_t> counter{0};
    char buf[128];
    ASSERT_EQ(build_empty_json(&counter, buf, sizeof(buf), "PID-dev"), 0);
    EXPECT_STREQ(buf, "{\"clientToken\":\"PID-dev-0\"}");
    ASSERT_EQ(build_empty_json(&counter, buf, sizeof(buf), nullptr), 0);
    EXPECT_STREQ(buf, "{\"clientToken\":\"null-1\"}");
    ASSERT_EQ(build_empty_json(&counter, buf, sizeof(buf), "a\"b"), 0);
    EXPECT_STREQ(buf, "{\"clientToken\":\"a\\\"b-2\"}");
    EXPECT_EQ(counter.load(), 3u);

    char small[24];
    memset(small, '#', sizeof(small));
    EXPECT_NE(build_empty_json(&counter, small, 16, "PID-dev"), 0);
    for (size_t i = 16; i < sizeof(small); ++i) EXPECT_EQ(small[i], '#') << i;
}

// The final comma is replaced by the brace, so the length stays the same. Empty text has no last
// character to replace and must be refused.
TEST(TemplateJson, CloseWritesOverTheLastCharacter) {
    char buf[16] = "{\"a\":1,";
    EXPECT_EQ(template_json_close(buf, sizeof(buf), "}"), 0);
    EXPECT_STREQ(buf, "{\"a\":1}");
    char empty[4] = "";
    EXPECT_NE(template_json_close(empty, sizeof(empty), "}"), 0);
}

// insert_str takes no buffer size, so the caller must provide the room: 19 characters plus 19
// inserted ones and the terminator fit in 64. Offset 1 is just behind the opening brace.
TEST(TemplateJson, InsertShiftsTheRest) {
    char buf[64] = "{\"clientToken\":\"t\"}";
    insert_str(buf, "\"method\":\"report\", ", 1);
    EXPECT_STREQ(buf, "{\"method\":\"report\", \"clientToken\":\"t\"}");
}

TEST(TemplateJson, FieldReaders) {
    const char doc[] =
        "{\"method\":\"control\",\"clientToken\":\"tok\\\"1\",\"code\":-16,\"status\":\"ok\","
        "\"timestamp\":1700000000,\"params\":{\"power\":1},\"data\":{\"control\":{\"x\":2}},\"actionId\":"
        "\"a1\"}";
    struct Case {
        char *(*reader)(const char *);
        const char *want;
    };
    // Strings come back without quotes and with escapes resolved, objects as their JSON text. The
    // control command and the action input both read "params", while the get reply reads "control"
    // inside "data".
    const Case cases[] = {
        {parse_template_method_type, "control"},
        {parse_client_token, "tok\"1"},
        {parse_status_return, "ok"},
        {parse_template_cmd_control, "{\"power\":1}"},
        {parse_template_get_control, "{\"x\":2}"},
        {parse_action_id, "a1"},
        {parse_action_input, "{\"power\":1}"},
    };
    for (const Case &c : cases) {
        HeapText v(c.reader(doc));
        ASSERT_TRUE(v) << c.want;
        EXPECT_STREQ(v.get(), c.want);
    }
    // Starts at a value other than the expected one, so the check passes only if the reader really
    // stores its result.
    int32_t code = -1;
    EXPECT_TRUE(parse_code_return(doc, &code));
    EXPECT_EQ(code, -16);
    uint32_t ts = 0;
    EXPECT_TRUE(parse_time_stamp(doc, &ts));
    EXPECT_EQ(ts, 1700000000u);

    EXPECT_FALSE(parse_code_return("{\"code\":\"x\"}", &code));
    EXPECT_FALSE(parse_time_stamp("{}", &ts));
    HeapText none(parse_client_token("{\"method\":\"x\"}"));
    EXPECT_FALSE(none);
    // \q is not a valid JSON escape, so the reader gives null instead of partly decoded text.
    HeapText broken(parse_client_token("{\"clientToken\":\"bad\\q\"}"));
    EXPECT_FALSE(broken);
}

// What the cloud sends is taken only when it is a value of the property's declared type: an
// integer whole and in range, a float finite and in range. Anything else leaves the storage (and,
// for a control, the property's handler) alone.
TEST(TemplateJson, ValuesFromTheCloudAreCheckedAgainstTheirType) {
    struct Case {
        JsonDataType type;
        const char *value;  // as JSON
        bool taken;
        // A double holds every 32-bit integer exactly, so one column can serve all the types.
        double stored;  // when taken
    };
    // Quoted decimal digits count as a number, but quoted hex does not, and 2.0 is whole while 1.5
    // is not. The long float value lies beyond the float maximum of about 3.4e38. A boolean given
    // as 2 is stored as 1.
    const Case cases[] = {
        {JINT8, "2", true, 2},
        {JINT8, "127", true, 127},
        {JINT8, "-128", true, -128},
        {JINT8, "128", false, 0},
        {JINT8, "-129", false, 0},
        {JINT8, "300", false, 0},
        {JINT8, "1.5", false, 0},
        {JINT8, "\"abc\"", false, 0},
        {JINT8, "\"7\"", true, 7},
        {JINT8, "true", false, 0},
        {JINT8, "2.0", true, 2},
        {JINT8, "\"0x10\"", false, 0},
        {JINT8, "[1]", false, 0},
        {JUINT8, "255", true, 255},
        {JUINT8, "256", false, 0},
        {JUINT8, "-1", false, 0},
        {JINT16, "32767", true, 32767},
        {JINT16, "32768", false, 0},
        {JUINT16, "65536", false, 0},
        {JINT32, "-2147483648", true, -2147483648.0},
        {JINT32, "2147483648", false, 0},
        {JUINT32, "4294967295", true, 4294967295.0},
        {JUINT32, "4294967296", false, 0},
        {JFLOAT, "1.5", true, 1.5},
        {JFLOAT, "400000000000000000000000000000000000000", false, 0},
        {JFLOAT, "\"x\"", false, 0},
        {JDOUBLE, "-12.25", true, -12.25},
        {JDOUBLE, "\"x\"", false, 0},
        {JBOOL, "true", true, 1},
        {JBOOL, "false", true, 0},
        {JBOOL, "2", true, 1},
        {JBOOL, "0", true, 0},
        {JBOOL, "{}", false, 0},
    };
    for (const Case &c : cases) {
        // All members share one address, so the same pointer serves whichever type the case
        // declares.
        union {
            int8_t i8;
            uint8_t u8;
            int16_t i16;
            uint16_t u16;
            int32_t i32;
            uint32_t u32;
            float f;
            double d;
        } v;
        // No accepted case expects the value this pattern forms, so a value reported as taken but
        // never stored shows up as a mismatch.
        memset(&v, 0x5a, sizeof(v));
        unsigned char before[sizeof(v)];
        memcpy(before, &v, sizeof(v));
        DeviceProperty p = prop("k", &v, c.type);
        const std::string doc = std::string("{\"k\":") + c.value + "}";
        const std::string what = std::to_string(c.type) + " " + c.value;
        ASSERT_EQ(update_value_if_key_match(doc.c_str(), &p), c.taken) << what;
        if (!c.taken) {
            // The whole union is compared, so even a partial write by a refused value is caught.
            EXPECT_EQ(memcmp(before, &v, sizeof(v)), 0) << what;
            continue;
        }
        double got = 0;
        // Only the member of the declared type may be read: a narrow store leaves the remaining
        // bytes at the fill pattern.
        switch (c.type) {
            case JINT8:
                got = v.i8;
                break;
            case JUINT8:
            case JBOOL:
                got = v.u8;
                break;
            case JINT16:
                got = v.i16;
                break;
            case JUINT16:
                got = v.u16;
                break;
            case JINT32:
                got = v.i32;
                break;
            case JUINT32:
                got = v.u32;
                break;
            case JFLOAT:
                got = v.f;
                break;
            // JDOUBLE is the only type in the table that reaches this branch.
            default:
                got = v.d;
                break;
        }
        EXPECT_EQ(got, c.stored) << what;
    }
}

}  // namespace
