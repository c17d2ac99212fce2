// What the net layer reads from the network: STUN answer bodies, peer names
// and the route tree that picks the bus for a datagram. The first byte picks
// the target; the tree is checked against a plain longest-prefix model.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/looper.h"
#include "net/bus.h"
#include "net/detector.h"
#include "net/peer.h"
#include "net/stun.h"
#include "net/trie.h"

using namespace p2p;
using namespace p2p::net;

namespace {

// Feeds one answer body to a detector's sensor. The first byte sets the detector's mode, 0 to 3,
// and the rest is the body; with no input the mode is 0 and the body is empty.
void stunAnswer(const uint8_t *data, size_t size) {
    static Application *app = Application::with("sync");
    (void)app;
    std::unique_ptr<Detector> d(Detector::create());
    d->mode = size ? data[0] % 4 : 0;
    stun::ISensor *s = stun::ISensor::create(stun::kAccess);
    s->setDetector(d.get());
    d->sensor = s;
    s->receive(size ? data + 1 : data, size ? size - 1 : 0, kEmptyAddr);
    // The detector goes before the flush, so work its destruction defers falls to this input and
    // not the next.
    d.reset();
    defer::flush();
}

void peerName(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const bool valid = Peer::isValidName(text);
    std::unique_ptr<Peer> p(Peer::create());
    // Set even when the name is invalid, so that the decoder meets bad names too; only the round
    // trip below needs a valid one.
    p->setName(text);
    if (!valid) return;
    // A valid name rebuilt from the addresses it gave decodes to the same bytes.
    std::unique_ptr<Peer> q(Peer::create());
    const Peer::Information &info = p->getInfo();
    q->addAddress(info.outer, kLevelOuter, info.kind);
    q->addAddress(info.agent, kLevelAgent, info.kind);
    // Texts over 30 characters are decoded into 38 bytes, shorter ones into 14.
    const size_t n = text.size() > 30 ? 38 : 14;
    std::vector<uint8_t> a(n), b(n);
    if (fromBase62(text, a.data(), n) != 0 || fromBase62(q->name(), b.data(), n) != 0 || a != b) abort();
}

// Replays records of op byte, length byte and key on the tree and the model. The buses are
// declared first, so they outlive the tree that points to them.
void routes(const uint8_t *data, size_t size) {
    std::vector<std::unique_ptr<Bus>> buses;
    for (int i = 0; i < 4; ++i) buses.emplace_back(new Bus(nullptr));
    std::unique_ptr<Trie> t(Trie::create());
    std::map<std::string, Bus *> model;
    size_t pos = 0;
    while (pos + 2 <= size) {
        // Op 6 inserts (6 % 3 = 0) the third bus (6 / 3 % 4 = 2); a length byte of 9 gives a
        // 4-byte key.
        const uint8_t op = data[pos], len = data[pos + 1] % 5;
        pos += 2;
        if (pos + len > size) break;
        const std::string key(reinterpret_cast<const char *>(data + pos), len);
        pos += len;
        const auto *k = reinterpret_cast<const uint8_t *>(key.data());
        switch (op % 3) {
            case 0:
                t->insert(k, key.size(), buses[op / 3 % 4].get());
                // A repeated key replaces its bus here, so the tree must do the same.
                model[key] = buses[op / 3 % 4].get();
                break;
            case 1:
                t->remove(k, key.size());
                // Erasing an absent key changes nothing, and the tree must agree.
                model.erase(key);
                break;
            default: {
                Bus *want = nullptr;
                // Prefixes grow from the empty key to the whole one, so the last hit is the
                // longest; without a hit the tree must return null.
                for (size_t l = 0; l <= key.size(); ++l) {
                    auto it = model.find(key.substr(0, l));
                    if (it != model.end()) want = it->second;
                }
                if (t->find(k, key.size()) != want) abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    switch (data[0] % 3) {
        case 0:
            stunAnswer(data + 1, size - 1);
            break;
        case 1:
            peerName(data + 1, size - 1);
            break;
        default:
            routes(data + 1, size - 1);
            break;
    }
    return 0;
}
