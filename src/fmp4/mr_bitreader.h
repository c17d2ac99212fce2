#ifndef MR_BITREADER_H_
#define MR_BITREADER_H_

// Bit reader over the payload of one NAL unit. Emulation-prevention bytes
// (00 00 03) are dropped on the fly, and no read goes past the NAL: once the
// bits run out every read yields 0 and ok() turns false for good.

#include <stddef.h>
#include <stdint.h>

namespace mr {

class RbspReader {
  public:
    RbspReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    uint32_t u(int bits) {
        uint32_t v = 0;
        for (int i = 0; i < bits; ++i) {
            if (cur_bits_ == 0 && !load()) return 0;
            v = v << 1 | ((cur_ >> --cur_bits_) & 1u);
        }
        return v;
    }
    bool flag() { return u(1) != 0; }
    void skip(int bits) {
        for (; bits > 32 && ok_; bits -= 32) u(32);
        u(bits);
    }
    // Exp-Golomb, unsigned: at most 31 leading zeros.
    uint32_t ue() {
        int zeros = 0;
        while (ok_ && u(1) == 0) {
            if (ok_ && ++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        if (!ok_) return 0;
        return uint32_t((uint64_t(1) << zeros) - 1 + u(zeros));
    }
    int32_t se() {
        const int64_t k = ue();
        return int32_t((k & 1) ? (k + 1) / 2 : -(k / 2));
    }
    // An unsigned Exp-Golomb value that must not exceed `max`; a larger one fails the reader.
    uint32_t ue_max(uint32_t max) {
        const uint32_t v = ue();
        if (v > max) ok_ = false;
        return ok_ ? v : 0;
    }
    void fail() { ok_ = false; }
    bool ok() const { return ok_; }

  private:
    bool load() {
        if (!ok_ || pos_ >= size_) return ok_ = false;
        uint8_t b = data_[pos_++];
        if (zeros_ >= 2 && b == 3) {  // emulation prevention
            zeros_ = 0;
            if (pos_ >= size_) return ok_ = false;
            b = data_[pos_++];
        }
        zeros_ = b == 0 ? zeros_ + 1 : 0;
        cur_ = b;
        cur_bits_ = 8;
        return true;
    }

    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
    int zeros_ = 0;
    uint32_t cur_ = 0;
    int cur_bits_ = 0;
    bool ok_ = true;
};

}  // namespace mr

#endif  // MR_BITREADER_H_
