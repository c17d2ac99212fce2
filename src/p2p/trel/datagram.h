// Wire format of the reliable-UDP transport: data datagrams, feedback and
// reset, the payload holders shared by the sender's queues, and the process
// settings (MTU) and counters the transport reads and writes.
#ifndef P2P_TREL_DATAGRAM_H_
#define P2P_TREL_DATAGRAM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/object.h"
#include "core/utils.h"

struct evbuffer;

namespace p2p {
namespace net {
namespace trel {

constexpr uint8_t kMagic = 0x05;
constexpr uint8_t kTypeData = 0x01;
constexpr uint8_t kTypeFeedback = 0x02;
constexpr uint8_t kTypeReset = 0x04;
constexpr size_t kDataHeaderSize = 37;
constexpr size_t kFeedbackSize = 58;
constexpr size_t kIpUdpOverhead = 28;
constexpr uint8_t kFlagEnd = 0x01;
constexpr uint8_t kFlagProbe = 0x02;
constexpr uint8_t kResetMessage[4] = {0x05, 0x04, 0x00, 0x04};
constexpr uint32_t kDefaultMTU = 1200;

// Process settings: the MTU and the payload size it leaves.
extern std::atomic<uint32_t> kMTU;
extern std::atomic<uint32_t> kMDU;
void setMTU(uint32_t mtu);
// Raised to 1 once a datagram needed its 10th retransmission.
extern std::atomic<int> mtu_warn;

// Byte counters of the net layer; the transport only adds to them.
struct NetStat {
    uint64_t sent = 0;
    uint64_t resent = 0;
    uint64_t feedback = 0;
    uint64_t received = 0;
    uint64_t duplicate = 0;
};
extern thread_local NetStat *kStat;

// Every age the transport measures (RTT, RTO, silence) uses this clock; the
// stamps it puts on the wire are only echoed by the peer, never compared with
// the peer's own clock, so a wall-clock step cannot disturb them.
double now();
Moment nowMoment();
// Replaces the clock (null: the monotonic clock again), so that tests can run a
// sender and a receiver without timers in virtual time.
void setClock(double (*clock)());

// Big-endian helpers.
inline void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline uint16_t get16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

struct TrelDataHeader {
    uint16_t length = 0;
    uint32_t sequence = 0;
    uint32_t index = 0;
    uint32_t ackBase = 0;
    uint32_t tick = 0;
    uint32_t prevCount = 0;
    Moment sent{0, 0};
    uint32_t srttMicros = 0;
    uint8_t flags = 0;

    void write(uint8_t out[kDataHeaderSize]) const;
    // False when the buffer is too short or not a data datagram.
    bool read(const uint8_t *data, size_t length);
};

struct TrelFeedback {
    Moment echo{0, 0};
    double elapsed = 0;
    double rate = 0;
    double lossRate = 0;
    uint32_t lastTick = 0;
    uint32_t prevCount = 0;
    uint32_t tickCount = 0;
    uint32_t ackStart = 0;
    uint32_t ackEnd = 0;
    std::vector<uint8_t> vector;

    std::vector<uint8_t> encode() const;
    // Checks the type, the length field and the minimum size.
    bool decode(const uint8_t *data, size_t length);
};

// Appends one run of the acknowledgement vector; runs above 254 continue as 255, 0, rest.
void appendRun(std::vector<uint8_t> &vector, uint32_t run);
// Bytes appendRun would write.
size_t runSize(uint32_t run);

class Datagram : public Object {
  public:
    ~Datagram() override { --alive_; }
    // Datagrams of every sender and receiver of the process that are not freed yet: a stream that
    // ended, however it ended, leaves none behind.
    static long alive() { return alive_.load(); }
    // Appends the payload to the output (by reference where possible) and stamps the send time.
    virtual int cloneTo(evbuffer *out) = 0;

    uint32_t index = 0;
    uint8_t flags = 0;
    uint32_t retransmissions = 0;
    size_t length = 0;
    double lastSend = 0;

  protected:
    Datagram() : lastSend(now()) { ++alive_; }

  private:
    static std::atomic<long> alive_;
};

class DataCache : public Datagram {
  public:
    static DataCache *create() { return named(new DataCache, "DataCache"); }
    ~DataCache() override { DataCache::destroy(); }
    int init() override;
    int destroy() override;
    int cloneTo(evbuffer *out) override;
    evbuffer *data() const { return data_; }

  private:
    DataCache() { initialised(DataCache::init(), "DataCache"); }
    evbuffer *data_ = nullptr;
};

}  // namespace trel
}  // namespace net
}  // namespace p2p

#endif  // P2P_TREL_DATAGRAM_H_
