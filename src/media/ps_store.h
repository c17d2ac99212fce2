#ifndef MEDIA_PS_STORE_H_
#define MEDIA_PS_STORE_H_

// The data area that AVC and HEVC stores keep their parameter sets in: entries hold
// {bytes, offset}; replacing one compacts the area so no hole is left behind.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace media {

// Puts nal into the entry e (already counted). An equal copy returns 0; when the area
// cannot hold the new bytes nothing changes and -1 is returned; else 1. `each` visits
// every other entry of the store so its offset can be moved.
template <class Entry, class Each>
int ps_store_put(uint8_t *data, size_t capacity, uint16_t *off, Entry *e, bool fresh, const uint8_t *nal,
                 size_t bytes, Each each) {
    if (!fresh && e->bytes == bytes && std::memcmp(data + e->offset, nal, bytes) == 0) return 0;
    const size_t old = fresh ? 0 : e->bytes;
    if (bytes > 0xFFFF || *off - old + bytes > capacity) return -1;
    if (old) {
        const size_t tail = e->offset + old;
        std::memmove(data + e->offset, data + tail, *off - tail);
        each([&](Entry &other) {
            if (&other != e && other.offset >= tail) other.offset = static_cast<uint16_t>(other.offset - old);
        });
        *off = static_cast<uint16_t>(*off - old);
    }
    std::memcpy(data + *off, nal, bytes);
    e->offset = *off;
    e->bytes = static_cast<uint16_t>(bytes);
    *off = static_cast<uint16_t>(*off + bytes);
    return 1;
}

}  // namespace media

#endif  // MEDIA_PS_STORE_H_
