/*
 * Posts JSON to a host through the caller's network table and returns the reply body as a heap
 * text. https_init_net_stack has to succeed first, as it stores the table and allocates the
 * buffer. https_post_with_resp connects, lets post run the exchange through tls_send and tls_recv,
 * and then disconnects whether or not the exchange worked. One table and one buffer serve every
 * request, so requests must not overlap.
 */
#include "hx_https.h"

#include <string.h>

#include "hx_http.h"
#include "hxvoip_hal.h"
#include "voice_call_settings.h"

namespace {

constexpr size_t kDefaultBufferSize = 1024;
// The whole exchange after connecting: sending the request and reading the response.
constexpr uint32_t kExchangeTimeoutMs = 15000;
constexpr int kSendFailed = -3;
constexpr int kRecvFailed = -5;

hxvoip_network_impl_t network_stack{};
char *userBuffer = nullptr;

// Fits a callback's size_t count into the transport's int32_t result; without the INT32_MAX cap a
// huge count could turn negative and read as a failure.
int32_t clamp_count(size_t n, size_t asked) {
    if (n > asked) n = asked;
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

int32_t tls_send(void *context, const uint8_t *data, size_t length) {
    auto *net = static_cast<hxvoip_network_impl_t *>(context);
    size_t sent = 0;
    // Only this code counts as failure. Other results are judged by sent, so zero bytes means
    // "nothing moved yet" and hx_http_exchange tries again until its deadline.
    if (net->send(net, data, length, &sent) == kSendFailed) {
        HXVOIP_HAL_Printf("%s fail\n", "tls_send");
        return -1;
    }
    return clamp_count(sent, length);
}

int32_t tls_recv(void *context, uint8_t *data, size_t length) {
    auto *net = static_cast<hxvoip_network_impl_t *>(context);
    size_t got = 0;
    if (net->recv(net, data, length, &got) == kRecvFailed) {
        HXVOIP_HAL_Printf("%s fail\n", "tls_recv");
        return -1;
    }
    return clamp_count(got, length);
}

hx_error_t post(const char *host, const char *path, const char *body, char **response) {
    // userbuffer_get zeroes the buffer, so body must not lie in it: the text would be gone before
    // strlen reads it.
    auto *buf = reinterpret_cast<uint8_t *>(userbuffer_get());
    size_t size = userbuffer_size();
    size_t body_len = strlen(body);
    const hx_http_request req{"POST", host, VC_SET_API_PORT, path, "application/json", body_len};
    size_t header_len = 0;
    int rc = hx_http_write_header(buf, size, &req, &header_len);
    if (rc != HX_HTTP_OK) {
        HXVOIP_HAL_Printf("http init header fail: %d\n", rc);
        return HXERROR_TIMEOUT;
    }
    const hx_http_transport transport{&network_stack, tls_send, tls_recv, HXVOIP_HAL_GetTimeMs,
                                      HXVOIP_HAL_SleepMs};
    hx_http_response resp;
    rc = hx_http_exchange(&transport, buf, size, header_len, reinterpret_cast<const uint8_t *>(body),
                          body_len, kExchangeTimeoutMs, &resp);
    if (rc != HX_HTTP_OK) {
        HXVOIP_HAL_Printf("Failed to send HTTP request to %s %s: Error=%d\n", host, path, rc);
        return HXERROR_TIMEOUT;
    }
    // resp.body lies in the shared buffer, which the next userbuffer_get wipes, so the reply needs
    // its own copy. The extra byte holds the terminator.
    auto *copy = static_cast<char *>(HXVOIP_HAL_Malloc(resp.body_len + 1));
    if (copy) {
        if (resp.body_len) memcpy(copy, resp.body, resp.body_len);
        copy[resp.body_len] = '\0';
    }
    *response = copy;  // null tells the caller that no reply text could be kept
    return HXERROR_OK;
}

}  // namespace

hx_error_t https_init_net_stack(const hxvoip_network_impl_t *net) {
    if (!net || !net->connect || !net->disconnect || !net->recv || !net->send)
        return HXERROR_INVALID_ARGUMENT;
    // Runs after the argument check, so a rejected table leaves an earlier setup working, while an
    // accepted one releases the old buffer first.
    https_destory_net_stack();
    network_stack = *net;
    if (network_stack.buffer_size == 0) network_stack.buffer_size = kDefaultBufferSize;
    userBuffer = static_cast<char *>(HXVOIP_HAL_Malloc(network_stack.buffer_size));
    if (!userBuffer) {
        // Clearing the table as well keeps the two in step: a null userBuffer goes with an empty
        // table.
        network_stack = hxvoip_network_impl_t{};
        return HXERROR_RESOURCE_EXHAUSTED;
    }
    return HXERROR_OK;
}

void https_destory_net_stack(void) {
    HXVOIP_HAL_Free(userBuffer);
    userBuffer = nullptr;
    network_stack = hxvoip_network_impl_t{};
}

char *userbuffer_get(void) {
    if (userBuffer) memset(userBuffer, 0, network_stack.buffer_size);
    return userBuffer;
}

size_t userbuffer_size(void) {
    return userBuffer ? network_stack.buffer_size : 0;
}

hx_error_t https_post_with_resp(const char *host, const char *path, const char *body, char **response) {
    if (!response) return HXERROR_INVALID_ARGUMENT;
    *response = nullptr;
    // A non-null userBuffer stands for a finished init, which also means that the four callbacks
    // were checked.
    if (!userBuffer || !host || !path || !body) return HXERROR_INVALID_ARGUMENT;
    if (network_stack.connect(&network_stack, host, VC_SET_API_PORT) != 0) {
        HXVOIP_HAL_Printf("connect fail\n");
        return HXERROR_TIMEOUT;
    }
    hx_error_t rc = post(host, path, body, response);
    network_stack.disconnect(&network_stack);
    return rc;
}
