// Audio and video configuration records from a stream's header: OpusHead, av1C, the AAC
// AudioSpecificConfig (and an ADTS header), avcC and hvcC. The first byte picks the reader
// (its value modulo 5, in that order), the rest is the record. A record read must lie inside
// the input, keep what it stores inside its slots, and one written back must read the same.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ekora/media/av1_codec_config.h"
#include "ekora/media/mpeg4_aac.h"
#include "ekora/media/mpeg4_avc.h"
#include "ekora/media/mpeg4_hevc.h"
#include "ekora/media/opus_head.h"
#include "../fuzz_check.h"

namespace {

void opus(const uint8_t *p, size_t size) {
    opus_head_t opus;
    const int n = opus_head_load(p, size, &opus);
    if (n >= 0) CHECK(n >= 19 && static_cast<size_t>(n) <= size && opus.channels > 0);
}

void av1(const uint8_t *p, size_t size) {
    av1_codec_config_t av1;
    const int n = av1_codec_configuration_record_load(p, size, &av1);
    if (n < 0) return;
    CHECK(static_cast<size_t>(n) <= size && av1.bytes <= sizeof(av1.data));
    CHECK(static_cast<size_t>(av1.bytes) + 4 == static_cast<size_t>(n));
    CHECK(memcmp(av1.data, p + 4, av1.bytes) == 0);
}

void aac(const uint8_t *p, size_t size) {
    mpeg4_aac_t aac;
    const int n = mpeg4_aac_audio_specific_config_load(p, size, &aac);
    if (n >= 0) {
        CHECK(n >= 2 && static_cast<size_t>(n) <= size);
        // The core coder: never an extension, at a rate the stream can be played at.
        CHECK(aac.profile != 0 && aac.profile != MPEG4_AAC_SBR && aac.profile != MPEG4_AAC_PS);
        CHECK(aac.sampling_frequency != 0);
        uint8_t back[2];
        if (aac.profile < 31 && aac.sampling_frequency_index < 13 &&
            mpeg4_aac_audio_specific_config_save(&aac, back, sizeof(back)) == 2) {
            mpeg4_aac_t again;
            CHECK(mpeg4_aac_audio_specific_config_load(back, sizeof(back), &again) == 2);
            CHECK(again.profile == aac.profile && again.sampling_frequency == aac.sampling_frequency &&
                  again.channel_configuration == aac.channel_configuration);
        }
    }
    const int header = mpeg4_aac_adts_load(p, size, &aac);
    if (header >= 0) CHECK((header == 7 || header == 9) && static_cast<size_t>(header) <= size);
}

// A record loaded, written back at its announced size and loaded again, reads the same length.
template <typename Store, typename Load, typename Size, typename Save>
void record(const uint8_t *p, size_t size, Load load, Size record_size, Save save) {
    auto *s = new Store;
    const int n = load(p, size, s);
    if (n > 0) {
        CHECK(static_cast<size_t>(n) <= size && s->off <= sizeof(s->data));
        const int m = record_size(s);
        if (m > 0) {
            std::vector<uint8_t> out(static_cast<size_t>(m));
            CHECK(save(s, out.data(), out.size()) == m);
            auto *again = new Store;
            CHECK(load(out.data(), out.size(), again) == m);
            delete again;
        }
    }
    delete s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // An exact copy, so that a read past the record is caught.
    std::vector<uint8_t> rec(data + 1, data + size);
    const uint8_t *p = rec.empty() ? nullptr : rec.data();
    switch (data[0] % 5) {
        case 0:
            opus(p, rec.size());
            break;
        case 1:
            av1(p, rec.size());
            break;
        case 2:
            aac(p, rec.size());
            break;
        case 3:
            record<mpeg4_avc_t>(p, rec.size(), mpeg4_avc_decoder_configuration_record_load,
                                mpeg4_avc_decoder_configuration_record_size,
                                mpeg4_avc_decoder_configuration_record_save);
            break;
        default:
            record<mpeg4_hevc_t>(p, rec.size(), mpeg4_hevc_decoder_configuration_record_load,
                                 mpeg4_hevc_decoder_configuration_record_size,
                                 mpeg4_hevc_decoder_configuration_record_save);
            break;
    }
    return 0;
}
