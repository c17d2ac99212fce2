/*
 * Finds out how the network treats this device's UDP traffic by asking a STUN server, one sensor
 * per question. A STUNBus frames requests and accepts only answers with its own transaction id; an
 * ISensor repeats its request until an answer or its last timeout. prepare picks the server and
 * the address the answer should come from, handle packs and sends, receive reads the attributes,
 * and ifRecved or ifTimeout records feature bits in the shared detector and enters the next kind.
 * Detection usually ends in AliveSensor, which keeps the mapping open.
 */
#include "net/stun.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/util.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/utils.h"
#include "net/detector.h"
#include "net/net_log.h"
#include "net/socket.h"

namespace p2p {
namespace net {

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingResponse = 0x0101;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kResponseAddress = 0x0002;
constexpr uint16_t kChangeRequest = 0x0003;
constexpr uint16_t kChangedAddress = 0x0005;
constexpr uint32_t kChangeIpAndPort = 6;
constexpr uint32_t kChangePort = 2;
// Ceiling for repeats only: the first wait, set by prepare or tick, may be longer.
constexpr timeval kMaxTimeout{0, 750000};

uint16_t u16(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

bool longer(const timeval &a, const timeval &b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_usec > b.tv_usec;
}

// The server's address with another port.
Address withPort(const Address &a, uint16_t port) {
    Address out = a;
    out.setPort(port);
    return out;
}

}  // namespace

// --- STUNBus -----------------------------------------------------------------

STUNBus::STUNBus(Socket *socket, const Address &server, const Address &source)
    : Bus(socket), source_(source) {
    aim_ = server;
    rest_ = source;
    // A random id per bus lets receive tell its answers from those to an earlier bus. Repeats
    // reuse it, so a late answer to the first try still counts.
    evutil_secure_rng_get_bytes(tid_.data(), tid_.size());
    // The route is keyed on the source, not on the server, because some sensors ask for an answer
    // from another address or port.
    if (socket_) socket_->regist(source_, &kFeature, 1, this);
}

STUNBus::~STUNBus() {
    if (socket_) socket_->unregist(source_, &kFeature, 1, this);
}

// The length field counts the attributes only, so it is taken before the header is prepended. The
// buffer is emptied afterwards, which is why ISensor::send passes a copy.
ssize_t STUNBus::send(evbuffer *buffer) {
    uint8_t header[kStunHeader];
    const size_t n = evbuffer_get_length(buffer);
    header[0] = kBindingRequest >> 8;
    header[1] = kBindingRequest & 0xff;
    header[2] = static_cast<uint8_t>(n >> 8);
    header[3] = static_cast<uint8_t>(n & 0xff);
    memcpy(header + 4, kCookie.data(), 4);
    memcpy(header + 8, tid_.data(), tid_.size());
    evbuffer_prepend(buffer, header, sizeof header);
    P2P_NET_DEBUG("[NET][STUN] send to %s", aim_.toString().c_str());
    const ssize_t sent = Bus::send(buffer, kDefaultTTL);
    evbuffer_drain(buffer, evbuffer_get_length(buffer));
    return sent;
}

int STUNBus::receive(const uint8_t *data, size_t length) {
    P2P_NET_DEBUG("[NET][STUN] receive from %s", from_.toString().c_str());
    if (length < kStunHeader) return 0;
    // Anything but the answer to this bus's own request (a late answer to an
    // earlier bus, a forged one) is not the server speaking to us.
    if (u16(data) != kBindingResponse || memcmp(data + 4, kCookie.data(), 4) != 0 ||
        memcmp(data + 8, tid_.data(), tid_.size()) != 0) {
        P2P_NET_DEBUG("[NET][STUN] not our answer from %s", from_.toString().c_str());
        return 0;
    }
    return Bus::receive(data + kStunHeader, length - kStunHeader);
}

namespace stun {

std::atomic<int> AccessSensor::kRetryTimes{30};
std::atomic<int> AliveSensor::kKeepaliveInterval{30};

// Byte 1 is the family (1 IPv4, 2 IPv6), bytes 2 and 3 the port, and the address starts at byte 4;
// port and address are in network order on both sides. An unknown family or a short value returns
// false and leaves out unchanged.
bool readAddress(const uint8_t *value, size_t length, Address *out) {
    if (length < 4) return false;
    const uint8_t family = value[1];
    if (family == 1 && length >= 8) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        memcpy(&sa.sin_port, value + 2, 2);
        memcpy(&sa.sin_addr, value + 4, 4);
        *out = Address(reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        return true;
    }
    if (family == 2 && length >= 20) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        memcpy(&sa.sin6_port, value + 2, 2);
        memcpy(&sa.sin6_addr, value + 4, 16);
        *out = Address::unmapV4(Address(reinterpret_cast<sockaddr *>(&sa), sizeof sa));
        return true;
    }
    return false;
}

ISensor *ISensor::create(int kind) {
    ISensor *s = nullptr;
    switch (kind) {
        case kAccess:
            s = named(new AccessSensor, "AccessSensor");
            break;
        case kOpen:
            s = named(new OpenSensor, "OpenSensor");
            break;
        case kRestrict:
            s = named(new RestrictSensor, "RestrictSensor");
            break;
        case kDynamic:
            s = named(new DynamicSensor, "DynamicSensor");
            break;
        case kSymmetric:
            s = named(new SymmetricSensor, "SymmetricSensor");
            break;
        case kLaw:
            s = named(new LawSensor, "LawSensor");
            break;
        case kAlive:
            s = named(new AliveSensor, "AliveSensor");
            break;
        default:
            return nullptr;
    }
    P2P_NET_DEBUG("[NET]enter sensor %d", kind);
    return s;
}

int ISensor::init() {
    start_ = time::currentSecond();
    if (!body_) body_ = evbuffer_new();
    return 0;
}

int ISensor::destroy() {
    delete bus_;
    bus_ = nullptr;
    disarm();
    if (body_) {
        evbuffer_free(body_);
        body_ = nullptr;
    }
    return 0;
}

// Starts from what earlier sensors left in the detector. Overrides call this first and then change
// server_ or source_, which requires another listen, since the bus takes both addresses when it is
// built.
void ISensor::prepare() {
    engine_ = detector_->engine;
    mapped_ = detector_->outer;
    changed_ = detector_->changed;
    server_ = detector_->server;
    source_ = server_;
    listen();
    if (detector_->rtt > 0) timeout_ = time::secondsToTimeval(detector_->rtt * 3);
}

void ISensor::listen() {
    delete bus_;
    P2P_NET_DEBUG("[NET]recv addr %s", source_.toString().c_str());
    bus_ = new STUNBus(detector_->socket, server_, source_);
    bus_->onReceive([this](Bus *b, const unsigned char *data, unsigned long n) {
        receive(data, n, b->local());
        return 0;
    });
    bus_->onError([this](Bus *, int code, const std::string &message) { error(code, message); });
}

void ISensor::handle() {
    pack();
    arm();
    send();
}

// Left alone this gives an empty body, a plain binding request. Overrides call it first so that
// attributes do not pile up over repeated packs, then append their own.
void ISensor::pack() {
    if (body_) evbuffer_drain(body_, evbuffer_get_length(body_));
}

void ISensor::appendChangeRequest(uint32_t flags) {
    const uint8_t attr[8] = {0, kChangeRequest, 0, 4, 0, 0, 0, static_cast<uint8_t>(flags)};
    evbuffer_add(body_, attr, sizeof attr);
}

void ISensor::send() {
    if (!bus_ || !body_) return;
    const size_t n = evbuffer_get_length(body_);
    P2P_NET_DEBUG("[NET]send to %s size:%zu, data:%s", server_.toString().c_str(), n,
                  conv::toHex(body_).c_str());
    evbuffer *copy = evbuffer_new();
    // body_ has to stay intact for the next try. When it is empty nothing is added, and the
    // request goes out as a bare header.
    if (n) evbuffer_add(copy, evbuffer_pullup(body_, static_cast<ssize_t>(n)), n);
    bus_->send(copy);
    evbuffer_free(copy);
}

void ISensor::arm() {
    disarm();
    P2P_NET_DEBUG("[NET]set timeout, sec:%u usec:%u", static_cast<unsigned>(timeout_.tv_sec),
                  static_cast<unsigned>(timeout_.tv_usec));
    // A zero timeout arms nothing, and the request is then neither repeated nor given up.
    if (timeout_.tv_sec <= 0 && timeout_.tv_usec <= 0) return;
    P2P_NET_DEBUG("[NET]%p set timer base %p", static_cast<void *>(this), static_cast<void *>(engine_));
    timer_ = evtimer_new(
        engine_, [](int, short, void *self) { static_cast<ISensor *>(self)->onTimer(); }, this);
    evtimer_add(timer_, &timeout_);
}

void ISensor::disarm() {
    if (!timer_) return;
    event_free(timer_);
    timer_ = nullptr;
}

void ISensor::onTimer() {
    P2P_NET_DEBUG("[NET]%p sensor timeout", static_cast<void *>(this));
    P2P_NET_LOG(info, "[NET]sensor %p timeout, retryTimes_:%d", static_cast<void *>(this), retries_);
    disarm();
    // retries_ counts sends including the first: from 3, two timeouts send again and the third
    // calls ifTimeout. That call may enter another sensor, so nothing may follow it.
    if (retries_-- <= 1) {
        ifTimeout();
        return;
    }
    // Waits grow by half up to 0.75 s: a first wait of 0.3 is followed by 0.45, 0.675 and then
    // 0.75 rather than 1.0125.
    timeout_ = timeout_ * 1.5;
    if (longer(timeout_, kMaxTimeout)) timeout_ = kMaxTimeout;
    arm();
    send();
}

void ISensor::receive(const uint8_t *body, size_t length, const Address &local) {
    local_ = local;
    const double now = time::currentSecond();
    if (start_ > 0 && now > 0) {
        // Smoothed so that one slow answer moves the estimate little, then held between 0.01 and 4
        // s: 0.1 with a sample of 0.3 gives 0.08 + 0.06 = 0.14. prepare sets the first wait to
        // three times this value.
        double rtt = 0.8 * detector_->rtt + 0.2 * (now - start_);
        detector_->rtt = std::min(4.0, std::max(0.01, rtt));
        P2P_NET_DEBUG("[NET]set now:%f startTime_:%f, rtt:%f", now, start_, detector_->rtt);
    }
    size_t pos = 0;
    while (pos < length) {
        // A few stray bytes, or an attribute longer than what is left: malformed.
        if (length - pos < 4) return;
        const uint16_t type = u16(body + pos);
        const size_t len = u16(body + pos + 2);
        // At least four bytes are left at this point, so the subtraction cannot wrap. Returning
        // leaves the timer armed, and the request is sent again.
        if (len > length - pos - 4) return;
        const uint8_t *value = body + pos + 4;
        Address a;
        if (type == kMappedAddress && readAddress(value, len, &a)) {
            mapped_ = a;
            trigger("mapped");
            P2P_NET_DEBUG("[NET]%p stun mapped address: %s", static_cast<void *>(this),
                          mapped_.toString().c_str());
        } else if (type == kChangedAddress && readAddress(value, len, &a)) {
            changed_ = a;
            detector_->changed = a;
            P2P_NET_DEBUG("[NET]changed address: %s", a.toString().c_str());
        }
        pos += 4 + len;
    }
    // The timer goes before ifRecved, which may enter another sensor. A body with no mapped
    // address also gets here, with mapped_ still at its earlier value.
    disarm();
    ifRecved();
}

// Moves along the server list, up to index 2 at most: from index 1 of three entries it goes to 2,
// and the next call returns false with nothing changed.
bool ISensor::nextServer(int retries, bool changedIsServer) {
    const auto &list = detector_->servers;
    if (index_ + 1 > 2 || static_cast<size_t>(index_ + 1) >= list.size()) return false;
    server_ = list[static_cast<size_t>(++index_)];
    // The socket is switched before listen, because listen builds the bus on whatever socket the
    // detector holds then.
    if (detector_->level == 1 && detector_->moveMaster) detector_->setSocket(detector_->moveMaster(server_));
    retries_ = detector_->retryOverride ? detector_->retryOverride : retries;
    source_ = server_;
    changed_ = changedIsServer ? server_ : detector_->changed;
    trigger("stun_changed");
    listen();
    handle();
    return true;
}

// --- the kinds -----------------------------------------------------------------

AccessSensor::AccessSensor() : ISensor(kAccess) {
    retries_ = kRetryTimes;
}

// Modes 2 and 3 stop at the mapped address and skip the filter tests. Otherwise the server that
// answered is remembered per address family, and a mapped address equal to the local one means
// that no NAT translates it.
void AccessSensor::ifRecved() {
    if (detector_->mode == 2 || detector_->mode == 3) {
        trigger("success");
        detector_->enter(kAlive);
        return;
    }
    (server_.family() == AF_INET6 ? Detector::kServer6() : Detector::kServer()) = server_;
    if (mapped_ == local_) {
        P2P_NET_DEBUG("[NET]got mapped addr: %s, is public ip, goto OPEN_SENSOR", mapped_.toString().c_str());
        detector_->enter(kOpen);
    } else {
        detector_->features |= kFeatureNat;
        // The answer from the other address and port is asked before anything
        // is sent to the other address: a NAT's filter opens for every
        // destination the device wrote to, so asking the other address first
        // would let an address-restricted NAT pass for a full cone.
        P2P_NET_DEBUG("[NET]got mapped addr: %s, inner addr: %s, goto OPEN_SENSOR",
                      mapped_.toString().c_str(), local_.toString().c_str());
        detector_->enter(kOpen);
    }
}

// Silence counts as blocked UDP only when no further server is left to try.
void AccessSensor::ifTimeout() {
    if (nextServer(kRetryTimes, false)) return;
    detector_->features |= kFeatureBlocked;
    P2P_NET_DEBUG("[NET]UDP Blocked!");
    trigger("mapped");
    trigger("success");
}

// The request still goes to server_, but the answer is expected from the server's other address
// and port, so the bus has to listen for changed_ instead.
void OpenSensor::prepare() {
    ISensor::prepare();
    source_ = changed_;
    listen();
}

void OpenSensor::handle() {
    if (detector_->mode == 1) {
        detector_->enter(kAlive);
        return;
    }
    ISensor::handle();
}

void OpenSensor::pack() {
    ISensor::pack();
    appendChangeRequest(kChangeIpAndPort);
    // IPv4 takes 12 bytes: a 4-byte attribute header, then a zero, the family, the port and 4
    // address bytes. IPv6 takes 24, so the length field changes from 8 to 20 and the family from 1
    // to 2.
    uint8_t attr[24] = {0, kResponseAddress, 0, 8, 0, 1};
    size_t n = 12;
    const uint16_t port = htons(changed_.port());
    memcpy(attr + 6, &port, 2);
    if (changed_.family() == AF_INET6) {
        attr[3] = 20;
        attr[5] = 2;
        memcpy(attr + 8, &changed_.v6().sin6_addr, 16);
        n = 24;
    } else {
        memcpy(attr + 8, &changed_.v4().sin_addr, 4);
    }
    evbuffer_add(body_, attr, n);
}

void OpenSensor::ifRecved() {
    trigger("success");
    detector_->enter(kAlive);
}

void OpenSensor::ifTimeout() {
    detector_->features |= kFeatureFiltered;
    // Behind a NAT the mapping toward the other address tells a symmetric NAT
    // from a cone; the restrict test follows from there.
    detector_->enter(detector_->features & kFeatureNat ? kSymmetric : kRestrict);
}

// Only the port differs here: the answer should come from the server's own IP address but the
// other port, which tells address filtering from port filtering.
void RestrictSensor::prepare() {
    ISensor::prepare();
    source_ = withPort(server_, changed_.port());
    listen();
}

void RestrictSensor::handle() {
    if (detector_->mode == 1) {
        detector_->enter(kAlive);
        return;
    }
    ISensor::handle();
}

void RestrictSensor::pack() {
    ISensor::pack();
    appendChangeRequest(kChangePort);
}

// Also the common exit of ifTimeout, which first marks port filtering. Only a device behind a NAT
// goes on to the dynamic test.
void RestrictSensor::ifRecved() {
    detector_->enter(detector_->features & kFeatureNat ? kDynamic : kAlive);
}

void RestrictSensor::ifTimeout() {
    detector_->features |= kFeaturePort;
    ifRecved();
}

// Unlike the two filter tests this changes the destination as well, because the question is
// whether the NAT assigns another mapping toward another address.
void SymmetricSensor::prepare() {
    ISensor::prepare();
    // The server's other IP address, same port.
    Address other = changed_;
    other.setPort(server_.port());
    server_ = other;
    source_ = other;
    P2P_NET_DEBUG("[NET]change stun to %s", server_.toString().c_str());
    listen();
}

void SymmetricSensor::ifRecved() {
    const Address &first = detector_->outer;
    if (mapped_ == first) {
        P2P_NET_DEBUG("[NET]got mapped addr: %s, goto RESTRICT_SENSOR", mapped_.toString().c_str());
        detector_->enter(kRestrict);
        return;
    }
    detector_->features |= kFeatureSymmetric;
    if (mapped_.areSameIP(first)) {
        // Signed, so falling ports give a negative step: a first port of 40000 and now 40002 give
        // 2, and LawSensor then measures once more.
        const int step = static_cast<int>(mapped_.port()) - static_cast<int>(first.port());
        P2P_NET_DEBUG("[NET]symmetric, record step, first step %d", step);
        detector_->step = step;
        detector_->enter(kLaw);
    } else {
        detector_->features |= kFeatureMultiIp;
        P2P_NET_DEBUG("[NET]symmetric, multi ip, mapAddr %s outAddr %s", mapped_.toString().c_str(),
                      first.toString().c_str());
        detector_->enter(kAlive);
    }
}

void SymmetricSensor::ifTimeout() {
    P2P_NET_DEBUG("stun timeout in %d", kind_);
    if (nextServer(30, true)) return;
    error(1, "stun timeout");
}

void LawSensor::ifRecved() {
    const Address &first = detector_->outer;
    if (mapped_.areSameIP(first)) {
        // With a first port of 40000 and a first step of 2, a second mapping at 40004 gives 4,
        // differs by 2 and sets step to 1; 40010 gives 10, differs by 8 and sets it to 0. From
        // here on step is a yes-or-no flag, no longer a distance.
        const int second = static_cast<int>(mapped_.port()) - static_cast<int>(first.port());
        P2P_NET_DEBUG("[NET]second step: %d", second);
        // Predictable when the two steps differ by little, either way.
        if (std::abs(second - detector_->step) <= 2) {
            detector_->step = 1;
            detector_->features |= kFeaturePort;
        } else {
            detector_->step = 0;
        }
    } else {
        detector_->features |= kFeatureMultiIp;
        P2P_NET_DEBUG("[NET]multi ip ! mapAddr %s outAddr %s", mapped_.toString().c_str(),
                      first.toString().c_str());
    }
    detector_->enter(kAlive);
}

void DynamicSensor::prepare() {
    ISensor::prepare();
    server_ = changed_;
    source_ = changed_;
    listen();
}

// A mapping that differs from the first marks the NAT as dynamic, but detection succeeds and moves
// on to keep-alive either way.
void DynamicSensor::ifRecved() {
    if (mapped_ != detector_->outer) detector_->features |= kFeatureDynamic;
    trigger("success");
    detector_->enter(kAlive);
}

// The keep-alive callback captures this, so it has to be removed before the sensor goes. server_
// is the key it was registered under and must not change while kept_ is set.
int AliveSensor::destroy() {
    if (kept_) {
        kept_->disinterest(server_);
        kept_ = nullptr;
    }
    return ISensor::destroy();
}

void AliveSensor::prepare() {
    ISensor::prepare();
    trigger("success");
    kept_ = detector_->socket;
    if (!kept_) return;
    kept_->keepalive(server_, timeval{kKeepaliveInterval, 0}, [this] { tick(); });
}

// Restarts the retry cycle: without an answer, sends follow at 0, 3, 3.75, 4.5 and 5.25 s, and
// ifTimeout runs at 6 s.
void AliveSensor::tick() {
    timeout_ = timeval{3, 0};
    retries_ = 5;
    pack();
    arm();
    send();
}

void AliveSensor::ifRecved() {
    if (!detector_->successReported) trigger("success");
    if (mapped_ != detector_->outer) {
        P2P_NET_LOG(warn, "[NET]map address changed %s %s", detector_->outer.toString().c_str(),
                    mapped_.toString().c_str());
        trigger("changed");
    }
}

void AliveSensor::ifTimeout() {
    if (kept_) {
        // Dropped before the error is reported, so no further tick starts; clearing kept_ keeps
        // destroy from removing it a second time.
        kept_->disinterest(server_);
        kept_ = nullptr;
    }
    P2P_NET_LOG(error, "[NET]alive msg timeout! stun addr %s", server_.toString().c_str());
    error(1, "alive stun timeout");
}

}  // namespace stun
}  // namespace net
}  // namespace p2p
