// A box-writer state over a growable, seekable vector, for tests of single box writers.
#pragma once

#include <string.h>

#include "fmp4_test_util.h"
#include "mov_internal.h"

namespace fmp4test {

// Keeps the box writers' output in memory: their callbacks share one byte vector and one position,
// reached through io.param. The constructor stores pointers to the object itself and to its track
// in mov, so a copy would still point at the source; copying is deleted.
struct BoxSink {
    Bytes buf;
    size_t pos = 0;
    mov_t mov{};
    mov_mvhd_t mvhd{};
    mov_track_t track{};

    BoxSink() {
        mov.io.io = mov_buffer_t{nullptr, &BoxSink::write, &BoxSink::seek, &BoxSink::tell, nullptr};
        mov.io.param = this;
        mvhd.next_track_ID = 1;
        mov.track = &track;
    }
    ~BoxSink() { mr_mov_free_track(&track); }
    BoxSink(const BoxSink &) = delete;
    BoxSink &operator=(const BoxSink &) = delete;

    static int write(void *p, const void *d, uint64_t n) {
        auto *s = static_cast<BoxSink *>(p);
        // Grow only past the end; after a seek back the same call overwrites bytes in place.
        if (s->pos + n > s->buf.size()) s->buf.resize(s->pos + n);
        memcpy(s->buf.data() + s->pos, d, n);
        s->pos += n;
        return 0;
    }
    static int seek(void *p, int64_t off) {
        static_cast<BoxSink *>(p)->pos = size_t(off);
        return 0;
    }
    static int64_t tell(void *p) { return int64_t(static_cast<BoxSink *>(p)->pos); }
};

}  // namespace fmp4test
