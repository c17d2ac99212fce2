// A scripted MQTT broker on 127.0.0.1 (plain TCP, any number of connections)
// and a client record wired to it through the real TCP network, for the MQTT
// client tests.
#ifndef EK_TESTS_MQTT_TEST_SUPPORT_H_
#define EK_TESTS_MQTT_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <future>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "network_interface.h"
#include "ekora/device_cloud/nubra_iot_export_error.h"
#include "ekora/device_cloud/nubra_iot_export_mqtt.h"
#include "protocol/mqtt/mqtt_client.h"
#include "utils_timer.h"

namespace mqtttest {

// Lets a test act as the MQTT broker byte by byte while the library's client runs against it.
// Small builders encode packets; FakeBroker accepts a socket and hands it out as a Conn, which
// sends those bytes and decodes what the client wrote into Packet values. ClientTest holds the
// broker, the client c and the current conn, and its connect runs the client on a second thread,
// because the client waits there for an answer this side must send. EventLog and Inbox collect
// callbacks under a mutex, since these may come from another thread.
inline std::string u16(uint16_t v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}
// MQTT strings carry a two-byte big-endian length, so s must not exceed 65535 bytes; the cast
// would cut the length of a longer one.
inline std::string str16(const std::string &s) {
    return u16(static_cast<uint16_t>(s.size())) + s;
}

// A whole packet: header byte, remaining length, body.
inline std::string pkt(uint8_t header, const std::string &body) {
    std::string out(1, static_cast<char>(header));
    size_t len = body.size();
    do {
        // Seven bits go out per byte, lowest first, with the top bit set while more follow: 321 is
        // 2 * 128 + 65 and becomes C1 02. The do loop makes a length of 0 still produce one byte.
        unsigned char d = len % 128;
        len /= 128;
        if (len) d |= 0x80;
        out.push_back(static_cast<char>(d));
    } while (len);
    return out + body;
}

inline std::string connack(uint8_t code) {
    // The first body byte holds the session-present flag, kept at 0; code is the connect return
    // code, where 0 accepts.
    return pkt(0x20, std::string{'\0', static_cast<char>(code)});
}
// codes holds one byte per filter of the SUBSCRIBE: the granted QoS, or 0x80 for a refusal. It may
// contain zero bytes, so such a string needs an explicit length.
inline std::string suback(uint16_t id, const std::string &codes) {
    return pkt(0x90, u16(id) + codes);
}
inline std::string puback(uint16_t id) {
    return pkt(0x40, u16(id));
}
inline std::string publish(const std::string &topic, const std::string &payload, int qos = 0,
                           uint16_t id = 0) {
    // QoS sits in bits 1 and 2 of the header, so QoS 1 gives 0x32. The packet id is present just
    // for QoS above 0, as the protocol has no id at QoS 0.
    return pkt(static_cast<uint8_t>(0x30 | (qos << 1)), str16(topic) + (qos ? u16(id) : "") + payload);
}

// One decoded packet: body starts after the remaining length, so it opens with the variable
// header. id() needs a body of at least two bytes and does not check for them.
struct Packet {
    uint8_t header = 0;
    std::string body;
    uint8_t type() const { return header >> 4; }
    uint16_t id() const {  // packet id of acks, SUBSCRIBE and UNSUBSCRIBE
        return static_cast<uint16_t>((static_cast<unsigned char>(body[0]) << 8) |
                                     static_cast<unsigned char>(body[1]));
    }
};

// The broker's side of one connection.
class Conn {
  public:
    // Takes over fd, which the destructor closes; copying is disabled so that it is not closed
    // twice.
    explicit Conn(int fd) : fd_(fd) {}
    ~Conn() { ::close(fd_); }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    void send(const std::string &s) const {
        size_t off = 0;
        while (off < s.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would end the test program.
            ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // The next packet the client sent, or none after timeout_ms or at its close.
    std::optional<Packet> read(int timeout_ms = 2000) {
        Packet p;
        std::string h;
        // timeout_ms bounds each wait for more bytes, not the whole packet, so a slow sender can
        // make the call last longer.
        if (!take(1, timeout_ms, &h)) return std::nullopt;
        p.header = static_cast<uint8_t>(h[0]);
        size_t len = 0, mult = 1;
        for (;;) {
            std::string b;
            if (!take(1, timeout_ms, &b)) return std::nullopt;
            // Reverses the encoding in pkt: for C1 02 the first byte adds 65 * 1 and the second 2
            // * 128, giving 321.
            len += (static_cast<unsigned char>(b[0]) & 127u) * mult;
            mult *= 128;
            if (!(static_cast<unsigned char>(b[0]) & 128)) break;
        }
        if (len && !take(len, timeout_ms, &p.body)) return std::nullopt;
        return p;
    }
    // True when the client closed the connection within timeout_ms (packets before are dropped).
    bool closed(int timeout_ms = 3000) {
        char buf[256];
        struct pollfd p {
            fd_, POLLIN, 0
        };
        // Each arrival restarts the wait. A receive error, such as a reset connection, counts as
        // closed just like an orderly end.
        while (poll(&p, 1, timeout_ms) > 0) {
            if (::recv(fd_, buf, sizeof(buf), 0) <= 0) return true;
        }
        return false;
    }
    // True when nothing arrives within timeout_ms.
    bool silent(int timeout_ms) {
        struct pollfd p {
            fd_, POLLIN, 0
        };
        // Only the socket is looked at, not bytes already held in buffered_. A close by the client
        // makes the socket readable and so counts as not silent.
        return poll(&p, 1, timeout_ms) == 0;
    }

  private:
    // Moves exactly n bytes to out. One receive may bring several packets or half of one: the
    // surplus stays in buffered_ for the next call, and on failure nothing is taken from it.
    bool take(size_t n, int timeout_ms, std::string *out) {
        while (buffered_.size() < n) {
            struct pollfd p {
                fd_, POLLIN, 0
            };
            if (poll(&p, 1, timeout_ms) <= 0) return false;
            char buf[4096];
            ssize_t got = ::recv(fd_, buf, sizeof(buf), 0);
            if (got <= 0) return false;
            buffered_.append(buf, static_cast<size_t>(got));
        }
        *out = buffered_.substr(0, n);
        buffered_.erase(0, n);
        return true;
    }
    int fd_;
    std::string buffered_;
};

// Listens from construction on, so a client can already connect before the test calls accept; the
// backlog holds it until then.
class FakeBroker {
  public:
    FakeBroker() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("bind/listen");
        socklen_t len = sizeof(a);
        // The address was bound with port 0, which lets the system pick a free one; the chosen
        // port is known only after this call.
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~FakeBroker() { stop_listening(); }
    uint16_t port() const { return port_; }
    std::unique_ptr<Conn> accept(int timeout_ms = 3000) {
        struct pollfd p {
            fd_, POLLIN, 0
        };
        if (poll(&p, 1, timeout_ms) <= 0) return nullptr;
        int c = ::accept(fd_, nullptr, nullptr);
        return c < 0 ? nullptr : std::make_unique<Conn>(c);
    }
    // Further connects are refused.
    void stop_listening() {
        // Connections already accepted stay open. Setting fd_ to -1 lets the destructor run this
        // again without closing a descriptor twice.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Events of the client's event handler, in order.
class EventLog {
  public:
    static void handler(void *, void *ctx, MQTTEventMsg *msg) {
        auto *self = static_cast<EventLog *>(ctx);
        std::lock_guard<std::mutex> lock(self->mu_);
        // For other events the msg field is recorded as a number, whereas for a received publish
        // it points to a message, so 0 is stored and the topic is copied to unrouted_ instead.
        self->events_.emplace_back(msg->event_type, msg->event_type == MQTT_EVENT_PUBLISH_RECVEIVED
                                                        ? 0
                                                        : reinterpret_cast<uintptr_t>(msg->msg));
        if (msg->event_type == MQTT_EVENT_PUBLISH_RECVEIVED) {
            auto *m = static_cast<MQTTMessage *>(msg->msg);
            self->unrouted_.emplace_back(m->ptopic, m->topic_len);
        }
    }
    // The returned record points at this object, which must outlive the client it is given to.
    MQTTEventHandler as_handler() { return MQTTEventHandler{handler, this}; }
    std::vector<std::pair<MQTTEventType, uintptr_t>> events() {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }
    int count(MQTTEventType t) {
        std::lock_guard<std::mutex> lock(mu_);
        int n = 0;
        for (auto &e : events_) n += e.first == t;
        return n;
    }
    std::vector<std::string> unrouted() {
        std::lock_guard<std::mutex> lock(mu_);
        return unrouted_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mu_);
        events_.clear();
        unrouted_.clear();
    }

  private:
    std::mutex mu_;
    std::vector<std::pair<MQTTEventType, uintptr_t>> events_;
    std::vector<std::string> unrouted_;
};

// Messages a subscription handler received, with the slot's user data.
struct Inbox {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> got;  // topic, payload
    std::vector<std::pair<MQTTEventType, void *>> sub_events;
    static void on_message(void *, MQTTMessage *m, void *user) {
        auto *self = static_cast<Inbox *>(user);
        std::lock_guard<std::mutex> lock(self->mu);
        self->got.emplace_back(std::string(m->ptopic, m->topic_len),
                               std::string(static_cast<const char *>(m->payload), m->payload_len));
    }
    static void on_sub_event(void *, MQTTEventType t, void *user) {
        auto *self = static_cast<Inbox *>(user);
        std::lock_guard<std::mutex> lock(self->mu);
        self->sub_events.emplace_back(t, user);
    }
    // Passes this object as user data, so it must stay at its address while the subscription can
    // still call back.
    SubscribeParams params(QoS qos = QOS0) { return SubscribeParams{qos, on_message, on_sub_event, this}; }
    size_t size() {
        std::lock_guard<std::mutex> lock(mu);
        return got.size();
    }
};

constexpr uint32_t kCommandTimeout = 600;

// A client made by the library's own init, talking plain TCP to a scripted
// broker; the test plays the broker.
class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override { c = new_client(1024, 1024); }
    // A test that has already destroyed the client sets c to null, which keeps it from being
    // destroyed again here.
    void TearDown() override {
        if (c) free_client(c);
    }

    // A client made by the library's own init, its network rebound to plain
    // TCP towards the scripted broker.
    Nubra_IoT_Client *new_client(uint32_t read_size, uint32_t write_size) {
        // The object is built in HAL_Malloc storage because it ends in IOT_MQTT_Destroy and is not
        // deleted; the parentheses zero its plain fields.
        auto *cl = new (HAL_Malloc(sizeof(Nubra_IoT_Client))) Nubra_IoT_Client();
        MQTTInitParams p{};
        p.region = "china";
        p.product_id = "ABCDEFGHIJ";
        p.device_name = "0123456789";
        p.device_secret = "MDLvPcS7Lhv6ZTFgE7GzHw==";
        p.command_timeout = kCommandTimeout;
        p.recv_buf_max_size = read_size;
        p.write_buf_max_size = write_size;
        p.event_handle = events.as_handler();
        EXPECT_EQ(nubra_iot_mqtt_init(cl, &p), 0);
        cl->network_stack.type = NETWORK_TCP;
        nubra_network_init(&cl->network_stack);
        // As the MQTT binding does: the client keeps its own connection state.
        cl->network_stack.is_connected = [](Network *) { return 1; };
        cl->network_stack.host = "127.0.0.1";
        cl->network_stack.port = broker.port();
        // Ten bytes are the nine characters and the terminating NUL.
        memcpy(cl->host_addr, "127.0.0.1", 10);
        cl->options.client_id = mqtt_copy_text(client_id.c_str());
        cl->options.mqtt_version = 4;
        cl->options.keep_alive_interval = 240;
        cl->options.clean_session = 1;
        cl->options.auto_connect_enable = 1;
        return cl;
    }

    void free_client(Nubra_IoT_Client *cl) {
        void *p = cl;
        // Any result but NUBRA_ERR_INVAL is accepted, so a client that is no longer connected can
        // be freed here too.
        EXPECT_NE(IOT_MQTT_Destroy(&p), NUBRA_ERR_INVAL);
        EXPECT_EQ(p, nullptr);
    }

    // Connects c while the broker accepts, reads the CONNECT and answers with reply.
    int connect(const std::string &reply = connack(0), Packet *seen = nullptr) {
        // The client waits inside connect for the CONNACK, so it runs on its own thread while this
        // one accepts and answers.
        auto fut = std::async(std::launch::async, [this] { return nubra_iot_mqtt_connect(c, &c->options); });
        conn = broker.accept();
        if (!conn) return fut.get();
        auto p = conn->read();
        if (p && seen) *seen = *p;
        conn->send(reply);
        return fut.get();
    }

    void connect_ok() { ASSERT_EQ(connect(), 0); }

    int yield(uint32_t ms = 100) { return nubra_iot_mqtt_yield(c, ms); }

    // Subscribes filter, answers the SUBSCRIBE with codes, yields; the yield result.
    int subscribe(const char *filter, SubscribeParams params, const std::string &codes = "\x01") {
        // A positive result is accepted as the subscription's id; the SUBACK sent below takes its
        // id from the packet itself.
        int id = nubra_iot_mqtt_subscribe(c, filter, &params);
        EXPECT_GT(id, 0);
        auto p = conn->read();
        EXPECT_TRUE(p && p->type() == SUBSCRIBE);
        if (!p) return -1;
        conn->send(suback(p->id(), codes));
        return yield();
    }

    int held_slots() {
        int n = 0;
        for (const SubTopicHandle &h : c->sub_handles) n += h.topic_filter != nullptr;
        return n;
    }

    // Subscription handlers' user data: alive until the client is destroyed.
    Inbox &new_inbox() { return inboxes.emplace_back(); }

    // A deque keeps references to its elements valid when it grows at the end, which the pointers
    // held by subscriptions rely on.
    std::deque<Inbox> inboxes;
    std::string client_id = "ABCDEFGHIJ0123456789";
    FakeBroker broker;
    EventLog events;
    Nubra_IoT_Client *c = nullptr;
    std::unique_ptr<Conn> conn;
};

}  // namespace mqtttest

#endif  // EK_TESTS_MQTT_TEST_SUPPORT_H_
