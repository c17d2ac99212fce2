// Keeps an FLV stream whole at the point where the viewer stops reading it:
// bytes go to the file only up to the last complete tag, so a run ended by its
// time or byte bound leaves a file that ends on a tag boundary.
//
//   FLV header  "FLV" version flags header-size(4)   then PreviousTagSize0 (4)
//   each tag    type(1) data-size(3) timestamp(3+1) stream-id(3) data  PreviousTagSize(4)
#ifndef TOOLS_VIEWER_FLV_CUT_H_
#define TOOLS_VIEWER_FLV_CUT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace viewer {

class FlvCut {
  public:
    enum Result { kOk = 0, kNotFlv = 1, kWriteFailed = 2 };

    explicit FlvCut(FILE *out) : out_(out) {}

    // Takes the next deciphered bytes; writes every unit that is now complete.
    Result feed(const uint8_t *data, size_t len);
    // The stream ended on its own: the tail, complete or not, is written too.
    Result finish();

    uint64_t written() const { return written_; }
    uint64_t tags() const { return tags_; }
    // Bytes held back because their tag is not complete yet.
    size_t pending() const { return pending_.size(); }

  private:
    // Size of the unit at the front of pending_, 0 when not known yet.
    size_t unitSize() const;
    Result put(size_t n);

    FILE *out_;
    std::string pending_;
    bool headerDone_ = false;
    uint64_t written_ = 0;
    uint64_t tags_ = 0;
};

}  // namespace viewer

#endif  // TOOLS_VIEWER_FLV_CUT_H_
