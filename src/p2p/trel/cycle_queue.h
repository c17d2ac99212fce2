// Ring buffer that grows by doubling up to a ceiling and overwrites once it is
// there; it keeps one slot free, so it holds capacity minus one items.
#ifndef P2P_TREL_CYCLE_QUEUE_H_
#define P2P_TREL_CYCLE_QUEUE_H_

#include <cstddef>
#include <vector>

#include "core/object.h"

namespace p2p {

// N is the starting capacity and M the ceiling. Items run from head_ up to, but not including,
// tail_, wrapping at the end. Equal indexes mean empty, which is why a slot stays free: a
// completely filled ring would look the same.
template <class T, size_t N, size_t M>
class CycleQueue : public Object {
    static_assert(N >= 2 && M >= N, "capacity bounds");

  public:
    CycleQueue() : slots_(N) { initialised(CycleQueue::init(), "CycleQueue"); }
    ~CycleQueue() override { CycleQueue::destroy(); }

    static CycleQueue *create() { return named(new CycleQueue, "CycleQueue"); }

    bool empty() const { return head_ == tail_; }
    bool full() const { return next(tail_) == head_; }
    // Adding the capacity first keeps the unsigned subtraction from wrapping: with 8 slots, head_
    // 6 and tail_ 2 it gives (2 + 8 - 6) % 8 = 4.
    size_t size() const { return (tail_ + slots_.size() - head_) % slots_.size(); }
    size_t capacity() const { return slots_.size(); }

    // Counts from the oldest item; i must be below size(), as nothing here checks it.
    T &operator[](size_t i) { return slots_[(head_ + i) % slots_.size()]; }
    const T &operator[](size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
    T &front() { return slots_[head_]; }
    T &back() { return slots_[(tail_ + slots_.size() - 1) % slots_.size()]; }

    void push_back(const T &v) {
        // At the ceiling the oldest item makes room, whereas push_front gives up the newest.
        if (full() && !grow()) pop_front();
        slots_[tail_] = v;
        tail_ = next(tail_);
    }
    void push_front(const T &v) {
        if (full() && !grow()) pop_back();
        head_ = (head_ + slots_.size() - 1) % slots_.size();
        slots_[head_] = v;
    }
    void pop_back() {
        if (empty()) return;
        tail_ = (tail_ + slots_.size() - 1) % slots_.size();
        // Overwritten with a default value so that the slot no longer holds on to the item's
        // resources.
        slots_[tail_] = T();
    }
    void pop_front() {
        if (empty()) return;
        slots_[head_] = T();
        head_ = next(head_);
    }
    void append(size_t n, const T &v) {
        for (size_t i = 0; i < n; ++i) push_back(v);
    }
    void remove(size_t n) {
        for (size_t i = 0; i < n && !empty(); ++i) pop_front();
    }
    void resize(size_t n) {
        if (n > M) n = M;
        // Only growth is done; a smaller or equal request leaves the ring as it is.
        if (n <= slots_.size()) return;
        std::vector<T> grown(n);
        const size_t count = size();
        // Copied in logical order, so the wrapped part is straightened out and head_ can restart
        // at 0.
        for (size_t i = 0; i < count; ++i) grown[i] = (*this)[i];
        slots_.swap(grown);
        head_ = 0;
        tail_ = count;
    }
    void reset() {
        for (auto &s : slots_) s = T();
        head_ = tail_ = 0;
    }

  private:
    size_t next(size_t i) const { return (i + 1) % slots_.size(); }
    bool grow() {
        if (slots_.size() >= M) return false;
        // The doubled size is clamped to M by resize: 4 slots with M = 6 become 6, not 8.
        resize(slots_.size() * 2);
        return true;
    }

    std::vector<T> slots_;
    size_t head_ = 0;
    size_t tail_ = 0;
};

}  // namespace p2p

#endif  // P2P_TREL_CYCLE_QUEUE_H_
