#ifndef MEDIA_TAG_BUFFER_H_
#define MEDIA_TAG_BUFFER_H_

// Where the FLV muxer and demuxer put what they hand out: a buffer of their own, grown on
// demand, or the caller's fixed area, whose first `bytes` the caller keeps.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace media {

// Lives zeroed inside calloc'ed C objects: no constructor, no destructor.
struct TagBuffer {
    uint8_t *ptr;
    size_t bytes;
    size_t capacity;
    bool external;

    // Room for need bytes; NULL when the caller's area is too small or growing failed.
    uint8_t *reserve(size_t need) {
        if (external) return need <= capacity - bytes ? ptr + bytes : nullptr;
        if (need > capacity) {
            void *p = std::realloc(ptr, need);
            if (!p) return nullptr;
            ptr = static_cast<uint8_t *>(p);
            capacity = need;
        }
        return ptr;
    }

    // Takes the caller's area of `size` bytes, keeping its first `kept`; NULL goes back to a
    // buffer of our own.
    void use(void *area, size_t kept, size_t size) {
        release();
        external = area != nullptr;
        ptr = static_cast<uint8_t *>(area);
        bytes = area && kept <= size ? kept : 0;
        capacity = area ? (kept <= size ? size : 0) : 0;
    }

    void release() {
        if (!external) std::free(ptr);
    }
};

}  // namespace media

#endif  // MEDIA_TAG_BUFFER_H_
