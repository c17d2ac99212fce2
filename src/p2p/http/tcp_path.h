// What the kernel knows of a TCP peer's path. Read apart from the rest of the HTTP stack: the
// kernel's header has the fields the C library's lacks, and the two do not mix.
#ifndef P2P_HTTP_TCP_PATH_H_
#define P2P_HTTP_TCP_PATH_H_

#include <cstdint>

namespace p2p {
namespace http {

struct TcpPath {
    uint64_t acked = 0;         // bytes the peer acknowledged so far
    uint32_t notSent = 0;       // bytes in the socket not yet sent
    uint64_t deliveryRate = 0;  // bytes per second the kernel last measured delivered, 0 unknown
    bool appLimited = false;    // that measure was taken while the sender had too little to send
    uint32_t peerWindow = 0;    // the peer's last advertised receive window, 0 unknown
};

// False where the socket or the kernel cannot tell.
bool readTcpPath(int fd, TcpPath *out);

}  // namespace http
}  // namespace p2p

#endif  // P2P_HTTP_TCP_PATH_H_
