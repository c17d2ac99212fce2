// The STUN servers a start of the camera API detects with: the host the device learned, when
// it is acceptable, or the selected record's own host, each answer followed by the fallback.
#ifndef P2P_CAMERA_STUN_LIST_H_
#define P2P_CAMERA_STUN_LIST_H_

#include <string>
#include <vector>

#include "ekora/p2p/camera_p2p.h"
#include "net/address.h"

namespace p2p {
namespace camera {

// The longest learned host taken.
constexpr size_t kLearnedHostMax = 127;

// A host name (letters, digits and inner hyphens in labels of 1 to 63, the last not all
// digits, an optional closing dot) or a dotted IPv4 literal, of 1 to 127 characters.
bool isStunHost(const std::string &host);

// The hook's host for the P2P module when there is an acceptable one, else empty.
std::string learnedStunHost();

std::vector<net::Address> stunServers(const p2p_stun_info_t &rec);

}  // namespace camera
}  // namespace p2p

#endif  // P2P_CAMERA_STUN_LIST_H_
