#ifndef EK_DM_SYNC_LIMIT_H_
#define EK_DM_SYNC_LIMIT_H_

// The device-model sync limit: at most ten syncs in any 100 s. It counts on the clock its
// caller passes; the connection core passes the monotonic clock, so a step of the wall clock
// (the SDK itself sets it from the cloud time) neither refuses nor frees syncs.

#include <stdint.h>

class EkSyncLimit {
  public:
    static constexpr int kSyncs = 10;
    static constexpr int64_t kWindowS = 100;

    // True, and the sync counted, when one more fits at now_s; else false with the seconds
    // left until one does in *wait_s. The oldest of the ten counted syncs decides (the first
    // one on ties); places never used count as older than any.
    bool admit(int64_t now_s, int *wait_s) {
        int oldest = 0;
        for (int i = 1; i < kSyncs; ++i)
            if (older(i, oldest)) oldest = i;
        if (used_[oldest] && now_s - at_[oldest] < kWindowS) {
            if (wait_s) *wait_s = static_cast<int>(kWindowS - (now_s - at_[oldest]));
            return false;
        }
        at_[oldest] = now_s;
        used_[oldest] = true;
        return true;
    }

    void reset() {
        for (int i = 0; i < kSyncs; ++i) used_[i] = false;
    }

  private:
    bool older(int a, int b) const {
        if (used_[a] != used_[b]) return !used_[a];
        return used_[a] && at_[a] < at_[b];
    }

    int64_t at_[kSyncs] = {};
    bool used_[kSyncs] = {};
};

#endif  // EK_DM_SYNC_LIMIT_H_
