// The viewer's live path over a stream in arbitrary pieces: the stream cipher deciphering
// it piece by piece, then the FLV cut. What the cut writes is always the start of the
// plain stream and holds back less than one unit. Input: a byte (bits 0-6: piece size - 1;
// bit 7: the stream comes enciphered, as the camera sends it), then the plain stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/cipher.h"
#include "flv_cut.h"
#include "fuzz_check.h"

namespace {
constexpr char kInfo[] = "EKP2P-0a1b2c3d4e5f-1.2.3.4:5678";
constexpr char kToken[] = "viewer-token-0001";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + (data[0] & 0x7F);
    const bool enciphered = data[0] & 0x80;
    data += 1;
    size -= 1;
    // The bytes on the wire, and the viewer's cipher to undo them.
    std::vector<uint8_t> wire(data, data + size);
    utils_stream_cipher_t *cipher = nullptr;
    if (enciphered) {
        if (size)
            CHECK(utils_data_cipher_ot(reinterpret_cast<const char *>(data), size,
                                       reinterpret_cast<char *>(wire.data()), kInfo, kToken) == 0);
        cipher = utils_stream_cipher_init(kInfo, kToken);
        CHECK(cipher != nullptr);
    }
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    if (!out) return 0;
    viewer::FlvCut cut(out);
    size_t fed = 0;
    bool flv = true;
    while (fed < size && flv) {
        const size_t n = size - fed < piece ? size - fed : piece;
        uint8_t *bytes = wire.data() + fed;
        if (cipher) CHECK(utils_stream_cipher_update(cipher, n, bytes, bytes) == 0);
        const viewer::FlvCut::Result r = cut.feed(bytes, n);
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
    if (cipher) utils_stream_cipher_stop(cipher);
    return 0;
}
