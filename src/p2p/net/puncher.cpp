/*
 * Runs the punch attempts towards one remote peer and reports their outcome to the connection.
 * Workers are kept by own address, so an address has one attempt, started actively by punchWith or
 * passively by reply. A worker comes back through synRecv and synAck with a data bus, or through
 * error, where the stopped workers are counted to judge whether the direct paths or the whole
 * connection failed. The wait group at the end lets the thread's workers attack one at a time,
 * with a pause between turns.
 */
#include "net/puncher.h"

#include <event2/event.h>

#include <algorithm>
#include <vector>

#include "core/engine.h"
#include "net/bus.h"
#include "net/connection.h"
#include "net/net_log.h"
#include "net/peer.h"
#include "net/punch_worker.h"
#include "net/socket.h"
#include "net/state.h"

namespace p2p {
namespace net {

namespace punch {
// One group per thread, shared by the workers of different punchers there; null until set, which
// Worker checks before use.
thread_local WaitGroup *kWaitGroup = nullptr;
}

using punch::Worker;

Puncher *Puncher::create() {
    return named(new Puncher, "Puncher");
}

int Puncher::init() {
    base_ = kEngine;
    return 0;
}

// Starts an attempt for each character the remote peer gains. The handler is registered under this
// puncher, so that destroy can remove it.
int Puncher::prepare() {
    if (!remote_) return 0;
    remote_->on(
        "new_character",
        [this](Peer *p) {
            if (Character *c = p->lastCharacter()) punchWith(c->address);
        },
        this);
    return 0;
}

Puncher *Puncher::setSocket(Socket *socket) {
    if (socket) socket->incref();
    if (socket_) socket_->decref();
    socket_ = socket;
    return this;
}

Worker *Puncher::workerOf(const Address &local) const {
    auto it = workers_.find(local);
    return it == workers_.end() ? nullptr : it->second;
}

// Returns 0 when an attempt was started, already exists for the own address, or is ruled out by
// kind; negative when no usable pair of addresses is found or the start fails.
int Puncher::punchWith(const Address &address) {
    if (!remote_ || !myself_) return -1;
    Character *remote = remote_->characterOf(address, kind_);
    if (!remote || !remote->address.isValid()) return -1;
    const uint8_t myKind = myself_->getInfo().kind;
    Character *own = myself_->characterOf(remote->level, remote->family, myKind);
    // Kind 1 on either side restricts the pair to the agent level.
    if ((kind_ == 1 || myKind == 1) && remote->level != kLevelAgent) {
        logger::warn("puncher %p only supports relay", static_cast<void *>(this));
        return 0;
    }
    // No own address of that level and family: no path can start from here.
    if (!own) return -1;
    if (workerOf(own->address)) return 0;
    Worker *w = Worker::create();
    // Registered before dig, so that an error raised during the start already finds the worker in
    // the count.
    workers_[own->address] = w;
    w->setPuncher(this)->setBase(base_)->tunnelTo(remote)->as(own)->setSocket(socket_);
    P2P_NET_DEBUG("[NET]%p worker %p, try punch to:%s from:%s level %d", static_cast<void *>(this),
                  static_cast<void *>(w), remote->address.toString().c_str(), own->address.toString().c_str(),
                  remote->level);
    if (remote->level != kLevelAgent) {
        // Family 1 is IPv6. This counter rises per worker, whereas punchInc counts once per
        // puncher: three direct IPv6 workers add 3 here and 1 there.
        if (remote->family == 1) ++kStat[5];
        punchInc("actively");
    }
    const int rc = w->dig();
    return rc < 0 ? rc : 0;
}

int Puncher::relay() {
    return remote_ ? punchWith(remote_->agent()) : -1;
}

int Puncher::dig() {
    return remote_ ? punchWith(remote_->outer()) : -1;
}

// Answers the peer on one own address. An agent worker that exists is reused, and Worker::reply
// ignores it unless it is still new; for other addresses an existing worker ends the call with 0.
int Puncher::reply(const Address &local) {
    if (!myself_ || !remote_) return -1;
    const uint8_t family = local.family() == AF_INET6 ? 1 : 0;
    const uint8_t myKind = myself_->getInfo().kind;
    Worker *w = workerOf(local);
    if (local == myself_->agent()) {
        if (!w) {
            Character *own = myself_->characterOf(kLevelAgent, family, myKind);
            Character *remote = remote_->characterOf(kLevelAgent, family, kind_);
            if (!own || !remote) return -1;
            w = Worker::create();
            workers_[local] = w;
            w->setPuncher(this)->setBase(base_)->as(own)->tunnelTo(remote)->setSocket(socket_);
        }
    } else {
        if (w) return 0;
        Character *own = myself_->characterOf(local, myKind);
        if (!own || !own->address.isValid()) return -1;
        w = Worker::create();
        workers_[local] = w;
        w->setPuncher(this)->setBase(base_)->as(own)->setSocket(socket_);
        P2P_NET_DEBUG("[NET]%p, aim addr %s", static_cast<void *>(this), local.toString().c_str());
        punchInc("passive");
    }
    return w->reply();
}

// Hands over the data bus without marking the worker as succeeded; that is left to synAck.
void Puncher::synRecv(Worker *w) {
    if (connection_ && w->dataBus())
        connection_->synRecv(w->dataBus(), static_cast<uint8_t>(w->local()->level));
}

void Puncher::synAck(Worker *w) {
    // From here on the worker no longer holds back attacks in allowAttack, and errors on the buses
    // it opened itself are ignored.
    w->setStatus(Worker::kSucceeded);
    const int8_t level = w->local()->level;
    if (w->local()->family == 1) ++kStat[6];
    if (level != kLevelAgent) punchSuccInc("actively");
    Bus *bus = w->dataBus();
    if (!bus) return;
    bus->onError([this](Bus *b, int, const std::string &) { lost(b); });
    if (connection_) connection_->synAck(bus, static_cast<uint8_t>(level));
}

// Reacts only if the lost bus is the one in use. It is dropped first, then the data bus of a
// succeeded agent-level worker is offered to the connection as the fallback.
void Puncher::lost(Bus *bus) {
    if (!connection_ || connection_->currentBus() != bus) return;
    connection_->dropCurrentBus();
    for (auto &entry : workers_) {
        Worker *w = entry.second;
        if (w->status() == Worker::kSucceeded && w->local() && w->local()->level == kLevelAgent &&
            w->dataBus()) {
            connection_->compare(w->dataBus(), kLevelAgent);
            return;
        }
    }
}

void Puncher::error(Worker *worker, int, const std::string &) {
    // The failed worker may have been the last open IPv6 attempt, which frees the parked attacker.
    // The pointer is cleared before attack, because attack may set it again.
    if (pendingAttacker && allowAttack()) {
        Worker *a = pendingAttacker;
        pendingAttacker = nullptr;
        a->attack();
    }
    // n counts direct workers, d the stopped ones among them, r the stopped relay ones. With two
    // direct workers stopped and the relay still running, d and n are 2 but d + r is 2 of 3, so
    // code 12 goes out without 13.
    size_t n = 0, d = 0, r = 0;
    for (auto &entry : workers_) {
        Worker *w = entry.second;
        const bool failed = w->status() == Worker::kStopped;
        const bool relay = w->local() ? w->local()->level == kLevelAgent : false;
        if (!relay) {
            ++n;
            if (failed) ++d;
        } else if (failed) {
            ++r;
        }
    }
    // The connection's owner deletes it later, never inside these events.
    Connection *c = connection_;
    // Worked out before the connection is called, so both verdicts rest on the same count.
    const bool all = d + r == workers_.size();
    if (d == n) {
        P2P_NET_LOG(info, "[NET]%p, direct error, worker:%p", static_cast<void *>(this),
                    static_cast<void *>(worker));
        if (c) c->error(12, "direct connect failure");
    }
    if (all) {
        P2P_NET_LOG(info, "[NET]connection %p connect error", static_cast<void *>(c));
        if (c) c->error(13, "connect failure");
    }
}

// False while a worker with an IPv6 remote is neither succeeded nor stopped; true if there is no
// such worker.
bool Puncher::allowAttack() {
    for (auto &entry : workers_) {
        Worker *w = entry.second;
        if (w->remote() && w->remote()->family == 1 && w->status() != Worker::kSucceeded &&
            w->status() != Worker::kStopped)
            return false;
    }
    return true;
}

// The flag keeps this to one count per puncher, however many workers start; punchSuccInc does the
// same for successes with its own flag.
void Puncher::punchInc(const char *label) {
    if (punchCounted_) return;
    punchCounted_ = true;
    ++kStat[3];
    P2P_NET_DEBUG("[NET]punchinc total %p by %s to %s", static_cast<void *>(this), label,
                  remote_ ? remote_->outer().toString().c_str() : "");
}

void Puncher::punchSuccInc(const char *label) {
    if (succCounted_) return;
    succCounted_ = true;
    ++kStat[4];
    P2P_NET_DEBUG("[NET]punchinc success %p by %s to %s", static_cast<void *>(this), label,
                  remote_ ? remote_->outer().toString().c_str() : "");
}

int Puncher::destroy() {
    // The handler captures this puncher, so it goes before the workers do.
    if (remote_) remote_->offAll(this);
    // Deleting a worker runs its stop, which still reads pendingAttacker; the puncher's members
    // must be alive at this point.
    for (auto &entry : workers_) delete entry.second;
    workers_.clear();
    pendingAttacker = nullptr;
    if (socket_) socket_->decref();
    socket_ = nullptr;
    return 0;
}

// --- wait group ----------------------------------------------------------------------

namespace punch {

WaitGroup *WaitGroup::create(timeval pause) {
    WaitGroup *g = named(new WaitGroup, "WaitGroup");
    g->pause_ = pause;
    return g;
}

int WaitGroup::destroy() {
    attack_.clear();
    bet_.clear();
    // The timer's callback holds a plain pointer to the group, so a pending one must not survive
    // it. The queued workers are not owned and are only forgotten.
    if (timer_) event_free(timer_);
    timer_ = nullptr;
    return Observable::destroy();
}

// Holds up to five workers; the sixth gets false. A worker joining an empty queue may attack
// before this returns, so true means accepted, not still waiting.
bool WaitGroup::waitAttack(Worker *w) {
    if (attack_.size() > 4) return false;
    attack_.push_back(w);
    if (attack_.size() == 1) notifyAll();
    return true;
}

bool WaitGroup::waitBet(Worker *w) {
    // The bet queue is bounded by its own length, as the attack queue is.
    if (bet_.size() > 4) return false;
    bet_.push_back(w);
    // Only the first bet triggers a round; later ones wait for the next. A queued attacker is
    // served before it.
    if (bet_.size() == 1) notifyAll();
    return true;
}

// Gives the turn to one attacker, or to the whole bet queue if no attacker waits. The front is not
// popped here, as Worker::attack removes itself.
void WaitGroup::notifyAll() {
    if (lock != kFree) {
        P2P_NET_DEBUG("[NET]wait group not allow attack state: %d", lock);
        return;
    }
    if (!attack_.empty()) {
        attack_.front()->attack();
        return;
    }
    // bet can erase workers from the queue, so the loop walks a copy and skips those no longer
    // queued.
    const std::list<Worker *> copy = bet_;
    for (Worker *w : copy)
        if (std::find(bet_.begin(), bet_.end(), w) != bet_.end()) w->bet();
}

// Ends an attack but keeps the group closed for the pause. Calling it again replaces the timer, so
// the pause starts over.
void WaitGroup::unlock() {
    lock = kPausing;
    if (timer_) event_free(timer_);
    timer_ = evtimer_new(
        kEngine,
        [](int, short, void *self) {
            auto *g = static_cast<WaitGroup *>(self);
            // Must come before notifyAll, which returns at once unless the lock is free.
            g->lock = kFree;
            g->notifyAll();
        },
        this);
    evtimer_add(timer_, &pause_);
}

bool WaitGroup::isFront(Worker *w) const {
    return (!attack_.empty() && attack_.front() == w) || (!bet_.empty() && bet_.front() == w);
}

// Harmless for a worker in neither queue, so callers need not know where it waits. It does not
// wake the next one.
void WaitGroup::erase(Worker *w) {
    P2P_NET_DEBUG("[NET]waitGroup erase worker %p", static_cast<void *>(w));
    attack_.remove(w);
    bet_.remove(w);
}

}  // namespace punch
}  // namespace net
}  // namespace p2p
