// Shared pieces of the voice-call tests: an OS table that records what the client prints,
// network tables over loopback, the voice-call stand-in as a child process, temp folders.
#ifndef VC_SUPPORT_H_
#define VC_SUPPORT_H_

#include <atomic>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "ekora/voice_call/hx_cloudvoip.h"
#include "test_support.h"

namespace vctest {

// The MAC the test OS table reports.
constexpr uint8_t kMac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};

// The Linux table with printing captured, a fixed MAC and an adjustable wall clock.
hxvoip_os_impl_t test_os();
std::string printed();  // everything the client printed since the last clear
void clear_printed();
extern std::atomic<long> clock_offset_s;

// Network tables that reach the port in `target_port` whatever port the client asks for
// (the test server listens on an ephemeral one). The plain one speaks TCP, the other TLS
// with the test CA. Counters tell how often each operation ran.
extern std::atomic<int> target_port;
extern std::atomic<int> connects, disconnects;
hxvoip_network_impl_t tcp_network(size_t buffer_size = 0);
hxvoip_network_impl_t tls_network(size_t buffer_size = 0);

using ek_test::read_text;
using ek_test::TempDir;
using ek_test::write_file;

// tests/cloud/voice_call.py in a child process, stopped when this object goes.
class StandIn {
  public:
    // tls: serve HTTPS with the test CA's server certificate.
    explicit StandIn(bool tls, const std::string &host = "127.0.0.1",
                     const std::vector<std::string> &args = {});
    ~StandIn();
    StandIn(const StandIn &) = delete;
    StandIn &operator=(const StandIn &) = delete;
    int port() const { return port_; }
    // The requests it has answered, oldest first (each {"path","body","errcode","reply"[,"query"]});
    // they live as long as this object.
    std::vector<cJSON *> records();

  private:
    void stop();
    TempDir dir_;
    int pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
    std::vector<cJSON *> parsed_;
};

}  // namespace vctest

#endif  // VC_SUPPORT_H_
