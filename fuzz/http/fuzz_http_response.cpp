// The HTTP client's response readers on untrusted bytes, served by a fake
// Network in slices. Input: mode byte (bit 0: object-storage reader; bit 1:
// the peer goes silent instead of closing at the end), response buffer size
// byte, slice size byte, then the bytes the peer sends.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "ekora/device_cloud/nubra_iot_export.h"
#include "utils_httpc.h"

namespace {

struct Feed {
    const uint8_t *data;
    size_t len;
    size_t pos;
    size_t slice;
    bool silent_end;
} g_feed;

int fake_read(Network *, unsigned char *buf, size_t len, uint32_t, size_t *got) {
    size_t n = std::min({len, g_feed.slice, g_feed.len - g_feed.pos});
    memcpy(buf, g_feed.data + g_feed.pos, n);
    g_feed.pos += n;
    *got = n;
    if (n == len) return 0;
    if (g_feed.silent_end) return n ? NUBRA_ERR_TCP_READ_TIMEOUT : NUBRA_ERR_TCP_NOTHING_TO_READ;
    return NUBRA_ERR_TCP_PEER_SHUTDOWN;
}

int fake_write(Network *, unsigned char *, size_t len, uint32_t, size_t *written) {
    *written = len;
    return 0;
}

void fake_disconnect(Network *n) {
    n->handle = 0;
}

void connect_fake(HTTPClient *c) {
    memset(c, 0, sizeof(*c));
    c->network_stack.read = fake_read;
    c->network_stack.write = fake_write;
    c->network_stack.disconnect = fake_disconnect;
    c->network_stack.handle = 1;
}

void check_terminated(const std::vector<char> &buf) {
    if (!memchr(buf.data(), '\0', buf.size())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    IOT_Log_Set_Level(eLOG_DISABLE);
    const bool duro = data[0] & 1;
    g_feed = {data + 3, size - 3, 0, static_cast<size_t>(data[2]) + 1, (data[0] & 2) != 0};
    std::vector<char> buf(2 + static_cast<size_t>(data[1]) * 8);

    HTTPClient client;
    connect_fake(&client);
    HTTPClientData d{};
    d.response_buf = buf.data();
    d.response_buf_len = static_cast<int>(buf.size());

    if (duro) {
        nubra_http_recv_duro_response(&client, 1000, &d);
        check_terminated(buf);
        return 0;
    }
    int before = 0;
    for (int calls = 0; calls < 100000; ++calls) {
        int rc = nubra_http_recv_data(&client, 1000, &d);
        if (rc != 0) break;
        check_terminated(buf);
        const int now = d.response_content_len - d.retrieve_len;
        const size_t piece = strlen(buf.data());
        // A body with NUL bytes reads shorter as text, never longer than the counts say.
        if (now < before || piece > static_cast<size_t>(now - before)) __builtin_trap();
        before = now;
        if (!d.is_more) break;
    }
    nubra_http_client_close(&client);
    return 0;
}
