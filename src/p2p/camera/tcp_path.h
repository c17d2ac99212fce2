// What the kernel knows of a TCP viewer's path. Read apart from the rest of the camera server:
// the kernel's header has the fields the C library's lacks, and the two do not mix.
#ifndef P2P_CAMERA_TCP_PATH_H_
#define P2P_CAMERA_TCP_PATH_H_

#include <cstdint>

namespace p2p {
namespace camera {

struct TcpPath {
    uint64_t acked = 0;    // bytes the peer acknowledged so far
    uint32_t notSent = 0;  // bytes in the socket not yet sent
};

// False where the socket or the kernel cannot tell.
bool readTcpPath(int fd, TcpPath *out);

}  // namespace camera
}  // namespace p2p

#endif  // P2P_CAMERA_TCP_PATH_H_
