// A document wrapped as the gateway answers: {"RequestId", "Payload"}, the payload a JSON
// string over HTTPS and enciphered Base64 over plain HTTP, so that the readers behind the
// decoder see any text. Needs the video SDK's private includes.
#pragma once

#include <cJSON.h>
#include <stddef.h>
#include <string.h>

#include <string>

#include "comm/ek_comm_http_request.h"
#include "ekora/video_sdk/ek_comm_http.h"
#include "video_sdk_settings.h"

namespace fuzz_gateway {

// Base64 of 32 characters, as the device secrets are.
constexpr const char kSecret[] = "c2VjcmV0T2ZUaGVEZXZpY2UxMjM0NTY3ODkw";

inline DeviceInfo device() {
    DeviceInfo d{};
    strcpy(d.device_secret, kSecret);
    strcpy(d.region, "china");
    return d;
}

inline std::string reply(bool https, const char *request_id, const char *doc, size_t len) {
    std::string payload(doc, len);
    if (!https) {
        std::string b64;
        if (!ek_gateway::encipher_body(kSecret, VS_SET_GATEWAY_AES_IV, doc, len, &b64)) b64.clear();
        payload = b64;
    }
    cJSON *root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "RequestId", request_id);
    // cJSON stops at an inner NUL: the reply text then carries the document's start.
    cJSON_AddStringToObject(root, "Payload", payload.c_str());
    char *printed = cJSON_PrintUnformatted(root);
    std::string out = printed ? printed : "";
    cJSON_free(printed);
    cJSON_Delete(root);
    return out;
}

}  // namespace fuzz_gateway
