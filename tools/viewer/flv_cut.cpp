/*
 * Buffers incoming stream bytes and writes them out one whole unit at a time, the header first and
 * then tag after tag. feed() appends and writes from the front as long as unitSize() knows a size
 * the buffer covers, while finish() writes whatever is left.
 */
#include "flv_cut.h"

#include <cstring>

namespace viewer {

namespace {

constexpr size_t kHeaderMin = 9;
constexpr size_t kTagHeader = 11;
constexpr size_t kTrailer = 4;  // PreviousTagSize
// A header size field beyond this is not an FLV stream we could cut.
constexpr uint32_t kHeaderMax = 1024;

uint32_t be(const std::string &s, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

}  // namespace

size_t FlvCut::unitSize() const {
    if (!headerDone_) {
        if (pending_.size() < kHeaderMin) return 0;
        // A header size of 9 makes a first unit of 9 + 4 = 13 bytes.
        return be(pending_, 5, 4) + kTrailer;
    }
    if (pending_.size() < kTagHeader) return 0;
    // A data size of 100 makes a unit of 11 + 100 + 4 = 115 bytes.
    return kTagHeader + be(pending_, 1, 3) + kTrailer;
}

FlvCut::Result FlvCut::put(size_t n) {
    if (n && fwrite(pending_.data(), 1, n, out_) != n) return kWriteFailed;
    written_ += n;
    pending_.erase(0, n);
    return kOk;
}

FlvCut::Result FlvCut::feed(const uint8_t *data, size_t len) {
    pending_.append(reinterpret_cast<const char *>(data), len);
    if (!headerDone_ && written_ == 0) {
        // Compares what has arrived, so a wrong stream is refused from its first byte.
        const size_t n = std::min<size_t>(pending_.size(), 3);
        if (memcmp(pending_.data(), "FLV", n) != 0) return kNotFlv;
        if (pending_.size() >= kHeaderMin) {
            const uint32_t h = be(pending_, 5, 4);
            if (h < kHeaderMin || h > kHeaderMax) return kNotFlv;
        }
    }
    for (;;) {
        const size_t unit = unitSize();
        if (unit == 0 || pending_.size() < unit) break;
        if (put(unit) != kOk) return kWriteFailed;
        if (headerDone_)
            ++tags_;
        else
            headerDone_ = true;
    }
    return kOk;
}

FlvCut::Result FlvCut::finish() {
    return put(pending_.size());
}

}  // namespace viewer
