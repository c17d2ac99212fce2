#ifndef MR_NALU_WALK_H_
#define MR_NALU_WALK_H_

// The NAL units of a split table, found again by walking the frame:
// start code, then NAL, in frame order.

#include "mr_isom.h"

struct mr_nalu_ref {
    const uint8_t *data;
    int size;
};

// Fills `out` from the table; returns the number of entries.
inline int mr_nalu_resolve(const mr_nalu_t table[MR_MAX_NALUS], const uint8_t *frame,
                           mr_nalu_ref out[MR_MAX_NALUS]) {
    int n = 0;
    const uint8_t *p = frame;
    for (; n < MR_MAX_NALUS && table[n].start_code_size; ++n) {
        p += table[n].start_code_size;
        out[n] = {p, table[n].nalu_size};
        p += table[n].nalu_size;
    }
    return n;
}

#endif  // MR_NALU_WALK_H_
