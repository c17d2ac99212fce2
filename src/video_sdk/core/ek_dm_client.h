#ifndef EK_DM_CLIENT_H_
#define EK_DM_CLIENT_H_

// The clients of the running connection as the SDK's other modules use them. A lease holds the
// connection core's client lock shared: while one lives the core cannot take the clients away,
// and a client it took away (before destroying it) is never handed out again. Take a lease for
// each use and let it go before any wait, so the core is never held up by it.

#include <stdint.h>

class EkClientLease {
  public:
    EkClientLease();
    ~EkClientLease();
    EkClientLease(const EkClientLease &) = delete;
    EkClientLease &operator=(const EkClientLease &) = delete;

    // The clients of the running connection; null while offline.
    void *mqtt() const { return mqtt_; }
    void *tpl() const { return tpl_; }
    // The MQTT client that lives, also while it reconnects (null before the first connection
    // and once it was taken away for good).
    void *live_mqtt() const { return live_mqtt_; }
    // Which MQTT client of the core lives (made and not yet taken away), counting from 1; 0 when
    // none does. Something made on one client (a firmware handle) is of no use on the next one,
    // whatever its address.
    uint64_t generation() const { return generation_; }
    // Whether the client of `generation` lives (it may be reconnecting), and whether it runs.
    bool alive(uint64_t generation) const { return generation != 0 && generation == generation_; }
    bool runs(uint64_t generation) const { return mqtt_ != nullptr && alive(generation); }

  private:
    void *mqtt_;
    void *tpl_;
    void *live_mqtt_;
    uint64_t generation_;
};

#endif  // EK_DM_CLIENT_H_
