/*
 * Asks the kernel for the send-side figures of a connected TCP socket and copies them into a
 * TcpPath; fields newer than the kernel's record come out as 0 or false.
 */
#include "http/tcp_path.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace p2p {
namespace http {

bool readTcpPath(int fd, TcpPath *out) {
    if (fd < 0 || !out) return false;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    // Kernels older than the fields give a shorter record.
    if (len < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes) return false;
    out->acked = info.tcpi_bytes_acked;
    out->notSent = info.tcpi_notsent_bytes;
    out->deliveryRate = 0;
    out->appLimited = false;
    out->peerWindow = 0;
    // getsockopt() has set len to the bytes actually filled in, so a field counts only when its
    // offset plus its size fits within len.
    if (len >= offsetof(tcp_info, tcpi_delivery_rate) + sizeof info.tcpi_delivery_rate) {
        out->deliveryRate = info.tcpi_delivery_rate;
        out->appLimited = info.tcpi_delivery_rate_app_limited != 0;
    }
    if (len >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd)
        out->peerWindow = info.tcpi_snd_wnd;
    return true;
}

}  // namespace http
}  // namespace p2p
