/*
 * Carries many HTTP exchanges over one peer connection by cutting its byte stream into numbered
 * blocks, and pools such connections by peer name. Outgoing bytes gather in a Stream's output
 * buffer: the opening block leaves at once where it may, later data one block per writeable event,
 * streams taking turns. onReadable() parses incoming blocks and feeds the stream that owns the
 * channel, or raises "fresh" so that the Listener builds a server request. A Connection needs its
 * name and net connection set before start(). The pool deletes it after a disconnect or a long
 * enough idle spell.
 */
#include "http/trel.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>

#include <algorithm>
#include <cstring>

#include "core/engine.h"
#include "core/logger.h"
#include "core/looper.h"
#include "core/utils.h"
#include "http/limits.h"
#include "http/message.h"
#include "net/connection.h"
#include "net/net.h"
#include "net/peer.h"
#include "net/state.h"
#include "trel/transmission.h"

namespace p2p {
namespace http {
namespace trel {

// Stream::connect() takes its connection from here; on a thread where this is still null it fails
// with 1.
thread_local ConnPool *kConnPool = nullptr;

namespace {

// The pooled-connection count's slot in the net statistics.
constexpr size_t kStatPooled = 14;

std::string myName() {
    return net::kMyself ? net::kMyself->name() : std::string();
}

// Both numbers go out in network byte order, by memcpy because h need not be aligned. Channel 5
// with 3 bytes of data becomes 00 00 00 05, 00 00 00 03, 01.
void putHeader(uint8_t *h, uint32_t id, uint32_t length, uint8_t type) {
    const uint32_t i = htonl(id), l = htonl(length);
    memcpy(h, &i, 4);
    memcpy(h + 4, &l, 4);
    h[8] = type;
}

}  // namespace

// Cuts from the end: the port, a five-character suffix, then the direct marker.
// "box.p2p.kelo:8080" loses ":8080", ".kelo" and ".p2p" and gives {"box", true}; "box.kelo" gives
// {"box", false}. The five characters go by count, not by content, so the host must carry the
// suffix.
std::pair<std::string, bool> peerOfHost(const std::string &host) {
    std::string name = host;
    // A host with a port carries it after the suffix.
    const size_t colon = name.rfind(':');
    if (colon != std::string::npos && name.find(".kelo", 0) != std::string::npos &&
        name.find_first_not_of("0123456789", colon + 1) == std::string::npos)
        name.erase(colon);
    if (name.size() >= 5) name.erase(name.size() - 5);
    bool direct = false;
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".p2p") == 0) {
        name.erase(name.size() - 4);
        direct = true;
    }
    return {name, direct};
}

// ---------------------------------------------------------------- connection

Connection *Connection::create() {
    return named(new Connection, "Connection");
}

Connection::~Connection() {
    Connection::destroy();
}

int Connection::init() {
    listener_ = Listener::create(this);
    return listener_ ? 0 : 1;
}

// Each end compares the same two names from its own side, so two different names give the ends
// opposite parities and their channel ids cannot collide. Between "a" and "b", the end named "a"
// sees "b" >= "a" and starts from 1, so its channels are 3, 5, 7; the end named "b" starts from 0
// and uses 2, 4, 6.
void Connection::start() {
    const std::string mine = localName.empty() ? myName() : localName;
    parity_ = idText >= mine ? 1 : 0;
    if (!net_) return;
    net_->on(
        "readable", [this](net::Connection *) { onReadable(); }, this);
    net_->on(
        "writeable", [this](net::Connection *) { onWriteable(); }, this);
    net_->on(
        "error", [this](net::Connection *c) { fanOut(c->errorCode(), c->errorMessage()); }, this);
    net_->on(
        "complete",
        [this](net::Connection *) {
            logger::info("%p, trel conn complete", static_cast<void *>(this));
            trigger("complete");
        },
        this);
    net_->on(
        "disconnect",
        [this](net::Connection *c) {
            logger::info("net conn %p disconnect", static_cast<void *>(c));
            // net_ goes null before anyone is told, so neither a handler nor an onReadable() loop
            // further up the stack goes on using the closed connection. gone_ keeps destroy() from
            // raising "disconnect" a second time.
            dropNet();
            gone_ = true;
            trigger("disconnect");
        },
        this);
    net_->on(
        "waiting",
        [this](net::Connection *) {
            dropNet();
            gone_ = true;
            trigger("disconnect");
        },
        this);
}

void Connection::dropNet() {
    if (net_) net_->offAll(this);
    net_ = nullptr;
}

void Connection::detach() {
    dropNet();
}

// The map finds the stream for an arriving block, the list gives the writing order; both must hold
// the same streams. They are filled before "new_stream" is raised, so its handlers see the stream
// in place.
void Connection::takeIn(Stream *s, uint32_t id) {
    s->channel = id;
    s->join(this);
    map_[id] = s;
    list_.push_back(s);
    trigger("new_stream");
}

void Connection::addLocal(Stream *s) {
    // Steps of 2 keep the lowest bit, by which onReadable() tells whose id it is. The loop passes
    // over ids still in use.
    do {
        parity_ += 2;
    } while (map_.count(parity_));
    takeIn(s, parity_);
    // The stream itself is the subscription's key, so offAll(s) in removeStream() ends it and the
    // handler cannot run on a stream that has left.
    on(
        "complete", [s](Connection *) { s->finishRead(); }, s);
}

void Connection::addRemote(Stream *s, uint32_t id) {
    s->openedAt = s->lastByte = steadyMs();
    takeIn(s, id);
    armSweep();
    on(
        "complete", [s](Connection *) { s->finishRead(); }, s);
}

// Does nothing for a stream that is not in the list, so the several paths that end a stream may
// each call it.
void Connection::removeStream(Stream *s) {
    const auto it = std::find(list_.begin(), list_.end(), s);
    if (it == list_.end()) return;
    logger::debug("del stream:%p, id:%d, count:%zu, connection:%p", static_cast<void *>(s),
                  static_cast<int>(s->channel), list_.size(), static_cast<void *>(this));
    // The rest of a block being read for this stream is then drained by onReadable() instead of
    // being fed to it.
    if (current_ == s) current_ = nullptr;
    if (s->channel >= 0) {
        const auto m = map_.find(static_cast<uint32_t>(s->channel));
        if (m != map_.end() && m->second == s) map_.erase(m);
    }
    offAll(s);
    const size_t index = static_cast<size_t>(it - list_.begin());
    list_.erase(it);
    // Erasing an entry before the cursor shifts the others down by one. With the cursor at 3 and
    // entry 1 removed it becomes 2 and still points at the same stream.
    if (rr_ > index) --rr_;
    if (rr_ >= list_.size()) rr_ = 0;
    s->join(nullptr);
    if (list_.empty()) trigger("idle");
}

// Moves bytes out of the stream's output buffer behind a 9-byte header. A limited block holds at
// most 16384 bytes: of 20000 buffered, 3616 stay behind. An unlimited one takes everything. A
// return of 0 is a success with an empty payload; on -1 the buffer is untouched, so the caller can
// try again later.
int Connection::writeBlock(Stream *s, BlockType type, bool limited) {
    if (!net_ || !net_->transmission() || s->channel < 0) return -1;
    if (s->directOnly && net_->state() != net::Connection::kConnected) return -1;
    evbuffer *out = s->output();
    size_t length = evbuffer_get_length(out);
    if (limited) length = std::min(length, kMaxPayload);
    uint8_t h[kHeaderSize];
    putHeader(h, static_cast<uint32_t>(s->channel), static_cast<uint32_t>(length), type);
    evbuffer *block = evbuffer_new();
    evbuffer_add(block, h, sizeof h);
    evbuffer_remove_buffer(out, block, length);
    net_->transmission()->write(block);
    evbuffer_free(block);
    return static_cast<int>(length);
}

size_t Connection::remoteStreams() const {
    size_t n = 0;
    for (const Stream *st : list_)
        if (st->side == 1) ++n;
    return n;
}

void Connection::refuse(uint32_t id) {
    if (!net_ || !net_->transmission()) return;
    uint8_t h[kHeaderSize];
    putHeader(h, id, 0, kReset);
    evbuffer *block = evbuffer_new();
    evbuffer_add(block, h, sizeof h);
    net_->transmission()->write(block);
    evbuffer_free(block);
}

// Sets a one-shot timer, at most one pending, and only while the peer has channels here. The
// period is a quarter of the shorter time-out, held between 10 and 1000 ms: time-outs of 2000 and
// 30000 give 500 ms. A time-out of 0 is switched off and does not count.
void Connection::armSweep() {
    if (!kEngine) return;
    if (!sweep_)
        sweep_ = evtimer_new(
            kEngine, [](int, short, void *arg) { static_cast<Connection *>(arg)->sweep(); }, this);
    if (!sweep_ || evtimer_pending(sweep_, nullptr) || remoteStreams() == 0) return;
    uint32_t shortest = 1000;
    for (uint32_t t : {limits().headTimeoutMs.load(), limits().idleTimeoutMs.load()})
        if (t > 0) shortest = std::min(shortest, t / 4);
    const uint32_t ms = std::max<uint32_t>(shortest, 10);
    const timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    evtimer_add(sweep_, &tv);
}

// A request whose state is below 4 is timed from the opening of its channel, a later one from its
// last byte. With a head time-out of 10000, a channel opened at 5000 is ended by the first sweep
// at or after 15000. Streams are collected first, because finish() may change list_ under the
// loop.
void Connection::sweep() {
    const uint64_t now = steadyMs();
    const uint64_t head = limits().headTimeoutMs, idle = limits().idleTimeoutMs;
    std::vector<std::pair<Stream *, const char *>> ended;
    for (Stream *st : list_) {
        Request *r = st->request;
        if (st->side != 1 || st->dead() || !r || r->finished || (st->flags & IStream::kReadComplete))
            continue;
        if (r->state < 4) {
            if (head && now - st->openedAt >= head) ended.emplace_back(st, "request head too slow");
        } else if (idle && now - st->lastByte >= idle) {
            ended.emplace_back(st, "request body stalled");
        }
    }
    for (const auto &e : ended) {
        // Ending one stream may have removed another, so the pointer is compared with the list
        // before it is used.
        if (std::find(list_.begin(), list_.end(), e.first) == list_.end()) continue;
        P2P_LOG_LIMITED(info, "[HTTP]channel %d of %s reset: %s", static_cast<int>(e.first->channel),
                        idText.c_str(), e.second);
        e.first->finish();
    }
    armSweep();
}

// Sends a header alone; whatever the stream has buffered stays where it is.
int Connection::sendEmpty(Stream *s, BlockType type) {
    if (!net_ || !net_->transmission() || s->channel < 0) return -1;
    uint8_t h[kHeaderSize];
    putHeader(h, static_cast<uint32_t>(s->channel), 0, type);
    evbuffer *block = evbuffer_new();
    evbuffer_add(block, h, sizeof h);
    net_->transmission()->write(block);
    evbuffer_free(block);
    return 0;
}

// Sends at most one block per call and moves the cursor past the stream that was served, so a
// large transfer cannot starve the others. Streams with nothing to send, or waiting for a direct
// path, are passed over.
void Connection::onWriteable() {
    const size_t n = list_.size();
    for (size_t k = 0; k < n; ++k) {
        const size_t i = (rr_ + k) % n;
        Stream *s = list_[i];
        if (evbuffer_get_length(s->output()) == 0 && !s->endOwed) continue;
        if (s->directOnly && (!net_ || net_->state() != net::Connection::kConnected)) continue;
        rr_ = (i + 1) % n;
        // The peer must see the open block first, since it drops blocks for a channel it does not
        // know. An owed end waits for a later turn.
        if (!(s->flags & IStream::kOpenSent)) {
            if (writeBlock(s, kOpen, true) < 0) return;
            s->flags |= IStream::kOpenSent;
            return;
        }
        // The end block takes all that is left in one piece. endOwed stays set when the write is
        // refused, so the stream gets another turn.
        if (s->flags & IStream::kWriteClosed) {
            if (writeBlock(s, kEnd, false) >= 0) s->endOwed = false;
        } else
            writeBlock(s, kData, true);
        return;
    }
    rr_ = 0;
}

// A block may arrive in pieces, so reading_, type_, remain_ and current_ carry its state from one
// call to the next. A header is taken only when all 9 bytes are there; the payload is passed on as
// it comes. Handlers run inside the loop and may drop the connection, hence the checks of net_
// after them.
void Connection::onReadable() {
    if (!net_ || !net_->transmission()) return;
    evbuffer *in = net_->transmission()->readBuffer();
    while (net_) {
        if (!reading_) {
            if (evbuffer_get_length(in) < kHeaderSize) return;
            uint8_t h[kHeaderSize];
            evbuffer_remove(in, h, sizeof h);
            uint32_t id = 0, length = 0;
            memcpy(&id, h, 4);
            memcpy(&length, h + 4, 4);
            id = ntohl(id);
            length = ntohl(length);
            type_ = h[8];
            remain_ = length;
            reading_ = true;
            // An unknown type is only logged: its payload must still be consumed, or the next
            // header would be read from the wrong place.
            if (type_ < kData || type_ > kReset)
                P2P_LOG_LIMITED(warn, "invalid block type, %u, length:%zu, chanid:%u, blklen:%u", type_,
                                evbuffer_get_length(in), id, length);
            const auto it = map_.find(id);
            if (it != map_.end()) {
                current_ = it->second;
            } else if (type_ == kOpen && (id & 1u) != (parity_ & 1u)) {
                current_ = nullptr;
                const uint32_t cap = limits().maxChannels;
                if (cap > 0 && remoteStreams() >= cap) {
                    // The peer has all the channels it may have: this one is reset unread.
                    P2P_LOG_LIMITED(warn, "[HTTP]%s has %zu channels open: channel %u reset", idText.c_str(),
                                    remoteStreams(), id);
                    refuse(id);
                } else {
                    // The Listener answers "fresh" within trigger(), reads the id through
                    // freshId() and sets current_, so this block's payload reaches the new stream.
                    // If nobody listens, current_ stays null and the payload is drained.
                    fresh_ = id;
                    trigger("fresh");
                    if (!net_) return;
                }
            } else {
                current_ = nullptr;
            }
        }
        const size_t take = std::min(remain_, evbuffer_get_length(in));
        if (take > 0) {
            if (current_ && (current_->flags & IStream::kReadComplete)) {
                // Past the end of what the channel carries (a finished or refused request):
                // nothing reads these bytes, so none is kept.
                evbuffer_drain(in, take);
                remain_ -= take;
            } else if (current_) {
                Stream *s = current_;
                evbuffer_remove_buffer(in, s->input(), take);
                // Counted before feed(), whose handlers may remove the stream or drop the
                // connection.
                remain_ -= take;
                s->lastByte = steadyMs();
                s->feed(s->input());
                if (!net_) return;
            } else {
                evbuffer_drain(in, take);
                remain_ -= take;
            }
        }
        // An empty block passes straight through here, which lets a bare end or reset take effect.
        if (remain_ > 0) return;
        reading_ = false;
        // Read again from current_, because feed() may have removed the stream, and removeStream()
        // then cleared it.
        Stream *s = current_;
        current_ = nullptr;
        if (!s) continue;
        if (type_ == kEnd) {
            s->finishRead();
        } else if (type_ == kReset) {
            removeStream(s);
            s->notice(10, "reset by peer");
        }
    }
}

// Works on copies, even channels before odd ones, because notice() can remove streams. Each
// pointer is looked up in the list before use, as an earlier notice may have ended that stream.
void Connection::fanOut(int code, const std::string &text) {
    logger::warn("%p, trel conn error", static_cast<void *>(this));
    std::vector<Stream *> even, odd;
    for (Stream *s : list_) (s->channel % 2 == 0 ? even : odd).push_back(s);
    for (auto *group : {&even, &odd})
        for (Stream *s : *group)
            if (std::find(list_.begin(), list_.end(), s) != list_.end()) s->notice(code, text);
}

// Members are cleared as they are released, so the destructor's second call finds nothing left.
// Handlers are still told of the "disconnect" here, and the listener unsubscribes in its
// destructor, so the base class must be torn down last.
int Connection::destroy() {
    if (sweep_) event_free(sweep_);
    sweep_ = nullptr;
    if (net_) {
        net_->reset();
        dropNet();
    }
    if (!gone_) {
        gone_ = true;
        trigger("disconnect");
    }
    delete listener_;
    listener_ = nullptr;
    // An exchange still on the connection ends with an error its owner sees.
    const std::vector<Stream *> left = list_;
    // Walks a copy because removeStream() erases from list_. Removal comes before the error, so
    // the stream no longer points to this connection when its owner reacts.
    for (Stream *s : left) {
        removeStream(s);
        s->error(2, "EOF reached!");
    }
    return MultiObservable<Connection>::destroy();
}

// ---------------------------------------------------------------- stream

Stream *Stream::create() {
    return named(new Stream, "Stream");
}

Stream::~Stream() {
    // Must run before the buffers are freed: it takes the callback off out_ and leaves the
    // connection, which still uses both buffers.
    Stream::release();
    if (out_) evbuffer_free(out_);
    if (in_) evbuffer_free(in_);
    out_ = in_ = nullptr;
}

int Stream::init() {
    transport = "trel";
    out_ = evbuffer_new();
    in_ = evbuffer_new();
    return out_ && in_ ? 0 : 1;
}

// Returns 0 once joined, 1 when there is no usable connection. A direct-only stream fails here
// only if direct paths have already failed; while they are still being tried it joins, and its
// output waits in out_.
int Stream::connect(Request *req) {
    if (connection_) return 0;
    const auto peer = peerOfHost(req->host);
    directOnly = peer.second;
    localHost = myName();
    Connection *c = kConnPool ? kConnPool->get(peer.first) : nullptr;
    if (!c) return 1;
    if (directOnly && c->net() && c->net()->state() == net::Connection::kDirectFailed) {
        logger::warn("[HTTP]%p, connection direct unreachable", static_cast<void *>(this));
        return 1;
    }
    c->addLocal(this);
    return 0;
}

// Takes over all bytes of buffer. Only the opening block is sent from here; later data waits for
// onWriteable(). A refused open is no failure, as the bytes stay queued.
int Stream::doWrite(evbuffer *buffer) {
    if (!connection_) return -1;
    // Appending and sending each change out_. With inWrite_ set their callbacks are put off, so
    // the marks are checked once, against the final length.
    inWrite_ = true;
    evbuffer_add_buffer(out_, buffer);
    if (!(flags & kOpenSent) && connection_->writeBlock(this, kOpen, true) >= 0) flags |= kOpenSent;
    inWrite_ = false;
    if (deferredCheck_) {
        deferredCheck_ = false;
        checkWater();
    }
    return 0;
}

void Stream::doCloseWrite() {
    if (!connection_) return;
    if (isCallable("writable") || isCallable("unwritable"))
        logger::warn("must off listen water event before shut");
    // A stream that may not write yet (direct paths still missing) ends later from the writer.
    if (!(flags & kOpenSent)) {
        if (connection_->writeBlock(this, kOpen, true) < 0) {
            endOwed = true;
            return;
        }
        flags |= kOpenSent;
    }
    // Everything still buffered goes out with the end block. If that is refused, endOwed keeps the
    // stream in onWriteable()'s rounds even when its buffer is empty.
    if (connection_->writeBlock(this, kEnd, false) < 0) endOwed = true;
}

// Throws away unsent and unread bytes. The reset must precede leave(), after which there is no
// connection to send it on.
void Stream::doClose() {
    evbuffer_drain(out_, evbuffer_get_length(out_));
    evbuffer_drain(in_, evbuffer_get_length(in_));
    if (connection_ && (flags & kOpenSent)) connection_->sendEmpty(this, kReset);
    leave();
}

void Stream::leave() {
    if (connection_) connection_->removeStream(this);
    // Needed where removeStream() returned early and so did not clear the pointer.
    connection_ = nullptr;
}

void Stream::release() {
    if (outputCb_) evbuffer_remove_cb_entry(out_, outputCb_);
    outputCb_ = nullptr;
    leave();
}

void Stream::notice(int code, const std::string &text) {
    if (logger::canLog("http"))
        logger::debug("[HTTP]%p, eof, code:%d, msg:%s", static_cast<void *>(this), code, text.c_str());
    // Other codes leave the stream running; 12 ends only a direct-only one. The stream leaves
    // before the error is raised, so its handlers find it already off the connection.
    if (code == 6 || code == 7 || code == 10 || code == 13 || (code == 12 && directOnly)) {
        leave();
        error(2, "EOF reached!");
    }
}

// Later calls change the marks but add no second callback. The new marks are first tested at the
// next change of out_.
int Stream::setWaterMark(size_t low, size_t high) {
    low_ = low;
    high_ = high;
    if (!outputCb_) outputCb_ = evbuffer_add_cb(out_, &Stream::onOutput, this);
    return 0;
}

void Stream::onOutput(evbuffer *, const evbuffer_cb_info *, void *arg) {
    auto *self = static_cast<Stream *>(arg);
    if (self->inWrite_) {
        self->deferredCheck_ = true;
        return;
    }
    self->checkWater();
}

// With marks 1000 and 5000, a length of 999 raises "writable", 5001 raises "unwritable", and 1000
// to 5000 raises nothing. A low mark of 0 can never be undercut, so there an empty buffer counts
// as writable.
void Stream::checkWater() {
    const size_t n = evbuffer_get_length(out_);
    if (n < low_ || (low_ == 0 && n == 0))
        trigger("writable");
    else if (n > high_)
        trigger("unwritable");
}

// ---------------------------------------------------------------- listener

Listener *Listener::create(Connection *c) {
    auto *l = named(new Listener, "Listener");
    l->connection_ = c;
    return l;
}

Listener::~Listener() {
    Listener::stop();
}

void Listener::listen() {
    if (connection_)
        connection_->on(
            "fresh", [this](Connection *c) { onFresh(c); }, this);
}

void Listener::stop() {
    if (connection_) connection_->off("fresh", this);
}

// Runs inside onReadable(), between the header of an open block and its payload. The request and
// response must be bound and the stream started before it returns, because the payload is fed
// next.
void Listener::onFresh(Connection *c) {
    Stream *s = Stream::create();
    c->addRemote(s, c->freshId());
    c->setCurrent(s);
    s->localHost = myName();
    s->remote = c->idText;
    Request *req = Request::create();
    s->side = 1;
    s->bind(req);
    s->bind(req->response());
    logger::debug("create server response:%p request:%p stream:%p", static_cast<void *>(req->response()),
                  static_cast<void *>(req), static_cast<void *>(s));
    s->start();
    // Set before the event, since handlers fetch the new request through lastRequest().
    last_ = req;
    trigger("new_request");
}

// ---------------------------------------------------------------- pool

ConnPool *ConnPool::create(double idleTimeout) {
    auto *p = named(new ConnPool, "ConnPool");
    p->idleTimeout_ = idleTimeout;
    return p;
}

int ConnPool::init() {
    base_ = kEngine;
    connector_ = [](const std::string &name) { return net::connect(name); };
    net::onConnect([this](net::Connection *nc, void *) { onNetConnection(nc); }, this);
    return 0;
}

// Pools a connection the peer made. The name goes in before start(), which derives the id parity
// from it, and so does the net connection, whose events start() wires.
void ConnPool::onNetConnection(net::Connection *nc) {
    if (closed_ || !nc) return;
    const std::string name = nc->peer() ? nc->peer()->name() : std::string();
    // The name's connection is pooled already and reads that stream.
    if (find(name)) return;
    Connection *c = Connection::create();
    logger::debug("new passively trel conn:%p, net conn:%p", static_cast<void *>(c), static_cast<void *>(nc));
    c->idText = name;
    c->attach(nc);
    c->start();
    add(c);
}

// Runs update() once a second until destroy() frees the timer; a second call is refused.
void ConnPool::start() {
    if (timer_) {
        logger::warn("must not start start twice");
        return;
    }
    timer_ = event_new(
        base_, -1, EV_PERSIST, [](int, short, void *arg) { static_cast<ConnPool *>(arg)->update(); }, this);
    const timeval second{1, 0};
    event_add(timer_, &second);
}

Connection *ConnPool::find(const std::string &name) const {
    const auto it = conns_.find(name);
    return it == conns_.end() ? nullptr : it->second.first;
}

// The connector is asked each time, so even a pooled connection is returned only while the
// connector yields a net connection. The lookup follows it, so a connection pooled during that
// call is found and not made twice.
Connection *ConnPool::get(const std::string &name) {
    if (closed_) return nullptr;
    net::Connection *nc = connector_ ? connector_(name) : nullptr;
    if (!nc) return nullptr;
    Connection *c = find(name);
    if (!c) {
        c = Connection::create();
        logger::debug("new actively trel conn:%p, net conn:%p", static_cast<void *>(c),
                      static_cast<void *>(nc));
        c->idText = name;
        c->attach(nc);
        c->start();
        add(c);
        // Looked up again because handlers run by add() may already have dropped the connection;
        // the result is then null.
        c = find(name);
    }
    logger::debug("name:%s return conn:%p", name.c_str(), static_cast<void *>(c));
    return c;
}

void ConnPool::publish() {
    net::kStat[kStatPooled] = conns_.size();
}

void ConnPool::add(Connection *c) {
    logger::debug("%p, add conn:%p, id:%s, conns:%zu", static_cast<void *>(this), static_cast<void *>(c),
                  c->idText.c_str(), conns_.size());
    if (conns_.count(c->idText)) return;
    // The number is the second since which the connection has been idle, 0 while it has streams.
    // Starting with the current time lets a connection that never gets a stream expire too.
    conns_[c->idText] = {c, time::currentSecond()};
    // Without this nobody answers "fresh", and channels opened by the peer would be drained
    // unread.
    c->listener()->listen();
    c->on(
        "disconnect",
        [this](Connection *conn) {
            logger::debug("%p, conn:%p disconnect, id:%s", static_cast<void *>(this),
                          static_cast<void *>(conn), conn->idText.c_str());
            forget(conn);
            // Deletion is deferred because the event is raised from within the connection's own
            // methods, which go on after this handler.
            defer::del(conn);
        },
        this);
    c->on(
        "new_stream",
        [this](Connection *conn) {
            const double now = time::currentSecond();
            logger::debug("%p, conn:%p new_stream, id:%s, time:%f", static_cast<void *>(this),
                          static_cast<void *>(conn), conn->idText.c_str(), now);
            const auto it = conns_.find(conn->idText);
            // The pointer is compared as well as the name, so a connection no longer pooled cannot
            // change the entry of another with the same name.
            if (it != conns_.end() && it->second.first == conn) it->second.second = 0;
        },
        this);
    c->on(
        "idle",
        [this](Connection *conn) {
            const double now = time::currentSecond();
            logger::debug("%p, conn:%p idle, id:%s, time:%f", static_cast<void *>(this),
                          static_cast<void *>(conn), conn->idText.c_str(), now);
            const auto it = conns_.find(conn->idText);
            if (it == conns_.end() || it->second.first != conn) return;
            if (it->second.second != 0) logger::warn("must inuse before");
            it->second.second = now;
        },
        this);
    publish();
    // announced() is valid only while "new_conn" is being raised; its handlers read the connection
    // there.
    announced_ = c;
    trigger("new_conn");
    announced_ = nullptr;
}

void ConnPool::forget(Connection *c) {
    c->offAll(this);
    const auto it = conns_.find(c->idText);
    if (it != conns_.end() && it->second.first == c) conns_.erase(it);
    publish();
}

// Drops connections by their idle stamp. With a time-out of 15, one idle since second 100 goes at
// the first tick from 115 on. They are collected first, because forget() erases from the map being
// walked.
void ConnPool::update() {
    const double now = time::currentSecond();
    std::vector<Connection *> expired;
    for (const auto &kv : conns_)
        if (kv.second.second > 0 && now - kv.second.second >= idleTimeout_)
            expired.push_back(kv.second.first);
    for (Connection *c : expired) {
        // Comes before the delete, which raises "disconnect": with the pool's handler still on,
        // the connection would be queued for a second deletion.
        forget(c);
        logger::debug("idle timeout:%f delete net conn:%p", idleTimeout_, static_cast<void *>(c->net()));
        delete c;
    }
    if (!expired.empty()) publish();
}

int ConnPool::destroy() {
    if (timer_) event_free(timer_);
    timer_ = nullptr;
    if (closed_) return 0;
    // Set before the connections are deleted: deletion raises errors on their streams, and an
    // owner that tries to connect again then gets null from get().
    closed_ = true;
    net::onConnect(nullptr, nullptr);
    // The map is emptied before the deletions, so handlers they set off find no connection that is
    // about to go.
    const auto conns = conns_;
    conns_.clear();
    for (const auto &kv : conns) {
        kv.second.first->offAll(this);
        delete kv.second.first;
    }
    publish();
    return Observable::destroy();
}

}  // namespace trel
}  // namespace http
}  // namespace p2p
