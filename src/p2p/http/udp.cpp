/*
 * Runs an HTTP exchange over UDP: connect prepares the socket, a one-shot timer and a Bus, doWrite
 * sends the request, and arriving datagrams pass through the Bus callback into input and on to
 * feed, which calls the reader. connect has to come before doWrite, which fails without a bus. A
 * unicast exchange stops reading when the reader returns zero or less; a group exchange goes on
 * until the timer fires, which also ends a unicast wait that got no answer.
 */
#include "http/udp.h"

#include <event2/buffer.h>
#include <event2/event.h>

#include <cstring>

#include "core/engine.h"
#include "core/logger.h"
#include "core/utils.h"
#include "http/message.h"
#include "net/net_log.h"
#include "net/socket.h"

namespace p2p {
namespace http {
namespace udp {

// ---------------------------------------------------------------- bus

Bus::Bus(net::Socket *s, const net::Address &aim) : net::Bus(s) {
    aim_ = aim;
    rest_ = aim;
    // Answers to a group come from any member; a unicast answer only from the target.
    anySender_ = aim.isMulticast();
    P2P_NET_DEBUG("[NET]%p create Httpu Bus dest %s", static_cast<void *>(this), aim.toString().c_str());
    if (!socket_) return;
    // Each letter is a one-byte registration of its own: nine for a unicast aim, eighteen for a
    // group, where the empty address is a second key. The destructor walks the same list, so both
    // loops must change together.
    for (const char *p = kLeads; *p; ++p) {
        const auto lead = static_cast<uint8_t>(*p);
        socket_->regist(aim_, &lead, 1, this);
        if (anySender_) socket_->regist(net::kEmptyAddr, &lead, 1, this);
    }
}

Bus::~Bus() {
    if (socket_) {
        for (const char *p = kLeads; *p; ++p) {
            const auto lead = static_cast<uint8_t>(*p);
            socket_->unregist(aim_, &lead, 1, this);
            if (anySender_) socket_->unregist(net::kEmptyAddr, &lead, 1, this);
        }
    }
    P2P_NET_DEBUG("[NET]destroy %p", static_cast<void *>(this));
}

int Bus::receive(const uint8_t *data, size_t length) {
    if (logger::canLog("net"))
        P2P_NET_LOG(debug, "[NET]Httpu Bus recv from %s data %s", from_.toString().c_str(),
                    redact(std::string(reinterpret_cast<const char *>(data), length)).c_str());
    return net::Bus::receive(data, length);
}

// ---------------------------------------------------------------- stream

Stream *Stream::create() {
    return named(new Stream, "Stream");
}

Stream::~Stream() {
    Stream::destroy();
}

int Stream::init() {
    transport = "udp";
    input = evbuffer_new();
    return input ? 0 : 1;
}

int Stream::destroy() {
    if (input) evbuffer_free(input);
    input = nullptr;
    // The bus goes before the socket reference is dropped, because its destructor still
    // unregisters on that socket.
    release();
    if (socket) socket->decref();
    socket = nullptr;
    return IStream::destroy();
}

void Stream::dropBus() {
    delete bus;
    bus = nullptr;
}

void Stream::release() {
    dropBus();
    if (timer) {
        event_free(timer);
        timer = nullptr;
    }
}

void Stream::doClose() {
    dropBus();
}

int Stream::connect(Request *req) {
    if (!req) return -1;
    if (!socket) {
        socket = net::UdpSocket::create();
        socket->incref();
        socket->bind(local);
        if (socket->prepare() != 0) return -1;
        // A family other than the two IP ones leaves target without an address, which the validity
        // test below turns into -1. Later calls that find a socket keep this target.
        target = net::Address(
            &req->addr.any, req->addr.any.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    }
    if (!target.isValid()) {
        logger::warn("[HTTP]udp request needs an address literal: %s", redact(req->url).c_str());
        return -1;
    }
    if (target.isMulticast()) severalResponses = 1;
    // The response window: the end of the answers of a group, and of a lost unicast answer.
    if (!timer) timer = evtimer_new(base ? base : kEngine, &Stream::onTimer, this);
    // Adding a timer that is still pending restarts it, so each connect opens a full window, two
    // seconds by default.
    if (timer) evtimer_add(timer, &interval);
    if (!bus) {
        bus = new Bus(socket, target);
        bus->onReceive([this](net::Bus *, const unsigned char *data, unsigned long length) {
            if (dead() || (flags & kReadComplete)) return 0;
            evbuffer_add(input, data, length);
            feed(input);
            // One message per datagram: what the reader left of this one is not the next answer.
            if (!dead() && input) evbuffer_drain(input, evbuffer_get_length(input));
            return 0;
        });
    }
    return 0;
}

void Stream::onTimer(int, short, void *arg) {
    auto *s = static_cast<Stream *>(arg);
    if (s->dead()) return;
    s->finishRead();
}

int Stream::doWrite(evbuffer *buffer) {
    if (!bus) return -1;
    const ssize_t n = bus->send(buffer, net::kDefaultTTL);
    // The buffer is emptied even when the send failed, so the old request cannot become part of
    // the next datagram.
    evbuffer_drain(buffer, evbuffer_get_length(buffer));
    return n > 0 ? 0 : -1;
}

int Stream::feed(evbuffer *in) {
    if (dead() || (flags & kReadComplete)) return -1;
    if (reader) {
        flags |= kReading;
        // The call goes through a copy, so the reader may replace or clear the member while it
        // runs.
        const Reader r = reader;
        const int rc = r(in);
        flags &= ~kReading;
        if (dead()) return -1;
        // For a group, a result of zero or less does not end the reading, since other members may
        // still answer.
        if (!severalResponses && rc <= 0) {
            finishRead();
            if (dead()) return -1;
        }
    }
    if (isFinished()) {
        selfDelete();
        return -1;
    }
    if (flags & kFinishRequested) {
        finish();
        return -2;
    }
    return 0;
}

}  // namespace udp
}  // namespace http
}  // namespace p2p
