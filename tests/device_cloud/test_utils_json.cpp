// Light JSON helpers: lookups, conversions, arrays, key lists.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "nubra_iot_export_error.h"
#include "nubra_iot_import.h"
#include "utils_json.h"

namespace {

// A heap value freed at the end of the scope.
struct Value {
    char *p;
    explicit Value(char *v) : p(v) {}
    ~Value() { HAL_Free(p); }
    // Copying is disabled because two owners of the same pointer would free it twice.
    Value(const Value &) = delete;
    Value &operator=(const Value &) = delete;
    bool null() const { return p == nullptr; }
    // Stands in for a null pointer, from which a std::string must not be built, and makes a failed
    // comparison readable.
    std::string str() const { return p ? p : "<none>"; }
};

const char kDevInfo[] =
    "{\n\"auth_mode\":\"KEY\",\n\"productId\":\"ABCDEFGHIJ\",\n\"deviceName\":\"cam01\",\n"
    "\"region\":\"china\",\n\"productSecret\":\"psecret\",\n\"key_deviceinfo\":{\n"
    "\"deviceSecret\":\"c2VjcmV0\"\n}\n}";

TEST(LiteJson, LookupsByKeyPath) {
    struct Case {
        const char *path;
        const char *doc;
        const char *want;  // nullptr: no value
    };
    // Values come back as text cut from the document: strings lose their quotes but keep their
    // backslashes, and objects keep their line breaks. A JSON null gives the text "null", whereas
    // a null pointer means that no value was found. The number 12.5e3 ends before its exponent and
    // gives "12.5".
    const Case cases[] = {
        {"region", kDevInfo, "china"},
        {"key_deviceinfo.deviceSecret", kDevInfo, "c2VjcmV0"},
        {"key_deviceinfo", kDevInfo, "{\n\"deviceSecret\":\"c2VjcmV0\"\n}"},
        {"key_deviceinfo.missing", kDevInfo, nullptr},
        {"missing.deviceSecret", kDevInfo, nullptr},
        {"deviceSecret", kDevInfo, nullptr},  // nested members are not top-level ones
        {"a", R"({"a":null})", "null"},
        {"a", R"({"a":[1,2]})", "[1,2]"},
        {"a", R"({"a":"x\"y"})", "x\\\"y"},
        {"a", R"({"a":12.5e3})", "12.5"},
        {"a.b.c", R"({"a":{"b":{"c":false}}})", "false"},
        // A nested object cut short by a bracket in a string still yields its later members.
        {"o.k", R"({"o":{"s":"}","k":"v"}})", "v"},
        {"a", R"({"a":"")", nullptr},
        {"", R"({"a":1})", nullptr},
        {"a.", R"({"a":{"b":1}})", nullptr},
        {"a", "not json", nullptr},
    };
    for (const Case &c : cases) {
        Value v(LITE_json_value_of(c.path, c.doc));
        if (c.want) {
            EXPECT_EQ(v.str(), c.want) << c.path << " in " << c.doc;
        } else {
            EXPECT_TRUE(v.null()) << c.path << " in " << c.doc << " gave " << v.str();
        }
    }
    // A null path or a null document gives no value; the result is compared directly as there is
    // nothing to free.
    EXPECT_EQ(LITE_json_value_of(nullptr, kDevInfo), nullptr);
    EXPECT_EQ(LITE_json_value_of("region", nullptr), nullptr);
}

TEST(LiteJson, KindTellsTheNullLiteralFromStringsThatStartWithNull) {
    const char doc[] = R"({"a":null,"b":"nullable","c":"null","d":NULL,"e":7})";
    struct Case {
        const char *key;
        JSONTYPE kind;
        const char *text;
    };
    // Keys a and c give the same text, so the kind is what separates the literal from the string.
    // The literal is also recognised in capitals, and the missing key z gives JSNONE.
    const Case cases[] = {{"a", JSNULL, "null"}, {"b", JSSTRING, "nullable"}, {"c", JSSTRING, "null"},
                          {"d", JSNULL, "NULL"}, {"e", JSNUMBER, "7"},        {"z", JSNONE, nullptr}};
    for (const Case &c : cases) {
        // No case expects this starting value, so the call must set the kind itself, also when the
        // key is missing.
        JSONTYPE kind = JSTYPEMAX;
        Value v(LITE_json_value_of_ex(c.key, doc, &kind));
        EXPECT_EQ(kind, c.kind) << c.key;
        if (c.text) {
            EXPECT_EQ(v.str(), c.text) << c.key;
        } else {
            EXPECT_TRUE(v.null());
        }
    }
}

TEST(LiteJson, StripTransferRemovesBackslashes) {
    // The plain lookup would keep the backslashes of the embedded document; here they are removed,
    // so the result can be parsed as JSON again.
    Value v(LITE_json_string_value_strip_transfer("p", R"({"p":"{\"k\":\"v\"}"})"));
    EXPECT_EQ(v.str(), R"({"k":"v"})");
    // The array holds one single and two adjacent backslashes. It must be writable because the
    // characters are removed in place.
    char text[] = "a\\b\\\\c";
    LITE_string_strip_char(text, '\\');
    EXPECT_STREQ(text, "abc");
}

TEST(LiteJson, NumberConversions) {
    int32_t i32 = 0;
    // The prefix selects the base as in C: 0x1F is hexadecimal 31 and 010 is octal 8.
    EXPECT_EQ(LITE_get_int32(&i32, "0x1F"), 0);
    EXPECT_EQ(i32, 31);
    EXPECT_EQ(LITE_get_int32(&i32, "010"), 0);
    EXPECT_EQ(i32, 8);
    // Reading stops at the comma, so a number can be taken from the middle of a document without
    // being cut out first.
    EXPECT_EQ(LITE_get_int32(&i32, "-42,"), 0);
    EXPECT_EQ(i32, -42);
    EXPECT_EQ(LITE_get_int32(&i32, "abc"), NUBRA_ERR_FAILURE);
    EXPECT_EQ(LITE_get_int32(&i32, ""), NUBRA_ERR_FAILURE);
    int16_t i16 = 0;
    EXPECT_EQ(LITE_get_int16(&i16, "-300"), 0);
    EXPECT_EQ(i16, -300);
    int8_t i8 = 0;
    EXPECT_EQ(LITE_get_int8(&i8, "-5"), 0);
    EXPECT_EQ(i8, -5);
    uint32_t u32 = 0;
    // Above the signed 32-bit maximum of 2147483647, so this shows that the full unsigned range is
    // kept.
    EXPECT_EQ(LITE_get_uint32(&u32, "4000000000"), 0);
    EXPECT_EQ(u32, 4000000000u);
    uint16_t u16 = 0;
    EXPECT_EQ(LITE_get_uint16(&u16, "65535"), 0);
    EXPECT_EQ(u16, 65535);
    uint8_t u8 = 0;
    EXPECT_EQ(LITE_get_uint8(&u8, "200"), 0);
    EXPECT_EQ(u8, 200);
    EXPECT_EQ(LITE_get_uint8(&u8, "x"), NUBRA_ERR_FAILURE);
    float f = 0;
    EXPECT_EQ(LITE_get_float(&f, "2.5"), 0);
    EXPECT_FLOAT_EQ(f, 2.5f);
    double d = 0;
    EXPECT_EQ(LITE_get_double(&d, "-1.25"), 0);
    EXPECT_DOUBLE_EQ(d, -1.25);
    EXPECT_EQ(LITE_get_double(&d, "true"), NUBRA_ERR_FAILURE);
    // A null target has its own error code, distinct from text that is not a number.
    EXPECT_EQ(LITE_get_int32(nullptr, "1"), NUBRA_ERR_INVAL);
}

TEST(LiteJson, BooleanIsFalseOnlyForFalse) {
    const std::pair<const char *, bool> cases[] = {{"true", true},  {"1", true},      {"0", true},
                                                   {"False", true}, {"false", false}, {"", true},
                                                   {"false ", true}};
    for (const auto &c : cases) {
        // Starts as the opposite of the expected value, so a call that stores nothing fails the
        // check.
        bool b = !c.second;
        // The comparison is exact, so "False" and "false " with a space both count as true.
        // Unknown text is not an error either: the call returns 0 for each case.
        EXPECT_EQ(LITE_get_boolean(&b, c.first), 0);
        EXPECT_EQ(b, c.second) << c.first;
    }
}

TEST(LiteJson, GetStringNeverWritesPastItsCapacity) {
    struct Case {
        const char *src;
        uint16_t capacity;
        const char *stored;
    };
    const Case cases[] = {
        {"12345678", 8, "1234567"},  // exactly the capacity: cut by one for the terminator
        {"1234567", 8, "1234567"},   // capacity - 1 fits whole
        {"", 8, ""},
        {"abc", 1, ""},
    };
    for (const Case &c : cases) {
        // Larger than any capacity in the table, so the marked bytes after the capacity can reveal
        // an overrun.
        char buf[16];
        memset(buf, '#', sizeof(buf));
        EXPECT_EQ(LITE_get_string(buf, c.src, c.capacity), 0);
        EXPECT_STREQ(buf, c.stored) << c.src;
        for (size_t i = c.capacity; i < sizeof(buf); ++i) EXPECT_EQ(buf[i], '#') << c.src << " byte " << i;
    }
    char one = '#';
    // With capacity 0 there is no room even for a terminator, so the call fails and leaves the
    // byte as it was. Capacity 1 succeeds with an empty string.
    EXPECT_EQ(LITE_get_string(&one, "abc", 0), NUBRA_ERR_FAILURE);
    EXPECT_EQ(one, '#');
}

TEST(LiteJsonArrays, PrimitiveArrays) {
    // A writable array, since the walk changes the text while it runs and puts it back afterwards.
    char arr[] = R"([1, "x", 2.5, {"a":3}, -7])";
    const std::string before = arr;
    int32_t ints[4] = {0, 0, 0, 99};
    // The string and the object are skipped without using a slot, and 2.5 is cut to 2, so the
    // results are 1, 2 and -7. The fourth slot keeps its 99.
    EXPECT_EQ(LITE_dt_parse_primitive_array(ints, sizeof(ints), arr, JINT32), 3);
    EXPECT_EQ(ints[0], 1);
    EXPECT_EQ(ints[1], 2);
    EXPECT_EQ(ints[2], -7);
    EXPECT_EQ(ints[3], 99);
    EXPECT_EQ(std::string(arr), before) << "the walk restores the text";

    char arr2[] = "[1, \"x\", 2.5]";
    int32_t two[2] = {0, 0};
    EXPECT_EQ(LITE_dt_parse_primitive_array(two, sizeof(two), arr2, JINT32), 2);
    EXPECT_EQ(two[1], 2);

    float floats[2] = {0, 42};
    // The size is in bytes: 4 bytes hold one float, so the second slot keeps its 42.
    EXPECT_EQ(LITE_dt_parse_primitive_array(floats, 4, arr, JFLOAT), 1) << "only whole slots are filled";
    EXPECT_FLOAT_EQ(floats[0], 1.0f);
    EXPECT_FLOAT_EQ(floats[1], 42.0f);

    LogCapture log;
    EXPECT_EQ(LITE_dt_parse_primitive_array(ints, sizeof(ints), arr, JSTRING), NUBRA_ERR_FAILURE);
    EXPECT_TRUE(log.contains("type 9 not supported"));
    char not_array[] = "{\"a\":1}";
    // Text that is not an array counts as having no elements and is not an error, unlike an
    // unsupported type.
    EXPECT_EQ(LITE_dt_parse_primitive_array(ints, sizeof(ints), not_array, JINT32), 0);
}

TEST(LiteJsonArrays, StringArraysAreCutAndTerminated) {
    char arr[] = R"(["short", 5, "exactly8", "much longer text", "x", "y"])";
    char out[4][8];
    memset(out, '#', sizeof(out));
    // Three rows of 8 bytes are offered and the fourth is a guard. The number 5 is skipped, longer
    // strings are cut to 7 characters and a terminator, and the strings left over once the rows
    // are full are dropped.
    EXPECT_EQ(LITE_dt_parse_str_array(&out[0][0], 3, 8, arr), 3);
    EXPECT_STREQ(out[0], "short");
    EXPECT_STREQ(out[1], "exactly");
    EXPECT_STREQ(out[2], "much lo");
    EXPECT_EQ(out[3][0], '#');
}

struct Slot {
    char text[32];
    size_t len;
};

// Element callback for the object array test. It requires the element to be terminated exactly at
// obj_len, stores its text, and then fails on purpose for one containing "bad", so that the slot
// is already filled when the error is returned.
int parse_slot(const char *obj, size_t obj_len, void *slot, size_t slot_size) {
    if (slot_size != sizeof(Slot) || strlen(obj) != obj_len) return NUBRA_ERR_FAILURE;
    auto *s = static_cast<Slot *>(slot);
    snprintf(s->text, sizeof(s->text), "%s", obj);
    s->len = obj_len;
    return strstr(obj, "bad") ? NUBRA_ERR_FAILURE : 0;
}

TEST(LiteJsonArrays, ObjectArraysFillWholeSlotsOnly) {
    char arr[] = R"([{"i":1}, 7, {"i":2,"bad":1}, {"i":3}, {"i":4}, {"i":5}])";
    const std::string before = arr;
    Slot slots[4] = {};
    LogCapture log;
    // The 7 is not an object and takes no slot. Elements 1, 2 and 3 fill the three slots offered,
    // and 4 and 5 are left out.
    EXPECT_EQ(LITE_dt_parse_obj_array(slots, 3 * sizeof(Slot), sizeof(Slot), arr, parse_slot), 3);
    EXPECT_STREQ(slots[0].text, R"({"i":1})");
    EXPECT_STREQ(slots[1].text, R"({"i":2,"bad":1})") << "a failed element still takes its slot";
    EXPECT_STREQ(slots[2].text, R"({"i":3})");
    EXPECT_EQ(slots[3].len, 0u);
    EXPECT_EQ(std::string(arr), before);
    EXPECT_FALSE(log.contains("\"bad\"")) << "element texts stay out of the log";

    // A remainder smaller than a slot is not handed over.
    Slot two[2] = {};
    // The stated room is two and a half slots, but two is a real array of two. Passing on the half
    // slot would let the callback write outside it.
    EXPECT_EQ(LITE_dt_parse_obj_array(two, static_cast<int>(sizeof(two) + sizeof(Slot) / 2), sizeof(Slot),
                                      arr, parse_slot),
              2);
    log.clear();
    EXPECT_EQ(LITE_dt_parse_obj_array(slots, sizeof(slots), sizeof(Slot), arr, nullptr), NUBRA_ERR_FAILURE);
    EXPECT_TRUE(log.contains("Parsing function unavailable"));
}

TEST(LiteJsonArrays, FormatPrimitiveArrays) {
    char out[64];
    EXPECT_EQ(LITE_dt_format_primitive_array(out, sizeof(out), nullptr, 0, JFLOAT), 0);
    EXPECT_STREQ(out, "[]");
    const int32_t ints[] = {1, 2};
    // The input size is in bytes, so two int32_t values are passed as 8. No length comes back; the
    // result is a terminated string.
    EXPECT_EQ(LITE_dt_format_primitive_array(out, sizeof(out), ints, sizeof(ints), JINT32), 0);
    EXPECT_STREQ(out, "[1,2]");
    const float floats[] = {1.5f, -2.0f};
    EXPECT_EQ(LITE_dt_format_primitive_array(out, sizeof(out), floats, sizeof(floats), JFLOAT), 0);
    EXPECT_STREQ(out, "[1.500000,-2.000000]");

    // Too small for the last value: an error, and nothing past the given size.
    char small[8];
    memset(small, '#', sizeof(small));
    // "[1,2]" has 5 characters and needs a sixth byte for the terminator, so 5 fails here and 6
    // succeeds below.
    EXPECT_EQ(LITE_dt_format_primitive_array(small, 5, ints, sizeof(ints), JINT32), NUBRA_ERR_JSON);
    for (size_t i = 5; i < sizeof(small); ++i) EXPECT_EQ(small[i], '#');
    EXPECT_EQ(LITE_dt_format_primitive_array(small, 6, ints, sizeof(ints), JINT32), 0);
    EXPECT_STREQ(small, "[1,2]");

    LogCapture log;
    EXPECT_EQ(LITE_dt_format_primitive_array(out, sizeof(out), ints, sizeof(ints), JBOOL), NUBRA_ERR_FAILURE);
    EXPECT_TRUE(log.contains("type 8 not supported"));
}

TEST(LiteJsonArrays, FormatStringObjectArrays) {
    char out[32];
    // Each element is already JSON text and is copied as it stands, so a string must bring its own
    // quotes.
    const char *texts[] = {"\"a\"", "{\"k\":1}", "3"};
    EXPECT_EQ(LITE_dt_format_strobj_array(out, sizeof(out), texts, 3), 0);
    EXPECT_STREQ(out, R"(["a", {"k":1}, 3])");
    EXPECT_EQ(LITE_dt_format_strobj_array(out, sizeof(out), texts, 0), 0);
    EXPECT_STREQ(out, "[]");
    // The full text has 17 characters, so 10 bytes cannot hold it.
    EXPECT_EQ(LITE_dt_format_strobj_array(out, 10, texts, 3), NUBRA_ERR_FAILURE);
}

// Copies the names out of the linked list so they can be compared as a vector. A null list gives
// an empty vector, and a node without a value shows up as "<end>".
std::vector<std::string> keys(List *list) {
    std::vector<std::string> out;
    for (ListNode *n = list ? list->head : nullptr; n; n = n->next)
        out.push_back(n->val ? static_cast<char *>(n->val) : "<end>");
    return out;
}

TEST(LiteJson, KeysOfNestedObjectsAsDottedNames) {
    const char doc[] = R"({"a":1,"b":{"c":2,"d":{"e":[3]}},"f":"","g":{}})";
    List *list = LITE_json_keys_of(doc, "");
    // A parent comes before its members, and each nested name carries the full path. The array
    // under e is not entered, f with its empty string is left out, g with its empty object is
    // listed, and a node without a value closes the list.
    EXPECT_EQ(keys(list), (std::vector<std::string>{"a", "b", "b.c", "b.d", "b.d.e", "g", "<end>"}));
    // A new top-level call starts the list afresh.
    list = LITE_json_keys_of(R"({"x":true})", "");
    EXPECT_EQ(keys(list), (std::vector<std::string>{"x", "<end>"}));
    LITE_json_keys_release(list);

    // Deep nesting is bounded: keys go on but the descent stops.
    std::string deep;
    for (int i = 0; i < 200; ++i) deep += "{\"k\":";
    deep += "1";
    for (int i = 0; i < 200; ++i) deep += "}";
    list = LITE_json_keys_of(deep.c_str(), "");
    ASSERT_NE(list, nullptr);
    // The exact depth limit is not pinned, just that 200 levels yield fewer than 40 entries.
    EXPECT_LT(list->len, 40u);
    LITE_json_keys_release(list);
}

TEST(LiteJson, FormatString) {
    // The format %05.1f rounds to one decimal and fills with zeros to a width of 5, which gives
    // 003.1.
    char *s = LITE_format_string("%s-%d-%05.1f", "ab", 42, 3.14159);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "ab-42-003.1");
    HAL_Free(s);
    const std::string big(5000, 'z');
    // 5000 characters and the two brackets make 5002, so the result must grow with its arguments.
    // The caller owns the string and releases it with HAL_Free.
    s = LITE_format_string("<%s>", big.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(strlen(s), 5002u);
    HAL_Free(s);
}

}  // namespace
