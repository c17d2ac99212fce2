// The P2P HTTP reader on arbitrary bytes: the first byte picks a request or a
// response and seeds the piece sizes; the rest arrives in those pieces, and
// whatever a finished message leaves is read as the next (pipelining).
#include <event2/buffer.h>

#include <cstddef>
#include <cstdint>

#include "core/engine.h"
#include "core/looper.h"
#include "http/message.h"
#include "http/stream.h"

namespace {

// Stands in for a connection: connecting and setting watermarks succeed without doing anything, so
// bytes arrive only through feed().
class FuzzStream : public p2p::http::IStream {
  public:
    static FuzzStream *make(int side) {
        auto *s = new FuzzStream;
        s->side = side;
        s->transport = "tcp";
        return s;
    }
    int connect(p2p::http::Request *) override { return 0; }
    int setWaterMark(size_t, size_t) override { return 0; }

  protected:
    int doWrite(evbuffer *buffer) override {
        // Discarding the output counts as a complete write, so nothing piles up.
        if (buffer) evbuffer_drain(buffer, evbuffer_get_length(buffer));
        return 0;
    }
};

p2p::SyncApplication *app() {
    static p2p::SyncApplication *a = p2p::SyncApplication::create();
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    app();
    const bool server = data[0] & 1;
    // Forcing the low bit on makes first bytes 2 and 3 draw the same piece sizes for opposite
    // directions.
    uint32_t seed = data[0] | 1u;
    ++data;
    --size;
    evbuffer *in = evbuffer_new();
    size_t at = 0;
    for (int message = 0; message < 8; ++message) {
        using namespace p2p::http;
        FuzzStream *s = FuzzStream::make(server ? 1 : 0);
        Request *req = Request::create();
        req->keep = true;
        s->bind(req);
        s->bind(req->response());
        if (!server) {
            req->url = "http://127.0.0.1/f";
            req->method = (seed & 2) ? kHead : kGet;
            s->start();
            req->execute();
        } else {
            s->start();
        }
        // Half stays behind, so the reader also appends to a body that is not empty; a single byte
        // is never drained, as 1 / 2 is 0.
        req->on("chunk", [](Request *r) { evbuffer_drain(r->body, evbuffer_get_length(r->body) / 2); });
        req->response()->on("chunk",
                            [](Response *r) { evbuffer_drain(r->body, evbuffer_get_length(r->body)); });
        // Leftover bytes are tried before new ones are added; with none, 1 (more needed) enters
        // the loop.
        int rc = evbuffer_get_length(in) > 0 ? s->feed(in) : 1;
        while (rc == 1 && at < size) {
            seed = seed * 1103515245u + 12345u;
            // Sizes run from 1 to 64: first byte 0 gives seed 1, then 1103527590, whose upper bits
            // are 16838, so 7 bytes.
            size_t n = 1 + (seed >> 16) % 64;
            if (n > size - at) n = size - at;
            evbuffer_add(in, data + at, n);
            at += n;
            rc = s->feed(in);
        }
        delete req;
        p2p::defer::flush();
        // Only a finished message (0) with bytes left over leads to another round.
        if (rc != 0 || evbuffer_get_length(in) == 0) break;
    }
    evbuffer_free(in);
    p2p::defer::flush();
    return 0;
}
