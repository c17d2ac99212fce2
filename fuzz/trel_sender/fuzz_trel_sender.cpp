// The reliable-UDP sender with data in flight, driven by a peer's feedback. The
// input is a run of commands on one transmission in virtual time:
//   0 n       the application writes n x 97 bytes
//   1 ms      ms of time pass, then a pacing tick
//   2 n b...  a raw message of n bytes from the peer
//   3 ...     a feedback about what is in flight: start (signed byte, from the
//             acknowledgement base), covered (byte), rate, elapsed and loss rate
//             (8 raw bytes each), previous-tick and tick counts (4 bytes each),
//             echo (byte: 0 the newest datagram's send time, else raw 8 bytes),
//             vector length (byte) and the vector
//   4         the feedback time-out runs
//   5         the write side closes
// A missing field reads as zero. Commands stop at the end of the input.
#include <event2/buffer.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../fuzz_check.h"
#include "trel/sender.h"
#include "trel/transmission.h"

namespace {

namespace trel = p2p::net::trel;

double gClockNow = 0;
double clockNow() {
    return gClockNow;
}

struct Reader {
    const uint8_t *p;
    size_t n;
    bool done() const { return n == 0; }
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    void bytes(void *out, size_t len) {
        auto *o = static_cast<uint8_t *>(out);
        for (size_t i = 0; i < len; ++i) o[i] = byte();
    }
    uint32_t u32() {
        uint8_t b[4];
        bytes(b, 4);
        return trel::get32(b);
    }
};

// What no peer may push the sender past, whatever it sends.
void checkSender(const trel::Sender *s) {
    if (!s) return;
    CHECK(s->sendRate() <= trel::Sender::MaxRate);
    CHECK(s->srtt() >= 0.01 && s->srtt() <= trel::Sender::MaxRtt);
    CHECK(std::isfinite(s->rto()) && s->rto() <= 4 * trel::Sender::MaxRtt);
    CHECK(s->budget() <= trel::Sender::MaxTickCount);
    CHECK(s->inWindow() < trel::Sender::WindowCapacity);
}

void feedback(trel::Transmission *t, Reader &in, const p2p::Moment &newest) {
    trel::Sender *s = t->sender();
    if (!s) return;
    trel::TrelFeedback fb;
    fb.ackStart = s->ackBase() + static_cast<uint32_t>(static_cast<int8_t>(in.byte()));
    fb.ackEnd = fb.ackStart + in.byte();
    in.bytes(&fb.rate, 8);
    in.bytes(&fb.elapsed, 8);
    in.bytes(&fb.lossRate, 8);
    fb.prevCount = in.u32();
    fb.tickCount = in.u32();
    if (in.byte() == 0) {
        fb.echo = newest;
    } else {
        fb.echo.seconds = in.u32();
        fb.echo.micros = in.u32();
    }
    const size_t n = in.byte();
    for (size_t i = 0; i < n && !in.done(); ++i) fb.vector.push_back(in.byte());
    // The doubles go on the wire as they came, NaN and all: encode writes raw images.
    const std::vector<uint8_t> m = fb.encode();
    t->recv(m.data(), m.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static trel::NetStat stat;
    trel::kStat = &stat;
    trel::setClock(&clockNow);
    gClockNow = 1000;
    p2p::Moment newest{1000, 0};
    trel::Transmission *t = trel::Transmission::create();
    t->setOutput([&newest](evbuffer *b) {
        uint8_t h[trel::kDataHeaderSize];
        trel::TrelDataHeader header;
        if (evbuffer_copyout(b, h, sizeof h) == static_cast<ev_ssize_t>(sizeof h) && header.read(h, sizeof h))
            newest = header.sent;
        return 0;
    });
    t->prepare();
    const std::string bytes(97 * 255, 'x');
    Reader in{data, size};
    // Something in flight from the start: every feedback has datagrams to acknowledge.
    evbuffer *first = evbuffer_new();
    evbuffer_add(first, bytes.data(), 8 * 1135);
    t->write(first);
    evbuffer_free(first);
    if (t->sender()) t->sender()->start();
    if (t->sender()) t->sender()->pacing();
    while (!in.done()) {
        trel::Sender *s = t->sender();
        switch (in.byte() % 6) {
            case 0: {
                evbuffer *e = evbuffer_new();
                evbuffer_add(e, bytes.data(), 97 * static_cast<size_t>(in.byte()));
                t->write(e);
                evbuffer_free(e);
                break;
            }
            case 1:
                gClockNow += in.byte() / 1000.0;
                if (s && s->isStarted()) s->pacing();
                break;
            case 2: {
                const size_t n = in.byte();
                std::vector<uint8_t> m;
                for (size_t i = 0; i < n && !in.done(); ++i) m.push_back(in.byte());
                t->recv(m.data(), m.size());
                break;
            }
            case 3:
                feedback(t, in, newest);
                break;
            case 4:
                if (s && s->isStarted() && s->timeoutDue() > 0) {
                    if (s->timeoutDue() > gClockNow) gClockNow = s->timeoutDue();
                    s->onFBKTimeout();
                }
                break;
            case 5:
                t->close();
                break;
        }
        checkSender(t->sender());
    }
    delete t;
    trel::setClock(nullptr);
    return 0;
}
