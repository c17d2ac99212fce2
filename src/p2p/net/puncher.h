// The paths of one peer connection: one punch worker per pair of matching
// characters, the answers to the peer's punches, the count of attempts and
// successes, and the decision that the connection failed. The thread's wait
// group lets the expensive phases (hundreds of trial ports) of all
// connections run one at a time, with a pause after each.
#ifndef P2P_NET_PUNCHER_H_
#define P2P_NET_PUNCHER_H_

#include <sys/time.h>

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "core/object.h"
#include "net/address.h"

struct event;
struct event_base;

namespace p2p {
namespace net {

class Bus;
class Connection;
class Peer;
class Socket;

namespace punch {
class Worker;
}

class Puncher : public Object {
  public:
    static Puncher *create();
    ~Puncher() override { Puncher::destroy(); }
    int init() override;
    int destroy() override;
    int prepare();

    Puncher *setSocket(Socket *socket);
    Puncher *setConnection(Connection *c) {
        connection_ = c;
        return this;
    }
    Puncher *setMyself(Peer *p) {
        myself_ = p;
        return this;
    }
    Puncher *setRemote(Peer *p) {
        remote_ = p;
        return this;
    }
    Puncher *setKind(uint8_t kind) {
        kind_ = kind;
        return this;
    }

    int punchWith(const Address &remote);
    int relay();
    int dig();
    int reply(const Address &local);
    void synRecv(punch::Worker *worker);
    void synAck(punch::Worker *worker);
    void error(punch::Worker *worker, int code, const std::string &message);
    bool allowAttack();
    void punchInc(const char *label);
    void punchSuccInc(const char *label);

    punch::Worker *workerOf(const Address &local) const;
    const std::map<Address, punch::Worker *> &workers() const { return workers_; }
    Connection *connection() const { return connection_; }
    Peer *remote() const { return remote_; }
    uint8_t kind() const { return kind_; }
    bool succeeded() const { return succCounted_; }

    punch::Worker *pendingAttacker = nullptr;
    double rtt = 0;

  private:
    Puncher() { initialised(Puncher::init(), "Puncher"); }
    void lost(Bus *bus);

    event_base *base_ = nullptr;
    Peer *myself_ = nullptr;
    Peer *remote_ = nullptr;
    Socket *socket_ = nullptr;
    std::map<Address, punch::Worker *> workers_;
    Connection *connection_ = nullptr;
    bool punchCounted_ = false;
    bool succCounted_ = false;
    uint8_t kind_ = 0;
};

namespace punch {

class WaitGroup : public Observable {
  public:
    enum Lock { kFree = 0, kLocked = 1, kPausing = 2 };

    static WaitGroup *create(timeval pause = {60, 0});
    ~WaitGroup() override { WaitGroup::destroy(); }
    int init() override { return 0; }
    int destroy() override;

    bool waitAttack(Worker *worker);
    bool waitBet(Worker *worker);
    void notifyAll();
    void unlock();
    bool isFront(Worker *worker) const;
    void erase(Worker *worker);

    int lock = kFree;
    const std::list<Worker *> &attackQueue() const { return attack_; }
    const std::list<Worker *> &betQueue() const { return bet_; }

  private:
    WaitGroup() { initialised(WaitGroup::init(), "WaitGroup"); }

    std::list<Worker *> attack_;
    std::list<Worker *> bet_;
    event *timer_ = nullptr;
    timeval pause_{60, 0};
};

// The thread's wait group; made by net::init, freed by net::destroy.
extern thread_local WaitGroup *kWaitGroup;

}  // namespace punch
}  // namespace net
}  // namespace p2p

#endif  // P2P_NET_PUNCHER_H_
