// What a stranger on UDP reaches: datagrams from any address handed to the device's master
// socket as it receives them, through the listening buses to net::accept, the peer
// connections and the punching state machine, in virtual time. The device's own NAT type and
// the pace of the peer come from the input; after the peer falls silent every attempt ends.
//
// The process moves into a network namespace of its own first: the states open sockets and
// aim datagrams at addresses the input names, none of which may leave this machine.
//
// Input: the device's NAT feature bits; its gateway hops (bit 7: the device first opens a
// connection to the viewer of the seeds itself, as it does to deliver feedback); then records:
// control, length, datagram. Control: bits 0-1 the sender, bits 2-3 the local address it arrived at, bits
// 4-7 how many rounds of timers fire after it.
#include <sched.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/logger.h"
#include "core/looper.h"
#include "fuzz_check.h"
#include "net/connection.h"
#include "net/detector.h"
#include "net/listen_bus.h"
#include "net/net.h"
#include "net/peer.h"
#include "net/socket.h"
#include "net/state.h"
#include "punching_addresses.h"
#include "virtual_time.h"

using namespace p2p;
using namespace p2p::net;

namespace {

// Rounds of timers after the last datagram: more than the longest retransmission series
// (31 sends) and the wait group's pause.
constexpr int kSilence = 4;

void isolate() {
    if (unshare(CLONE_NEWNET) == 0) return;
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) return;
    fprintf(stderr, "fuzz_p2p_punching: no network namespace of its own; not run\n");
    abort();
}

Address address(const char *text) {
    Address a;
    CHECK(a.parseFrom(text) == 0);
    return a;
}

// The device as the detector would leave it: agent, outer and inner characters, NAT type,
// and a listening bus on each character, as the net module opens them.
void becomeReady(uint8_t nat, uint8_t hops) {
    Detector *d = Detector::create();
    d->level = 0;
    d->server = address(punching::kAgent);
    d->outer = address(punching::kOuter);
    d->inner = address(punching::kInner);
    d->features = nat;
    d->fillPeer(kMyself);
    d->fillFeature(kMyself);
    delete d;
    kMyself->setGatewayHops(hops);
    for (int8_t level : {kLevelAgent, kLevelOuter, kLevelInner}) {
        Character *c = kMyself->characterOf(level, 0, 0);
        if (!c) continue;
        auto *bus = new ListenBus(kMaster, c->address, kMyself->agent(), 0, false);
        bus->onAccept([](const std::string &name, const Address &local, const uint8_t *m, size_t n) {
            return net::accept(name, local, m, n);
        });
        kListenBuses->insert(bus);
    }
}

// The peer name of the viewer the seeds play.
std::string viewerName() {
    Peer *p = Peer::create();
    Peer::Information &info = p->information(0, 0);
    info.agent = address(punching::kAgent);
    info.outer = address(punching::kPeerOuter);
    const std::string name = p->name();
    delete p;
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    isolate();
    const logger::Sink quiet = [](const char *) {};
    logger::set(quiet, quiet, quiet, quiet, quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Application *app = Application::with("sync");
    (void)app;
    static const Address senders[4] = {address(punching::kAgent), address(punching::kPeerOuter),
                                       address(punching::kPeerInner), address(punching::kPeerV6)};
    static const Address locals[4] = {address(punching::kAgent), address(punching::kOuter),
                                      address(punching::kInner), address(punching::kAgent)};
    if (size < 2) return 0;
    event_base *base = kEngine;
    // The master socket stays without a descriptor: what the device sends goes nowhere.
    net::init();
    becomeReady(data[0], data[1] & 0x7f);
    if (data[1] & 0x80) {
        static const std::string viewer = viewerName();
        CHECK(net::connect(viewer) != nullptr);
    }

    size_t at = 2;
    while (at + 2 <= size) {
        const uint8_t control = data[at];
        const size_t len = std::min<size_t>(data[at + 1], size - at - 2);
        // A copy of the datagram's own size, as the socket's buffer holds it.
        const std::vector<uint8_t> datagram(data + at + 2, data + at + 2 + len);
        at += 2 + len;
        kMaster->dispatch(datagram.empty() ? nullptr : datagram.data(), datagram.size(), senders[control & 3],
                          locals[(control >> 2) & 3], 64);
        for (int i = 0; i < control >> 4; ++i) fuzz_time::advance(base);
        CHECK(kConnections->size() <= kMaxConnections);
    }
    // The peer falls silent.
    for (int i = 0; i < kSilence; ++i) fuzz_time::advance(base);
    net::destroy();
    defer::flush();
    return 0;
}
