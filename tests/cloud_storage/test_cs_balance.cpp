// The service plan answers as the gateway sends them: a plan value beyond int32_t is refused,
// never turned into another plan.
#include <gtest/gtest.h>

#include <string>

#include "cs_balance.h"
#include "cs_manage.h"
#include "ekora/video_sdk/ek_comm_http.h"

namespace {

// An HTTPS reply of the gateway: the payload travels as a JSON string.
std::string reply(const std::string &payload) {
    std::string quoted;
    for (char c : payload) {
        // Escapes quotes and backslashes only, so payloads must hold no control characters. For
        // example, {"Days":7} travels as {\"Days\":7}.
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return "{\"RequestId\":\"abc\",\"Payload\":\"" + quoted + "\"}";
}

void answer(const std::string &payload) {
    std::string body = reply(payload);
    // Hands the body straight to the reply callback, with no request or network involved. The
    // length leaves out the terminating null.
    _cs_status_reply_cb(nullptr, &body[0], static_cast<int32_t>(body.size()), EK_EV_RESP_CB_OK);
}

struct PlanAnswers : ::testing::Test {
    // The handle keeps a pointer to this member, so both live as long as the fixture.
    DeviceInfo dev{};
    ek_comm_http_handle handle{};
    void SetUp() override {
        handle.use_https = 1;
        handle.device_info = &dev;
        nubra_ek_cs_set_comm_handle(&handle);
        ASSERT_EQ(nubra_cs_balance_init(), 0);
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the plan module goes down before its handle is withdrawn.
        nubra_cs_balance_deinit();
        nubra_ek_cs_set_comm_handle(nullptr);
    }
};

TEST_F(PlanAnswers, ValuesBeyondInt32AreRefused) {
    // Covers numbers and quoted strings, with values just past either end: 2147483648 is one above
    // the maximum, -2147483649 one below the minimum.
    const char *out_of_range[] = {
        "{\"Days\":1e42,\"Status\":1,\"Type\":1}",
        "{\"Days\":7,\"Status\":-3e9,\"Type\":1}",
        "{\"Days\":7,\"Status\":1,\"Type\":2147483648}",
        "{\"Days\":\"99999999999\",\"Status\":1,\"Type\":1}",
        "{\"Days\":7,\"Status\":1,\"Type\":\"-2147483649\"}",
    };
    cs_balance_info old_plan{}, new_plan{};
    int32_t update = 0;
    for (const char *p : out_of_range) {
        answer(p);
        // Returns 1 here because no answer has yet been accepted, so there is no plan to hand out.
        EXPECT_EQ(cs_get_balance_http_local(0, &old_plan, &new_plan, &update), 1) << p;
    }
    // The exact limits are still valid, and a quoted "1" is read as a number.
    answer("{\"Days\":2147483647,\"Status\":\"1\",\"Type\":-2147483648}");
    ASSERT_EQ(cs_get_balance_http_local(0, &old_plan, &new_plan, &update), 0);
    EXPECT_EQ(new_plan.cs_days, 2147483647);
    EXPECT_EQ(new_plan.cs_switch, 1);
    EXPECT_EQ(new_plan.cs_type, INT32_MIN);
    // With a plan now stored, the same bad answers must leave it whole: the read succeeds and
    // still gives the limits.
    for (const char *p : out_of_range) {
        answer(p);
        ASSERT_EQ(cs_get_balance_http_local(0, &old_plan, &new_plan, &update), 0);
        EXPECT_EQ(new_plan.cs_days, 2147483647) << p;
        EXPECT_EQ(new_plan.cs_type, INT32_MIN) << p;
    }
}

}  // namespace
