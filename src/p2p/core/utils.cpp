/*
 * Converts time values, numbers and bytes to the forms the library needs, and computes digests,
 * Base64 and gzip data. The functions keep no state between calls, so each can be used alone. The
 * clock helpers all read gettimeofday(), so their results can jump when the system clock is set.
 * Byte output meets in toHex(), which uuid() and the MD5 digest also use, while the SHA-256 digest
 * is returned raw for the caller to encode.
 */
#include "core/utils.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/util.h>
#include <mbedtls/base64.h>
#include <mbedtls/md.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <zlib.h>

namespace p2p {

// Whole seconds in the scaled microseconds are carried over: {2 s, 600000 us} times 2 gives 4 s
// and 1200000 us, hence {5, 200000}.
timeval operator*(const timeval &t, double x) {
    const auto u = static_cast<long long>(static_cast<double>(t.tv_usec) * x);
    const auto s = static_cast<long long>(static_cast<double>(t.tv_sec) * x);
    return timeval{static_cast<time_t>(s + u / 1000000), static_cast<suseconds_t>(u % 1000000)};
}

// Empty pieces are kept except at the end: "a,,b," split at "," gives "a", "" and "b", and an
// empty text gives no pieces. The separator must not be empty, as the search moves on by its
// length.
std::vector<std::string> split(const std::string &text, const std::string &separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t pos; (pos = text.find(separator, start)) != std::string::npos;
         start = pos + separator.size()) {
        pieces.emplace_back(text, start, pos - start);
    }
    if (start < text.size()) pieces.emplace_back(text, start);
    return pieces;
}

namespace time {

double currentSecond() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

uint64_t currentMilliSecond() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

// The optional out parameter and the return value carry the same reading of the clock.
Moment current(Moment *m) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    Moment local{static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec)};
    if (m) *m = local;
    return local;
}

double momentToSecond(Moment m) {
    return m.seconds + m.micros / 1e6;
}

// Expects a non-negative value whose whole part fits 32 bits; 2.25 becomes {2, 250000}, with
// anything below a microsecond cut off.
timeval secondsToTimeval(double x) {
    const auto s = static_cast<uint32_t>(x);
    return timeval{static_cast<time_t>(s), static_cast<suseconds_t>((x - s) * 1e6)};
}

timeval microsToTimeval(uint64_t micros) {
    return timeval{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
}

std::array<unsigned char, 8> hton(const Moment &m) {
    std::array<unsigned char, 8> out;
    const uint32_t s = htonl(m.seconds), u = htonl(m.micros);
    memcpy(out.data(), &s, 4);
    memcpy(out.data() + 4, &u, 4);
    return out;
}

std::string currentTime() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    char buf[96];
    tm parts;
    if (localtime_r(&tv.tv_sec, &parts) == nullptr) {
        // Without a calendar date the raw stamp is returned: seconds followed directly by six
        // zero-padded microsecond digits, so 12 s and 34 us read "12000034".
        snprintf(buf, sizeof buf, "%u%06u", static_cast<unsigned>(tv.tv_sec),
                 static_cast<unsigned>(tv.tv_usec));
        return buf;
    }
    char date[64];
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &parts);
    snprintf(buf, sizeof buf, "%s.%06d", date, static_cast<int>(tv.tv_usec));
    return buf;
}

void sleepMs(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000);
}

}  // namespace time

namespace number {
// The tolerance is absolute, not relative to the size of the operands.
bool almostEquals(double a, double b) {
    return std::fabs(a - b) < 1e-6;
}
}  // namespace number

namespace conv {

std::string toString(int v) {
    return std::to_string(v);
}
std::string toString(long v) {
    return std::to_string(v);
}
std::string toString(unsigned long v) {
    return std::to_string(v);
}
std::string toString(long long v) {
    return std::to_string(v);
}
std::string toString(unsigned long long v) {
    return std::to_string(v);
}

std::string toHexString(unsigned long long v) {
    // Two digits for each byte plus the terminator, which fits the largest value.
    char buf[2 * sizeof v + 1];
    snprintf(buf, sizeof buf, "%llx", v);
    return buf;
}

std::string toHex(const unsigned char *data, size_t len, bool upper) {
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out(len * 2, '\0');
    for (size_t i = 0; i < len; ++i) {
        // The high half of the byte comes first, so 0xAF becomes "af", or "AF" with upper set.
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return out;
}

std::string toHex(evbuffer *buffer) {
    const size_t len = evbuffer_get_length(buffer);
    if (len == 0) return {};
    // Pullup with -1 makes the whole content contiguous so it can be read as one array; the bytes
    // stay in the buffer.
    return toHex(evbuffer_pullup(buffer, -1), len, false);
}

}  // namespace conv

namespace random {
std::string uuid() {
    unsigned char bytes[16];
    evutil_secure_rng_get_bytes(bytes, sizeof bytes);
    return conv::toHex(bytes, sizeof bytes, false);
}
}  // namespace random

namespace crypt {
// mbedtls hashes a key longer than the block first, as RFC 2104 requires.
std::string hmac(const std::string &message, const std::string &key) {
    unsigned char digest[16];
    // The key goes before the message here, the reverse of this function's own parameters.
    // SHA256Raw() takes its key first.
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_MD5),
                    reinterpret_cast<const unsigned char *>(key.data()), key.size(),
                    reinterpret_cast<const unsigned char *>(message.data()), message.size(), digest);
    return conv::toHex(digest, sizeof digest, false);
}
}  // namespace crypt

namespace time {
uint64_t internetMilliSecond() {
    return currentMilliSecond();
}
}  // namespace time

namespace hmac {
std::string SHA256Raw(const std::string &key, const void *data, size_t length) {
    unsigned char out[32];
    const mbedtls_md_info_t *info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    // A failure gives an empty string, which callers can tell from a digest because that is 32
    // bytes long.
    if (mbedtls_md_hmac(info, reinterpret_cast<const unsigned char *>(key.data()), key.size(),
                        static_cast<const unsigned char *>(data), length, out) != 0)
        return std::string();
    return std::string(reinterpret_cast<char *>(out), sizeof out);
}
}  // namespace hmac

namespace base64 {
std::string encode(const std::string &data) {
    size_t need = 0;
    const auto *src = reinterpret_cast<const unsigned char *>(data.data());
    // With no output space this call only reports the size needed, terminator included: 3 input
    // bytes need 5, of which 4 are text.
    mbedtls_base64_encode(nullptr, 0, &need, src, data.size());
    std::string out(need, '\0');
    size_t written = 0;
    if (mbedtls_base64_encode(reinterpret_cast<unsigned char *>(&out[0]), out.size(), &written, src,
                              data.size()) != 0)
        return std::string();
    // Cuts off the terminating zero counted in the first size, so the string holds only Base64
    // text.
    out.resize(written);
    return out;
}
}  // namespace base64

namespace compress {
// Each pass compresses the first contiguous piece of the input, and a last pass without input
// finishes the stream. Empty input therefore still yields a complete gzip stream. On failure the
// input may be partly drained and out may already hold some output.
int gzip(evbuffer *in, evbuffer *out) {
    z_stream zs{};
    // 15 window bits + 16 selects the gzip wrapper.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return -1;
    int rc = Z_OK;
    unsigned char chunk[16384];
    for (;;) {
        evbuffer_iovec vec{nullptr, 0};
        const bool last = evbuffer_get_length(in) == 0 || evbuffer_peek(in, -1, nullptr, &vec, 1) == 0;
        zs.next_in = last ? nullptr : static_cast<Bytef *>(vec.iov_base);
        zs.avail_in = last ? 0 : static_cast<uInt>(vec.iov_len);
        // A completely filled chunk may mean more output is pending, so deflate runs again until
        // it leaves room. By then it has also consumed the whole input piece.
        do {
            zs.next_out = chunk;
            zs.avail_out = sizeof chunk;
            rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_ERROR) break;
            evbuffer_add(out, chunk, sizeof chunk - zs.avail_out);
        } while (zs.avail_out == 0);
        if (rc == Z_STREAM_ERROR || last) break;
        // Drained only now, because next_in pointed straight into the buffer's memory during
        // compression.
        evbuffer_drain(in, vec.iov_len);
    }
    deflateEnd(&zs);
    // Only Z_STREAM_END proves that the trailer was written.
    return rc == Z_STREAM_END ? 0 : -1;
}
}  // namespace compress

}  // namespace p2p
