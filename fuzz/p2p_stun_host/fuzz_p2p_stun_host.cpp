// A STUN host learned from the cloud, as the camera API takes or refuses it: what it takes is
// the text the hook gave, whole, and only ever a host name or a dotted IPv4 address.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "camera/stun_list.h"
#include "fuzz_check.h"

namespace {

std::string gHost;

size_t hook(int, char *buf, size_t cap) {
    snprintf(buf, cap, "%s", gHost.c_str());
    return gHost.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    gHost.assign(reinterpret_cast<const char *>(data), size);
    camera_p2p_set_host_hook(hook);
    const std::string taken = p2p::camera::learnedStunHost();
    const bool ok = p2p::camera::isStunHost(gHost);
    CHECK(taken.empty() || taken == gHost);
    CHECK(!taken.empty() == ok);
    if (ok) {
        CHECK(gHost.size() <= p2p::camera::kLearnedHostMax);
        for (char c : gHost)
            CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-');
        // Digits and dots alone make an address, and then a whole one.
        if (gHost.find_first_not_of("0123456789.") == std::string::npos) {
            in_addr a{};
            CHECK(inet_pton(AF_INET, gHost.c_str(), &a) == 1);
        }
    }
    return 0;
}
