/*
 * Maps a key's leading bytes to a bus through a compressed radix tree. Insert, find and remove
 * consume a child's label and recurse on the rest, so a key that has run out names the current
 * node. Insert splits labels where keys part and remove joins them again; each child stays filed
 * under its label's first byte.
 */
#include "net/trie.h"

#include <algorithm>

#include "net/bus.h"
#include "net/state.h"

namespace p2p {
namespace net {

Trie *Trie::create(const uint8_t *label, size_t length) {
    Trie *t = named(new Trie, "Trie");
    if (label && length) t->label_.assign(label, label + length);
    return t;
}

int Trie::destroy() {
    children_.each([](uint8_t, Trie *child) { delete child; });
    children_.destroy();
    // The table is null after destroy(), so a fresh one is needed before this node can be searched
    // or filled again.
    children_.init();
    value_ = nullptr;
    return 0;
}

bool Trie::labelPrefixes(const uint8_t *key, size_t length) const {
    return label_.size() <= length && std::equal(label_.begin(), label_.end(), key);
}

Bus *Trie::find(const uint8_t *key, size_t length) const {
    if (length == 0) return value_;
    const Trie *child = children_.find(key[0]);
    if (child && child->labelPrefixes(key, length)) {
        Bus *deeper = child->find(key + child->label_.size(), length - child->label_.size());
        if (deeper) return deeper;
    }
    // With buses at "ab" and "abcd", the key "abcx" fails on the label "cd" and falls back to the
    // bus at "ab".
    return value_;
}

void Trie::insert(const uint8_t *key, size_t length, Bus *bus) {
    if (length == 0) {
        Bus *old = value_;
        value_ = bus;
        // The new bus takes the route before the parked one goes: the wait bus
        // unregisters itself on deletion and must find the route no longer its own.
        if (old && old != bus && kWaitBuses.erase(old)) delete old;
        return;
    }
    Trie *child = children_.find(key[0]);
    size_t common = length;
    if (!child) {
        child = Trie::create(key, length);
        children_.insert(key[0], child);
    } else {
        const auto &l = child->label_;
        common = static_cast<size_t>(
            std::mismatch(l.begin(), l.begin() + static_cast<long>(std::min(l.size(), length)), key).first -
            l.begin());
        // Inserting "abxy" over the label "abcd" gives common 2: a middle node "ab" takes over the
        // slot, the old child keeps "cd" below it, and "xy" goes in beside that.
        if (common < l.size()) {
            Trie *middle = Trie::create(key, common);
            child->label_.erase(child->label_.begin(), child->label_.begin() + static_cast<long>(common));
            middle->children_.insert(child->label_[0], child);
            children_.insert(key[0], middle);
            child = middle;
        }
    }
    child->insert(key + common, length - common, bus);
}

bool Trie::remove(const uint8_t *key, size_t length) {
    if (length == 0) {
        value_ = nullptr;
        // Without a value, a node with one child only lengthens a path, so the caller can merge it
        // away.
        return children_.size() < 2;
    }
    Trie *child = children_.find(key[0]);
    if (child && child->labelPrefixes(key, length) &&
        child->remove(key + child->label_.size(), length - child->label_.size())) {
        children_.remove(key[0]);
        // Gathered first, because removing entries inside each() would free the one being walked.
        std::vector<Trie *> grand;
        child->children_.each([&](uint8_t, Trie *g) { grand.push_back(g); });
        for (Trie *g : grand) {
            // Detached under its old first byte before the label grows; left in place, it would be
            // deleted along with child.
            child->children_.remove(g->label_[0]);
            g->label_.insert(g->label_.begin(), child->label_.begin(), child->label_.end());
            children_.insert(key[0], g);
        }
        delete child;
    }
    if (value_) return false;
    return children_.size() < 2;
}

}  // namespace net
}  // namespace p2p
