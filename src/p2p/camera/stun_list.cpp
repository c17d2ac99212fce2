/*
 * Turns one STUN host into an ordered list of addresses to probe. The name comes from the
 * application's hook when its answer passes the host checks, otherwise from the record; port,
 * protocol and fallback come from the record either way. The lookup blocks the calling thread
 * until it ends. The hook pointer is the state kept between calls, held in an atomic so that one
 * thread can set it while another reads it.
 */
#include "camera/stun_list.h"

#include <arpa/inet.h>
#include <event2/util.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include "core/logger.h"
#include "p2p_settings.h"

namespace p2p {
namespace camera {

namespace {

constexpr int kP2pModule = 1;
constexpr size_t kLabelMax = 63;

std::atomic<camera_p2p_host_fn> gHostHook{nullptr};

bool isLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHostName(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) return false;
    bool lastAllDigits = false;
    size_t start = 0;
    while (true) {
        const size_t dot = name.find('.', start);
        const size_t end = dot == std::string::npos ? name.size() : dot;
        // An empty label has end equal to start, as at the second label of "a..b". This test has
        // to come before the next line, which reads the label's first and last characters.
        if (end == start || end - start > kLabelMax) return false;
        if (name[start] == '-' || name[end - 1] == '-') return false;
        bool allDigits = true;
        for (size_t i = start; i < end; ++i) {
            const char c = name[i];
            if (!isLetterOrDigit(c) && c != '-') return false;
            if (c < '0' || c > '9') allDigits = false;
        }
        lastAllDigits = allDigits;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // An all-digit last label makes it a short or malformed address such as "10.1" or
    // "1.2.3.256", which resolvers read in ways nobody meant.
    return !lastAllDigits;
}

}  // namespace

bool isStunHost(const std::string &host) {
    // A NUL inside the string is refused here because inet_pton sees only the text in front of it
    // and could accept that part alone.
    if (host.empty() || host.size() > kLearnedHostMax || host.find('\0') != std::string::npos) return false;
    in_addr a{};
    // Tried before the name rules, since a dotted IPv4 literal ends in an all-digit label and
    // isHostName would refuse it.
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) return true;
    return isHostName(host);
}

std::string learnedStunHost() {
    // Loaded once, so the null test and the call use the same pointer even if the hook is replaced
    // in between.
    const camera_p2p_host_fn fn = gHostHook.load();
    if (!fn) return std::string();
    // One more than is taken, so an over-long host shows as such instead of being cut.
    char buf[kLearnedHostMax + 2] = {0};
    const size_t n = fn(kP2pModule, buf, sizeof buf);
    if (n == 0) return std::string();
    buf[sizeof buf - 1] = 0;
    const std::string host(buf);
    // The host came from the network: it is never logged as it is.
    if (n != host.size() || !isStunHost(host)) {
        logger::warn(
            "learned stun host refused (%zu characters): not a host name or IPv4 address of at most %zu "
            "characters, the built-in host is used",
            n, kLearnedHostMax);
        return std::string();
    }
    logger::debug("use server legal domain name");
    return host;
}

std::vector<net::Address> stunServers(const p2p_stun_info_t &rec) {
    std::vector<net::Address> out;
    const std::string port = std::to_string(rec.port);
    auto add = [&out](const std::string &ip, const std::string &p) {
        net::Address a;
        if (a.parseFrom(ip + ":" + p) == 0) out.push_back(a);
    };
    std::string host = learnedStunHost();
    if (host.empty()) host = rec.host ? rec.host : "";
    logger::debug("query host %s", host.c_str());
    evutil_addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = EVUTIL_AI_ADDRCONFIG;
    // Fixing the socket type keeps the resolver from returning the same address once per type,
    // which would repeat it in the list.
    hints.ai_socktype = rec.protocol == 1 ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_protocol = rec.protocol == 1 ? IPPROTO_TCP : IPPROTO_UDP;
    evutil_addrinfo *res = nullptr;
    const int rc = evutil_getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc == 0) {
        // Two answers A and B with a usable fallback F give A, F, B, F.
        for (evutil_addrinfo *ai = res; ai; ai = ai->ai_next) {
            net::Address a(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen));
            const std::string text = a.toString();
            out.push_back(a);
            add(rec.fallback ? rec.fallback : "", port);
            logger::debug("to connect stun host %s:%s(%s)", host.c_str(), port.c_str(), text.c_str());
        }
        evutil_freeaddrinfo(res);
    } else {
        logger::warn("Error while resolving '%s': %s", host.c_str(), evutil_gai_strerror(rc));
        // Without an answer the list holds just the fallbacks that parse, so it can come back
        // empty.
        add(rec.fallback ? rec.fallback : "", port);
        if (rec.protocol == 1) add(P2P_SET_STUN_FALLBACK_TCP, port);
        logger::info("to connect stun host %s", rec.fallback ? rec.fallback : "");
    }
    return out;
}

}  // namespace camera
}  // namespace p2p

// Null removes the hook, and later lists start from the record's own host.
extern "C" void camera_p2p_set_host_hook(camera_p2p_host_fn fn) {
    p2p::camera::gHostHook.store(fn);
}
