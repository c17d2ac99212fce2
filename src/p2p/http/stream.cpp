/*
 * Runs one HTTP exchange over a transport that derived classes supply. Arriving bytes go through
 * feed() to the reader, whose result closes the read half, while closeWrite() closes the write
 * half; once both flags are up the stream removes itself. Errors and cancels tell the entities
 * whose half is still open and then take the same way out. Deletion is deferred, and dead_ tells
 * callers still on the stack to stop.
 */
#include "http/stream.h"

#include "core/engine.h"
#include "core/logger.h"
#include "core/looper.h"
#include "http/message.h"
#include "http/tcp.h"
#include "http/trel.h"
#include "http/udp.h"

namespace p2p {
namespace http {

IStream *IStream::create(const char *kind) {
    if (!kind) return nullptr;
    const std::string k(kind);
    if (k == "tcp") return tcp::Stream::create();
    if (k == "udp") return udp::Stream::create();
    if (k == "trel") return trel::Stream::create();
    return nullptr;
}

IStream::~IStream() {
    IStream::destroy();
}

int IStream::init() {
    base = kEngine;
    return 0;
}

int IStream::destroy() {
    detachEntities();
    return 0;
}

// Safe to run twice, from selfDelete() and again from destroy(): the second time there is no
// request left. The response is only unlinked, while the request is queued for deletion unless it
// is kept, has a successor in next, or is already queued.
void IStream::detachEntities() {
    Request *r = request;
    if (response && response->stream == this) response->stream = nullptr;
    request = nullptr;
    response = nullptr;
    if (!r) return;
    if (r->stream == this) r->stream = nullptr;
    if (!r->keep && !r->next && !r->deleting) {
        r->deleting = true;
        defer::del(r);
    }
}

Observable *IStream::offAll() {
    reader.clear();
    return Observable::offAll();
}

void IStream::bind(Request *r) {
    request = r;
    if (!r) return;
    r->stream = this;
    r->transport = transport ? transport : "";
    // Role 1 marks the message this stream sends, in line with outgoing(): the request on a
    // client, the response on a server. So side must be set before bind().
    r->role = side == 0 ? 1 : 0;
}

void IStream::bind(Response *r) {
    response = r;
    if (!r) return;
    r->stream = this;
    r->transport = transport ? transport : "";
    r->role = side == 1 ? 1 : 0;
}

void IStream::unbind(IEntity *e) {
    if (e == request) request = nullptr;
    if (e == response) response = nullptr;
}

IEntity *IStream::outgoing() const {
    return side == 1 ? static_cast<IEntity *>(response) : static_cast<IEntity *>(request);
}

IEntity *IStream::incoming() const {
    return side == 1 ? static_cast<IEntity *>(request) : static_cast<IEntity *>(response);
}

int IStream::start() {
    if (request) request->listen();
    if (response) response->listen();
    return 0;
}

int IStream::write(evbuffer *buffer) {
    if (flags & kWriteClosed) return -1;
    return doWrite(buffer);
}

int IStream::closeWrite() {
    if (flags & kWriteClosed) return -1;
    flags |= kWriteClosed;
    doCloseWrite();
    // While a cancel or an error is under way, its own code removes the stream at the end; doing
    // it here would detach the entities too early.
    if (isFinished() && !(flags & (kFinishRequested | kError))) selfDelete();
    return 0;
}

void IStream::finishRead() {
    if (flags & kReadComplete) return;
    // Read before the trigger, since a "complete" handler may itself change the flags.
    const bool stop = flags & (kFinishRequested | kError);
    trigger("complete");
    flags |= kReadComplete;
    if (isFinished() && !stop) selfDelete();
}

int IStream::feed(evbuffer *in) {
    if (dead_ || (flags & kReadComplete)) return -1;
    int rc = 1;
    if (reader) {
        flags |= kReading;
        // Called through a copy, because offAll() may clear the member while the reader is still
        // running.
        const Reader r = reader;
        rc = r(in);
        flags &= ~kReading;
        if (dead_) return -1;
        // Zero ends the message and a negative result fails it; a positive one leaves the read
        // half open for more bytes.
        if (rc == 0 || rc < 0) flags |= kReadComplete;
        if (rc < 0 && side == 1) {
            flags |= kReadFailed;
            stopReading();
            refuseUnread();
            if (dead_) return -1;
        }
    }
    // If the write half was closed before (0x04) and the reader has just returned 0 (0x08), the
    // flags hold 0x0c and the exchange is over. Otherwise a cancel put off by finish() during the
    // read is carried out now.
    if (isFinished()) {
        selfDelete();
    } else if (flags & kFinishRequested) {
        finish();
        rc = -1;
    }
    return rc;
}

void IStream::refuseUnread() {
    Response *resp = response;
    if (!resp || resp->finished) return;
    if (resp->state < 11) {
        const int code = request ? request->errorCode() : 0;
        resp->status = refusalStatus(code);
        resp->setTransferType(kByLength);
        resp->setBody(std::string());
        // Any length set for the former body would contradict the empty one.
        resp->headers.erase("Content-Length");
        resp->setHeader("Connection", "close");
    }
    resp->end();
}

void IStream::raiseOnEntities(int code, const std::string &message) {
    // With the incoming message complete, just the outgoing one can still fail. With the write
    // half closed instead, the incoming one alone hears of it; with both open, both do.
    if (flags & kReadComplete) {
        flags |= kWriteClosed;
        if (IEntity *o = outgoing()) o->error(code, message);
        return;
    }
    if (flags & kWriteClosed) {
        if (IEntity *i = incoming()) i->error(code, message);
    } else {
        if (request) request->error(code, message);
        flags |= kWriteClosed;
        if (response) response->error(code, message);
    }
    finishRead();
}

void IStream::error(int code, const std::string &message) {
    if (dead_) return;
    if (logger::canLog("http"))
        logger::debug("[HTTP]Stream %u(%p) error: %d, %s", id(), static_cast<void *>(this), code,
                      message.c_str());
    // Raised before the entities are told, so that closeWrite() or finishRead() called from their
    // handlers leaves the removal to the last line here.
    flags |= kError;
    raiseOnEntities(code, message);
    selfDelete();
}

int IStream::finish() {
    if (dead_) return 0;
    if (isFinished())
        P2P_LOG_LIMITED(warn, "Stream(%s) for %s was finished!", side == 1 ? "server" : "client",
                        request ? redact(request->url).c_str() : "");
    flags |= kFinishRequested;
    if (flags & kReading) {
        P2P_LOG_LIMITED(warn, "[HTTP]stream %u(%p) is reading, delay cancel", id(),
                        static_cast<void *>(this));
        return 1;
    }
    doClose();
    raiseOnEntities(5, "Canceled!");
    selfDelete();
    return 0;
}

void IStream::selfDelete() {
    if (dead_) return;
    dead_ = true;
    // The transport goes first: the TCP release() still needs the "Connection" headers of the
    // bound request and response. With dead_ already set, calls that come back in from there
    // return at once.
    release();
    detachEntities();
    defer::del(this);
}

}  // namespace http
}  // namespace p2p
