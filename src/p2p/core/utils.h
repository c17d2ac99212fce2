// Small stateless helpers of the P2P library: time values and clocks, text
// conversion, a text splitter, random identifiers and the keyed digest.
#ifndef P2P_CORE_UTILS_H_
#define P2P_CORE_UTILS_H_

#include <sys/time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct evbuffer;

namespace p2p {

// Wall-clock stamp as gettimeofday gives it, cut to 32-bit fields.
struct Moment {
    uint32_t seconds;
    uint32_t micros;
};

constexpr timeval operator"" _s(unsigned long long n) {
    return timeval{static_cast<time_t>(n), 0};
}
constexpr timeval operator"" _ms(unsigned long long n) {
    return timeval{static_cast<time_t>(n / 1000), static_cast<suseconds_t>((n % 1000) * 1000)};
}
// Scales both fields separately; the fraction of the scaled seconds is dropped.
timeval operator*(const timeval &t, double x);

std::vector<std::string> split(const std::string &text, const std::string &separator);

namespace time {
double currentSecond();
uint64_t currentMilliSecond();
Moment current(Moment *m = nullptr);
double momentToSecond(Moment m);
timeval secondsToTimeval(double x);
timeval microsToTimeval(uint64_t micros);
// Seconds then microseconds, each big-endian.
std::array<unsigned char, 8> hton(const Moment &m);
// Local time "YYYY-mm-dd HH:MM:SS.uuuuuu".
std::string currentTime();
void sleepMs(int ms);
// Wall clock in milliseconds; the device clock is the one the cloud time keeps set.
uint64_t internetMilliSecond();
}  // namespace time

namespace number {
bool almostEquals(double a, double b);
}

namespace conv {
std::string toString(int v);
std::string toString(long v);
std::string toString(unsigned long v);
// 64-bit values on every CPU (long is 32 bits on 32-bit ARM).
std::string toString(long long v);
std::string toString(unsigned long long v);
std::string toHexString(unsigned long long v);
std::string toHex(const unsigned char *data, size_t len, bool upper = false);
std::string toHex(evbuffer *buffer);
}  // namespace conv

namespace random {
// 16 secure random bytes as 32 lowercase hex digits.
std::string uuid();
}  // namespace random

namespace crypt {
// HMAC-MD5 as 32 lowercase hex digits.
std::string hmac(const std::string &message, const std::string &key);
}  // namespace crypt

namespace hmac {
// The 32 raw bytes of HMAC-SHA-256.
std::string SHA256Raw(const std::string &key, const void *data, size_t length);
}  // namespace hmac

namespace base64 {
std::string encode(const std::string &data);
}  // namespace base64

namespace compress {
// Drains in and appends its gzip (RFC 1952) form to out; 0 on success.
int gzip(evbuffer *in, evbuffer *out);
}  // namespace compress

}  // namespace p2p

#endif  // P2P_CORE_UTILS_H_
