/*
 * Converts between mpeg4_aac_t and the two headers that describe an AAC stream: the ADTS header in
 * front of each frame and the AudioSpecificConfig. Both loaders fill the same struct, so what one
 * format yields can be saved as the other where its values fit the narrower fields. Rates travel
 * as an index into one shared table; only the AudioSpecificConfig reader also takes a rate spelled
 * out in Hz.
 */
#include "mpeg4_aac.h"

#include <array>

#include "mpeg4_bits.h"

namespace {

constexpr std::array<uint32_t, 13> kFrequencies = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                   22050, 16000, 12000, 11025, 8000,  7350};

// Configuration 7 is the 7.1 layout, hence 8 channels; 0 stays 0, as the header then names no
// layout.
uint8_t channels_of(uint8_t configuration) {
    return configuration == 7 ? 8 : configuration;
}

}  // namespace

extern "C" {

int mpeg4_aac_audio_frequency_to_index(uint32_t frequency) {
    for (size_t i = 0; i < kFrequencies.size(); ++i)
        if (kFrequencies[i] == frequency) return static_cast<int>(i);
    return -1;
}

uint32_t mpeg4_aac_audio_frequency_from_index(int index) {
    return index >= 0 && index < static_cast<int>(kFrequencies.size()) ? kFrequencies[index] : 0;
}

// Length of the whole frame, header included, from 13 bits spread over three bytes (2 + 8 + 3).
// With data[3] & 3 = 0, data[4] = 0x20 and data[5] = 0xFF it is 256 + 7 = 263.
int mpeg4_aac_adts_frame_length(const uint8_t *data, size_t bytes) {
    if (!data || bytes < 7 || data[0] != 0xFF || (data[1] & 0xF0) != 0xF0) return -1;
    return ((data[3] & 0x03) << 11) | (data[4] << 3) | (data[5] >> 5);
}

int mpeg4_aac_adts_load(const uint8_t *data, size_t bytes, mpeg4_aac_t *aac) {
    const int frame_length = mpeg4_aac_adts_frame_length(data, bytes);
    // The length call comes first: its success proves data is not NULL and holds the 7 bytes read
    // below.
    if (frame_length < 0 || (data[1] & 0x06) != 0) return -1;  // layer is always 0
    // A clear protection_absent bit means a 2-byte CRC follows the 7 fixed bytes, which is why the
    // size is checked again below.
    const int header = (data[1] & 0x01) ? 7 : 9;
    const uint8_t index = (data[2] >> 2) & 0x0F;
    if (index >= kFrequencies.size() || frame_length < header || static_cast<size_t>(header) > bytes)
        return -1;
    if (aac) {
        // ADTS stores the object type less one in two bits: 1 here is type 2, AAC LC.
        aac->profile = static_cast<uint8_t>(((data[2] >> 6) & 0x03) + 1);
        aac->sampling_frequency_index = index;
        aac->sampling_frequency = kFrequencies[index];
        aac->channel_configuration = static_cast<uint8_t>(((data[2] & 0x01) << 2) | (data[3] >> 6));
        aac->channels = channels_of(aac->channel_configuration);
    }
    return header;
}

int mpeg4_aac_adts_save(const mpeg4_aac_t *aac, size_t payload, uint8_t *data, size_t bytes) {
    if (!aac || !data || bytes < 7) return -1;
    // The profile must fit two bits after the subtraction. The payload is compared before 7 is
    // added, so a huge size cannot wrap.
    if (aac->profile < 1 || aac->profile > 4 || aac->sampling_frequency_index > 12 ||
        aac->channel_configuration > 7 || payload > MPEG4_AAC_ADTS_MAX_FRAME - 7)
        return -1;
    const uint32_t len = static_cast<uint32_t>(payload + 7);
    data[0] = 0xFF;
    data[1] = 0xF1;  // MPEG-4, layer 0, no CRC
    data[2] = static_cast<uint8_t>(((aac->profile - 1) << 6) | (aac->sampling_frequency_index << 2) |
                                   (aac->channel_configuration >> 2));
    data[3] = static_cast<uint8_t>(((aac->channel_configuration & 0x03) << 6) | (len >> 11));
    data[4] = static_cast<uint8_t>(len >> 3);
    data[5] = static_cast<uint8_t>(((len & 0x07) << 5) | 0x1F);  // buffer fullness 0x7FF: variable rate
    data[6] = 0xFC;
    return 7;
}

// Type 31 is an escape: six more bits count from 32, so the result is at most 95 and fits the
// byte.
static uint8_t read_object_type(mpeg4_bits_t *bits) {
    uint32_t type = mpeg4_bits_read(bits, 5);
    if (type == 31) type = 32 + mpeg4_bits_read(bits, 6);
    return static_cast<uint8_t>(type);
}

// Index 15 announces a 24-bit rate in Hz; the reserved 13 and 14 lie past the table and give 0.
static uint32_t read_frequency(mpeg4_bits_t *bits, uint8_t *index) {
    *index = static_cast<uint8_t>(mpeg4_bits_read(bits, 4));
    if (*index == 15) return mpeg4_bits_read(bits, 24);
    return mpeg4_aac_audio_frequency_from_index(*index);
}

// Bytes 12 10 split into 00010, 0100, 0010: type 2, index 4 (44100 Hz), 2 channels.
int mpeg4_aac_audio_specific_config_load(const uint8_t *data, size_t bytes, mpeg4_aac_t *aac) {
    if (!data || bytes < 2 || !aac) return -1;
    mpeg4_bits_t bits;
    mpeg4_bits_init(&bits, data, bytes, 0);
    mpeg4_aac_t cfg{};
    cfg.profile = read_object_type(&bits);
    cfg.sampling_frequency = read_frequency(&bits, &cfg.sampling_frequency_index);
    cfg.channel_configuration = static_cast<uint8_t>(mpeg4_bits_read(&bits, 4));
    if (cfg.profile == MPEG4_AAC_SBR || cfg.profile == MPEG4_AAC_PS) {
        // Explicit SBR: the extension rate follows, then the core coder's type, which is
        // never an extension itself; a reserved or zero extension rate plays nowhere.
        uint8_t ext_index;
        const uint32_t ext_frequency = read_frequency(&bits, &ext_index);
        cfg.profile = read_object_type(&bits);
        if (ext_frequency == 0 || cfg.profile == MPEG4_AAC_SBR || cfg.profile == MPEG4_AAC_PS) return -1;
    }
    // Reads past the end yield zeros and latch the error, so one test after the last read covers
    // them all.
    if (bits.error || cfg.profile == 0 || cfg.sampling_frequency == 0 || cfg.sampling_frequency_index == 13 ||
        cfg.sampling_frequency_index == 14)
        return -1;
    cfg.channels = channels_of(cfg.channel_configuration);
    *aac = cfg;
    // A partly read byte counts as used: 13 bits leave pos 1 and bit 5, so 2.
    return static_cast<int>(bits.pos + (bits.bit ? 1 : 0));
}

int mpeg4_aac_audio_specific_config_save(const mpeg4_aac_t *aac, uint8_t *data, size_t bytes) {
    // Type 31 and index 15 would need the escape fields, which do not fit the fixed two bytes.
    if (!aac || !data || bytes < 2 || aac->profile == 0 || aac->profile >= 31 ||
        aac->sampling_frequency_index >= 15 || aac->channel_configuration > 15)
        return -1;
    data[0] = static_cast<uint8_t>((aac->profile << 3) | (aac->sampling_frequency_index >> 1));
    data[1] = static_cast<uint8_t>(((aac->sampling_frequency_index & 0x01) << 7) |
                                   (aac->channel_configuration << 3));
    return 2;
}

}  // extern "C"
