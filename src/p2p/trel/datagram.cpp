/*
 * Implements the byte layouts of data and feedback datagrams, the clock behind their time stamps,
 * and the payload buffer that is kept for sending. Writers and readers use the same fixed offsets,
 * so a field can only move in both at once. Readers check size, magic and type before touching the
 * fields. The clock can be swapped at run time, and both time functions follow it.
 */
#include "trel/datagram.h"

#include <event2/buffer.h>
#include <time.h>

#include <cmath>
#include <cstring>

#include "core/logger.h"

namespace p2p {
namespace net {
namespace trel {

std::atomic<uint32_t> kMTU{kDefaultMTU};
// With the default MTU this is 1200 - 28 - 37 = 1135 payload bytes.
std::atomic<uint32_t> kMDU{kDefaultMTU - kIpUdpOverhead - kDataHeaderSize};
std::atomic<int> mtu_warn{0};
std::atomic<long> Datagram::alive_{0};
// One pointer per thread, null until that thread sets it.
thread_local NetStat *kStat = nullptr;

void setMTU(uint32_t mtu) {
    kMTU = mtu;
    // The mtu must be above 65, the sum of both overheads, or the unsigned subtraction wraps to a
    // huge payload size.
    kMDU = mtu - static_cast<uint32_t>(kIpUdpOverhead + kDataHeaderSize);
}

namespace {
std::atomic<double (*)()> gClock{nullptr};
}  // namespace

void setClock(double (*clock)()) {
    gClock = clock;
}

double now() {
    if (double (*clock)() = gClock.load()) return clock();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Moment nowMoment() {
    if (double (*clock)() = gClock.load()) {
        const double t = clock();
        const auto seconds = static_cast<uint32_t>(t);
        // The fraction becomes microseconds: a clock value of 12.5 gives 12 and 500000.
        return Moment{seconds, static_cast<uint32_t>((t - seconds) * 1e6)};
    }
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Moment{static_cast<uint32_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec / 1000)};
}

void TrelDataHeader::write(uint8_t out[kDataHeaderSize]) const {
    out[0] = kMagic;
    out[1] = kTypeData;
    put16(out + 2, length);
    put32(out + 4, sequence);
    put32(out + 8, index);
    put32(out + 12, ackBase);
    put32(out + 16, tick);
    put32(out + 20, prevCount);
    const auto stamp = time::hton(sent);
    memcpy(out + 24, stamp.data(), stamp.size());
    put32(out + 32, srttMicros);
    out[36] = flags;
}

bool TrelDataHeader::read(const uint8_t *data, size_t len) {
    // The size test comes first so that no read passes the end. The length field is not compared
    // with len here; Recver::receive does that before calling.
    if (len < kDataHeaderSize || data[0] != kMagic || data[1] != kTypeData) return false;
    length = get16(data + 2);
    sequence = get32(data + 4);
    index = get32(data + 8);
    ackBase = get32(data + 12);
    tick = get32(data + 16);
    prevCount = get32(data + 20);
    sent.seconds = get32(data + 24);
    sent.micros = get32(data + 28);
    srttMicros = get32(data + 32);
    flags = data[36];
    return true;
}

std::vector<uint8_t> TrelFeedback::encode() const {
    // The vector follows the fixed 58 bytes; its size is stored at offset 56 and the total at
    // offset 2, and decode checks both.
    std::vector<uint8_t> out(kFeedbackSize + vector.size());
    uint8_t *p = out.data();
    p[0] = kMagic;
    p[1] = kTypeFeedback;
    put16(p + 2, static_cast<uint16_t>(out.size()));
    put32(p + 4, echo.seconds);
    put32(p + 8, echo.micros);
    // The doubles travel as raw host-order images; only peers of this system read them.
    memcpy(p + 12, &elapsed, 8);
    memcpy(p + 20, &rate, 8);
    memcpy(p + 28, &lossRate, 8);
    put32(p + 36, lastTick);
    put32(p + 40, prevCount);
    put32(p + 44, tickCount);
    put32(p + 48, ackStart);
    put32(p + 52, ackEnd);
    put16(p + 56, static_cast<uint16_t>(vector.size()));
    if (!vector.empty()) memcpy(p + kFeedbackSize, vector.data(), vector.size());
    return out;
}

bool TrelFeedback::decode(const uint8_t *p, size_t len) {
    if (len < kFeedbackSize || p[0] != kMagic || p[1] != kTypeFeedback) return false;
    if (get16(p + 2) != len) return false;
    echo.seconds = get32(p + 4);
    echo.micros = get32(p + 8);
    // Copied bytewise because these offsets need not be aligned for a double.
    memcpy(&elapsed, p + 12, 8);
    memcpy(&rate, p + 20, 8);
    memcpy(&lossRate, p + 28, 8);
    // The peer's doubles feed timers and pacing arithmetic: no NaN, infinity or negative.
    for (double *v : {&elapsed, &rate, &lossRate})
        if (!std::isfinite(*v) || *v < 0) *v = 0;
    lastTick = get32(p + 36);
    prevCount = get32(p + 40);
    tickCount = get32(p + 44);
    ackStart = get32(p + 48);
    ackEnd = get32(p + 52);
    const size_t n = get16(p + 56);
    // Fields are already overwritten when this fails, so the object must not be used after a false
    // return.
    if (kFeedbackSize + n != len) return false;
    vector.assign(p + kFeedbackSize, p + len);
    return true;
}

// Runs alternate between received and missing, so the 0 after each 255 is an empty run of the
// other kind that lets the same kind go on. A run of 600 becomes 255, 0, 255, 0, 90.
void appendRun(std::vector<uint8_t> &vector, uint32_t run) {
    while (run > 254) {
        vector.push_back(255);
        vector.push_back(0);
        run -= 255;
    }
    vector.push_back(static_cast<uint8_t>(run));
}

size_t runSize(uint32_t run) {
    // For a run of 600 this is 2 * 2 + 1 = 5; Recver::feedback tests it against its size limit
    // before appending.
    return 2 * (run / 255) + 1;
}

int DataCache::init() {
    data_ = evbuffer_new();
    return data_ ? 0 : -1;
}

int DataCache::destroy() {
    if (data_) evbuffer_free(data_);
    data_ = nullptr;
    return 0;
}

int DataCache::cloneTo(evbuffer *out) {
    // Stamped before anything can fail, so an empty payload or a failed clone also updates the
    // send time.
    lastSend = now();
    if (length == 0) return 0;
    // The output shares the bytes and data_ keeps them, so the same payload can be cloned again
    // for a retransmission.
    if (evbuffer_add_buffer_reference(out, data_) != 0) {
        logger::error("clone data fail");
        return -1;
    }
    return 0;
}

}  // namespace trel
}  // namespace net
}  // namespace p2p
