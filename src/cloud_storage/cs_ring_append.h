#ifndef CS_RING_APPEND_H_
#define CS_RING_APPEND_H_

// The packers' way into the ring: a frame's bytes go straight into the ring's free space and
// become readable with one commit (one lock) when the frame is done.

#include <string.h>

#include "cs_muxer.h"

class CsRingAppend {
  public:
    // Starts a frame at the ring's tail.
    void begin(cs_rb_handle *rb) {
        rb_ = rb;
        pending_ = 0;
        refresh();
    }

    // Room for n bytes in one piece at the write position, or null.
    uint8_t *contiguous(uint32_t n) const { return piece_left_ >= n ? at_ : nullptr; }

    // The write position and the bytes free behind it in one piece (*n), or null when none.
    uint8_t *run(uint32_t *n) const {
        *n = rb_ ? piece_left_ : 0;
        return *n ? at_ : nullptr;
    }

    // Marks n bytes written at contiguous()'s or run()'s address.
    void advance(uint32_t n) { step(n); }

    // Copies bytes in, across the end of the storage if need be. False, and nothing written,
    // when the ring has no room for them.
    bool append(const void *data, uint32_t bytes) {
        if (!rb_) return false;
        if (left() < bytes && !(refresh(), left() >= bytes)) return false;
        const auto *src = static_cast<const uint8_t *>(data);
        while (bytes > 0) {
            const uint32_t n = bytes < piece_left_ ? bytes : piece_left_;
            memcpy(at_, src, n);
            step(n);
            src += n;
            bytes -= n;
        }
        return true;
    }

    // Bytes written this frame, not yet committed.
    uint32_t pending() const { return pending_; }

    // Rewrites n bytes this frame already wrote, from offset `at` of it. False when they lie
    // beyond what was written.
    bool patch(uint32_t at, const void *data, uint32_t n) {
        if (!rb_ || at > pending_ || n > pending_ - at) return false;
        cs_rb_space s{};
        nubra_cs_rb_write_space(rb_, &s);  // the frame begins at the write position
        const auto *src = static_cast<const uint8_t *>(data);
        while (n > 0) {
            // What lies past the first piece of the free space has wrapped to the start.
            uint8_t *p = at < s.first_len ? s.first + at : s.second + (at - s.first_len);
            const uint32_t room = at < s.first_len ? s.first_len - at : n;
            const uint32_t k = n < room ? n : room;
            memcpy(p, src, k);
            at += k;
            src += k;
            n -= k;
        }
        return true;
    }

    // Publishes the frame's bytes and counts them in the segment.
    void commit(cs_mux_file_info *info) {
        if (rb_ && pending_ && nubra_cs_rb_write_commit(rb_, pending_) == RB_OK)
            info->total_size += static_cast<int32_t>(pending_);
        pending_ = 0;
        rb_ = nullptr;
        piece_left_ = next_len_ = 0;
    }

  private:
    uint32_t left() const { return piece_left_ + next_len_; }

    // Looks at the free space again behind what this frame already wrote.
    void refresh() {
        cs_rb_space s{};
        nubra_cs_rb_write_space(rb_, &s);
        uint32_t skip = pending_;
        const uint32_t in_first = skip < s.first_len ? skip : s.first_len;
        skip -= in_first;
        if (in_first < s.first_len) {
            at_ = s.first + in_first;
            piece_left_ = s.first_len - in_first;
            next_ = s.second;
            next_len_ = s.second_len;
        } else {
            at_ = s.second + skip;
            piece_left_ = s.second_len - skip;
            next_ = nullptr;
            next_len_ = 0;
        }
    }

    void step(uint32_t n) {
        at_ += n;
        piece_left_ -= n;
        pending_ += n;
        if (piece_left_ == 0 && next_len_) {
            at_ = next_;
            piece_left_ = next_len_;
            next_ = nullptr;
            next_len_ = 0;
        }
    }

    // Plain fields: the packers' records holding this are cleared with memset.
    cs_rb_handle *rb_;
    uint8_t *at_;
    uint32_t piece_left_;
    uint8_t *next_;
    uint32_t next_len_;
    uint32_t pending_;  // written this frame, not yet committed
};

#endif  // CS_RING_APPEND_H_
