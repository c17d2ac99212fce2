// The packer benchmarks' floor: one memcpy of each frame into the next place of a buffer the
// size of a ring, starting again at its beginning when the frame does not fit.
#ifndef EK_BENCH_FLOOR_COPY_H_
#define EK_BENCH_FLOOR_COPY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// Where in buf n bytes from src go: at, or a little behind it. This libc's memcpy is about five
// times slower where the destination sits 1-32 bytes past the source modulo 4 KiB; a floor is the
// copy at its best, so it steps past them.
inline size_t ek_floor_place(const std::vector<uint8_t> &buf, size_t at, const uint8_t *src, size_t n) {
    if (at + n + 32 > buf.size()) at = 0;
    const uintptr_t rel =
        (reinterpret_cast<uintptr_t>(buf.data() + at) - reinterpret_cast<uintptr_t>(src)) & 4095;
    if (rel >= 1 && rel <= 32) at += 32;
    return at;
}

// Copies n bytes from src to their place in buf; returns where the next copy goes.
inline size_t ek_floor_copy(std::vector<uint8_t> &buf, size_t at, const uint8_t *src, size_t n) {
    at = ek_floor_place(buf, at, src, n);
    std::memcpy(buf.data() + at, src, n);
    return at + n;
}

#endif  // EK_BENCH_FLOOR_COPY_H_
