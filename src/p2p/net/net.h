// The net module: the thread's own peer (kMyself), its master socket
// (kMaster), the detection of its outer address and NAT type, the trace route
// of its gateways, and the listen buses where peers' first messages arrive.
// Everything lives on the engine thread (thread-local, see net/state.h).
//
// kMyself raises "ready" (outer address known, listen buses open), "punch"
// (own NAT type known), "gateways_detected" (trace route done), "changed"
// (the mapping moved) and "error".
#ifndef P2P_NET_NET_H_
#define P2P_NET_NET_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/function.h"
#include "net/address.h"

namespace p2p {
namespace net {

class Connection;
class Detector;
class ListenBus;
class TraceRoute;

int init();
int destroy();
// Finds the outer address on kMaster (the device becomes ready), and the NAT
// type on a second socket, against the given STUN servers.
int detectWith(const std::vector<Address> &servers);
// The outer address over TCP: kMaster becomes a TCP socket connected to the
// first server (no NAT-type detection on this path).
int detectTcpWith(const std::vector<Address> &servers);
// kMaster becomes a new TCP socket connected to `to`.
int changeMasterDst(const Address &to);
// Called by accept for every new incoming connection.
int onConnect(function<void(Connection *, void *)> fn, void *data);

// At most this many connections live at once; more are refused.
constexpr size_t kMaxConnections = 64;

// The connection to the named peer, punching started; null for an invalid
// name, before the own name is known, when full, or for an unusable one.
Connection *connect(const std::string &name);
// A peer's first message reached the listen bus at `local`: its connection
// (made, and announced to onConnect, when new) answers. Negative when refused.
int accept(const std::string &name, const Address &local, const uint8_t *data, size_t length);

// Where the trace route of the next init() sends its probes (the settings'
// target until set): a lab of namespaces has its own "public" target.
void setTraceTarget(const Address &target);

extern thread_local std::set<ListenBus *> *kListenBuses;
extern thread_local std::map<std::string, Connection *> *kConnections;
extern thread_local int kGatewayTTL;

Detector *mainDetector();
Detector *natDetector();
Detector *tcpDetector();
TraceRoute *traceRoute();

}  // namespace net
}  // namespace p2p

#endif  // P2P_NET_NET_H_
