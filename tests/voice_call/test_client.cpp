// The client against the voice-call stand-in over HTTPS (the device-cloud TLS adapter as the
// network table, the test CA as trust).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "hx_cloudvoip.h"
#include "hx_crypto.h"
#include "hx_https.h"
#include "hxvoip_hal.h"
#include "hxvoip_os_linux.h"
#include "vc_support.h"

namespace {

constexpr const char *kDevice = "cam-0001";
constexpr const char *kModel = "model-a";
constexpr const char *kApp = "app-1";

// Gives texts and numbers one form, so a reply code of 0 compares equal to "0". An absent member
// reads as "<missing>", which fails a comparison visibly instead of crashing it.
std::string str(const cJSON *obj, const char *key) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (cJSON_IsString(v)) return v->valuestring;
    if (cJSON_IsNumber(v)) return std::to_string(static_cast<long long>(v->valuedouble));
    return "<missing>";
}

// The result is borrowed from the record's tree and is null when the key is absent. cJSON accepts
// a null object in a lookup, so nested calls end in "<missing>".
const cJSON *member(const cJSON *obj, const char *key) {
    return cJSON_GetObjectItemCaseSensitive(obj, key);
}

// The query pairs the stand-in decoded, as (key, value) in order.
std::vector<std::pair<std::string, std::string>> query_of(const cJSON *record) {
    // A list of pairs keeps order and repeated keys, so a second listenerId smuggled in through a
    // text would show up; a map would hide it.
    std::vector<std::pair<std::string, std::string>> out;
    const cJSON *pair;
    cJSON_ArrayForEach(pair, member(record, "query")) {
        out.emplace_back(cJSON_GetArrayItem(pair, 0)->valuestring, cJSON_GetArrayItem(pair, 1)->valuestring);
    }
    return out;
}

// Names that begin with a dot are left out, "." and ".." among them. A folder that cannot be
// opened gives an empty list.
std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

// The stored key with a character outside the Base64 alphabet.
std::string with_bad_base64(std::string text) {
    // The text must contain this member. The 14 characters of the tag lead to the first character
    // of the key, which is overwritten in place, so the length stays the same and only the
    // alphabet is wrong.
    const std::string tag = "\"device_key\":\"";
    text[text.find(tag) + tag.size()] = '!';
    return text;
}

class VcClient : public ::testing::Test {
  protected:
    void SetUp() override {
        os_ = vctest::test_os();
        net_ = vctest::tls_network();
        // These are globals shared by all tests, so a clock offset or a connection count left by
        // one test would otherwise leak into the next.
        vctest::clock_offset_s = 0;
        vctest::connects = 0;
        vctest::disconnects = 0;
        vctest::clear_printed();
        start_stand_in();
    }
    void TearDown() override { hx_destory(); }

    void start_stand_in(const std::vector<std::string> &args = {}, const std::string &host = "127.0.0.1") {
        stand_in_.reset();
        stand_in_ = std::make_unique<vctest::StandIn>(true, host, args);
        vctest::target_port = stand_in_->port();
    }

    hx_error_t init(const char *device = kDevice, const char *model = kModel,
                    hx_sdk_debug_level_t level = HX_VOIPSDK_DEBUG_ERROR) {
        // The config struct is gone when this returns, while net_ and os_ live as long as the
        // fixture. A test can therefore change a table and call init() again.
        hx_cloudvoip_config_t config{dir_->path().c_str(), device, model, kApp, HX_HXA_FLAVOR_DEBUG, level};
        return hx_init(&net_, &os_, &config);
    }

    // A fresh data folder, as on another device.
    void new_data_dir() {
        // The client is shut down before its folder is replaced, so init() has to be called again
        // before the next request.
        hx_destory();
        dir_ = std::make_unique<vctest::TempDir>();
    }

    hx_error_t call(const char *listener_id = "openid-1",
                    hx_cloudvoip_session_type_t type = HX_CLOUDVOIP_SESSION_VIDEO,
                    const char *caller_id = kDevice, const char *query = nullptr,
                    const char *payload = "{}") {
        // The two camera states differ on purpose: open arrives as 0 for the caller and closed as
        // 1 for the listener, so swapped members would be noticed.
        hx_cloudvoip_member_t caller{"", caller_id, HX_CLOUDVOIP_MEMBER_CAMERA_STATUS_OPEN};
        hx_cloudvoip_member_t listener{"callee_name", listener_id, HX_CLOUDVOIP_MEMBER_CAMERA_STATUS_CLOSE};
        return hx_cloudvoip_client_call(type, &caller, &listener, query, payload);
    }

    std::vector<cJSON *> requests(const std::string &path) {
        std::vector<cJSON *> out;
        for (cJSON *r : stand_in_->records()) {
            if (str(r, "path") == path) out.push_back(r);
        }
        return out;
    }

    std::string identity_file() const { return dir_->file("device_key"); }

    // An identity file as the client writes it, for a key sealed with the test MAC.
    std::string identity_text(const std::string &device, const std::string &model, const std::string &key,
                              const std::string &version = "1") {
        // The identity cases build their texts before any hx_init, so the HAL gets its table here,
        // ahead of the encrypt and free calls.
        hxvoip_hal_init(&os_);
        char *sealed = device_key_encrypt(vctest::kMac, 6, key.c_str());
        // The ids go in without escaping, so they must not hold quotes or backslashes. The version
        // is inserted as raw JSON, which lets a case pass 1, 1234 or a quoted string.
        std::string text = "{\"device_id\":\"" + device + "\",\"model_id\":\"" + model + "\",\"appid\":\"" +
                           kApp + "\",\"device_key\":\"" + sealed + "\",\"key_version\":" + version +
                           ",\"encrypt_type\":\"rc4-mac\"}";
        HXVOIP_HAL_Free(sealed);
        return text;
    }

    hxvoip_os_impl_t os_;
    hxvoip_network_impl_t net_;
    std::unique_ptr<vctest::TempDir> dir_ = std::make_unique<vctest::TempDir>();
    std::unique_ptr<vctest::StandIn> stand_in_;
};

TEST_F(VcClient, RegistersLogsInAndCalls) {
    ASSERT_EQ(init(), HXERROR_OK);
    // Starting at -1 tells an answer of 0 from an output that was never written.
    int registered = -1;
    ASSERT_EQ(hx_device_is_registered(&registered), HXERROR_OK);
    EXPECT_EQ(registered, 0);

    ASSERT_EQ(hx_device_register("ticket-1"), HXERROR_OK);
    auto reg = requests("/device/key/get");
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(str(member(reg[0], "body"), "sn_ticket"), "ticket-1");
    // The key is taken from the service's own reply, so the stored form can be checked against
    // what was really issued.
    const std::string key = str(member(reg[0], "reply"), "device_key");

    // The identity file: owner-only, members in order, the key in its stored form.
    struct stat st;
    ASSERT_EQ(stat(identity_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = vctest::read_text(identity_file());
    std::smatch m;
    // regex_match has to cover the whole text, so an extra member, other spacing or a trailing
    // newline fails. Group 1 captures the sealed key for the next step.
    ASSERT_TRUE(
        std::regex_match(text, m,
                         std::regex(R"re(\{"device_id":"cam-0001","model_id":"model-a","appid":"app-1",)re"
                                    R"re("device_key":"([A-Za-z0-9+/=]+)","key_version":1,)re"
                                    R"re("encrypt_type":"rc4-mac"\})re")))
        << text;
    // Deciphering with the same 6-byte MAC must give back the issued key. The result is allocated
    // and is released through the HAL.
    char *plain = device_key_decrypt(vctest::kMac, 6, m[1].str().c_str());
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain, key);
    HXVOIP_HAL_Free(plain);

    ASSERT_EQ(hx_device_is_registered(&registered), HXERROR_OK);
    EXPECT_EQ(registered, 1);
    // The new ticket is never sent: a registered device gets OK at once, and the request count
    // stays at 1.
    EXPECT_EQ(hx_device_register("ticket-2"), HXERROR_OK);  // no second registration
    EXPECT_EQ(requests("/device/key/get").size(), 1u);

    ASSERT_EQ(call(), 0);
    ASSERT_EQ(call("openid-2", HX_CLOUDVOIP_SESSION_AUDIO), 0);
    auto logins = requests("/device/login");
    auto calls = requests("/device/call");
    ASSERT_EQ(logins.size(), 2u);  // a fresh token for every call
    ASSERT_EQ(calls.size(), 2u);
    for (const cJSON *login : logins) {
        // The nonce is sixteen decimal digits and must differ between the two logins.
        EXPECT_TRUE(std::regex_match(str(member(login, "body"), "nonce_str"), std::regex("[0-9]{16}")));
        EXPECT_EQ(str(login, "errcode"), "0");
    }
    EXPECT_NE(str(member(logins[0], "body"), "nonce_str"), str(member(logins[1], "body"), "nonce_str"));
    const cJSON *body = member(calls[0], "body");
    EXPECT_EQ(str(body, "room_type"), "video");
    // The call must carry the token of the login just before it, which ties the two requests
    // together.
    EXPECT_EQ(str(body, "device_token"), str(member(logins[0], "reply"), "device_token"));
    EXPECT_EQ(str(body, "version_type"), "1");
    EXPECT_EQ(str(body, "openid"), "openid-1");
    EXPECT_EQ(str(body, "listener_camera_status"), "1");
    EXPECT_EQ(str(body, "caller_camera_status"), "0");
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The query repeats the body's values in a fixed order, and the vector comparison checks that
    // order as well as the number of pairs.
    EXPECT_EQ(query_of(calls[0]), (Pairs{{"businessType", "1"},
                                         {"roomType", "video"},
                                         {"callerId", kDevice},
                                         {"listenerId", "openid-1"},
                                         {"listenerCamera", "1"},
                                         {"callerCamera", "0"}}));
    // An audio session travels as "voice", not as "audio".
    EXPECT_EQ(str(member(calls[1], "body"), "room_type"), "voice");
    EXPECT_EQ(str(calls[1], "errcode"), "0");

    // Keys, tokens and signatures stay out of the output, and the server token is not kept.
    const std::string out = vctest::printed();
    // The secrets are read from the recorded traffic, so the search uses the values that were
    // really exchanged in this run.
    for (const std::string &secret :
         {key, str(member(logins[0], "reply"), "device_token"), str(member(logins[0], "body"), "signature"),
          str(member(calls[0], "reply"), "server_token")}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(files_in(dir_->path()), std::vector<std::string>{"device_key"});

    // After a restart the key comes from the file.
    hx_destory();
    // The same folder is used again, so the key must be read and deciphered from the file: the
    // call succeeds and the registration count is still 1.
    ASSERT_EQ(init(), HXERROR_OK);
    ASSERT_EQ(hx_device_is_registered(&registered), HXERROR_OK);
    EXPECT_EQ(registered, 1);
    EXPECT_EQ(call(), 0);
    EXPECT_EQ(requests("/device/key/get").size(), 1u);
}

// Repeats the check for secrets at the info level, where the client names its steps.
TEST_F(VcClient, InfoLevelNamesTheStepsButNoSecrets) {
    ASSERT_EQ(init(kDevice, kModel, HX_VOIPSDK_DEBUG_INFO), HXERROR_OK);
    ASSERT_EQ(hx_device_register("ticket-1"), HXERROR_OK);
    ASSERT_EQ(call(), 0);
    const std::string out = vctest::printed();
    for (const char *line :
         {"start device register\n", "start device token obtain\n", "start device call\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    auto calls = requests("/device/call");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(out.find(str(member(calls[0], "reply"), "server_token")), std::string::npos);
    EXPECT_EQ(out.find(str(member(calls[0], "body"), "device_token")), std::string::npos);
    EXPECT_EQ(files_in(dir_->path()), std::vector<std::string>{"device_key"});  // no server_token file
}

TEST_F(VcClient, RegistrationReplies) {
    // reply_printed says whether the service's reply text may show up in the output. Here that is
    // so only for the plain refusal.
    struct Case {
        const char *ticket;
        hx_error_t rc;
        bool reply_printed;
    };
    const Case cases[] = {
        {"key31", HXERROR_RESPONSE, false},  // the reply carries a key: not printed
        {"key33", HXERROR_RESPONSE, false},
        {"denied", -40003, true},
        {"big", HXERROR_TIMEOUT, false},  // larger than the 1024-byte buffer
        {"chunked", HXERROR_OK, false},
        {"enc-object", HXERROR_RESPONSE, false},  // would not stay valid inside the identity file's quotes
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ticket);
        // Each ticket needs an empty folder: after an accepted one the client would answer OK from
        // its file and the next ticket would never be sent.
        new_data_dir();
        ASSERT_EQ(init(), HXERROR_OK);
        // Cleared after init, so that only the output of the registration is searched.
        vctest::clear_printed();
        EXPECT_EQ(hx_device_register(c.ticket), c.rc);
        int registered = -1;
        EXPECT_EQ(hx_device_is_registered(&registered), HXERROR_OK);
        EXPECT_EQ(registered, c.rc == HXERROR_OK ? 1 : 0);
        EXPECT_EQ(vctest::printed().find("\"errcode\"") != std::string::npos, c.reply_printed)
            << vctest::printed();
        // A failed registration must not leave a partial or unusable identity, because the next
        // start would read it.
        if (c.rc != HXERROR_OK) {
            EXPECT_EQ(vctest::read_text(identity_file()), "");
        }
    }
}

TEST_F(VcClient, ServiceErrorsComeBackNegated) {
    ASSERT_EQ(init(), HXERROR_OK);
    // An unregistered device has no key to sign a login with, so the call ends before any
    // connection is made.
    EXPECT_EQ(call(), HXERROR_FAILED_PRECONDITION);  // not registered: nothing is sent
    EXPECT_TRUE(stand_in_->records().empty());
    ASSERT_EQ(hx_device_register("ticket-1"), HXERROR_OK);
    // The service's 40013 comes back as -40013. The call after it shows that a refusal does not
    // block the client.
    EXPECT_EQ(call("busy-user"), -40013);
    EXPECT_EQ(call(), 0);
}

// Whatever the caller's texts hold, they arrive as sent and cannot add members or pairs.
TEST_F(VcClient, CallerTextsArriveIntact) {
    ASSERT_EQ(init(), HXERROR_OK);
    ASSERT_EQ(hx_device_register("ticket-1"), HXERROR_OK);
    // Without escaping, this id would end at the ampersand and add a listenerId pair of its own.
    const char *caller = "cam&listenerId=evil";
    const char *listener = "open id&businessType=2\"\\#";
    const char *payload = "{\"productId\":\"p\\1\",\"x\":\"\xc3\xa9\"}\nline\t2";
    // The caller's extra query is split into pairs and appended. A bare "flag" arrives with an
    // empty value, and "%41" arrives as "A", so text that is already encoded is not encoded again;
    // otherwise the service would read "%41".
    ASSERT_EQ(call(listener, HX_CLOUDVOIP_SESSION_VIDEO, caller, "extra=a b&flag&k=%41", payload), 0);
    auto calls = requests("/device/call");
    ASSERT_EQ(calls.size(), 1u);
    const cJSON *body = member(calls[0], "body");
    EXPECT_EQ(str(body, "openid"), listener);
    EXPECT_EQ(str(body, "payload"), payload);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(query_of(calls[0]), (Pairs{{"businessType", "1"},
                                         {"roomType", "video"},
                                         {"callerId", caller},
                                         {"listenerId", listener},
                                         {"listenerCamera", "1"},
                                         {"callerCamera", "0"},
                                         {"extra", "a b"},
                                         {"flag", ""},
                                         {"k", "A"}}));
}

// The stand-in recomputes the signature over the five texts in byte order.
TEST_F(VcClient, SignatureOverSortedTexts) {
    const std::pair<const char *, const char *> ids[] = {
        {"cam-1", "0-model"},                // the model sorts before the timestamp
        {"cam-1", "zz-model"},               // and after it
        {"0000", "1"},                       // device first; "1" is a prefix of the timestamp
        {"dev \"q\" \\", "model/\xce\xb1"},  // texts that need escaping in the body
    };
    for (const auto &id : ids) {
        SCOPED_TRACE(id.first + std::string(" / ") + id.second);
        // The identity file names its device and model, so keeping the folder would make init fail
        // with HXERROR_INVALID_DEVICEID for the next pair.
        new_data_dir();
        ASSERT_EQ(init(id.first, id.second), HXERROR_OK);
        ASSERT_EQ(hx_device_register("ticket"), HXERROR_OK);
        EXPECT_EQ(call("openid-1", HX_CLOUDVOIP_SESSION_VIDEO, id.first), 0);
    }
    for (const cJSON *login : requests("/device/login")) EXPECT_EQ(str(login, "errcode"), "0");
}

TEST_F(VcClient, ClockSkewIsAnsweredWithTheServiceClockOnce) {
    ASSERT_EQ(init(), HXERROR_OK);
    ASSERT_EQ(hx_device_register("ticket-1"), HXERROR_OK);
    // Set after registration, so only the login sees a clock that is one hour behind.
    vctest::clock_offset_s = -3600;
    ASSERT_EQ(call(), 0);
    auto logins = requests("/device/login");
    // The first login is refused with the service's time in the reply, and the second repeats the
    // request with that time as its timestamp. The caller sees just the success.
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(str(logins[0], "errcode"), "9800019");
    EXPECT_EQ(str(member(logins[1], "body"), "timestamp"), str(member(logins[0], "reply"), "svr_timestamp"));
    EXPECT_EQ(str(logins[1], "errcode"), "0");
    EXPECT_EQ(requests("/device/call").size(), 1u);
}

TEST_F(VcClient, ClockSkewTwiceGivesUp) {
    ASSERT_EQ(init(kDevice, "skew-always-1"), HXERROR_OK);
    ASSERT_EQ(hx_device_register("ticket-1"), HXERROR_OK);
    EXPECT_EQ(call(), HXERROR_FAILED_PRECONDITION);
    // Two logins and no third: the correction is tried once, so a service that keeps refusing
    // cannot hold the client in a loop. No call is sent without a token.
    EXPECT_EQ(requests("/device/login").size(), 2u);
    EXPECT_TRUE(requests("/device/call").empty());
    EXPECT_NE(vctest::printed().find("device token get fail\n"), std::string::npos);
}

TEST_F(VcClient, IdentityFileOutcomes) {
    // The key is exactly 32 characters, the length the client needs. The cases below cut it to 31,
    // which is refused, or extend it, in which case the first 32 are used.
    const std::string key = "K0123456789abcdefghijklmnopqrstu";
    // There are three kinds of outcome. A file of another device or model fails init; a damaged
    // one lets init pass but makes the registration query fail; a usable or empty one gives a
    // clear answer of 1 or 0. Both bad kinds also block a new registration.
    struct Case {
        const char *name;
        std::string text;
        hx_error_t init_rc;
        hx_error_t registered_rc;
        int registered;  // -1: left unset
        hx_error_t register_rc;
    };
    // In the white space case, substr(24) drops the 24 characters of the opening brace and the
    // device_id member with its comma, which the spaced-out text in front replaces.
    const Case cases[] = {
        {"written by the client", identity_text(kDevice, kModel, key), HXERROR_OK, HXERROR_OK, 1, HXERROR_OK},
        {"with white space",
         " { \"device_id\" : \"cam-0001\" , " + identity_text(kDevice, kModel, key).substr(24), HXERROR_OK,
         HXERROR_OK, 1, HXERROR_OK},
        {"another device", identity_text("cam-0002", kModel, key), HXERROR_INVALID_DEVICEID,
         HXERROR_INVALID_DEVICEID, 0, HXERROR_UNKNOWN},
        {"empty device id", identity_text("", kModel, key), HXERROR_INVALID_DEVICEID,
         HXERROR_INVALID_DEVICEID, 0, HXERROR_UNKNOWN},
        {"device id that is a prefix", identity_text("cam", kModel, key), HXERROR_INVALID_DEVICEID,
         HXERROR_INVALID_DEVICEID, 0, HXERROR_UNKNOWN},
        {"another model", identity_text(kDevice, "model-b", key), HXERROR_INVALID_DEVICEID,
         HXERROR_INVALID_DEVICEID, 0, HXERROR_UNKNOWN},
        {"not JSON", "{\"device_id\":\"cam-0001\"", HXERROR_OK, HXERROR_UNKNOWN, -1, HXERROR_UNKNOWN},
        {"no key version",
         "{\"device_id\":\"cam-0001\",\"model_id\":\"model-a\",\"device_key\":\"AAAA\",\"encrypt_type\":"
         "\"x\"}",
         HXERROR_OK, HXERROR_UNKNOWN, -1, HXERROR_UNKNOWN},
        {"key version too long", identity_text(kDevice, kModel, key, "1234"), HXERROR_OK, HXERROR_UNKNOWN, -1,
         HXERROR_UNKNOWN},
        {"key version not a number", identity_text(kDevice, kModel, key, "\"1}\""), HXERROR_OK,
         HXERROR_UNKNOWN, -1, HXERROR_UNKNOWN},
        {"key that deciphers short", identity_text(kDevice, kModel, key.substr(0, 31)), HXERROR_OK,
         HXERROR_UNKNOWN, -1, HXERROR_UNKNOWN},
        {"key that is not Base64", with_bad_base64(identity_text(kDevice, kModel, key)), HXERROR_OK,
         HXERROR_UNKNOWN, -1, HXERROR_UNKNOWN},
        {"longer key: its first 32 bytes", identity_text(kDevice, kModel, key + "tail-of-it"), HXERROR_OK,
         HXERROR_OK, 1, HXERROR_OK},
        {"empty file", "", HXERROR_OK, HXERROR_OK, 0, HXERROR_OK},
    };
    // The service knows the key, as after an earlier registration.
    start_stand_in({"--device", std::string(kModel) + ":" + kDevice + ":" + key});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        new_data_dir();
        // The file must be in place before init, which is where a foreign identity is detected.
        vctest::write_file(identity_file(), c.text);
        vctest::clear_printed();
        EXPECT_EQ(init(), c.init_rc);
        int registered = -1;
        EXPECT_EQ(hx_device_is_registered(&registered), c.registered_rc);
        EXPECT_EQ(registered, c.registered);
        // With a usable file this is OK without using the ticket; with the empty file it is a real
        // registration.
        EXPECT_EQ(hx_device_register("ticket-1"), c.register_rc);
        if (c.registered == 1) {
            EXPECT_EQ(call(), 0);  // the key from the file signs the login
        }
    }
}

// Ids so long that the signing text cannot fit the shared buffer: refused, nothing overrun.
TEST_F(VcClient, SigningTextLongerThanTheBuffer) {
    // The id alone takes 1000 of the 1024 bytes, and the other texts to be signed push the total
    // past the limit.
    const std::string long_id(1000, 'd');
    ASSERT_EQ(init(long_id.c_str()), HXERROR_OK);
    // Registration still succeeds with this id, so the limit is met only at the login, which is
    // refused before anything is sent.
    ASSERT_EQ(hx_device_register("ticket-1"), HXERROR_OK);
    EXPECT_EQ(call(), HXERROR_FAILED_PRECONDITION);
    EXPECT_TRUE(requests("/device/login").empty());
    EXPECT_NE(vctest::printed().find("signature text longer than 1024 bytes"), std::string::npos);
}

TEST_F(VcClient, IdentityFileThatCannotBeWritten) {
    // A data folder that does not exist: nothing to read, and the key cannot be kept.
    hx_cloudvoip_config_t config{"/nonexistent/vc",     kDevice, kModel, kApp, HX_HXA_FLAVOR_DEBUG,
                                 HX_VOIPSDK_DEBUG_ERROR};
    // Init does not need the folder to exist: a missing identity file just means a device that is
    // not registered.
    ASSERT_EQ(hx_init(&net_, &os_, &config), HXERROR_OK);
    vctest::clear_printed();
    // The service issues a key, but it cannot be stored. The client reports the failure and stays
    // unregistered instead of working with a key that the next start would not have.
    EXPECT_EQ(hx_device_register("ticket-1"), HXERROR_IO);
    EXPECT_NE(vctest::printed().find("create /nonexistent/vc/device_key fail"), std::string::npos);
    int registered = -1;
    EXPECT_EQ(hx_device_is_registered(&registered), HXERROR_OK);
    EXPECT_EQ(registered, 0);
    // A table without the whole-file write cannot keep it either.
    os_.os_save_file = nullptr;
    // This init uses the fixture's real folder, so the missing function is the only thing that can
    // cause the error.
    ASSERT_EQ(init(), HXERROR_OK);
    EXPECT_EQ(hx_device_register("ticket-1"), HXERROR_IO);
}

TEST_F(VcClient, WrongHostNameFails) {
    // The test certificate names localhost and 127.0.0.1, not 127.0.0.2.
    start_stand_in({}, "127.0.0.2");
    ASSERT_EQ(init(), HXERROR_OK);
    char *reply = nullptr;
    // Called directly to see the transport result: a certificate that does not match is reported
    // as HXERROR_TIMEOUT, and reply stays null, so there is nothing to free.
    EXPECT_EQ(https_post_with_resp("127.0.0.2", "/device/key/get", "{}", &reply), HXERROR_TIMEOUT);
    EXPECT_EQ(reply, nullptr);
    // The connect was tried once and failed, so there is no connection to close and the disconnect
    // count stays at 0.
    EXPECT_EQ(vctest::connects, 1);
    EXPECT_EQ(vctest::disconnects, 0);
    EXPECT_TRUE(stand_in_->records().empty());
}

TEST_F(VcClient, ArgumentsAndOrder) {
    int registered = -1;
    EXPECT_EQ(hx_device_is_registered(&registered), HXERROR_FAILED_PRECONDITION);  // before hx_init
    EXPECT_EQ(hx_device_register("t"), HXERROR_FAILED_PRECONDITION);
    EXPECT_EQ(call(), HXERROR_FAILED_PRECONDITION);
    EXPECT_EQ(hx_init(nullptr, &os_, nullptr), HXERROR_INVALID_ARGUMENT);
    hx_cloudvoip_config_t config{dir_->path().c_str(),  nullptr, kModel, kApp, HX_HXA_FLAVOR_RELEASE,
                                 HX_VOIPSDK_DEBUG_ERROR};
    // A missing device id has its own code, different from the one for a null table or config. The
    // failed init leaves the client as if it had never been started.
    EXPECT_EQ(hx_init(&net_, &os_, &config), HXERROR_RESOURCE_EXHAUSTED);
    EXPECT_EQ(hx_device_register("t"), HXERROR_FAILED_PRECONDITION);

    ASSERT_EQ(init(), HXERROR_OK);
    // From here the client is initialised, so a null argument gets the argument error and no
    // longer the one for the wrong order.
    EXPECT_EQ(hx_device_is_registered(nullptr), HXERROR_INVALID_ARGUMENT);
    EXPECT_NE(vctest::printed().find("is_registered_out cannot be null"), std::string::npos);
    EXPECT_EQ(hx_device_register(nullptr), HXERROR_INVALID_ARGUMENT);
    EXPECT_EQ(hx_cloudvoip_client_call(HX_CLOUDVOIP_SESSION_VIDEO, nullptr, nullptr, nullptr, nullptr),
              HXERROR_INVALID_ARGUMENT);
    ASSERT_EQ(init(), HXERROR_OK);  // a second init replaces the first
    EXPECT_EQ(hx_device_register("ticket-1"), HXERROR_OK);
}

// The Linux table replaces files whole, so a shorter text leaves no tail of the old one.
TEST(VcLinuxOs, SaveFileReplacesWhole) {
    vctest::TempDir dir;
    const hxvoip_os_impl_t *os = hxvoip_os_linux();
    const std::string path = dir.file("device_key");
    const std::string long_text(300, 'L'), short_text = "{\"short\":1}";
    // 300 bytes are replaced by 11. Writing over the old file without truncating it would leave
    // 289 characters of the first text behind.
    EXPECT_EQ(os->os_save_file(path.c_str(), long_text.data(), long_text.size()), 300);
    EXPECT_EQ(os->os_save_file(path.c_str(), short_text.data(), short_text.size()),
              static_cast<int>(short_text.size()));
    EXPECT_EQ(vctest::read_text(path), short_text);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"device_key"});  // no temporary left
    // The parent folder does not exist, and the failure is reported as -1 instead of a byte count.
    EXPECT_EQ(os->os_save_file(dir.file("missing/dir").c_str(), "x", 1), -1);

    // Reading back through the table, and random numbers from the kernel.
    int fd = os->os_create_file(path.c_str());
    ASSERT_GT(fd, 0);
    char buf[64] = {};
    EXPECT_EQ(os->os_read_file(fd, buf, sizeof(buf)), static_cast<int>(short_text.size()));
    EXPECT_EQ(os->os_read_file(fd, buf, sizeof(buf)), 0);
    os->os_close_file(fd);
    std::vector<int> digits(10, 0);
    for (int i = 0; i < 2000; ++i) {
        int r = os->os_random();
        // A negative value would give a negative remainder and index outside the counters, so the
        // sign is checked before the draw is used.
        ASSERT_GE(r, 0);
        ++digits[r % 10];
    }
    // 2000 draws over ten digits average 200 each. The limit of 100 is far enough below that for
    // chance not to fail the test, while a stuck or badly skewed source does.
    for (int d : digits) EXPECT_GT(d, 100);  // about 200 each
    EXPECT_STREQ(os->os_get_platform(), "linux");
    EXPECT_GT(os->os_get_memsize(), 0u);
}

}  // namespace
