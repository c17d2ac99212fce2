/*
 * Opens UDP and TCP descriptors and moves datagrams between one UDP descriptor and many buses.
 * UdpSocket::prepare binds the descriptor and hangs a persistent read event on it; that event runs
 * onRead, which reads through recvfromex and passes usable datagrams to dispatch, which looks up
 * the sender's prefix tree and then the any-sender tree. Outgoing data passes through sendto,
 * which adapts the destination to the descriptor's family and postpones the keep-alive toward it.
 * prepare has to come before sending, and since bus callbacks may release the socket, onRead holds
 * a reference while it loops.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "core/engine.h"
#include "core/utils.h"
#include "net/bus.h"
#include "net/net_log.h"
#include "net/trie.h"

namespace p2p {
namespace net {

namespace {

void setIntOption(int fd, int level, int name, int value) {
    if (setsockopt(fd, level, name, &value, sizeof value) != 0)
        logger::error("sockfd:%d  setsockopt error:%s", fd, strerror(errno));
}

// The port is not looked at, so a request for any address on a fixed port still counts and may
// fall back to IPv4.
bool isUnspecified(const Address &a) {
    if (a.family() != 0) return false;
    const auto *raw = reinterpret_cast<const uint8_t *>(&a.v6().sin6_addr);
    for (int i = 0; i < 16; ++i)
        if (raw[i]) return false;
    return true;
}

Address anyAddress(sa_family_t family, uint16_t portNetOrder) {
    if (family == AF_INET6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_any;
        sa.sin6_port = portNetOrder;
        return Address(reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = portNetOrder;
    return Address(reinterpret_cast<sockaddr *>(&sa), sizeof sa);
}

// IPv4 a.b.c.d as ::ffff:a.b.c.d, same port.
Address mapV4(const Address &v4) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = v4.v4().sin_port;
    sa.sin6_addr.s6_addr[10] = 0xff;
    sa.sin6_addr.s6_addr[11] = 0xff;
    memcpy(sa.sin6_addr.s6_addr + 12, &v4.v4().sin_addr, 4);
    return Address(reinterpret_cast<sockaddr *>(&sa), sizeof sa);
}

// Atomic because, unlike the thread-local net state, this counter is shared by the sockets of all
// threads; onRead uses it to log one datagram in fifty.
std::atomic<uint64_t> kReceived{0};

}  // namespace

// Only family 0 has a second choice; a caller that names IPv4 or IPv6 gets that family or a
// failure. UdpSocket::sendto later reads the family written back here from bound_ to choose how to
// convert destinations.
int createUdpSocket(Address &local) {
    int fd = -1;
    const sa_family_t family = local.family();
    if (family == 0 || family == AF_INET6) {
        fd = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
        if (fd < 0) {
            logger::info("create ipv6 socket error:%d, %s", errno, strerror(errno));
        } else if (family == 0) {
            // The port is read through the IPv4 view although no family is set: sin_port and
            // sin6_port sit at the same offset, so the number survives the change of family.
            local = anyAddress(AF_INET6, local.v4().sin_port);
        }
    }
    if (family == AF_INET || (fd < 0 && isUnspecified(local))) {
        fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (fd < 0) {
            logger::info("create ipv4 socket error:%d, %s", errno, strerror(errno));
            return fd;
        }
        if (local.family() != AF_INET) local = anyAddress(AF_INET, local.v4().sin_port);
    }
    if (fd < 0) return fd;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    if (local.family() == AF_INET) {
        setIntOption(fd, IPPROTO_IP, IP_PKTINFO, 1);
        setIntOption(fd, IPPROTO_IP, IP_TTL, kDefaultTTL);
        setIntOption(fd, IPPROTO_IP, IP_RECVTTL, 1);
    } else {
        setIntOption(fd, IPPROTO_IP, IP_PKTINFO, 1);
        setIntOption(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
        setIntOption(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1);
        setIntOption(fd, IPPROTO_IP, IP_RECVTTL, 1);
        const int off = 0;
        // Must happen before bind: Linux rejects a change of IPV6_V6ONLY on a bound socket. With
        // it off, IPv4 peers reach this descriptor as mapped addresses, the form mapV4 produces
        // for sending.
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
            logger::error("sockfd:%d  setsockopt IPV6_V6ONLY error:%d", fd, errno);
        setIntOption(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, kDefaultTTL);
    }
    if (::bind(fd, local.data(), local.length()) != 0) {
        logger::error("bind local udp socket failed! err:%d, %s", errno, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int createUdpSocket(uint16_t port) {
    sockaddr_in6 sa{};  // family 0: no family chosen yet
    sa.sin6_port = htons(port);
    Address local;
    memcpy(local.data(), &sa, sizeof sa);
    return createUdpSocket(local);
}

int createTcpSocket(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
        logger::error("create tcp ipv4 socket error:%d, %s", errno, strerror(errno));
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        logger::error("sockfd:%d  setsockopt SO_REUSEADDR error:%d", fd, errno);
    // Linger on with zero seconds makes close drop unsent data and reset the connection instead of
    // leaving it in TIME_WAIT.
    const linger lg{1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
        logger::error("sockfd:%d  setsockopt SO_LINGER error:%d", fd, errno);
    const Address any = anyAddress(AF_INET, htons(port));
    if (::bind(fd, any.data(), any.length()) != 0) {
        logger::error("bind local udp socket failed! err:%d, %s", errno, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// The descriptor is set to -1 through the reference, so a second call, as when destroy runs twice,
// does not close a number the system may have given to someone else.
void closeUdpSocket(int &fd) {
    if (fd > 0) close(fd);
    fd = -1;
}

bool setTtl(int fd, int ttl) {
    return setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0;
}

bool setHopLimit(int fd, int hops) {
    return setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) != 0;
}

uint16_t localPortOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return reinterpret_cast<sockaddr_in *>(&ss)->sin_port;
    if (ss.ss_family == AF_INET6) return reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port;
    return 0;
}

// The kernel reports destination and TTL as control messages beside the payload, and the loop
// picks out those it knows. They are read only when to is given; a caller that passes ttl alone
// gets it back unchanged.
ssize_t recvfromex(int fd, void *buffer, size_t size, int flags, Address *from, Address *to, int *ttl) {
    sockaddr_storage peer{};
    alignas(cmsghdr) unsigned char control[1000];
    iovec iov{buffer, size};
    msghdr msg{};
    msg.msg_name = &peer;
    msg.msg_namelen = sizeof peer;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, flags);
    if (n <= 0) return n;
    if (from) *from = Address::unmapV4(Address(reinterpret_cast<sockaddr *>(&peer), msg.msg_namelen));
    if (!to || msg.msg_controllen == 0) return n;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && (c->cmsg_type == IP_TTL || c->cmsg_type == IP_RECVTTL)) {
            if (ttl) memcpy(ttl, CMSG_DATA(c), sizeof *ttl);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) {
            if (ttl) memcpy(ttl, CMSG_DATA(c), sizeof *ttl);
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr = info.ipi_addr;
            *to = Address(reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            sockaddr_in6 sa{};
            sa.sin6_family = AF_INET6;
            sa.sin6_addr = info.ipi6_addr;
            *to = Address::unmapV4(Address(reinterpret_cast<sockaddr *>(&sa), sizeof sa));
        }
    }
    // The packet information carries an address but no port, so the socket's own bound port
    // completes it, turned from network to host order for setPort.
    to->setPort(ntohs(localPortOf(fd)));
    return n;
}

// --- Socket ------------------------------------------------------------------

Socket::~Socket() {
    Socket::destroy();
}

int Socket::init() {
    P2P_NET_DEBUG("[NET]create socket %p", static_cast<void *>(this));
    return 0;
}

// Deleting a UdpSocket comes through here twice, from UdpSocket::destroy and from ~Socket, so
// everything released is also cleared and the second pass finds nothing to free or log.
int Socket::destroy() {
    if (fd_ >= 0 || !keepalives_.empty() || !routes_.empty())
        P2P_NET_DEBUG("[NET]destroy socket %p fd:%d", static_cast<void *>(this), fd_);
    closeUdpSocket(fd_);
    for (auto &k : keepalives_) {
        event_free(k.second->timer);
        delete k.second;
    }
    keepalives_.clear();
    for (auto &r : routes_) delete r.second;
    routes_.clear();
    return 0;
}

ssize_t Socket::sendto(evbuffer *buffer, const Address &to, unsigned ttl) {
    if (!buffer || evbuffer_get_length(buffer) == 0) {
        logger::warn("empty buffer");
        return 0;
    }
    const size_t n = evbuffer_get_length(buffer);
    return sendto(evbuffer_pullup(buffer, static_cast<ssize_t>(n)), n, to, ttl);
}

void Socket::onSendError(int, const std::string &, int) {}

Socket *Socket::bind(const Address &local) {
    bound_ = local;
    return this;
}

uint16_t Socket::localPort() {
    if (fd_ < 1) {
        logger::warn("invalid socket fd or socket is not prepare!");
        return 0;
    }
    if (localPort_ == 0) localPort_ = localPortOf(fd_);
    return localPort_;
}

void Socket::decref() {
    if (--refs_ == 0) delete this;
}

void Socket::regist(Bus *bus) {
    if (!buses_.insert(bus).second) logger::warn("Bus %p has been inserted!", static_cast<void *>(bus));
}

void Socket::unregist(Bus *bus) {
    if (buses_.erase(bus) == 0) logger::warn("Bus %p has been erased!", static_cast<void *>(bus));
}

int Socket::regist(const Address &from, const uint8_t *feature, size_t length, Bus *bus) {
    P2P_NET_DEBUG("[NET]socket %p regist addr %s feat %s bus %p ", static_cast<void *>(this),
                  from.toString().c_str(), conv::toHex(feature, length).c_str(), static_cast<void *>(bus));
    // The reference binds to the map's own slot, which operator[] creates as null for a new
    // sender, so the tree made below is stored without a second lookup.
    Trie *&tree = routes_[from];
    if (!tree) tree = Trie::create();
    tree->insert(feature, length, bus);
    return 0;
}

int Socket::unregist(const Address &from, const uint8_t *feature, size_t length, Bus *bus) {
    auto it = routes_.find(from);
    // The bus has to match: when another bus has since taken over the same feature, the old one's
    // unregistering must leave the newcomer's route alone.
    if (it == routes_.end() || it->second->find(feature, length) != bus) return 1;
    P2P_NET_DEBUG("[NET]socket %p unregist addr %s feat %s", static_cast<void *>(this),
                  from.toString().c_str(), conv::toHex(feature, length).c_str());
    Trie *tree = it->second;
    tree->remove(feature, length);
    // A route for the empty feature lives in the root itself: keep the tree for it.
    if (tree->children() == 0 && !tree->value()) {
        P2P_NET_DEBUG("[NET]%p, erase trie:%s", static_cast<void *>(this), from.toString().c_str());
        delete tree;
        routes_.erase(it);
    }
    return 0;
}

const Trie *Socket::routes(const Address &from) const {
    auto it = routes_.find(from);
    return it == routes_.end() ? nullptr : it->second;
}

// A second request for the same destination changes neither the interval nor the callback; to
// replace them, call disinterest first.
int Socket::keepalive(const Address &to, timeval interval, const function<void()> &fn) {
    if (keepalives_.count(to)) return 1;
    P2P_NET_DEBUG("[NET]%p, keep alive, addr:%s", static_cast<void *>(this), to.toString().c_str());
    auto *w = new Watcher;
    w->interval = interval;
    w->fn = fn;
    w->timer = event_new(
        kEngine, -1, EV_PERSIST,
        [](int, short, void *arg) {
            // The callback may disinterest (freeing the watcher) or drop the last
            // reference of this socket: run a copy and touch nothing afterwards.
            auto *w = static_cast<Watcher *>(arg);
            const function<void()> fn = w->fn;
            if (fn) fn();
        },
        w);
    event_add(w->timer, &w->interval);
    keepalives_[to] = w;
    return 0;
}

int Socket::disinterest(const Address &to) {
    auto it = keepalives_.find(to);
    if (it == keepalives_.end()) return 1;
    P2P_NET_DEBUG("[NET]%p, disinterest, addr:%s", static_cast<void *>(this), to.toString().c_str());
    event_free(it->second->timer);
    delete it->second;
    keepalives_.erase(it);
    return 0;
}

void Socket::touch(const Address &to) {
    auto it = keepalives_.find(to);
    // Adding an event that is already pending restarts its timeout. With a 30 s interval and a
    // send at second 20, the next keep-alive fires at second 50 instead of 30.
    if (it != keepalives_.end()) event_add(it->second->timer, &it->second->interval);
}

void Socket::failBuses(int code, const std::string &message) {
    // An error callback may unregister other buses, which would disturb iteration over buses_; the
    // loop runs over a copy, and the count test skips a bus that has left meanwhile.
    const std::set<Bus *> snapshot = buses_;
    for (Bus *bus : snapshot)
        if (buses_.count(bus)) bus->fail(code, message);
}

// The any-sender routes are tried both when the sender has no tree and when its tree has no match.
// A negative result from the bus makes onRead end its pass.
int Socket::dispatch(const uint8_t *data, size_t length, const Address &source, const Address &destination,
                     int ttl) {
    Bus *bus = nullptr;
    auto it = routes_.find(source);
    if (it != routes_.end()) bus = it->second->find(data, length);
    if (!bus) {
        it = routes_.find(kEmptyAddr);
        if (it != routes_.end()) bus = it->second->find(data, length);
    }
    if (!bus) {
        P2P_NET_LIMITED("[NET]packet of unknown protocal: %s, src %s", hexHead(data, length).c_str(),
                        source.toString().c_str());
        return 0;
    }
    // Written before receive because callbacks read them, as ISensor::listen does with local(). A
    // datagram without a reported TTL arrives with onRead's kDefaultTTL and so counts zero hops.
    bus->hops_ = kDefaultTTL - ttl;
    bus->local_ = destination;
    bus->from_ = source;
    return bus->receive(data, length);
}

// --- UdpSocket ---------------------------------------------------------------

UdpSocket *UdpSocket::create() {
    return named(new UdpSocket, "UdpSocket");
}

// The read event goes before Socket::destroy closes the descriptor, since libevent must not keep
// watching a closed number that the system may reuse.
int UdpSocket::destroy() {
    if (read_) {
        event_free(read_);
        read_ = nullptr;
    }
    return Socket::destroy();
}

int UdpSocket::prepare() {
    if (fd_ >= 0) {
        // Already open: keep it, its routes and its read event.
        logger::warn("invalid socket!");
        return 0;
    }
    fd_ = createUdpSocket(bound_);
    if (fd_ < 0) return 1;
    localPort_ = 0;
    P2P_NET_DEBUG("[NET]prepare socket %p fd:%d address %s", static_cast<void *>(this), fd_,
                  bound_.toString().c_str());
    read_ = event_new(
        kEngine, fd_, EV_READ | EV_PERSIST,
        [](int, short, void *self) { static_cast<UdpSocket *>(self)->onRead(); }, this);
    event_add(read_, nullptr);
    return 0;
}

ssize_t UdpSocket::sendto(const uint8_t *data, size_t length, const Address &to, unsigned ttl) {
    // The destinations come from peers' messages: their complaints are kept to one a second.
    if (!data || length == 0) P2P_LOG_LIMITED(warn, "invalid data");
    if (!to.isValid()) P2P_LOG_LIMITED(warn, "invalid address %s", to.toString().c_str());
    if (fd_ < 1) P2P_LOG_LIMITED(warn, "socket is invalid");
    const int want = static_cast<int>(ttl);
    // The TTL is a setting of the socket rather than of one packet, so the last value set is
    // cached and the system is called only for a different one. setTtl returns true on failure;
    // the cache then stays as it was and the next such send tries again.
    if (to.family() == AF_INET && want != ttl_) {
        if (!setTtl(fd_, want)) ttl_ = want;
    } else if (to.family() == AF_INET6 && want != hops_) {
        if (!setHopLimit(fd_, want)) hops_ = want;
    }
    Address dest = to;
    // The address is put into a form the descriptor accepts: IPv4 becomes mapped IPv6 on a
    // dual-stack socket. On an IPv4 socket, IPv6 loopback becomes IPv4 loopback, a mapped address
    // is unwrapped, and other IPv6 addresses are refused with 0.
    if (to.family() == AF_INET && bound_.family() == AF_INET6) {
        dest = mapV4(to);
    } else if (to.family() == AF_INET6 && bound_.family() == AF_INET) {
        const in6_addr &a = to.v6().sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = to.v6().sin6_port;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            dest = Address(reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        } else if (IN6_IS_ADDR_V4MAPPED(&a)) {
            dest = Address::unmapV4(to);
        } else {
            logger::warn("Unable to send packets to IPv6 address with IPv4 socket");
            return 0;
        }
    }
    const ssize_t n = ::sendto(fd_, data, length, 0, dest.data(), dest.length());
    if (n < 0) {
        // Saved at once, because logging may itself change errno.
        const int err = errno;
        P2P_LOG_LIMITED(error, "socket:%d send to %s error: %d, %s", fd_, to.toString().c_str(), err,
                        strerror(err));
        onSendError(err, "send packet error", to.family());
        return n;
    }
    touch(to);
    return n;
}

void UdpSocket::onRead() {
    // A bus's callback may drop the last reference of this socket.
    const bool held = refs_ > 0;
    if (held) incref();
    // A datagram longer than 1500 bytes is cut to the buffer and its rest discarded by the system.
    uint8_t buffer[1500];
    for (;;) {
        Address from, to;
        int ttl = kDefaultTTL;
        const ssize_t n = recvfromex(fd_, buffer, sizeof buffer, 0, &from, &to, &ttl);
        if (n > 0) {
            if (n == 1) continue;  // never a message of ours
            if (++kReceived % 50 == 0)
                P2P_NET_DEBUG("[NET]socket %p recv from %s pktlen %zd", static_cast<void *>(this),
                              from.toString().c_str(), n);
            if (dispatch(buffer, static_cast<size_t>(n), from, to, ttl) < 0) break;
            // The callback may have closed the descriptor; with the reference held, fd_ can still
            // be read here even if the owner has let go.
            if (fd_ < 0) break;
            continue;
        }
        if (n == 0) continue;  // an empty datagram
        const int err = errno;
        // EAGAIN means the queue is empty. Stopping on EINTR too loses nothing, since the read
        // event is persistent and fires again while data is waiting.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) break;
        logger::error("socket:%d recv error occurred: %d, %s", fd_, err, strerror(err));
        if (err == ENOTCONN || err == EBADF || err == EPIPE) {
            // The owners of the buses decide what goes; the socket only stops reading.
            if (read_) {
                event_free(read_);
                read_ = nullptr;
            }
            if (err == EBADF) {
                fd_ = -1;  // closed elsewhere: the number may already be someone else's
            } else {
                closeUdpSocket(fd_);
            }
            // Called after the read event and the descriptor are gone, so an error callback
            // already finds fd() at -1.
            failBuses(err, "socket recv error");
            break;
        }
    }
    if (held) decref();
}

}  // namespace net
}  // namespace p2p
