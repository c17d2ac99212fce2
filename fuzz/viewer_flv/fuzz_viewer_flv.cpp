// The viewer's FLV cut over a deciphered stream in arbitrary pieces: what it
// writes is always the start of the stream, and holds back less than one unit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flv_cut.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // The first byte sets the piece size of the feed.
    const size_t piece = 1 + data[0];
    data += 1;
    size -= 1;
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    if (!out) return 0;
    viewer::FlvCut cut(out);
    size_t fed = 0;
    bool flv = true;
    while (fed < size && flv) {
        const size_t n = size - fed < piece ? size - fed : piece;
        const viewer::FlvCut::Result r = cut.feed(data + fed, n);
        CHECK(r != viewer::FlvCut::kWriteFailed);
        flv = r == viewer::FlvCut::kOk;
        fed += n;
        CHECK(cut.written() + cut.pending() == fed);
    }
    if (flv) CHECK(cut.finish() == viewer::FlvCut::kOk);
    fflush(out);
    CHECK(len == cut.written());
    CHECK(len <= size && memcmp(buf, data, len) == 0);
    fclose(out);
    free(buf);
    return 0;
}
