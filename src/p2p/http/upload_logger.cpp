/*
 * Gathers text lines in one evbuffer that a repeating timer checks; once it holds more than the
 * threshold, upload takes everything, compresses it and posts it. Each request sits in requests_,
 * under mutex_, from just before its post until its complete handler removes it, so the destructor
 * can cancel what is still open.
 */
#include "http/upload_logger.h"

#include <event2/buffer.h>
#include <event2/event.h>

#include <cstdio>

#include "core/engine.h"
#include "core/utils.h"
#include "http/message.h"

namespace p2p {

UploadLogger::UploadLogger(const std::string &uuid, const std::string &version, const std::string &endpoint,
                           Application *app, int threshold)
    : threshold_(threshold),
      uuid_(uuid),
      endpoint_(endpoint),
      version_(version),
      mutex_(Mutex::create()),
      app_(app) {
    buffer_ = evbuffer_new();
    evbuffer_enable_locking(buffer_, nullptr);
    run();
}

UploadLogger::~UploadLogger() {
    // The timer must be gone before buffer_ is freed, as its callback reads that buffer.
    stop();
    std::set<http::Request *> pending;
    {
        MutexGuard guard(mutex_);
        // The set is emptied under the lock and cancelled outside it: a complete handler run by
        // cancel would lock mutex_ again and erase from the set being walked.
        pending.swap(requests_);
    }
    for (http::Request *r : pending) r->cancel();
    evbuffer_free(buffer_);
    delete mutex_;
}

void UploadLogger::run() {
    int expected = 1;
    // stopped_ starts at 1, so the constructor's call passes; a second run without a stop in
    // between returns here.
    if (!stopped_.compare_exchange_strong(expected, 0)) return;
    event_base *base = kEngine;
    if (auto *sync = dynamic_cast<SyncApplication *>(app_)) base = sync->base();
    timer_ = event_new(base, -1, EV_PERSIST, &UploadLogger::onTimer, this);
    const timeval period{0, 50000};
    event_add(timer_, &period);
}

void UploadLogger::stop() {
    int expected = 0;
    if (!stopped_.compare_exchange_strong(expected, 1)) return;
    if (timer_) event_free(timer_);
    timer_ = nullptr;
    // Lines not yet uploaded are discarded here, not sent.
    evbuffer_drain(buffer_, evbuffer_get_length(buffer_));
}

void UploadLogger::onTimer(int, short, void *arg) {
    static_cast<UploadLogger *>(arg)->upload();
}

void UploadLogger::log(const char *prefix, const char *text) {
    if (stopped_.load()) return;
    evbuffer_add_printf(buffer_, "[%s]:%s%s\n", time::currentTime().c_str(), prefix, text);
}

size_t UploadLogger::buffered() const {
    return evbuffer_get_length(buffer_);
}

size_t UploadLogger::inFlight() {
    MutexGuard guard(mutex_);
    return requests_.size();
}

void UploadLogger::upload() {
    // With a threshold of 1000, 1000 bytes keep waiting and 1001 go out whole.
    while (evbuffer_get_length(buffer_) > static_cast<size_t>(threshold_)) {
        // The index runs from 1 to 10000, then 0, then 1 again.
        index_ = index_ >= 10000 ? 0 : index_ + 1;
        char url[256];
        snprintf(url, sizeof url, "%s/zelp.log?index=%d&uuid=%s&version=%s", endpoint_.c_str(), index_,
                 uuid_.c_str(), version_.c_str());
        evbuffer *lines = evbuffer_new();
        evbuffer_remove_buffer(buffer_, lines, evbuffer_get_length(buffer_));
        evbuffer *packed = evbuffer_new();
        const int rc = compress::gzip(lines, packed);
        evbuffer_free(lines);
        if (rc != 0) {
            evbuffer_free(packed);
            continue;
        }
        http::Request *req = http::Request::with("tcp");
        req->url = url;
        req->setTimeout(timeval{5, 0});
        req->setBody(packed);
        evbuffer_free(packed);
        req->setHeader("Content-Encoding", "gzip");
        req->on("complete", [this](http::Request *r) {
            MutexGuard guard(mutex_);
            requests_.erase(r);
        });
        {
            MutexGuard guard(mutex_);
            // Inserted before the post, so the complete handler finds the entry to erase.
            requests_.insert(req);
        }
        req->post();
    }
}

}  // namespace p2p
