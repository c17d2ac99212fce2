// The route tree: longest-prefix lookups, node splits and merges, the wait-bus
// replacement, and its byte-keyed hash table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/utils.h"
#include "net/bus.h"
#include "net/socket.h"
#include "net/state.h"
#include "net/trie.h"
#include "net_test_support.h"
#include "p2p_test_support.h"

using namespace p2p;
using namespace p2p::net;

namespace {

const uint8_t *bytes(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

std::string label(const Trie *t) {
    return std::string(t->label().begin(), t->label().end());
}

}  // namespace

TEST(P2pTrie, LongestPrefixLookups) {
    Bus b1(nullptr), b2(nullptr), b3(nullptr);
    std::unique_ptr<Trie> t(Trie::create());
    t->insert(bytes("\x05"), 1, &b1);
    t->insert(bytes("\x05\x04"), 2, &b2);
    t->insert(bytes("zz"), 2, &b3);
    struct Case {
        std::string key;
        Bus *want;
    };
    const Case cases[] = {
        {std::string("\x05\x04\x00\x09", 4), &b2},  // the longer route wins
        {"\x05\x01", &b1},                          // falls back to the shorter one
        {"\x05", &b1},
        {"\x04\x05", nullptr},
        {"z", nullptr},  // a partial label is no match
        {"zz", &b3},
        {"zzz", &b3},  // a value is reachable with longer keys
        {"", nullptr},
    };
    for (const Case &c : cases)
        EXPECT_EQ(t->find(bytes(c.key), c.key.size()), c.want) << conv::toHex(bytes(c.key), c.key.size());
}

TEST(P2pTrie, SplitsAndMerges) {
    Bus b1(nullptr), b2(nullptr);
    std::unique_ptr<Trie> t(Trie::create());
    t->insert(bytes("abc"), 3, &b1);
    ASSERT_EQ(t->children(), 1u);
    EXPECT_EQ(label(t->child('a')), "abc");

    t->insert(bytes("abd"), 3, &b2);
    const Trie *ab = t->child('a');
    ASSERT_NE(ab, nullptr);
    EXPECT_EQ(label(ab), "ab");
    EXPECT_EQ(ab->value(), nullptr);
    ASSERT_EQ(ab->children(), 2u);
    EXPECT_EQ(label(ab->child('c')), "c");
    EXPECT_EQ(label(ab->child('d')), "d");
    EXPECT_EQ(t->find(bytes("ab"), 2), nullptr);
    EXPECT_EQ(t->find(bytes("abd"), 3), &b2);

    t->remove(bytes("abd"), 3);
    ASSERT_EQ(t->children(), 1u);
    EXPECT_EQ(label(t->child('a')), "abc");
    EXPECT_EQ(t->child('a')->children(), 0u);
    EXPECT_EQ(t->find(bytes("abc"), 3), &b1);
    EXPECT_EQ(t->find(bytes("abd"), 3), nullptr);

    // A node that keeps a value is not merged away.
    t->insert(bytes("ab"), 2, &b2);
    t->insert(bytes("abx"), 3, &b2);
    t->remove(bytes("abx"), 3);
    EXPECT_EQ(t->find(bytes("ab"), 2), &b2);
    EXPECT_EQ(t->find(bytes("abc"), 3), &b1);
    t->remove(bytes("abc"), 3);
    t->remove(bytes("ab"), 2);
    EXPECT_EQ(t->children(), 0u);
}

// A node may have a child for every byte value; removing the value of such a
// node must not take it for a node of fewer than two children.
TEST(P2pTrie, ChildForEveryByte) {
    Bus parent(nullptr), leaf(nullptr);
    std::unique_ptr<Trie> t(Trie::create());
    t->insert(bytes("A"), 1, &parent);
    for (int b = 0; b < 256; ++b) {
        const uint8_t key[2] = {'A', static_cast<uint8_t>(b)};
        t->insert(key, 2, &leaf);
    }
    EXPECT_EQ(t->child('A')->children(), 256u);
    t->remove(bytes("A"), 1);
    EXPECT_EQ(t->children(), 1u);
    for (int b = 0; b < 256; ++b) {
        const uint8_t key[3] = {'A', static_cast<uint8_t>(b), 0};
        ASSERT_EQ(t->find(key, 3), &leaf) << b;
    }
    EXPECT_EQ(t->find(bytes("A"), 1), nullptr);
}

TEST(P2pTrie, HashTableKeepsItsLoadAndEveryEntry) {
    HashTable<int> table;
    EXPECT_EQ(table.buckets(), 2u);
    std::vector<int> values(256);
    for (int k = 0; k < 256; ++k) {
        table.insert(static_cast<uint8_t>(k), &values[k]);
        const double load = static_cast<double>(table.size()) / table.buckets();
        // Between the two thresholds, unless the prime list has run out.
        if (table.buckets() < 251) {
            EXPECT_LE(load, 0.75) << k;
        }
        for (int j = 0; j <= k; ++j)
            ASSERT_EQ(table.find(static_cast<uint8_t>(j)), &values[j]) << k << " " << j;
    }
    EXPECT_EQ(table.buckets(), 251u);
    EXPECT_EQ(table.size(), 256u);
    int other = 0;
    table.insert(7, &other);  // same key: replaced, not added
    EXPECT_EQ(table.size(), 256u);
    EXPECT_EQ(table.find(7), &other);
    EXPECT_EQ(table.remove(7), &other);
    EXPECT_EQ(table.find(7), nullptr);
    EXPECT_EQ(table.remove(7), nullptr);
}

namespace {

// Parks a route the way the connection's wait bus does: registers in its
// constructor, unregisters in its destructor.
class ParkedBus : public Bus {
  public:
    ParkedBus(Socket *s, const Address &from, bool *gone) : Bus(s), from_(from), gone_(gone) {
        socket_->regist(from_, &TRELBus::kFeature, 1, this);
        kWaitBuses.insert(this);
    }
    ~ParkedBus() override {
        *gone_ = true;
        kWaitBuses.erase(this);
        socket_->unregist(from_, &TRELBus::kFeature, 1, this);
    }

  private:
    Address from_;
    bool *gone_;
};

}  // namespace

// A new registration on a parked route deletes the parked bus, which then finds
// the route no longer its own and leaves the new one in place.
TEST(P2pTrie, NewRouteReplacesWaitBus) {
    p2p_test::Engine engine;
    UdpSocket *s = UdpSocket::create();
    s->incref();
    const Address remote = p2p_test::addr("127.0.0.1:4000");
    bool gone = false;
    new ParkedBus(s, remote, &gone);
    EXPECT_EQ(kWaitBuses.size(), 1u);
    {
        TRELBus fresh(s, remote);
        EXPECT_TRUE(gone);
        EXPECT_TRUE(kWaitBuses.empty());
        const uint8_t probe[] = {0x05, 0x01};
        ASSERT_NE(s->routes(remote), nullptr);
        EXPECT_EQ(s->routes(remote)->find(probe, 2), &fresh);

        // An ordinary bus so replaced is left to its owner.
        Bus other(s);
        s->regist(remote, &TRELBus::kFeature, 1, &other);
        EXPECT_EQ(s->routes(remote)->find(probe, 2), &other);
        s->regist(remote, &TRELBus::kFeature, 1, &fresh);
    }
    EXPECT_EQ(s->routes(remote), nullptr);
    s->decref();
}
