/*
 * Drives one punch attempt from start to release. dig or reply picks the side and enters the first
 * state; from then on enter swaps states, recvfrom hands packets to the current one, and send and
 * forward open the buses when first needed. Characters must be set before the start, as their
 * setters do nothing afterwards. Failures go through error to the puncher, while attack and bet
 * are the turns given out by the thread's wait group.
 */
#include "net/punch_worker.h"

#include <event2/buffer.h>

#include "core/looper.h"
#include "core/utils.h"
#include "net/bus.h"
#include "net/net_log.h"
#include "net/punch_bus.h"
#include "net/punch_state.h"
#include "net/puncher.h"
#include "net/socket.h"

namespace p2p {
namespace net {
namespace punch {

namespace {

// Pulling up with -1 makes the buffer contiguous without draining it, so it can still be sent
// afterwards.
std::string hexOf(evbuffer *b) {
    const size_t n = evbuffer_get_length(b);
    const auto *p = static_cast<const uint8_t *>(evbuffer_pullup(b, -1));
    return conv::toHex(p, n);
}

}  // namespace

Worker *Worker::create() {
    return named(new Worker, "Worker");
}

int Worker::init() {
    P2P_NET_DEBUG("init worker:%p", static_cast<void *>(this));
    own = Prediction();
    peer = Prediction();
    return 0;
}

int Worker::destroy() {
    // The status alone would not do: error sets kStopped while the state, buses and socket are
    // still held.
    if (status_ == kStopped && !state_ && !local_ && !remote_ && !socket_) return 0;
    P2P_NET_DEBUG("destroy worker:%p", static_cast<void *>(this));
    stop();
    return 0;
}

void Worker::stop() {
    P2P_NET_DEBUG("stop worker:%p,stop", static_cast<void *>(this));
    // Set first, so that a packet arriving during the teardown is dropped by recvfrom.
    status_ = kStopped;
    if (state_) {
        state_->stop();
        state_->setWorker(nullptr);
        defer::del(state_);
        state_ = nullptr;
    }
    // The wait group and the puncher keep plain pointers to this worker; both must forget it
    // before it is deleted.
    if (kWaitGroup) kWaitGroup->erase(this);
    if (puncher_ && puncher_->pendingAttacker == this) puncher_->pendingAttacker = nullptr;
    clearBus();
    delete local_;
    local_ = nullptr;
    delete remote_;
    remote_ = nullptr;
    if (socket_) socket_->decref();
    socket_ = nullptr;
}

// Keeps its own copy of the character. A null argument or a worker already started leaves things
// as they were.
Worker *Worker::tunnelTo(const Character *remote) {
    if (status_ != kNew || !remote) return this;
    delete remote_;
    remote_ = new Character(*remote);
    return this;
}

Worker *Worker::as(const Character *local) {
    if (status_ != kNew || !local) return this;
    delete local_;
    local_ = new Character(*local);
    return this;
}

Worker *Worker::setSocket(Socket *socket) {
    if (socket_) logger::warn("socket not null");
    // The new reference is taken before the old one is dropped, so setting the same socket again
    // cannot release it in between.
    if (socket) socket->incref();
    if (socket_) socket_->decref();
    socket_ = socket;
    return this;
}

int Worker::dig() {
    if (status_ != kNew) return 0;
    status_ = kRunning;
    side_ = kActive;
    return enter(InitState);
}

int Worker::reply() {
    if (status_ != kNew) return 0;
    status_ = kRunning;
    side_ = kPassive;
    // Puncher::reply gives no remote for a non-agent address, so the worker starts with an empty
    // one here.
    if (!remote_) remote_ = new Character;
    if (puncher_) remote_->owner = puncher_->remote();
    if (!local_) local_ = new Character;
    return enter(AwakeState);
}

void Worker::turnPassive() {
    side_ = kPassive;
}

// Replaces the current state and starts the next. The old state is detached and handed to
// defer::del rather than deleted, because the switch can happen while one of its own methods is
// still running. A negative result comes from prepare or handle.
int Worker::enter(State next) {
    if (state_) {
        P2P_NET_DEBUG("[NET]Worker %p: convert from %s", static_cast<void *>(this), state_->name());
        state_->stop();
        state_->setWorker(nullptr);
        defer::del(state_);
        state_ = nullptr;
    }
    // dig enters InitState with fresh at 1; the following state makes it 2, which ends the
    // attributes in messages.
    ++fresh;
    IState *s = IState::create(next);
    if (!s) return 0;
    state_ = s;
    stateNo_ = next;
    P2P_NET_DEBUG("[NET]Worker enter %p: to %s my %s him %s level %d", static_cast<void *>(this), s->name(),
                  natTypeName(local_ ? local_->nat : 0), natTypeName(remote_ ? remote_->nat : 0),
                  local_ ? local_->level : 0);
    s->setWorker(this);
    const int rc = s->prepare();
    if (rc < 0) return rc;
    // prepare may have moved the worker on already.
    if (state_ != s) return 0;
    return s->handle();
}

// Returns what the state's receive reports, or 0 when the packet is dropped for lack of a running
// state.
int Worker::recvfrom(const uint8_t *data, size_t length) {
    P2P_NET_DEBUG("[NET]Worker %p: receive Packet size:%zu type %s to %p", static_cast<void *>(this), length,
                  hexHead(data, length).c_str(), static_cast<void *>(state_));
    if (!state_ || status_ == kStopped) return 0;
    return static_cast<int>(state_->receive(data, length));
}

// With always false, bus errors are ignored once the worker has succeeded; with true they are
// reported even then. The callbacks capture this worker, so a wired bus must not outlive it.
void Worker::wire(Bus *bus, bool always) {
    bus->onReceive([this](Bus *, const unsigned char *d, unsigned long n) { return recvfrom(d, n); });
    bus->onError([this, always](Bus *, int code, const std::string &message) {
        if (always || status_ != kSucceeded) error(code, message);
    });
}

void Worker::ensureBuses() {
    if (!local_ || !remote_) return;
    if (!direct_) {
        direct_ = new DirectBus(socket_, *local_, *remote_);
        wire(direct_, false);
    }
    if (!forwardBus_) {
        forwardBus_ = new ForwardBus(socket_, *local_, *remote_);
        wire(forwardBus_, false);
    }
}

// Returns -1 if there is no direct bus and a missing character prevents opening one.
int Worker::send(evbuffer *buffer, unsigned ttl) {
    ensureBuses();
    if (!direct_) return -1;
    P2P_NET_DEBUG("[NET]worker %p send %s to %s target %s", static_cast<void *>(this), hexOf(buffer).c_str(),
                  direct_->aim().toString().c_str(), remote_->address.toString().c_str());
    return static_cast<int>(direct_->send(buffer, ttl));
}

// Opens the relay bus alone; unlike send it does not create the direct one.
int Worker::forward(evbuffer *buffer) {
    if (!forwardBus_ && local_ && remote_) {
        forwardBus_ = new ForwardBus(socket_, *local_, *remote_);
        wire(forwardBus_, false);
    }
    if (!forwardBus_) return -1;
    P2P_NET_DEBUG("[NET]worker %p forward %s to %s", static_cast<void *>(this), hexOf(buffer).c_str(),
                  forwardBus_->aim().toString().c_str());
    return static_cast<int>(forwardBus_->send(buffer));
}

// Takes ownership and deletes the previous bus, hence the early return for the same pointer. One
// bus must not sit in two slots, since clearBus deletes each slot separately.
void Worker::setDirectBus(Bus *bus) {
    if (bus == direct_) return;
    delete direct_;
    direct_ = bus;
    if (bus) wire(bus, true);
}

void Worker::setForwardBus(Bus *bus) {
    if (bus == forwardBus_) return;
    delete forwardBus_;
    forwardBus_ = bus;
    if (bus) wire(bus, true);
}

// Attaches no callbacks; Puncher::synAck adds the error handler for the data path.
void Worker::setDataBus(Bus *bus) {
    if (bus == data_) return;
    delete data_;
    data_ = bus;
}

void Worker::clearBus() {
    delete direct_;
    direct_ = nullptr;
    delete forwardBus_;
    forwardBus_ = nullptr;
    delete data_;
    data_ = nullptr;
}

void Worker::error(int code, const std::string &message) {
    logger::info("worker:%p error, code:%d, msg:%s", static_cast<void *>(this), code, message.c_str());
    // Must precede the puncher's call, which counts stopped workers. The buses stay until stop, as
    // this may run inside a bus's own callback.
    status_ = kStopped;
    if (state_) state_->stop();
    if (puncher_) puncher_->error(this, code, message);
}

// Takes this worker's turn to attack, which needs a free lock. If the puncher has already
// succeeded the turn passes on; if an IPv6 attempt is still open, the worker is parked as
// pendingAttacker and Puncher::error wakes it.
void Worker::attack() {
    if (!kWaitGroup || kWaitGroup->lock != WaitGroup::kFree) return;
    // Leaving the queue first is what ends the recursion: notifyAll below calls attack on the new
    // front, which must not be this worker again.
    kWaitGroup->erase(this);
    if (puncher_ && puncher_->succeeded()) {
        puncher_->pendingAttacker = nullptr;
        kWaitGroup->notifyAll();
        return;
    }
    if (puncher_ && !puncher_->allowAttack()) {
        puncher_->pendingAttacker = this;
        return;
    }
    kWaitGroup->lock = WaitGroup::kLocked;
    // enter raises this to 1, so AttackState sends its attributes like a first state.
    fresh = 0;
    enter(AttackState);
}

// Leaves the lock alone and stays queued after forwarding kAttack, so a later round can repeat it;
// once the puncher has succeeded the worker drops out instead.
void Worker::bet() {
    if (puncher_ && !puncher_->succeeded()) {
        if (state_) state_->forward(kAttack);
    } else if (kWaitGroup) {
        kWaitGroup->erase(this);
    }
}

}  // namespace punch
}  // namespace net
}  // namespace p2p
