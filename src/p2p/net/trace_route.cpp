/*
 * Finds the routers towards target_ by sending UDP probes with a rising TTL and reading the ICMP
 * errors they cause from the socket's error queue. start() opens the socket and sends the first
 * probe; from then on the read event and a timer drive the run, an answer leading to the next TTL
 * and silence to a repeat. Handlers of "gateway" hear of hops, with router_ empty for a silent
 * one, and "complete" marks the end. The run stops at the first router that is not reserved, when
 * the target itself answers, after a silent hop at TTL 3 or beyond, or on an error.
 */
#include "net/trace_route.h"

#include <event2/event.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/engine.h"
#include "net/net_log.h"
#include "net/socket.h"
#include "p2p_settings.h"

namespace p2p {
namespace net {

namespace {

constexpr int kProbeBytes = 64;
// Attempts count from 0, so a silent hop gets four probes.
constexpr int kLastAttempt = 3;
// A silent hop ends the run once its TTL reaches this.
constexpr int kSilentLimit = 3;
constexpr timeval kProbeInterval{0, 100 * 1000};

}  // namespace

TraceRoute *TraceRoute::create() {
    return named<TraceRoute>(new LinuxTraceRoute, "LinuxTraceRoute");
}

int TraceRoute::init() {
    base_ = kEngine;
    return target_.parseFrom(P2P_SET_TRACE_TARGET) == 0 ? 0 : 1;
}

void TraceRoute::freeEvents() {
    if (timer_) {
        event_free(timer_);
        timer_ = nullptr;
    }
    if (read_) {
        event_free(read_);
        read_ = nullptr;
    }
}

// The events go before the descriptor, because libevent must not keep watching a closed one.
// Unlike complete(), this triggers nothing.
int TraceRoute::destroy() {
    freeEvents();
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    return 0;
}

// A failure also ends the run, so observers get the error first and then "complete", unless the
// run was already complete.
void TraceRoute::error(int code, const std::string &message) {
    Observable::error(code, message);
    complete();
}

void TraceRoute::recvmsg() {
    uint8_t buffer[1500];
    Address from;
    const ssize_t n = recvfromex(fd_, buffer, sizeof buffer, 0, &from, nullptr, nullptr);
    if (n > 0) onRecv(from, buffer, static_cast<size_t>(n));
}

int TraceRoute::start() {
    fd_ = createSocket();
    if (fd_ < 0) {
        error(2, "create fd failure");
        return 1;
    }
    completed_ = false;
    previous_ = Address();
    read_ = event_new(
        base_, fd_, EV_READ | EV_PERSIST,
        [](int, short, void *self) { static_cast<TraceRoute *>(self)->recvmsg(); }, this);
    event_add(read_, nullptr);
    return probe(1, 0);
}

// True means failure, which is how probe() reads it.
bool TraceRoute::setTTL(int fd, int ttl) {
    return setTtl(fd, ttl);
}

// Sends one probe and arms the timer that calls back with the next attempt. For a silent TTL 1,
// attempts 0 to 3 go out 100 ms apart; the call with attempt 4 reports the hop and goes straight
// on to send attempt 0 of TTL 2. After a silent TTL 3 the next value, 4, exceeds the limit and the
// run completes.
int TraceRoute::probe(int ttl, int attempt) {
    if (completed_) return 1;
    ttl_ = ttl;
    attempt_ = attempt;
    if (attempt_ > kLastAttempt) {
        trigger("gateway");  // router_ is still empty: the hop stayed silent
        previous_ = Address();
        ttl_ = ttl + 1;
        attempt_ = 0;
        if (ttl_ > kSilentLimit) {
            complete();
            return 1;
        }
    }
    // Cleared before each probe, so a router address from an earlier hop cannot be reported for a
    // silent one.
    router_ = Address();
    if (setTTL(fd_, ttl_)) {
        error(4, "set ttl failure");
        return 1;
    }
    uint8_t data[kProbeBytes];
    packData(data, kProbeBytes);
    if (::sendto(fd_, data, sizeof data, MSG_NOSIGNAL, target_.data(), target_.length()) != kProbeBytes) {
        error(3, "send message failure");
        return 1;
    }
    // Each probe gets a fresh one-shot timer. Dropping the old one keeps an earlier hop's time-out
    // from cutting short the wait for this hop.
    if (timer_) event_free(timer_);
    timer_ = evtimer_new(
        base_,
        [](int, short, void *self) {
            auto *t = static_cast<TraceRoute *>(self);
            t->probe(t->ttl_, t->attempt_ + 1);
        },
        this);
    evtimer_add(timer_, &kProbeInterval);
    return 0;
}

void TraceRoute::onNewRouter(const Address &router) {
    // A late answer to an earlier hop's repeated probe is not this hop's router.
    if (previous_.family() != 0 && router.areSameIP(previous_)) return;
    // Set before the trigger so that "gateway" handlers can read the hop's address.
    router_ = router;
    trigger("gateway");
    if (completed_) return;  // a handler may have stopped the run
    if (router.isReserved()) {
        // Remembered before the next probe, since several probes of this hop may still be answered
        // after the TTL has moved on.
        previous_ = router;
        probe(ttl_ + 1, 0);
        return;
    }
    logger::info("break when public addr: %s", router.toString().c_str());
    complete();
}

void TraceRoute::complete() {
    if (completed_) return;
    // Set before the trigger, so a handler that calls complete() again returns at once and probe()
    // sends nothing more. The socket stays open until destroy().
    completed_ = true;
    freeEvents();
    trigger("complete");
}

// --- Linux ---------------------------------------------------------------------

int LinuxTraceRoute::createSocket() {
    // The probes' errors arrive at the level of the target's family.
    Address local;
    // Zeroed apart from the family, this is the wildcard address with port 0.
    sockaddr_storage any{};
    any.ss_family = target_.family();
    memcpy(local.data(), &any, target_.family() == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    int fd = createUdpSocket(local);
    if (fd < 0) return -1;
    const int on = 1;
    // With this option Linux queues ICMP errors together with the address of the node that sent
    // them, which is what identifies each router. An IPv6 socket gets the option at both levels.
    bool failed = setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0;
    if (!failed && local.family() == AF_INET6)
        failed = setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) != 0;
    if (failed) {
        logger::error("sockfd:%d setsockopt IP_RECVERR error:%d", fd, errno);
        close(fd);
        return -1;
    }
    return fd;
}

void LinuxTraceRoute::packData(uint8_t *buffer, int length) {
    // The bytes run from 0x40 to 0x7F and would repeat from index 64, so a 64-byte probe holds
    // each value once.
    for (int i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(0x40 | (i & 0x3F));
}

void LinuxTraceRoute::recvmsg() {
    for (;;) {
        uint8_t data[1500];
        alignas(cmsghdr) uint8_t control[1000];
        sockaddr_storage name{};
        iovec iov{data, sizeof data};
        msghdr msg{};
        msg.msg_name = &name;
        msg.msg_namelen = sizeof name;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // Reading the error queue does not block; it fails once the queue is empty, which is how
        // the loop ends after taking all pending errors.
        const ssize_t n = ::recvmsg(fd_, &msg, MSG_ERRQUEUE);
        if (n < 0) {
            // Plain datagrams (an answer from the target) would keep the read
            // event firing: the target answered, so the path is known.
            uint8_t drop[1500];
            Address from;
            if (recvfromex(fd_, drop, sizeof drop, 0, &from, nullptr, nullptr) > 0 && from == target_)
                complete();
            return;
        }
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
            const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
            if (!v4 && !v6) continue;
            sock_extended_err ee;
            memcpy(&ee, CMSG_DATA(c), sizeof ee);
            // The offender's address lies directly behind the error structure in the control
            // buffer, so it must be looked up there and not through the copy in ee.
            const auto *offender = SO_EE_OFFENDER(reinterpret_cast<sock_extended_err *>(CMSG_DATA(c)));
            Address router;
            if (offender->sa_family == AF_INET)
                router = Address(offender, sizeof(sockaddr_in));
            else if (offender->sa_family == AF_INET6)
                router = Address::unmapV4(Address(offender, sizeof(sockaddr_in6)));
            P2P_NET_DEBUG("RECVERR: ee->ee_origin:%d, ee->ee_type:%d, addr:%s", ee.ee_origin, ee.ee_type,
                          router.toString().c_str());
            const bool icmp4 = ee.ee_origin == SO_EE_ORIGIN_ICMP;
            const bool icmp6 = ee.ee_origin == SO_EE_ORIGIN_ICMP6;
            // ICMP type 11 and ICMPv6 type 3 mean time exceeded: the TTL ran out at this router,
            // so it is a hop on the path.
            if ((icmp4 && ee.ee_type == 11) || (icmp6 && ee.ee_type == 3)) {
                onRecv(router, data, static_cast<size_t>(n));
            } else if ((icmp4 && ee.ee_type == 3 && ee.ee_code == 3) ||
                       (icmp6 && ee.ee_type == 1 && ee.ee_code == 4)) {
                // Port unreachable comes from the destination host, so the probe got all the way
                // and no hops are left.
                complete();
            }
            // Handlers run inside the calls above may have ended the run or closed the socket, so
            // this is checked before another entry is read.
            if (fd_ < 0 || completed_) return;
        }
    }
}

// Only the sender's address counts; the returned payload is ignored, as are answers after
// completion.
void LinuxTraceRoute::onRecv(const Address &from, uint8_t *, size_t) {
    if (!completed_) onNewRouter(from);
}

}  // namespace net
}  // namespace p2p
