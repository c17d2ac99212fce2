// Route tree of a socket: a byte radix tree from a datagram's leading bytes
// (its feature) to the bus that takes it. Lookups return the value of the
// deepest node on the key's path that has one (longest-prefix match).
#ifndef P2P_NET_TRIE_H_
#define P2P_NET_TRIE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/object.h"

namespace p2p {

namespace net {
class Bus;
}

// Byte-keyed table with separate chaining. The bucket count walks a list of
// primes: it grows when entries/buckets exceeds 0.75 and shrinks below 0.5
// (tested after each insert). Values are not owned.
template <class T>
class HashTable : public Object {
  public:
    struct Entry {
        uint8_t key;
        T *value;
        Entry *next;
    };

    HashTable() { initialised(HashTable::init(), "HashTable"); }
    ~HashTable() override { HashTable::destroy(); }
    HashTable(const HashTable &) = delete;
    HashTable &operator=(const HashTable &) = delete;

    int init() override {
        index_ = 0;
        buckets_ = kPrimes[0];
        count_ = 0;
        table_ = new Entry *[buckets_]();
        return 0;
    }
    int destroy() override {
        if (!table_) return 0;
        for (unsigned b = 0; b < buckets_; ++b) {
            for (Entry *e = table_[b]; e;) {
                Entry *next = e->next;
                delete e;
                e = next;
            }
        }
        delete[] table_;
        table_ = nullptr;
        count_ = 0;
        return 0;
    }

    // A value under the same key is replaced (its entry freed, the value kept).
    void insert(uint8_t key, T *value) {
        Entry **slot = &table_[key % buckets_];
        for (; *slot; slot = &(*slot)->next) {
            if ((*slot)->key == key) {
                (*slot)->value = value;
                return;
            }
        }
        *slot = new Entry{key, value, nullptr};
        ++count_;
        const float load = static_cast<float>(count_) / static_cast<float>(buckets_);
        if (load > 0.75f && index_ + 1u < kPrimeCount) {
            rehash(static_cast<uint8_t>(index_ + 1));
        } else if (load < 0.5f && index_ > 0) {
            rehash(static_cast<uint8_t>(index_ - 1));
        }
    }

    T *find(uint8_t key) const {
        for (Entry *e = table_[key % buckets_]; e; e = e->next)
            if (e->key == key) return e->value;
        return nullptr;
    }

    // Takes the entry out; returns its value (null when absent).
    T *remove(uint8_t key) {
        for (Entry **slot = &table_[key % buckets_]; *slot; slot = &(*slot)->next) {
            if ((*slot)->key != key) continue;
            Entry *e = *slot;
            T *value = e->value;
            *slot = e->next;
            delete e;
            --count_;
            return value;
        }
        return nullptr;
    }

    template <class F>
    void each(F f) const {
        for (unsigned b = 0; b < buckets_; ++b)
            for (Entry *e = table_[b]; e; e = e->next) f(e->key, e->value);
    }

    // A node may have a child for every byte value: 256 entries, so wider than a byte.
    size_t size() const { return count_; }
    unsigned buckets() const { return buckets_; }

    static constexpr unsigned kPrimeCount = 54;
    static constexpr uint8_t kPrimes[kPrimeCount] = {
        2,   3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,  61,
        67,  71,  73,  79,  83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151,
        157, 163, 167, 173, 179, 181, 191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251};

  private:
    void rehash(uint8_t index) {
        const unsigned count = kPrimes[index];
        Entry **table = new Entry *[count]();
        for (unsigned b = 0; b < buckets_; ++b) {
            for (Entry *e = table_[b]; e;) {
                Entry *next = e->next;
                Entry **slot = &table[e->key % count];
                while (*slot) slot = &(*slot)->next;
                e->next = nullptr;
                *slot = e;
                e = next;
            }
        }
        delete[] table_;
        table_ = table;
        index_ = index;
        buckets_ = static_cast<uint8_t>(count);
    }

    uint8_t index_ = 0;
    uint8_t buckets_ = 2;
    size_t count_ = 0;
    Entry **table_ = nullptr;
};

namespace net {

class Trie : public Object {
  public:
    static Trie *create(const uint8_t *label = nullptr, size_t length = 0);
    ~Trie() override { Trie::destroy(); }

    int init() override { return 0; }
    // Deletes the whole subtree below this node.
    int destroy() override;

    Bus *find(const uint8_t *key, size_t length) const;
    void insert(const uint8_t *key, size_t length, Bus *bus);
    // True when this node holds nothing worth keeping (the caller may drop it).
    bool remove(const uint8_t *key, size_t length);

    Bus *value() const { return value_; }
    size_t children() const { return children_.size(); }
    const std::vector<uint8_t> &label() const { return label_; }
    Trie *child(uint8_t first) const { return children_.find(first); }

  private:
    Trie() { initialised(Trie::init(), "Trie"); }
    bool labelPrefixes(const uint8_t *key, size_t length) const;

    std::vector<uint8_t> label_;
    Bus *value_ = nullptr;
    HashTable<Trie> children_;
};

}  // namespace net
}  // namespace p2p

#endif  // P2P_NET_TRIE_H_
