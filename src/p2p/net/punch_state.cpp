/*
 * Runs a hole punching attempt as a state machine, one class per State value, on behalf of a
 * Worker. handle() arms a retransmission timer and calls doAction(); timeout() repeats doAction()
 * until the retries run out, then fails the worker. Each datagram goes through receive(), which
 * first writes the peer's attributes into the remote character and then asks onResult() whether to
 * enter another state. Direct attempts end in the syn, echo, confirm exchange, relayed ones in its
 * T counterparts. States share the worker's fresh flag, the kTokens map and the wait group's lock,
 * and prepare() must run before listen(), which needs base_.
 */
#include "net/punch_state.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/util.h>

#include <algorithm>
#include <set>
#include <vector>

#include "core/looper.h"
#include "core/utils.h"
#include "net/bus.h"
#include "net/detector.h"
#include "net/net_log.h"
#include "net/peer.h"
#include "net/punch_bus.h"
#include "net/punch_message.h"
#include "net/punch_worker.h"
#include "net/puncher.h"
#include "net/socket.h"
#include "net/state.h"
#include "net/tcp_socket.h"

namespace p2p {
namespace net {
namespace punch {

namespace {

double now() {
    timeval tv;
    evutil_gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

// A missing character counts as Unknown, so callers can pass local() or remote() straight in and
// still get a value for the destination tables.
uint8_t natOf(const Character *c) {
    return c ? static_cast<uint8_t>(toNatType(c->nat)) : static_cast<uint8_t>(Unknown);
}

// Key into kTokens for the peer. It is empty when the worker has no remote character or that
// character has no owner, which is why AwakeState checks it before storing a token.
std::string remoteName(Worker *w) {
    Character *r = w->remote();
    return r && r->owner ? r->owner->name() : std::string();
}

// Trial sockets of the states that open many ports: each with a direct bus
// whose first datagram marks it as the path that works.
struct Trials {
    // Owned here until take() or closeAll(); a bus that take() returns belongs to the caller and
    // is no longer touched by this object.
    std::vector<DirectBus *> buses;
    DirectBus *hit = nullptr;

    Trials() = default;
    Trials(const Trials &) = delete;
    Trials &operator=(const Trials &) = delete;
    // Their callbacks point here: they never outlive the state.
    ~Trials() { closeAll(); }

    DirectBus *open(Worker *w, const Address &bind, const Address &aim) {
        UdpSocket *s = UdpSocket::create();
        s->incref();
        s->bind(bind);
        // A socket that cannot be prepared is released and reported as nullptr. The callers treat
        // that as the end of their loop and carry on with the ports already open.
        if (s->prepare() != 0) {
            s->decref();
            return nullptr;
        }
        auto *bus = new DirectBus(s, *w->local(), *w->remote());
        s->decref();  // the bus holds it
        if (aim.isValid()) bus->aimAt(aim);
        bus->onReceive([this, w, bus](Bus *, const unsigned char *d, unsigned long n) {
            // Recorded before the worker sees the datagram, because handling it can lead to
            // onHit(), whose take() reads this field. Any datagram marks its bus, whatever message
            // type it holds.
            hit = bus;
            return w->recvfrom(d, n);
        });
        buses.push_back(bus);
        return bus;
    }
    // The hit bus (if any) is handed out, the rest closed.
    DirectBus *take() {
        // The bus that was hit may be running its receive callback at this moment, so it is the
        // one that must survive the loop. Clearing the list afterwards keeps a later closeAll()
        // from deleting the bus its new owner holds.
        DirectBus *h = hit;
        for (DirectBus *b : buses)
            if (b != h) delete b;
        buses.clear();
        hit = nullptr;
        return h;
    }
    void closeAll() {
        for (DirectBus *b : buses) delete b;
        buses.clear();
        hit = nullptr;
    }
};

evbuffer *headerOnly(uint16_t type) {
    evbuffer *b = evbuffer_new();
    appendHeader(b, type);
    return b;
}

Address withPort(Address a, unsigned port) {
    a.setPort(static_cast<uint16_t>(port));
    return a;
}

// --- the states --------------------------------------------------------------

// The worker goes on to the next state: the message moved the attempt on.
bool go(Worker *w, State next) {
    w->enter(next);
    return true;
}

// The state the worker goes on to when the expected message arrives.
bool advance(Worker *w, uint16_t type, uint16_t expect, State next) {
    // What onResult() returns matters to receive(): true while the state is still current frees
    // the retransmission timer, false leaves it running. After a successful go() the state has
    // normally changed, so that check no longer applies to the old one.
    return type == expect && go(w, next);
}

// A state whose every send is its own message through the relay.
class Forwarding : public IState {
  public:
    int doAction() override {
        forward(type_);
        return 0;
    }
};

class InitStateImpl : public IState {
  public:
    int prepare() override {
        IState::prepare();
        // Sent once on entering, not on each retransmission, so the own NAT has a mapping toward
        // the peer before kInit travels through the relay.
        knock();
        return 0;
    }
    int doAction() override {
        Character *l = worker_->local(), *r = worker_->remote();
        // With the peer reachable at agent level, or TCP (kind 1) on either side, the direct
        // exchange is skipped and the relayed handshake starts at once. No kInit is sent in that
        // case.
        if (r->level == kLevelAgent || l->kind == 1 || r->kind == 1) return worker_->enter(TEchoState);
        forward(kInit);
        return 0;
    }
    bool onResult(uint16_t type) override {
        if (type != kInform) return false;
        // Read after parsePacket() has stored the NAT type from this very message, so the choice
        // rests on what the peer just said and not on an older value.
        const uint8_t mine = natOf(worker_->local()), his = natOf(worker_->remote());
        const State next = initDestination(mine, his);
        P2P_NET_DEBUG("[NET]me %s him %s enter:%d", strNatType(mine), strNatType(his), next);
        worker_->enter(next);
        return true;
    }
};

class AwakeStateImpl : public IState {
  public:
    bool onResult(uint16_t type) override {
        P2P_NET_DEBUG("[NET]%p onResult type:%x", static_cast<void *>(this), type);
        const std::string name = remoteName(worker_);
        // Keeps the token parsePacket() took from the peer's message, so that forward() can echo
        // it in later messages and receive() can recognise a new handshake from the same peer.
        if (!name.empty()) kTokens[name] = worker_->token;
        if (advance(worker_, type, kTEcho, TConfirmState)) return true;
        // While the own NAT type is unknown no destination can be chosen. Returning false keeps
        // the timer alive, so a repeated message from the peer can still move the state on before
        // the retries are used up.
        if (!kMyself || kMyself->netType() == kNatUnknown) return false;
        Character *l = worker_->local();
        if (l->level == kLevelOuter) l->nat = kMyself->netType();
        const uint8_t mine = natOf(l), his = natOf(worker_->remote());
        const State next = awakeDestination(mine, his);
        P2P_NET_DEBUG("[NET]me %s him %s enter:%d level %d", strNatType(mine), strNatType(his), next,
                      l->level);
        worker_->enter(next);
        return true;
    }
};

// Opens the own NAT mapping toward the peer, then sends the own message through the relay.
class Knocking : public IState {
  public:
    int doAction() override {
        knock();
        forward(type_);
        return 0;
    }
};

class InfromStateImpl : public Knocking {
  public:
    int doAction() override {
        // Must precede the first forward(): the message is built once and kept, and only with
        // fresh at 1 does it carry the token, addresses, prediction and characters instead of a
        // bare header.
        worker_->fresh = 1;
        return Knocking::doAction();
    }
    bool onResult(uint16_t type) override {
        // A repeated kInit from the peer is expected here and is dropped without the log line for
        // unexpected types.
        if (type == kInit) return false;
        const Step step = informDestination(natOf(worker_->local()), natOf(worker_->remote()));
        // The table names one expected message per NAT pair. Where it would lead to ProbeState, a
        // kAttack means the peer is already attacking, so asking with kProbe is skipped and the
        // collision starts directly.
        if (step.state == ProbeState && advance(worker_, type, kAttack, CollisionState)) return true;
        if (advance(worker_, type, step.expect, step.state)) return true;
        P2P_NET_DEBUG("[NET]%p inform State recv unexpected mgs type %x", static_cast<void *>(this), type);
        return false;
    }
};

class ReflectStateImpl : public Knocking {
  public:
    int prepare() override {
        IState::prepare();
        worker_->clearBus();
        return 0;
    }
    bool onResult(uint16_t type) override { return advance(worker_, type, kSyn, EchoState); }
};

// The states that open many trial ports: the first that hears the peer becomes the direct
// path, the rest close; stopping them (once) gives the wait group's turn back.
class TrialState : public IState {
  public:
    void stop() override {
        // A state can be stopped more than once, for instance by timeout() and again when the
        // worker leaves it. Without the flag, a second unlock() could give away a turn that
        // another worker has since taken.
        if (!stopped_) {
            stopped_ = true;
            trials_.closeAll();
            if (kWaitGroup) kWaitGroup->unlock();
        }
        IState::stop();
    }

  protected:
    // A hit arrived: the bus it came on (if it was a trial's) carries the attempt on.
    bool onHit(const char *closed, State next) {
        // Has to come before enter(): once the hit bus has left the list, closeAll() in stop()
        // cannot delete it. The result is null when the hit came in on a bus outside the trials,
        // and the worker then keeps the direct bus it has.
        DirectBus *hit = trials_.take();
        if (closed) P2P_NET_DEBUG("%s", closed);
        if (hit) worker_->setDirectBus(hit);
        worker_->enter(next);
        return true;
    }
    // Where the peer's prediction says its next mapping will be; invalid when it says nothing.
    Address predicted() const {
        // Ten steps past the announced start: a peer that sent step 2 and start 40002 is aimed at
        // on port 40022. If step and start are both 0 the port is 0 and the empty address is
        // returned, which callers take as nothing to aim at.
        const Address a =
            withPort(worker_->remote()->address, worker_->peer.step * 10u + worker_->peer.start);
        return a.isValid() && a.port() != 0 ? a : Address();
    }

    Trials trials_;
    bool stopped_ = false;
};

class AttackStateImpl : public TrialState {
  public:
    int prepare() override {
        IState::prepare();
        evbuffer *hit = headerOnly(kHit);
        // The low hop limit lets the datagram open the own NAT mapping while it is meant to expire
        // before reaching the peer. The trial ports below do the same, each opening a mapping of
        // its own.
        worker_->send(hit, knockTtl());
        const int limit = SpecialNicType == 1 ? 0 : 300;
        P2P_NET_LOG(info, "[NET]AttackState prepare with limit %d", limit);
        Address bind =
            worker_->local()->inner.isValid() ? worker_->local()->inner : worker_->local()->address;
        // Port 0 makes the system pick a fresh port for every trial; keeping the port of the inner
        // address would have all the sockets ask for the same one.
        bind.setPort(0);
        for (int i = 0; i < limit; ++i) {
            DirectBus *bus = trials_.open(worker_, bind, Address());
            if (!bus) break;
            bus->send(hit, knockTtl());
        }
        evbuffer_free(hit);
        return 0;
    }
    int doAction() override {
        forward(kAttack);
        return 0;
    }
    bool onResult(uint16_t type) override {
        if (type == kHit) return onHit("[NET]AttackState close all", SynState);
        // The peer asks whether it may begin, so the answer is repeated at once instead of waiting
        // for the next timeout. The state itself stays.
        if (type == kProbe) forward(kAttack);
        return false;
    }
};

class CollisionStateImpl : public IState {
  public:
    int doAction() override {
        evbuffer *hit = headerOnly(kHit);
        worker_->send(hit, kDefaultTTL);
        Bus *direct = worker_->directBus();
        P2P_NET_DEBUG("[NET]worker %p collision fd %d", static_cast<void *>(worker_),
                      direct && direct->socket() ? direct->socket()->fd() : -1);
        const Address remote = worker_->remote()->address;
        std::set<unsigned> drawn;
        // Guesses the port of one of the peer's trial mappings. If the peer holds 300 ports open
        // and they spread evenly, about 300 draws out of 64511 ports give some 300 * 300 / 64511 =
        // 1.4 hits a round on average. Each retransmission draws a new set.
        for (int i = 0; i < 300 && direct; ++i) {
            uint16_t r = 0;
            evutil_secure_rng_get_bytes(&r, sizeof r);
            // Gives 1024 to 65534: r = 0 becomes 1024, r = 64510 becomes 65534 and r = 64511
            // starts again at 1024. A port already drawn is skipped and not replaced, so a round
            // can send fewer than 300 datagrams.
            const unsigned port = 1024 + r % (65534 - 1024 + 1);
            if (!drawn.insert(port).second) continue;
            direct->aimAt(withPort(remote, port));
            if (direct->send(hit, kDefaultTTL) < 0) break;
        }
        // The loop leaves the bus aimed at the last guess. The address known for the peer must be
        // put back, since later sends and trelDataBus() use the aim of this bus.
        if (direct) direct->aimAt(remote);
        evbuffer_free(hit);
        return 0;
    }
    bool onResult(uint16_t type) override { return advance(worker_, type, kSyn, EchoState); }
};

// A detector on a socket of its own tells the mapping the peer should aim at. Its failure
// stops the state and fails the worker with `failure`.
class Detection {
  public:
    Detection() = default;
    Detection(const Detection &) = delete;
    Detection &operator=(const Detection &) = delete;
    ~Detection() { drop(); }

    void start(IState *state, Worker *w, const char *failure, function<void()> onDetected) {
        // The mapping is detected in the address family of the peer, as a mapping of the other
        // family would be no use for it to aim at.
        const bool v6 = w->remote()->address.family() == AF_INET6;
        socket_ = UdpSocket::create();
        // This reference is the object's own and lasts until drop(). PredictState relies on it to
        // hand the same socket to a new direct bus after clearing the old ones.
        socket_->incref();
        Address any;
        any.parseFrom(v6 ? "[::]:0" : "0.0.0.0:0");
        socket_->bind(any);
        socket_->prepare();
        detector_ = Detector::create();
        detector_->mode = 2;
        detector_->setSocket(socket_);
        detector_->on("success", [onDetected](Detector *) { onDetected(); });
        const std::string why = failure;
        detector_->on("error", [state, w, why](Detector *) {
            state->stop();
            w->error(6, why);
        });
        const Address server = v6 ? Detector::kServer6() : Detector::kServer();
        detector_->setServers({server})->start();
    }
    bool detected() const { return detector_ && detector_->successReported; }
    Detector *detector() const { return detector_; }
    UdpSocket *socket() const { return socket_; }
    void drop() {
        if (detector_) {
            P2P_NET_DEBUG("[NET]destroy detector");
            // The handlers hold raw pointers to the state and the worker, so they are removed
            // before the detector is let go. Deletion is deferred because drop() can run inside
            // the detector's own error callback, by way of the state's stop().
            detector_->offAll();
            defer::del(detector_);
            detector_ = nullptr;
        }
        if (socket_) socket_->decref();
        socket_ = nullptr;
    }

  private:
    Detector *detector_ = nullptr;
    UdpSocket *socket_ = nullptr;
};

class PredictStateImpl : public IState {
  public:
    int prepare() override {
        IState::prepare();
        detection_.start(this, worker_, "predict error", [this] {
            // PredictState is set up with interval 0, so no timer runs while the detector works
            // and no retry is spent on it. From here on it retransmits like the others, starting
            // at 500 ms.
            interval_ = {0, 500000};
            doAction();
            listen();
        });
        return 0;
    }
    int doAction() override {
        // handle() calls this before there is any result. Nothing may be forwarded yet, because
        // forward() keeps the first message it builds and that one would lack the detected values.
        if (!detection_.detected()) return 0;
        worker_->fresh = 1;
        Detector *d = detection_.detector();
        const uint8_t mine = natOf(worker_->local());
        if (mine == Symmetric) {
            predict(worker_, d);
        } else if (mine == Dynamic) {
            // The detected mapping belongs to the detector's socket, so that socket becomes the
            // direct path. The local address is set to the mapping before forward() runs, as it
            // goes out as the address the peer should aim at.
            worker_->clearBus();
            worker_->local()->address = d->outer;
            P2P_NET_DEBUG("[NET]worker %p new socket %d, aim addr %s", static_cast<void *>(worker_),
                          detection_.socket()->fd(), d->outer.toString().c_str());
            worker_->setDirectBus(new DirectBus(detection_.socket(), *worker_->local(), *worker_->remote()));
            knock();
        } else {
            logger::warn("Nat type error %s", strNatType(mine));
        }
        forward(kInform);
        return 0;
    }
    bool onResult(uint16_t type) override {
        const bool symmetric = natOf(worker_->remote()) == Symmetric;
        switch (type) {
            case kSyn:
                return go(worker_, EchoState);
            case kInform:
                return go(worker_, symmetric ? BetState : SynState);
            case kAttack:
                return symmetric && go(worker_, CollisionState);
            case kWait:
                return go(worker_, ProbeState);
            case kReflect:
                return go(worker_, SynState);
            default:
                return false;
        }
    }
    void stop() override {
        detection_.drop();
        IState::stop();
    }

  private:
    Detection detection_;
};

class BlindStateImpl : public TrialState {
  public:
    // The trial ports close before the detector goes, as when the state stops.
    ~BlindStateImpl() override { trials_.closeAll(); }
    int prepare() override {
        IState::prepare();
        detection_.start(this, worker_, "detect error", [this] {
            // Fills the worker's own prediction before doAction() builds the kAttack message that
            // carries it; the reverse order would send the peer stale numbers for the whole life
            // of this state.
            predict(worker_, detection_.detector());
            interval_ = {0, 500000};
            listen();
            doAction();
        });
        const Address target = predicted();
        if (target.isValid()) {
            Address bind;
            bind.parseFrom("0.0.0.0:0");
            // These ports are opened without sending anything; they are only bound and aimed at
            // the predicted mapping, ready for the peer's kHit. Without a prediction none are
            // opened and the detection still goes on.
            for (int i = 0; i < 20; ++i)
                if (!trials_.open(worker_, bind, target)) break;
        }
        return 0;
    }
    int doAction() override {
        if (detection_.detected()) forward(kAttack);
        return 0;
    }
    bool onResult(uint16_t type) override { return type == kHit && onHit("[NET]Blind close all", SynState); }
    void stop() override {
        if (!stopped_) detection_.drop();
        TrialState::stop();
    }

  private:
    Detection detection_;
};

class BetStateImpl : public TrialState {
  public:
    int prepare() override {
        IState::prepare();
        worker_->clearBus();
        return 0;
    }
    int doAction() override {
        // Every retransmission starts over with 20 new sockets, and so with new mappings. A
        // datagram that answers an earlier round finds its socket closed.
        trials_.closeAll();
        P2P_NET_DEBUG("[NET]BetState close all");
        const Address target = predicted();
        if (!target.isValid()) return 0;
        evbuffer *hit = headerOnly(kHit);
        Address bind;
        bind.parseFrom(target.family() == AF_INET6 ? "[::]:0" : "0.0.0.0:0");
        for (int i = 0; i < 20; ++i) {
            DirectBus *bus = trials_.open(worker_, bind, target);
            if (!bus || bus->send(hit, kDefaultTTL) < 0) break;
        }
        evbuffer_free(hit);
        return 0;
    }
    bool onResult(uint16_t type) override { return type == kHit && onHit(nullptr, EchoState); }
};

// A data bus toward where the peer's datagrams come from on the direct path.
void trelDataBus(Worker *w) {
    // EchoState and the confirming state both call this, so a bus made earlier in the attempt is
    // kept. Without a direct bus or its socket nothing is created.
    if (w->dataBus()) return;
    Bus *direct = w->directBus();
    if (!direct || !direct->socket()) return;
    w->setDataBus(new TRELBus(direct->socket(), direct->aim()));
}

// The relayed data path: through a TCP forward bus of its own for a TCP
// character, else on the worker's socket.
void turnDataBus(Worker *w) {
    Socket *on = w->socket();
    if (w->local()->kind == 1) {
        // A stream to the agent carries both the forward and the data bus.
        TcpSocket *tcp = TcpSocket::create();
        tcp->incref();
        tcp->prepare();
        tcp->connect(w->remote()->agent);
        // Forward and data bus share the one connection, each holding its own reference, so it
        // lasts until both are gone. The reference taken above covers the time before the first
        // bus exists.
        w->setForwardBus(new ForwardBus(tcp, *w->local(), *w->remote()));
        w->setDataBus(new TURNBus(tcp, *w->local(), *w->remote()));
        tcp->decref();  // the buses hold it
        return;
    }
    if (on) w->setDataBus(new TURNBus(on, *w->local(), *w->remote()));
}

// A state whose every send is one header-only message straight to the peer.
template <uint16_t Type>
class Sending : public IState {
  public:
    int doAction() override {
        send(Type);
        return 0;
    }
};

class SynStateImpl : public Sending<kSyn> {
  public:
    int prepare() override {
        IState::prepare();
        if (natOf(worker_->remote()) == Dynamic && worker_->directBus()) {
            Socket *s = worker_->directBus()->socket();
            // clearBus() may drop the last reference to the socket, so one is held across it.
            // Reusing the socket keeps the local port and its NAT mapping, while the new bus is
            // built from the remote character as the latest message updated it.
            s->incref();
            worker_->clearBus();
            worker_->setDirectBus(new DirectBus(s, *worker_->local(), *worker_->remote()));
            s->decref();
        }
        return 0;
    }
    bool onResult(uint16_t type) override { return advance(worker_, type, kEcho, ConfirmState); }
};

class EchoStateImpl : public Sending<kEcho> {
  public:
    int prepare() override {
        IState::prepare();
        trelDataBus(worker_);
        worker_->puncher()->synRecv(worker_);
        return 0;
    }
    bool onResult(uint16_t type) override { return advance(worker_, type, kConfirm, AckedState); }
};

class TEchoStateImpl : public Forwarding {
  public:
    int prepare() override {
        IState::prepare();
        worker_->fresh = 1;
        turnDataBus(worker_);
        worker_->puncher()->synRecv(worker_);
        return 0;
    }
    bool onResult(uint16_t type) override { return advance(worker_, type, kTConfirm, TAckedState); }
};

// The handshake's last word, on the direct (TREL) or relayed (TURN) data path: said again
// whenever the peer speaks.
template <void (*DataBus)(Worker *)>
class Confirming : public Forwarding {
  public:
    int prepare() override {
        IState::prepare();
        DataBus(worker_);
        worker_->puncher()->synAck(worker_);
        return 0;
    }
    bool onResult(uint16_t) override {
        // The set-up interval is 0, so no timer repeats the confirmation. If it is lost, the peer
        // sends its echo again, and that repeat triggers another one here. False is returned since
        // there is nothing to stop.
        doAction();
        return false;
    }
};

class AckedStateImpl : public IState {
  public:
    int prepare() override {
        IState::prepare();
        worker_->puncher()->synAck(worker_);
        return 0;
    }
    bool onResult(uint16_t) override { return true; }
};

// Joins the wait group's queue for a turn; a full queue fails the worker.
int queueFor(IState *state, Worker *w, bool (WaitGroup::*wait)(Worker *)) {
    // Having no wait group is treated like a full queue. The state is stopped before the error is
    // raised so that its timer cannot fire on a failed worker, and -1 tells the caller of
    // prepare() that it did not succeed.
    if (kWaitGroup && (kWaitGroup->*wait)(w)) return 0;
    state->stop();
    w->error(4, "waiting queue is full");
    return -1;
}

class WaitStateImpl : public Forwarding {
  public:
    int prepare() override {
        IState::prepare();
        worker_->clearBus();
        return queueFor(this, worker_, &WaitGroup::waitAttack);
    }
    bool onResult(uint16_t type) override {
        if (type == kProbe) forward(kWait);
        return false;
    }
};

class BetWaitStateImpl : public IState {
  public:
    int prepare() override {
        IState::prepare();
        return queueFor(this, worker_, &WaitGroup::waitBet);
    }
    bool onResult(uint16_t type) override {
        if (type == kProbe) {
            forward(kWait);
            return false;
        }
        // The peer is waiting as well: true stops the retransmission timer, so the retries no
        // longer run down while both sides are in the queue.
        if (type == kWait) return true;
        if ((type == kInform || type == kAttack) && kWaitGroup && kWaitGroup->lock == WaitGroup::kFree) {
            // The lock is taken and the worker removed from the queue before the next state is
            // entered, so the group cannot hand the same turn to another worker or give this one a
            // second turn. With the lock held elsewhere the message is ignored and the wait
            // continues.
            kWaitGroup->lock = WaitGroup::kLocked;
            kWaitGroup->erase(worker_);
            worker_->fresh = 1;
            worker_->enter(PredictState);
            return true;
        }
        return false;
    }
};

class ProbeStateImpl : public Forwarding {
  public:
    ~ProbeStateImpl() override { freeProbe(); }
    int prepare() override {
        IState::prepare();
        // A second timer beside the retransmission one. After the peer's kWait has stopped the
        // latter, this one asks again each minute and re-arms it, so a peer that has gone silent
        // ends in a timeout instead of an endless wait.
        probe_ = event_new(
            base_, -1, EV_PERSIST,
            [](int, short, void *self) {
                auto *s = static_cast<ProbeStateImpl *>(self);
                s->doAction();
                s->listen();
            },
            this);
        const timeval minute{60, 0};
        event_add(probe_, &minute);
        return 0;
    }
    bool onResult(uint16_t type) override {
        if (type == kWait) return true;
        return advance(worker_, type, kAttack, CollisionState);
    }
    void stop() override {
        freeProbe();
        IState::stop();
    }

  private:
    // Reached from both stop() and the destructor, hence the null check and reset. The event holds
    // a raw pointer to this object and must be gone before it is.
    void freeProbe() {
        if (probe_) event_free(probe_);
        probe_ = nullptr;
    }
    event *probe_ = nullptr;
};

template <class S>
IState *make() {
    return new S;
}

// Each state's class, own message type, retries and first retransmission interval.
struct Setup {
    IState *(*make)();
    uint16_t type;
    int retries;
    long intervalMs;
};

// Indexed by the State value in create(), so the rows must stay in the order of that enumeration;
// a row out of place gives a state the wrong class and message. A first interval of 0 means that
// listen() arms no timer.
const Setup kSetup[kStateCount] = {
    {make<InitStateImpl>, kInit, 30, 500},
    {make<AwakeStateImpl>, 0, 3, 500},
    {make<InfromStateImpl>, kInform, 30, 500},
    {make<ReflectStateImpl>, kReflect, 30, 500},
    {make<AttackStateImpl>, kAttack, 3, 500},
    {make<CollisionStateImpl>, 0, 3, 500},
    {make<PredictStateImpl>, 0, 3, 0},
    {make<BlindStateImpl>, 0, 3, 500},
    {make<BetStateImpl>, 0, 3, 500},
    {make<SynStateImpl>, 0, 3, 500},
    {make<EchoStateImpl>, 0, 3, 500},
    {make<TEchoStateImpl>, kTEcho, 30, 500},
    {make<Confirming<trelDataBus>>, kConfirm, 3, 0},
    {make<Confirming<turnDataBus>>, kTConfirm, 3, 0},
    {make<AckedStateImpl>, 0, 3, 0},
    {make<AckedStateImpl>, 0, 3, 0},
    {make<WaitStateImpl>, kWait, 3, 500},
    {make<BetWaitStateImpl>, kWait, 3, 500},
    {make<ProbeStateImpl>, kProbe, 3, 500},
};

}  // namespace

// --- base ------------------------------------------------------------------------

IState *IState::create(State state) {
    // An out-of-range value gives nullptr, which callers have to expect; anything inside the range
    // indexes the table directly.
    if (state < 0 || state >= kStateCount) return nullptr;
    IState *s = kSetup[state].make();
    s->state_ = state;
    s->type_ = kSetup[state].type;
    s->retries_ = kSetup[state].retries;
    s->interval_ = {0, kSetup[state].intervalMs * 1000};
    return named(s, stateName(state));
}

int IState::init() {
    P2P_NET_DEBUG("[NET]init state %p", static_cast<void *>(this));
    start_ = now();
    return 0;
}

// Frees what stop() leaves behind: the built message lives as long as the state, while stop() ends
// only the timer.
int IState::destroy() {
    if (timer_ || message_) P2P_NET_DEBUG("[NET]destroy state %p", static_cast<void *>(this));
    if (timer_) event_free(timer_);
    timer_ = nullptr;
    if (message_) evbuffer_free(message_);
    message_ = nullptr;
    return 0;
}

int IState::prepare() {
    base_ = worker_ ? worker_->base() : nullptr;
    return 0;
}

int IState::handle() {
    // Armed before the action, because doAction() may enter another state. In the reverse order
    // the timer would be started on a state that had already been left.
    listen();
    return doAction();
}

void IState::listen() {
    // Any earlier timer is dropped first, so calling this again restarts the wait with the current
    // interval_ and never leaves two timers running.
    if (timer_) event_free(timer_);
    timer_ = nullptr;
    P2P_NET_DEBUG("[NET]worker %p State %p listen, timer %p", static_cast<void *>(worker_),
                  static_cast<void *>(this), static_cast<void *>(timer_));
    if ((interval_.tv_sec == 0 && interval_.tv_usec == 0) || !base_) return;
    timer_ = evtimer_new(
        base_, [](int, short, void *self) { static_cast<IState *>(self)->timeout(); }, this);
    evtimer_add(timer_, &interval_);
}

void IState::timeout() {
    P2P_NET_DEBUG("[NET]worker %p timeout occur state %p timer %p", static_cast<void *>(worker_),
                  static_cast<void *>(this), static_cast<void *>(timer_));
    // With 3 retries and 500 ms the action is repeated after 0.5, 1.5 and 2.5 s, and the attempt
    // fails at 3.5 s. With 30 retries it fails at 30.5 s.
    if (retries_ <= 0) {
        P2P_NET_DEBUG("[NET]worker %p punch timeout", static_cast<void *>(worker_));
        stop();
        worker_->error(1, "punch timeout");
        return;
    }
    --retries_;
    P2P_NET_DEBUG("[NET]worker %p timeout, resend packets", static_cast<void *>(worker_));
    // doAction may move the worker on: the state is deleted later, not now.
    Worker *w = worker_;
    doAction();
    if (w->state() != this) return;
    interval_.tv_sec *= 2;
    interval_.tv_usec *= 2;
    // Doubling is capped at one second: 500000 us becomes 1000000, which is not a valid
    // microsecond part of a timeval, and is turned into {1, 0}. Later rounds stay there.
    if (interval_.tv_usec >= 1000000 || interval_.tv_sec >= 1) interval_ = {1, 0};
    listen();
}

void IState::stop() {
    P2P_NET_DEBUG("[NET]%p State %p delete timer %p", static_cast<void *>(worker_), static_cast<void *>(this),
                  static_cast<void *>(timer_));
    if (timer_) event_free(timer_);
    timer_ = nullptr;
}

unsigned IState::knockTtl() const {
    // One hop beyond the gateway: with 2 hops the limit is 3. The value 255, also used when
    // kMyself is not set, falls back to 5.
    const uint8_t hops = kMyself ? kMyself->gatewayHops() : 255;
    return hops == 255 ? 5u : hops + 1u;
}

void IState::send(uint16_t type) {
    evbuffer *b = headerOnly(type);
    worker_->send(b, kDefaultTTL);
    evbuffer_free(b);
}

void IState::knock() {
    // Toward the relay itself there is no mapping of the peer's to open, and
    // the relay would read the datagram as a malformed forward request.
    if (worker_->remote() && worker_->remote()->level == kLevelAgent) return;
    evbuffer *b = headerOnly(kKnock);
    worker_->send(b, knockTtl());
    evbuffer_free(b);
}

void IState::forward(uint16_t type) {
    // Built on the first call and sent unchanged on every later one, so type and all worker fields
    // count only that first time. Whatever the message should carry, fresh included, has to be set
    // before then.
    if (!message_) {
        message_ = evbuffer_new();
        Message m;
        m.type = type;
        if (worker_->fresh == 1) {
            Character *l = worker_->local(), *r = worker_->remote();
            const std::string name = remoteName(worker_);
            auto t = kTokens.find(name);
            m.hasToken = true;
            // Echoes the token last kept for this peer; 0 goes out when none is known.
            m.token = t != kTokens.end() ? t->second : 0;
            m.hasNat = true;
            m.senderNat = l->nat;
            m.receiverNat = r->nat;
            m.hasAim = l->address.isValid();
            m.aim = l->address;
            m.hasLevel = true;
            m.level = l->level;
            m.hasAgent = l->agent.isValid();
            m.agent = l->agent;
            m.hasOuter = l->outer.isValid();
            m.outer = l->outer;
            m.hasInner = l->inner.isValid();
            m.inner = l->inner;
            m.hasPrediction = true;
            m.prediction = worker_->own;
            if (kMyself) {
                for (uint8_t family = 0; family < 2; ++family) {
                    for (Character *c : kMyself->information(l->kind, family).characters) {
                        P2P_NET_DEBUG("[NET]append my character %s %d %d", c->address.toString().c_str(),
                                      c->level, c->nat);
                        CharacterRecord rec;
                        rec.kind = c->kind;
                        rec.family = c->family;
                        rec.nat = c->nat;
                        rec.level = c->level;
                        rec.address = c->address;
                        rec.agent = c->agent;
                        // Both addresses are of the family the record names.
                        if (rec.agent.family() != rec.address.family()) continue;
                        m.characters.push_back(rec);
                    }
                }
            }
        }
        build(message_, m);
    }
    worker_->forward(message_);
}

uint16_t IState::parsePacket(const uint8_t *data, size_t length) {
    P2P_NET_DEBUG("[NET]onResult get msg type:%x len:%zu", length >= 2 ? (data[0] << 8) | data[1] : 0,
                  length);
    Character *l = worker_->local(), *r = worker_->remote();
    Message m;
    // The message does not say which family its addresses have, so the local character's family
    // decides how they are read.
    const uint16_t type = parse(data, length, l && l->family == 1, &m);
    // An unreadable message changes nothing, and neither does one that arrives with no remote
    // character to update. Below, an attribute that was not sent leaves the earlier value in
    // place.
    if (type == 0 || !r) return type;
    if (m.hasToken) worker_->token = m.token;
    if (m.hasNat) r->nat = m.senderNat;
    if (m.hasAim) r->address = m.aim;
    if (m.hasLevel) r->level = m.level;
    if (m.hasAgent) r->agent = m.agent;
    if (m.hasOuter) r->outer = m.outer;
    if (m.hasInner) r->inner = m.inner;
    if (m.hasPrediction) {
        worker_->peer = m.prediction;
        r->step = m.prediction.step;
    }
    Peer *owner = r->owner;
    for (const CharacterRecord &rec : m.characters) {
        if (!owner || !rec.address.isValid()) continue;
        logger::debug("new character level %d, addr %s netType %d", rec.level, rec.address.toString().c_str(),
                      rec.nat);
        auto *c = new Character;
        c->kind = rec.kind;
        c->family = rec.family;
        c->nat = rec.nat;
        c->level = rec.level;
        c->address = rec.address;
        c->agent = rec.agent;
        owner->addCharacter(c);
    }
    P2P_NET_DEBUG("[NET]worker %p target aim %s", static_cast<void *>(worker_),
                  r->address.toString().c_str());
    return type;
}

size_t IState::receive(const uint8_t *data, size_t length) {
    Worker *w = worker_;
    Puncher *p = w->puncher();
    const double t = now();
    if (start_ > 0 && t > 0 && p) {
        // Smoothed with weight 0.2 for the new sample, the time since init(), and kept within 0.01
        // to 4 seconds. An rtt of 0.5 and a sample of 1.0 give 0.4 + 0.2 = 0.6.
        p->rtt = std::min(4.0, std::max(0.01, 0.8 * p->rtt + 0.2 * (t - start_)));
        P2P_NET_DEBUG("[NET]set now:%f startTime_:%f, rtt:%f", t, start_, p->rtt);
    }
    const uint16_t type = parsePacket(data, length);
    const bool opening = type == kInit || type == kTEcho;
    const std::string name = remoteName(w);
    // Both sides started at once: the one that orders first gives way, so one
    // of the two attempts survives even when both sit behind one relay.
    if (opening && w->fresh == 1 && w->side() == Worker::kActive && yieldsTo(*w->local(), *w->remote())) {
        P2P_NET_DEBUG("[NET]worker %p to passively", static_cast<void *>(w));
        return restartPassive(w, name, data, length);
    }
    if (opening && w->fresh > 2) {
        P2P_NET_DEBUG("[NET]worker %p new handshake", static_cast<void *>(w));
        auto tok = kTokens.find(name);
        // A worker further along restarts only if the token that parsePacket() just left in it
        // equals the one kept for the peer. Otherwise the opening message goes to the current
        // state like any other.
        if (tok != kTokens.end() && tok->second == w->token) return restartPassive(w, name, data, length);
    }
    // onResult() may have entered another state, so the timer is touched only if this one is still
    // current.
    if (onResult(type) && w->state() == this) {
        P2P_NET_DEBUG("[NET]%p State %p delete timer %p", static_cast<void *>(w), static_cast<void *>(this),
                      static_cast<void *>(timer_));
        if (timer_) event_free(timer_);
        timer_ = nullptr;
    }
    return length;
}

size_t IState::restartPassive(Worker *w, const std::string &name, const uint8_t *data, size_t length) {
    kTokens[name] = w->token;
    // With fresh no longer 1 or above 2, the nested receive() below cannot choose to restart
    // again, which bounds the recursion to one level.
    w->fresh = 0;
    w->turnPassive();
    w->enter(AwakeState);
    // The same datagram is handed to the new state, so the peer's opening message is answered now
    // and not only after it is repeated. The check against this guards the case where enter() did
    // not change the state.
    if (w->state() && w->state() != this) w->state()->receive(data, length);
    return length;
}

void predict(Worker *w, Detector *d) {
    Character *l = w->local();
    w->own.flag = l->nat & 0x08;
    w->own.step = static_cast<uint16_t>(l->step);
    // One step past the mapping just seen: an outer port of 40000 and a step of 2 announce start
    // 40002. The peer's predicted() then adds ten more steps to that.
    w->own.start = static_cast<uint16_t>(d->outer.port() + l->step);
    w->own.number = 10;
    P2P_NET_DEBUG("[NET]prediction start:%d step:%d number:%d", w->own.start, w->own.step, w->own.number);
}

}  // namespace punch
}  // namespace net
}  // namespace p2p
