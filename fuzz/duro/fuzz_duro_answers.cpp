// The object-storage client's readings of answers on untrusted bytes: the
// ETag of a part, the end of a chunked PUT, the multipart init document.
// Input: mode byte (0: part answer, 1: chunked end, 2: init document), slice
// size byte, then the bytes the peer sends.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "ekora/device_cloud/nubra_iot_export.h"
#include "nubra_duro.h"

namespace {

struct Feed {
    const uint8_t *data;
    size_t len;
    size_t pos;
    size_t slice;
} g_feed;

int fake_read(Network *, unsigned char *buf, size_t len, uint32_t, size_t *got) {
    size_t n = std::min({len, g_feed.slice, g_feed.len - g_feed.pos});
    memcpy(buf, g_feed.data + g_feed.pos, n);
    g_feed.pos += n;
    *got = n;
    return n == len ? 0 : NUBRA_ERR_TCP_PEER_SHUTDOWN;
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

template <size_t N>
void check_terminated(const char (&field)[N]) {
    if (!memchr(field, '\0', N)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    IOT_Log_Set_Level(eLOG_DISABLE);
    const int mode = data[0] % 3;
    g_feed = {data + 2, size - 2, 0, static_cast<size_t>(data[1] % 64) + 1};
    multipart_info info{};
    if (mode == 2) {
        std::string doc(reinterpret_cast<const char *>(data + 2), size - 2);
        duro_parse_upload_init(doc.c_str(), &info);
        check_terminated(info.bucket);
        check_terminated(info.key);
        check_terminated(info.upload_id);
        return 0;
    }
    HTTPClient c;
    connect_fake(&c);
    if (mode == 0) {
        nubra_duro_params p{};
        const int part = 1 + data[1] % DURO_MULTIPART_MAX;
        duro_upload_part_tail(&c, &p, &info, part);
        check_terminated(info.etag_list[part - 1]);
    } else {
        duro_upload_end_chunked(&c);
    }
    nubra_http_client_close(&c);
    return 0;
}
