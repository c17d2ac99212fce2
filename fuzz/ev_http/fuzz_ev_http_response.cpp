// The event-loop HTTP(S) client's reading of a response head and body, on the bytes a server
// sends, in pieces. Input: the first byte sets the piece size (1 + its value), the rest is
// what the server sends before it closes. The owner hears at most once; a body it is given
// is terminated and within the client's limit.
#include <event2/buffer.h>
#include <stdint.h>
#include <string.h>

#include "comm/ek_ev_http_reader.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_ev_http.h"
#include "../fuzz_check.h"

namespace {

struct Heard {
    int calls = 0;
    ek_ev_http_ctx *ctx = nullptr;
};

void on_response(void *arg, char *body, int32_t length, int32_t result) {
    auto *h = static_cast<Heard *>(arg);
    ++h->calls;
    CHECK(h->calls == 1);
    if (result != EK_EV_RESP_CB_OK) return;
    CHECK(h->ctx->state == HTTP_CON_FINISH);
    CHECK(body != nullptr && length >= 0 && static_cast<uint32_t>(length) <= h->ctx->resp_max_len);
    CHECK(body[length] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    IOT_Log_Set_Level(eLOG_DISABLE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0];
    ++data;
    --size;
    ek_ev_http_ctx ctx;
    memset(&ctx, 0, sizeof(ctx));
    Heard heard;
    heard.ctx = &ctx;
    ctx.resp_cb = on_response;
    ctx.cb_args = &heard;
    if (!ek_ev_http::start_response(&ctx)) return 0;
    struct evbuffer *in = evbuffer_new();
    for (size_t at = 0; at < size && !ctx.is_finish; at += piece) {
        evbuffer_add(in, data + at, size - at < piece ? size - at : piece);
        ek_ev_http::read_response(&ctx, in);
    }
    // The server closed: a response not finished by then is ended without an answer.
    if (!ctx.is_finish) CHECK(ek_ev_http_close(&ctx) == 0 && heard.calls == 0);
    evbuffer_free(in);
    return 0;
}
