/*
 * Carries a two-way byte stream over datagrams by joining one sender and one receiver to the
 * owner's buffers and events. Outgoing bytes gather in write_, are cut into pieces of at most kMDU
 * and handed to the sender; incoming messages go by their type byte to one half or the other, and
 * received bytes collect in read_. The base must be set before prepare(), which passes it on and
 * hooks up the events. The two directions end separately, and "terminate" needs both closed_ and
 * completed_; a reset sets both.
 */
#include "trel/transmission.h"

#include <event2/buffer.h>

#include "core/logger.h"

namespace p2p {
namespace net {
namespace trel {

int Transmission::init() {
    sender_ = Sender::create();
    if (!sender_) logger::error("Failed to create object %s!", "Sender");
    recver_ = Recver::create();
    if (!recver_) logger::error("Failed to create object %s!", "Recver");
    read_ = evbuffer_new();
    write_ = evbuffer_new();
    // On -1, whatever was created stays in the members for destroy() to free.
    if (!sender_ || !recver_ || !read_ || !write_) return -1;
    sender_->setTransmission(this);
    recver_->setTransmission(this);
    return 0;
}

int Transmission::destroy() {
    delete sender_;
    delete recver_;
    sender_ = nullptr;
    recver_ = nullptr;
    // Clearing each pointer lets destroy() run again, as it does when the destructor follows an
    // explicit call.
    for (evbuffer **b : {&final_, &read_, &write_}) {
        if (*b) evbuffer_free(*b);
        *b = nullptr;
    }
    return 0;
}

int Transmission::prepare() {
    sender_->setBase(base_);
    recver_->setBase(base_);
    sender_->on("lost", [this](Sender *) {
        error(7, "connection lost!");
        reset(0);
    });
    sender_->on("writeable", [this](Sender *) {
        if (!sender_) {
            logger::warn("connection has closed!");
            return;
        }
        if (writeClosed_) {
            // Bytes written before close still go out ahead of the end of the stream.
            submit(0);
            if (evbuffer_get_length(write_) == 0 && !sender_->isClosed()) sender_->close();
            return;
        }
        // The result of absorb() picks the mode: 1 with a full piece ready, so a short tail stays
        // queued to grow, and 0 when the owner has run dry, so the tail goes out now.
        submit(absorb());
    });
    sender_->on("closed", [this](Sender *) {
        if (closed_) return;
        closed_ = true;
        // complete() makes the same check from its side, so whichever comes second raises
        // "terminate".
        if (completed_) trigger("terminate");
    });
    recver_->on("readable", [this](Recver *r) {
        if (completed_) logger::warn("must not complete reading data");
        if (evbuffer_get_length(r->buffer()) == 0) return;
        // This moves the bytes, leaving the receiver's buffer empty.
        evbuffer_add_buffer(read_, r->buffer());
        trigger("readable");
    });
    recver_->on("error", [](Recver *) {});
    recver_->on("complete", [this](Recver *r) {
        if (readComplete_) return;
        // Set before the event, so that a repeated "complete" from the receiver is ignored.
        readComplete_ = true;
        trigger("complete");
        if (final_) evbuffer_free(final_);
        final_ = r->feedback();
        r->reset();
        if (writeClosed_) trigger("waiting");
    });
    return 0;
}

int Transmission::write(evbuffer *data) {
    if (writeClosed_ || closed_) {
        logger::warn("connection has closed, write is not allowed!");
        return 1;
    }
    evbuffer_add_buffer(write_, data);
    // An idle sender sends at once: waiting for the next tick only adds latency.
    if (!flushing_ && sender_ && sender_->idle()) {
        // A write() made from within this flush only adds to write_ and does not start another
        // flush.
        flushing_ = true;
        submit(0);
        sender_->flush();
        flushing_ = false;
    }
    return 0;
}

int Transmission::recv(const uint8_t *data, size_t length) {
    lastRecv_ = now();
    if (length < 2 || data[0] != kMagic) {
        error(2, "invalid packet");
        return 0;
    }
    if (data[1] == kTypeReset) {
        // State 1 marks the peer's decision, so no reset message goes back.
        reset(1);
        return -1;
    }
    if (errorCode() == 6 || errorCode() == 7) {
        reset(0);
        return -1;
    }
    if (data[1] == kTypeData) {
        if (!recver_ || readComplete_) {
            if (!recver_) logger::warn("must have read all data!");
            answerLate(data, length);
            return static_cast<int>(length);
        }
        return static_cast<int>(recver_->receive(data, length));
    }
    if (data[1] == kTypeFeedback) {
        if (!sender_) {
            logger::warn("must have write all data");
            return 0;
        }
        return static_cast<int>(sender_->onFBK(data, length));
    }
    error(2, "invalid packet");
    return 0;
}

void Transmission::answerLate(const uint8_t *data, size_t length) {
    if (final_) {
        // The output gets a copy because it may drain what it is given, while final_ must last for
        // the next late datagram.
        evbuffer *copy = evbuffer_new();
        evbuffer_add(copy, evbuffer_pullup(final_, -1), evbuffer_get_length(final_));
        send(copy);
        evbuffer_free(copy);
    }
    // The stream is already whole here: acknowledge the late copy itself, so a
    // sender whose last acknowledgements were lost can still finish.
    TrelDataHeader h;
    if (length < kDataHeaderSize || get16(data + 2) != length || !h.read(data, length)) return;
    TrelFeedback fb;
    fb.echo = h.sent;
    fb.rate = recvRate_;
    // The range excludes its end: for sequence 41 it is 41 to 42, with a single 1 in the vector.
    fb.ackStart = h.sequence;
    fb.ackEnd = h.sequence + 1;
    fb.vector.push_back(1);
    const auto bytes = fb.encode();
    evbuffer *out = evbuffer_new();
    evbuffer_add(out, bytes.data(), bytes.size());
    send(out);
    evbuffer_free(out);
}

int Transmission::close() {
    if (writeClosed_) return 1;
    logger::info("close trans:%p", static_cast<void *>(this));
    submit(0);
    writeClosed_ = true;
    // With the send queue full the rest follows on "writeable", then the end of the stream.
    if (evbuffer_get_length(write_) == 0) sender_->close();
    // The receiver's "complete" handler holds the mirror check, so "waiting" follows whichever
    // direction ends last.
    if (readComplete_) trigger("waiting");
    return 0;
}

void Transmission::complete() {
    if (completed_) return;
    completed_ = true;
    if (closed_) {
        logger::info("%p, on complete, terminate", static_cast<void *>(this));
        trigger("terminate");
    }
}

int Transmission::send(evbuffer *data) {
    started_ = true;
    if (!output_) return 1;
    return output_(data);
}

int Transmission::absorb() {
    const size_t mdu = kMDU;
    while (evbuffer_get_length(write_) < mdu) {
        const size_t before = evbuffer_get_length(write_);
        trigger("writeable");
        // An owner that adds nothing ends the loop, which would otherwise spin.
        if (evbuffer_get_length(write_) == before) break;
    }
    return evbuffer_get_length(write_) >= mdu ? 1 : 0;
}

// Mode 1 hands over full pieces only, mode 0 the short tail too. If kMDU were 1000, 2500 waiting
// bytes would give two pieces and leave 500 in mode 1, or three pieces in mode 0. Returns the
// number handed over.
int Transmission::submit(Mode mode) {
    const size_t mdu = kMDU;
    int handed = 0;
    while (evbuffer_get_length(write_) > 0) {
        const size_t waiting = evbuffer_get_length(write_);
        if (mode == 1 && waiting < mdu) break;
        const size_t n = waiting < mdu ? waiting : mdu;
        DataCache *c = DataCache::create();
        evbuffer_remove_buffer(write_, c->data(), n);
        c->length = n;
        if (sender_->write(c) < 0) {
            // A refused piece returns to the front of the queue, which keeps the byte order for
            // the next try.
            evbuffer_prepend_buffer(write_, c->data());
            delete c;
            break;
        }
        ++handed;
    }
    return handed;
}

void Transmission::reset(State state) {
    logger::info("%p, reset, isClosed:%d, isCompleted:%d, state:%d, isStarted:%d, base:%p",
                 static_cast<void *>(this), closed_, completed_, state, started_, static_cast<void *>(base_));
    if (!closed_) {
        evbuffer_drain(write_, evbuffer_get_length(write_));
        writeClosed_ = true;
        // Set before the sender is reset, so a "closed" event from it is ignored.
        closed_ = true;
        // An earlier cause is kept, such as the 7 set on "lost".
        if (errorCode() == 0) error(6, "reset by local");
        sender_->reset();
    } else if (completed_ || readComplete_) {
        return;
    }
    if (!readComplete_) {
        if (errorCode() == 0) error(6, "reset by local");
        logger::info("%p reset state:%u", static_cast<void *>(this), static_cast<unsigned>(state));
        readComplete_ = true;
        trigger("complete");
        recver_->reset();
    }
    // Only a local reset is announced, and only if something was sent before.
    if (state == 0 && base_ && started_) {
        evbuffer *msg = evbuffer_new();
        evbuffer_add(msg, kResetMessage, sizeof kResetMessage);
        send(msg);
        evbuffer_free(msg);
        logger::info("%p, trigger waiting", static_cast<void *>(this));
        trigger("waiting");
    }
    logger::info("%p, on reset, terminate", static_cast<void *>(this));
    completed_ = true;
    trigger("terminate");
}

}  // namespace trel
}  // namespace net
}  // namespace p2p
