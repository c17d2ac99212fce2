// String helpers over the OS table, the in-place JSON checks and the escapes.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "hx_escape.h"
#include "hx_json.h"
#include "hxvoip_hal.h"
#include "vc_support.h"

namespace {

// Counts live allocations, so that a helper that drops or leaks a text shows.
std::map<void *, size_t> live;

// A failed allocation is not recorded, as there is nothing to release.
void *counting_malloc(size_t n) {
    void *p = malloc(n);
    if (p) live[p] = n;
    return p;
}

// Erasing by address catches a second release and a foreign pointer alike. Null is never in the
// map, so passing it here fails the test too.
void counting_free(void *p) {
    EXPECT_EQ(live.erase(p), 1u) << "freed what the table did not allocate";
    free(p);
}

// Puts the counting pair into the OS table, so that each test also checks ownership: whatever the
// helpers allocated must be released by the end of the body.
class VcText : public ::testing::Test {
  protected:
    void SetUp() override {
        // The map outlives the fixture, so leftovers of a failed test would otherwise be blamed on
        // the next one.
        live.clear();
        os_ = vctest::test_os();
        os_.os_malloc = counting_malloc;
        os_.os_free = counting_free;
        hxvoip_hal_init(&os_);
    }
    void TearDown() override {
        EXPECT_TRUE(live.empty()) << live.size() << " texts not released";
        // Withdraws the table before os_ is destroyed with the fixture.
        hxvoip_hal_init(nullptr);
    }
    hxvoip_os_impl_t os_;
};

TEST_F(VcText, StringHelpersReplaceAndRelease) {
    // Has to start as null, because the helpers treat a non-null pointer as an earlier text of
    // theirs and release it.
    char *p = nullptr;
    hx_sprintf(&p, "%s-%d", "abc", 42);
    ASSERT_STREQ(p, "abc-42");
    hx_sprintf(&p, "%s", "a much longer text than the one before");  // the old one is released
    EXPECT_STREQ(p, "a much longer text than the one before");
    EXPECT_EQ(live.size(), 1u);

    // A length of 0 gives an empty text here; it does not mean "up to the terminator".
    EXPECT_STREQ(hx_strncpy(&p, "xyz", 0), "");
    EXPECT_STREQ(hx_strncpy(&p, "abcdef", 3), "abc");
    EXPECT_STREQ(hx_strdup(&p, "copy"), "copy");
    // A null source still releases the old text and leaves the pointer null.
    EXPECT_EQ(hx_strdup(&p, nullptr), nullptr);
    EXPECT_EQ(p, nullptr);
    hx_strdup(&p, "again");
    hx_strfree(&p);
    hx_strfree(&p);  // harmless
    EXPECT_EQ(p, nullptr);
}

TEST_F(VcText, StringHelpersLeaveNullWhenAllocationFails) {
    char *p = nullptr;
    hx_strdup(&p, "held");
    // Only the allocation is replaced. Releases still go through counting_free, so TearDown can
    // tell whether "held" was given back.
    os_.os_malloc = [](size_t) -> void * { return nullptr; };
    hxvoip_hal_init(&os_);
    hx_sprintf(&p, "%d", 1);
    EXPECT_EQ(p, nullptr);  // and "held" was released
    EXPECT_EQ(hx_strdup(&p, "x"), nullptr);
    EXPECT_EQ(hx_json_escape(&p, "x"), nullptr);
}

TEST_F(VcText, JsonValidate) {
    // A single value of any type counts as a document and blanks around it are allowed, but a text
    // without a value is refused, as is anything but blanks after the value.
    const std::pair<const char *, int> cases[] = {
        {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", 1},
        {" \t\r\n{ \"a\" : -0.5e+10 } \n", 1},
        {R"("just a string")", 1},
        {"12", 1},
        {R"({"u":"\u00e9\n\"\\\/"})", 1},
        {"[]", 1},
        {"{}", 1},
        {"", 0},
        {"   ", 0},
        {"{", 0},
        {R"({"a":1,})", 0},
        {R"({"a" 1})", 0},
        {R"({a:1})", 0},
        {R"({"a":01})", 0},
        {R"({"a":1.})", 0},
        {R"({"a":.5})", 0},
        {R"({"a":"\x"})", 0},
        {R"({"a":"\u12g4"})", 0},
        {"{\"a\":\"tab\there\"}", 0},
        {R"({"a":tru})", 0},
        {R"({"a":1}{"b":2})", 0},
        {R"({"a":1} x)", 0},
        {R"([1,2,])", 0},
        {R"({"a":"unterminated})", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(hx_json_validate(c.first, strlen(c.first)), c.second) << c.first;
    // A NUL inside the given length is not JSON.
    const char with_nul[] = "{\"a\":1}\0";
    // The array is 9 bytes: 7 of JSON, the written NUL and the literal's own terminator. Length 8
    // therefore includes a NUL and fails, while 7 ends at the brace.
    EXPECT_EQ(hx_json_validate(with_nul, sizeof(with_nul) - 1), 0);
    EXPECT_EQ(hx_json_validate(with_nul, sizeof(with_nul) - 2), 1);
    // Nesting is bounded, so hostile input cannot exhaust the stack.
    std::string deep(HX_JSON_MAX_DEPTH, '['), too_deep(HX_JSON_MAX_DEPTH + 1, '[');
    deep += std::string(HX_JSON_MAX_DEPTH, ']');
    too_deep += std::string(HX_JSON_MAX_DEPTH + 1, ']');
    EXPECT_EQ(hx_json_validate(deep.data(), deep.size()), 1);
    EXPECT_EQ(hx_json_validate(too_deep.data(), too_deep.size()), 0);
    std::string hostile(100000, '[');
    EXPECT_EQ(hx_json_validate(hostile.data(), hostile.size()), 0);
}

TEST_F(VcText, JsonSearchFindsTopLevelMembers) {
    const char *doc =
        R"({"errcode":0,"nested":{"device_key":"inner"},"list":["device_key"],"device_key":"ab\"cd",)"
        R"("n":-12.5e3,"t":true,"o":{"x":[1,2]},"empty":"","errcode":7})";
    struct Case {
        const char *key;
        int found;
        const char *value;
    };
    // Strings come back without their quotes, other values as they stand in the source, objects
    // with their braces.
    const Case cases[] = {
        {"errcode", 1, "0"},             // the first of duplicates
        {"device_key", 1, R"(ab\"cd)"},  // not the nested one, still escaped
        {"n", 1, "-12.5e3"},
        {"t", 1, "true"},
        {"o", 1, R"({"x":[1,2]})"},
        {"empty", 1, ""},
        {"x", 0, nullptr},       // only inside a nested object
        {"inner", 0, nullptr},   // a value, not a key
        {"device", 0, nullptr},  // a prefix of a key
        {"errcodes", 0, nullptr},
    };
    for (const auto &c : cases) {
        const char *v = nullptr;
        size_t n = 0;
        ASSERT_EQ(hx_json_search(doc, strlen(doc), c.key, strlen(c.key), &v, &n), c.found) << c.key;
        if (c.found) {
            // The value is a stretch of the document without a terminator of its own, so it must
            // be read with its length.
            EXPECT_EQ(std::string(v, n), c.value) << c.key;
        }
    }
    // Only an object is searched, and a broken one is not trusted past its fault.
    const char *v;
    size_t n;
    for (const char *bad : {R"(["errcode",1])", R"({"a":x,"errcode":1})", "", R"({"errcode")"}) {
        EXPECT_EQ(hx_json_search(bad, strlen(bad), "errcode", 7, &v, &n), 0) << bad;
    }
    // The length bounds the search even without a terminator.
    const char *cut = R"({"a":"1","b":"2"})";
    // Nine bytes end just after the comma behind "1". The first member is found although the
    // object is not closed within them; the second begins beyond the limit.
    EXPECT_EQ(hx_json_search(cut, 9, "a", 1, &v, &n), 1);
    EXPECT_EQ(hx_json_search(cut, 9, "b", 1, &v, &n), 0);
}

TEST_F(VcText, JsonEscape) {
    const std::pair<const char *, const char *> cases[] = {
        {"plain text", "plain text"},        {R"(a"b)", R"(a\"b)"},
        {R"(back\slash)", R"(back\\slash)"}, {"line\nbreak\ttab\x01", R"(line\u000Abreak\u0009tab\u0001)"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},      {"", ""},
    };
    char *p = nullptr;
    for (const auto &c : cases) {
        ASSERT_NE(hx_json_escape(&p, c.first), nullptr);
        EXPECT_STREQ(p, c.second);
        // Puts the quotes back around the escaped text, which must then pass as a JSON string.
        std::string doc = std::string("\"") + p + "\"";
        EXPECT_EQ(hx_json_validate(doc.data(), doc.size()), 1) << doc;
    }
    // A null source counts as empty text, unlike in hx_strdup, where it gives null.
    EXPECT_STREQ(hx_json_escape(&p, nullptr), "");
    hx_strfree(&p);
}

TEST_F(VcText, QueryEscape) {
    struct Case {
        const char *src;
        // When false, the source is one value and '&', '=' and '%' are escaped. When true, it is a
        // ready list of pairs: the separators stay, and so does a complete escape such as %41,
        // while the '%' of "%zz" or "%4" becomes %25.
        bool pairs;
        const char *out;
    };
    const Case cases[] = {
        {"user-01_a.b~", false, "user-01_a.b~"},
        {"a&listenerId=x", false, "a%26listenerId%3Dx"},
        {"sp ace/\"q\"%", false, "sp%20ace%2F%22q%22%25"},
        {"\xc3\xa9", false, "%C3%A9"},
        {"k=v&x=1", true, "k=v&x=1"},
        {"k=a b&c=\"d\"#frag", true, "k=a%20b&c=%22d%22%23frag"},
        {"ok=%41%zz%4", true, "ok=%41%25zz%254"},
        {"back\\slash\n", true, "back%5Cslash%0A"},
        {"", true, ""},
    };
    char *p = nullptr;
    for (const auto &c : cases) {
        ASSERT_NE(hx_query_escape(&p, c.src, c.pairs), nullptr);
        EXPECT_STREQ(p, c.out) << c.src;
    }
    hx_strfree(&p);
}

}  // namespace
