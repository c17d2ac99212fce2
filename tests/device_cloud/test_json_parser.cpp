// Flat JSON scanner: grammar, lookups and bounds.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "json_parser.h"
#include "log_capture.h"

namespace {

struct Element {
    int type;
    std::string text;
};

// Collects an array's elements in order; a text that opens no array gives an empty vector.
// json_get_object returns the position of the bracket, so ++p steps inside before the walk.
std::vector<Element> elements(const std::string &arr) {
    std::vector<Element> out;
    const char *end = arr.data() + arr.size();
    const char *p = json_get_object(JSARRAY_SCAN, arr.c_str(), end);
    if (!p) return out;
    ++p;
    const char *val;
    int len, type;
    // The returned pointer is where the next call resumes. Array elements have no names, so both
    // key outputs are null; val points into arr without a terminator of its own, hence the copy by
    // length.
    while ((p = json_get_next_object(JSARRAY_SCAN, p, end, nullptr, nullptr, &val, &len, &type)))
        out.push_back({type, std::string(val, len)});
    // The call that ends the walk returns null but must still write its outputs: type and len have
    // no initial value.
    EXPECT_EQ(type, JSNONE);
    EXPECT_EQ(len, 0);
    return out;
}

// Thirteen written elements give fourteen results, because 1e5 is read as the numbers 1 and 5.
// String text keeps its escapes undecoded, and the cut-off tru and nul keep their type but have
// empty text.
TEST(JsonScanner, ValueKindsAndExtents) {
    const auto els =
        elements(R"([1, -12.5, 1e5, "a\"b", "", true, FALSE, null, NULL, {"x":[1]}, [2,[3]], tru, nul])");
    const std::vector<Element> want = {
        {JSNUMBER, "1"},      {JSNUMBER, "-12.5"}, {JSNUMBER, "1"},           {JSNUMBER, "5"},
        {JSSTRING, "a\\\"b"}, {JSSTRING, ""},      {JSBOOLEAN, "true"},       {JSBOOLEAN, "FALSE"},
        {JSNULL, "null"},     {JSNULL, "NULL"},    {JSOBJECT, "{\"x\":[1]}"}, {JSARRAY, "[2,[3]]"},
        {JSBOOLEAN, ""},      {JSNULL, ""},
    };
    // Must stop the test on a mismatch, since the loop below indexes els up to want.size().
    ASSERT_EQ(els.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(els[i].type, want[i].type) << i;
        EXPECT_EQ(els[i].text, want[i].text) << i;
    }
}

TEST(JsonScanner, OnlySpacesMayPrecedeTheBracket) {
    EXPECT_NE(json_get_object(JSOBJECT_SCAN, "   {}", nullptr), nullptr);
    EXPECT_EQ(json_get_object(JSOBJECT_SCAN, "\n{\"a\":1}", nullptr), nullptr);
    EXPECT_EQ(json_get_object(JSARRAY_SCAN, "{}", nullptr), nullptr);
    EXPECT_EQ(json_get_object(JSOBJECT_SCAN, "   ", nullptr), nullptr);
    EXPECT_EQ(json_get_value_by_name("\n{\"a\":1}", 8, "a", nullptr, nullptr), nullptr);
}

TEST(JsonScanner, LookupByName) {
    const std::string doc = R"({"empty":"", "nul":null, "n":-3, "o":{"a":1}, "a":"top", "s":"x}y"})";
    const int len = static_cast<int>(doc.size());
    int vlen = -1, vtype = -2;
    EXPECT_EQ(json_get_value_by_name(doc.c_str(), len, "empty", &vlen, &vtype), nullptr);
    EXPECT_EQ(vtype, JSNONE);

    // The type argument changes how a JSON null is reported: without it the result points at the
    // four characters null, with it the result is a null pointer and the type is JSNULL.
    const char *v = json_get_value_by_name(doc.c_str(), len, "nul", &vlen, nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v, vlen), "null");
    EXPECT_EQ(json_get_value_by_name(doc.c_str(), len, "nul", &vlen, &vtype), nullptr);
    EXPECT_EQ(vtype, JSNULL);

    // Member o, holding its own a with value 1, comes before the outer a, so a search that entered
    // nested objects would find 1 first.
    v = json_get_value_by_name(doc.c_str(), len, "a", &vlen, &vtype);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v, vlen), "top") << "nested members are never compared";
    EXPECT_EQ(vtype, JSSTRING);
    v = json_get_value_by_name(doc.c_str(), len, "o", &vlen, &vtype);
    EXPECT_EQ(std::string(v, vlen), "{\"a\":1}");
    EXPECT_EQ(vtype, JSOBJECT);
    v = json_get_value_by_name(doc.c_str(), len, "s", &vlen, &vtype);
    EXPECT_EQ(std::string(v, vlen), "x}y");
    EXPECT_EQ(json_get_value_by_name(doc.c_str(), len, "missing", &vlen, &vtype), nullptr);
    EXPECT_EQ(json_get_value_by_name(doc.c_str(), len, "", &vlen, &vtype), nullptr);
}

// Brackets count even inside strings: the opening brace raises the depth to 1, the quoted one
// brings it back to 0, and the value ends there after 7 characters, before k.
TEST(JsonScanner, ObjectValueEndsAtAnUnbalancedBracketInsideAString) {
    const char doc[] = R"({"o":{"s":"}","k":1},"after":2})";
    int vlen = 0;
    const char *v = json_get_value_by_name(doc, sizeof(doc) - 1, "o", &vlen, nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v, vlen), R"({"s":"})");
}

struct Collected {
    std::vector<std::string> keys;
    // Number of keys after which collect asks to stop; 0 never matches, because the size is
    // compared after a key was added.
    int stop_after = 0;
};

int collect(const char *key, int key_len, const char *, int, int, void *ctx) {
    auto *c = static_cast<Collected *>(ctx);
    c->keys.emplace_back(key, key_len);
    return static_cast<int>(c->keys.size()) == c->stop_after ? JSON_PARSE_STOP : 0;
}

// An empty string value is skipped without a callback, so b is absent from the keys and {"a":""}
// returns -1 just like {}. Stopping early still returns 0.
TEST(JsonScanner, MemberWalkStopsAndReportsWhetherAnyMemberWasSeen) {
    const char doc[] = R"({"a":1,"b":"","c":[1],"d":{"x":2},"e":true})";
    Collected c;
    EXPECT_EQ(json_parse_name_value(doc, sizeof(doc) - 1, collect, &c), 0);
    EXPECT_EQ(c.keys, (std::vector<std::string>{"a", "c", "d", "e"}));
    Collected stop;
    stop.stop_after = 2;
    EXPECT_EQ(json_parse_name_value(doc, sizeof(doc) - 1, collect, &stop), 0);
    EXPECT_EQ(stop.keys.size(), 2u);

    Collected none;
    EXPECT_EQ(json_parse_name_value("{}", 2, collect, &none), -1);
    EXPECT_EQ(json_parse_name_value("{\"a\":\"\"}", 8, collect, &none), -1);
    EXPECT_EQ(json_parse_name_value(nullptr, 5, collect, &none), -1);
    EXPECT_EQ(json_parse_name_value(doc, 0, collect, &none), -1);
    EXPECT_EQ(json_parse_name_value(doc, sizeof(doc) - 1, nullptr, &none), -1);
    EXPECT_TRUE(none.keys.empty());
}

TEST(JsonScanner, GivenLengthBoundsTheWalkAndTheTextStaysUnchanged) {
    // Writable, and compared with an earlier copy, to reveal a scanner that changes the text
    // without restoring it.
    char doc[] = R"({"a":1,"b":2})";
    const std::string before = doc;
    Collected c;
    // The first 7 bytes hold only member a.
    EXPECT_EQ(json_parse_name_value(doc, 7, collect, &c), 0);
    EXPECT_EQ(c.keys, (std::vector<std::string>{"a"}));
    EXPECT_EQ(std::string(doc), before);

    // A length past the text's end is cut at its terminator, with a warning.
    LogCapture log;
    Collected all;
    EXPECT_EQ(json_parse_name_value(doc, 100, collect, &all), 0);
    EXPECT_EQ(all.keys, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(log.contains("Backup last_char since 100 != 13")) << log.all();
}

// Truncated documents in exact-size heap buffers without terminator: ASan
// reports any read past their end.
TEST(JsonScanner, TruncatedTextsNeverReadPastTheirEnd) {
    const std::string full =
        R"({"k":"v\"x","num":-12.5,"t":true,"f":false,"n":null,"o":{"a":[1,{"b":"}"}]},"arr":[1,2,[3]]})";
    for (size_t n = 0; n <= full.size(); ++n) {
        std::unique_ptr<char[]> buf(new char[n ? n : 1]);
        memcpy(buf.get(), full.data(), n);
        const char *end = buf.get() + n;
        const char *key, *val;
        int key_len, val_len, type;
        // Unlike the array walk, the object walk starts at the bracket itself, without stepping
        // past it.
        const char *p = json_get_object(JSOBJECT_SCAN, buf.get(), end);
        while (p &&
               (p = json_get_next_object(JSOBJECT_SCAN, p, end, &key, &key_len, &val, &val_len, &type))) {
            ASSERT_LE(val + val_len, end);
            ASSERT_LE(p, end);
        }
        // Finds the arr value, as "[1,2" does not match the earlier "[1,{". If the cut falls
        // before it, min gives n and the array scan gets an empty range.
        const size_t at = std::min(n, full.find("[1,2"));
        const char *ap = json_get_object(JSARRAY_SCAN, buf.get() + at, end);
        if (ap) ++ap;
        while (ap &&
               (ap = json_get_next_object(JSARRAY_SCAN, ap, end, nullptr, nullptr, &val, &val_len, &type)))
            ASSERT_LE(val + val_len, end);
    }
}

}  // namespace
