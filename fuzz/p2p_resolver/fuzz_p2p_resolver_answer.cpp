// HTTP-DNS answers: the body as it comes (hex text), and the same bytes as
// plain text enciphered under the key, so the list and TTL parsing behind the
// DES layer is reached too. Every kept entry must be an address literal.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/utils.h"
#include "http/resolver.h"

namespace {

void check(const p2p::http::Resolver::Parsed &p) {
    for (const std::string *list : {&p.v4, &p.v6}) {
        for (const std::string &e : p2p::split(*list, ";")) {
            if (e.empty()) continue;
            unsigned char buf[16];
            if (inet_pton(AF_INET, e.c_str(), buf) != 1 && inet_pton(AF_INET6, e.c_str(), buf) != 1) abort();
        }
    }
    if (p.ttl < 0 || p.ttl > 86400) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string key = "QwRtZpKm";
    const std::string text(reinterpret_cast<const char *>(data), size);
    p2p::http::Resolver::Parsed p;
    if (p2p::http::Resolver::parseAnswer(key, text, &p) == 0) check(p);
    std::string cipher;
    if (p2p::http::Resolver::des(key, true, p2p::http::Resolver::pad(text), &cipher)) {
        const std::string hex =
            p2p::conv::toHex(reinterpret_cast<const unsigned char *>(cipher.data()), cipher.size());
        p2p::http::Resolver::Parsed q;
        const int rc = p2p::http::Resolver::parseAnswer(key, hex, &q);
        if (rc == 1 || rc == 2) abort();  // our own enciphering always deciphers
        if (rc == 0) check(q);
    }
    return 0;
}
