// Byte ring: indices advance before each access, so one slot always stays free.
#include "utils_ringbuff.h"

#include <string.h>

namespace {

// Wraps by comparison, so size need not be a power of two.
inline uint32_t advance(uint32_t index, uint32_t size) {
    return index + 1 >= size ? 0 : index + 1;
}

}  // namespace

extern "C" {

int ring_buff_init(sRingbuff *ring_buff, char *buff, uint32_t size) {
    // A null buffer is accepted with size 0; each push of one or more bytes then gives
    // RINGBUFF_TOO_SHORT.
    if (!ring_buff || (!buff && size)) return RINGBUFF_ERR;
    ring_buff->buffer = buff;
    ring_buff->size = size;
    return ring_buff_flush(ring_buff);
}

int ring_buff_flush(sRingbuff *ring_buff) {
    if (!ring_buff) return RINGBUFF_ERR;
    ring_buff->readpoint = 0;
    ring_buff->writepoint = 0;
    if (ring_buff->buffer && ring_buff->size) memset(ring_buff->buffer, 0, ring_buff->size);
    ring_buff->full = false;
    return RINGBUFF_OK;
}

int ring_buff_push_data(sRingbuff *ring_buff, const uint8_t *data, uint32_t len) {
    if (!ring_buff || (!data && len)) return RINGBUFF_ERR;
    if (len > ring_buff->size) return RINGBUFF_TOO_SHORT;
    for (uint32_t i = 0; i < len; ++i) {
        const uint32_t next = advance(ring_buff->writepoint, ring_buff->size);
        // Equal indices mean empty, so a write that would make them equal is refused. With size 4,
        // a fresh ring fills slots 1, 2 and 3; the fourth byte would land on 0, where readpoint
        // stands, and gives RINGBUFF_FULL.
        if (next == ring_buff->readpoint) {
            ring_buff->full = true;
            return RINGBUFF_FULL;
        }
        ring_buff->writepoint = next;
        ring_buff->buffer[next] = static_cast<char>(data[i]);
    }
    return RINGBUFF_OK;
}

int ring_buff_pop_data(sRingbuff *ring_buff, uint8_t *data, uint32_t len) {
    if (!ring_buff || (!data && len)) return RINGBUFF_ERR;
    if (len > ring_buff->size) return RINGBUFF_TOO_SHORT;
    uint32_t n = 0;
    // Stops early once the ring is drained, so the result may be less than len, and is 0 for an
    // empty ring.
    while (n < len && ring_buff->readpoint != ring_buff->writepoint) {
        ring_buff->readpoint = advance(ring_buff->readpoint, ring_buff->size);
        data[n++] = static_cast<uint8_t>(ring_buff->buffer[ring_buff->readpoint]);
    }
    return static_cast<int>(n);
}

}  // extern "C"
