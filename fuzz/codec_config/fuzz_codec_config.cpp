// Audio and video configuration records from a stream's header (OpusHead, av1C).
// The first byte picks the reader (even: Opus, odd: AV1), the rest is the record.
// A record read must lie inside the input and keep what it stores inside its slots.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ekora/media/av1_codec_config.h"
#include "ekora/media/opus_head.h"
#include "../fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // An exact copy, so that a read past the record is caught.
    std::vector<uint8_t> record(data + 1, data + size);
    const uint8_t *p = record.empty() ? nullptr : record.data();
    if (data[0] % 2 == 0) {
        opus_head_t opus;
        const int n = opus_head_load(p, record.size(), &opus);
        if (n >= 0) CHECK(n >= 19 && static_cast<size_t>(n) <= record.size() && opus.channels > 0);
    } else {
        av1_codec_config_t av1;
        const int n = av1_codec_configuration_record_load(p, record.size(), &av1);
        if (n >= 0) {
            CHECK(static_cast<size_t>(n) <= record.size() && av1.bytes <= sizeof(av1.data));
            CHECK(static_cast<size_t>(av1.bytes) + 4 == static_cast<size_t>(n));
            CHECK(memcmp(av1.data, p + 4, av1.bytes) == 0);
        }
    }
    return 0;
}
