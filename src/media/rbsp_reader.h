#ifndef MEDIA_RBSP_READER_H_
#define MEDIA_RBSP_READER_H_

// The parameter-set parsers' view of the bit reader over the payload of one NAL unit:
// emulation-prevention bytes (00 00 03) are dropped, no read goes past the NAL, and
// once a read fails ok() stays false.

#include <cstddef>
#include <cstdint>

#include "mpeg4_bits.h"

namespace media {

class RbspReader {
  public:
    RbspReader(const uint8_t *data, size_t size) { mpeg4_bits_init(&bits_, data, size, 1); }

    uint32_t u(int bits) { return mpeg4_bits_read(&bits_, bits); }
    bool flag() { return u(1) != 0; }
    void skip(int bits) { mpeg4_bits_skip(&bits_, size_t(bits)); }
    uint32_t ue() { return mpeg4_bits_read_ue(&bits_); }
    int32_t se() { return mpeg4_bits_read_se(&bits_); }
    // An unsigned Exp-Golomb value that must not exceed `max`; a larger one fails the reader.
    uint32_t ue_max(uint32_t max) {
        const uint32_t v = ue();
        if (v > max) fail();
        return ok() ? v : 0;
    }
    void fail() { bits_.error = 1; }
    bool ok() const { return !bits_.error; }

  private:
    mpeg4_bits_t bits_;
};

}  // namespace media

#endif  // MEDIA_RBSP_READER_H_
