// STUN probes of the NAT detector. Each sensor sends classic Binding Requests
// to a STUN server over the detector's socket, reads the answer, records NAT
// features on the detector and names the next sensor.
//
// Message header (20 bytes, big-endian), written by STUNBus::send:
//   offset size field
//   0      2    type: 0x0001 Binding Request (answers: 0x0101)
//   2      2    body length in bytes
//   4      4    cookie 12 21 34 43 (kCookie)
//   8      12   transaction id, drawn when the bus is made
// An answer must echo cookie and transaction id.
//
// Attributes: type u16, length u16, value (lengths not padded):
//   0x0001 MAPPED-ADDRESS   reserved, family (1 IPv4, 2 IPv6), port u16, 4 or 16 bytes
//   0x0002 RESPONSE-ADDRESS same layout (sent by the open sensor)
//   0x0003 CHANGE-REQUEST   u32 flags: 2 change port, 6 change IP and port
//   0x0004 SOURCE-ADDRESS   same layout, ignored
//   0x0005 CHANGED-ADDRESS  same layout: the server's other address
#ifndef P2P_NET_STUN_H_
#define P2P_NET_STUN_H_

#include <sys/time.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/object.h"
#include "net/address.h"
#include "net/bus.h"

struct event;
struct event_base;
struct evbuffer;

namespace p2p {
namespace net {

class Detector;
class Socket;

constexpr std::array<uint8_t, 4> kCookie{0x12, 0x21, 0x34, 0x43};
constexpr size_t kStunHeader = 20;

// NAT feature bits the sensors record on the detector.
constexpr uint8_t kFeatureDynamic = 0x01;
constexpr uint8_t kFeaturePort = 0x02;
constexpr uint8_t kFeatureFiltered = 0x04;
constexpr uint8_t kFeatureMultiIp = 0x08;
constexpr uint8_t kFeatureSymmetric = 0x10;
constexpr uint8_t kFeatureNat = 0x20;
constexpr uint8_t kFeatureBlocked = 0x40;

class STUNBus : public Bus {
  public:
    static constexpr uint8_t kFeature = 0x01;

    // Aims at `server`; takes datagrams from `source` whose first byte is 0x01.
    STUNBus(Socket *socket, const Address &server, const Address &source);
    ~STUNBus() override;

    using Bus::send;
    // Prepends the header, sends, empties the buffer.
    ssize_t send(evbuffer *buffer) override;
    // Hands the body of a Binding Response with this bus's transaction to the receive callback.
    int receive(const uint8_t *data, size_t length) override;

    const std::array<uint8_t, 12> &transaction() const { return tid_; }

  private:
    Address source_;
    std::array<uint8_t, 12> tid_;
};

namespace stun {

enum Sensor_e {
    kAccess = 1,
    kOpen = 2,
    kRestrict = 4,
    kDynamic = 8,
    kSymmetric = 16,
    kLaw = 32,
    kAlive = 64,
};

// Reads one address attribute value; false when it is malformed.
bool readAddress(const uint8_t *value, size_t length, Address *out);

class ISensor : public Observable {
  public:
    // Null for an unknown kind.
    static ISensor *create(int kind);
    ~ISensor() override { ISensor::destroy(); }
    int init() override;
    // Frees the bus, the time-out and the body.
    int destroy() override;

    virtual void prepare();
    virtual void handle();
    virtual void listen();
    virtual void pack();
    virtual void ifRecved() = 0;
    virtual void ifTimeout() = 0;
    virtual void send();

    ISensor *on(const char *name, function<void(ISensor *)> handler) {
        return subscribe<ISensor>(name, std::move(handler));
    }

    // The body of an answer, and the socket address it arrived on.
    void receive(const uint8_t *body, size_t length, const Address &local);

    void setDetector(Detector *d) { detector_ = d; }
    void setEngine(event_base *base) { engine_ = base; }
    void setRetries(int n) { retries_ = n; }
    int retries() const { return retries_; }
    int kind() const { return kind_; }
    const Address &server() const { return server_; }
    const Address &mapped() const { return mapped_; }
    const Address &changed() const { return changed_; }
    const Address &local() const { return local_; }
    const STUNBus *bus() const { return bus_; }
    timeval timeout() const { return timeout_; }

  protected:
    explicit ISensor(int kind) : kind_(kind) { initialised(ISensor::init(), "ISensor"); }
    void arm();
    void disarm();
    void onTimer();
    // Moves to the next server of the list; false when none is left.
    bool nextServer(int retries, bool changedIsServer);
    void appendChangeRequest(uint32_t flags);

    int kind_;
    event_base *engine_ = nullptr;
    Detector *detector_ = nullptr;
    int retries_ = 3;
    STUNBus *bus_ = nullptr;
    int index_ = 0;
    Address server_, source_, mapped_, changed_, local_;
    evbuffer *body_ = nullptr;
    event *timer_ = nullptr;
    timeval timeout_{0, 500000};
    double start_ = 0;
};

class AccessSensor : public ISensor {
  public:
    // Requests per server before the next one; the flat API may change it.
    static std::atomic<int> kRetryTimes;
    AccessSensor();
    void ifRecved() override;
    void ifTimeout() override;
};

class OpenSensor : public ISensor {
  public:
    OpenSensor() : ISensor(kOpen) {}
    void prepare() override;
    void handle() override;
    void pack() override;
    void ifRecved() override;
    void ifTimeout() override;
};

class RestrictSensor : public ISensor {
  public:
    RestrictSensor() : ISensor(kRestrict) {}
    void prepare() override;
    void handle() override;
    void pack() override;
    void ifRecved() override;
    void ifTimeout() override;
};

class SymmetricSensor : public ISensor {
  public:
    SymmetricSensor() : SymmetricSensor(kSymmetric) {}
    void prepare() override;
    void ifRecved() override;
    void ifTimeout() override;

  protected:
    explicit SymmetricSensor(int kind) : ISensor(kind) { retries_ = 30; }
};

class LawSensor : public SymmetricSensor {
  public:
    LawSensor() : SymmetricSensor(kLaw) {}
    void ifRecved() override;
};

class DynamicSensor : public SymmetricSensor {
  public:
    DynamicSensor() : SymmetricSensor(kDynamic) {}
    void prepare() override;
    void ifRecved() override;
};

class AliveSensor : public ISensor {
  public:
    // Seconds between keep-alive requests; the flat API may change it.
    static std::atomic<int> kKeepaliveInterval;
    AliveSensor() : ISensor(kAlive) {}
    ~AliveSensor() override { AliveSensor::destroy(); }
    int destroy() override;
    void prepare() override;
    void handle() override {}
    void ifRecved() override;
    void ifTimeout() override;

  private:
    void tick();
    Socket *kept_ = nullptr;  // the socket keeping the server address alive
};

}  // namespace stun
}  // namespace net
}  // namespace p2p

#endif  // P2P_NET_STUN_H_
