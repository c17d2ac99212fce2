/*
 * Drives the converter that turns G.711 and PCM packs into ADTS AAC frames through its handle:
 * init checks the format, convert takes one pack per call, flush drains the rest, and exit
 * releases the handle and clears it. The encoder holds its first output back, so the tests accept
 * a priming result before real frames and then compare frame times with pack times. AAC packs are
 * handed back unconverted, and unusable formats or lengths get their own error codes. A separate
 * table checks the expansion of single G.711 codes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ek_aac_convert.h"
#include "utils/ek_g711.h"

namespace {

// Builds a 16-bit format, at 8 kHz unless a rate is given. The sample count covers all channels
// together: one AAC frame of 1024 samples per channel means 1024 for mono and 2048 for stereo.
ek_cm_av_data_info_s format(ek_cm_aenc_type_e type, ek_cm_aenc_mode_e mode, uint32_t samples,
                            ek_cm_aenc_sample_rate_e rate = EK_CM_AENC_SAMPLE_RATE_8000) {
    ek_cm_av_data_info_s f{};
    f.eAudioType = type;
    f.eAudioMode = mode;
    f.eAudioBitWidth = EK_CM_AENC_BIT_WIDTH_16;
    f.eAudioSampleRate = rate;
    f.u32SampleNumPerFrame = samples;
    return f;
}

TEST(AacConvert, InitChecksTheFormat) {
    struct Case {
        const char *name;
        ek_cm_av_data_info_s f;
        int result;
    };
    // Stereo with 1024 samples has just 512 per channel, half an AAC frame, so it is refused like
    // the 320-sample mono pack. AAC input is not re-encoded, so a count of 0 is accepted there.
    const Case cases[] = {
        {"mono G.711A, 1024 samples", format(EK_CM_AENC_TYPE_G711A, EK_CM_AENC_MODE_MONO, 1024), 0},
        {"stereo PCM, 2048 samples", format(EK_CM_AENC_TYPE_PCM, EK_CM_AENC_MODE_STEREO, 2048), 0},
        {"stereo PCM, 1024 samples", format(EK_CM_AENC_TYPE_PCM, EK_CM_AENC_MODE_STEREO, 1024),
         EK_AAC_CONVERT_INPUT_DATA_ERR},
        {"mono G.711U, 320 samples", format(EK_CM_AENC_TYPE_G711U, EK_CM_AENC_MODE_MONO, 320),
         EK_AAC_CONVERT_INPUT_DATA_ERR},
        {"AAC needs no frame size", format(EK_CM_AENC_TYPE_AAC, EK_CM_AENC_MODE_MONO, 0), 0},
        {"no channel mode", format(EK_CM_AENC_TYPE_PCM, EK_CM_AENC_MODE_BUTT, 1024),
         EK_AAC_CONVERT_NONSUPPORT},
    };
    for (Case c : cases) {
        // A non-null start value shows that a refused init writes null to the handle rather than
        // leaving it alone.
        void *h = reinterpret_cast<void *>(1);
        EXPECT_EQ(ek_aac_convert_init(&h, &c.f), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_NE(h, nullptr) << c.name;
            EXPECT_EQ(ek_aac_convert_exit(&h), 0);
        }
        // Holds on both paths: init cleared the handle when it refused the format, exit cleared it
        // otherwise.
        EXPECT_EQ(h, nullptr) << c.name;
    }
    ek_cm_av_data_info_s f = format(EK_CM_AENC_TYPE_PCM, EK_CM_AENC_MODE_MONO, 1024);
    void *h = nullptr;
    EXPECT_EQ(ek_aac_convert_init(nullptr, &f), EK_AAC_CONVERT_PARAM_NULL_PTR);
    EXPECT_EQ(ek_aac_convert_init(&h, nullptr), EK_AAC_CONVERT_PARAM_NULL_PTR);
    EXPECT_EQ(ek_aac_convert_exit(&h), EK_AAC_CONVERT_PARAM_NULL_PTR);
    EXPECT_EQ(ek_aac_convert_exit(nullptr), EK_AAC_CONVERT_PARAM_NULL_PTR);
}

TEST(AacConvert, G711PacksBecomeAdtsAfterPriming) {
    ek_cm_av_data_info_s f = format(EK_CM_AENC_TYPE_G711A, EK_CM_AENC_MODE_MONO, 1024);
    void *h = nullptr;
    ASSERT_EQ(ek_aac_convert_init(&h, &f), 0);
    std::vector<uint8_t> pack(1024);
    int primed = 0, frames = 0;
    for (int n = 0; n < 10; ++n) {
        // The sine's argument runs on from pack to pack as n * 1024 + i, so the tone does not jump
        // at pack borders.
        for (size_t i = 0; i < pack.size(); ++i)
            pack[i] = static_cast<uint8_t>(0xD5 ^ static_cast<uint8_t>(60 * std::sin((n * 1024 + i) * 0.35)));
        // Pack times step by 128 because 1024 samples at 8000 per second last 128 ms; the last
        // field is the pack's sequence number.
        ek_cm_aenc_pack_s in{pack.data(), 1024, 1000u + 128u * n, static_cast<uint32_t>(n)};  // 8 kHz
        ek_cm_aenc_pack_s *out = nullptr;
        const int r = ek_aac_convert(h, &in, &out);
        ASSERT_NE(out, nullptr);
        // A priming call still sets out, but to a pack of length 0, so callers have to look at the
        // result code before using the bytes.
        if (r == EK_AAC_CONVERT_CACHE_FIRST_FRAME) {
            EXPECT_EQ(frames, 0) << "priming only at the start";
            EXPECT_EQ(out->u32Len, 0u);
            ++primed;
            continue;
        }
        ASSERT_EQ(r, 0);
        ++frames;
        // Seven bytes is the size of an ADTS header without a checksum, so the header reads below
        // stay inside the frame.
        ASSERT_GE(out->u32Len, 7u);
        EXPECT_EQ(out->pu8Addr[0], 0xFF);
        EXPECT_EQ(out->pu8Addr[1] & 0xF6, 0xF0);   // sync word, MPEG-4, layer 0
        EXPECT_EQ((out->pu8Addr[2] >> 6) + 1, 2);  // LC
        // The ADTS frame length has 13 bits: the low two of byte 3, the whole of byte 4 and the
        // top three of byte 5. It counts the header too, so it must equal the pack length.
        const uint32_t len = ((out->pu8Addr[3] & 3u) << 11) | (out->pu8Addr[4] << 3) | (out->pu8Addr[5] >> 5);
        EXPECT_EQ(len, out->u32Len);
        // Frame k belongs to pack k, less the encoder's delay of one frame (128 ms at 8 kHz).
        EXPECT_EQ(out->u64PTS, 1000u + 128u * static_cast<uint64_t>(frames - 1) - 128u);
        // Output frames are numbered from 0 by themselves: the first one has sequence 0 and time
        // 1000 - 128 = 872, however many calls went into priming.
        EXPECT_EQ(out->u32Seq, static_cast<uint32_t>(frames - 1));
    }
    EXPECT_GE(primed, 1);
    // More than 5 frames out of 10 packs leaves room for at most 4 priming calls.
    EXPECT_GT(frames, 5);

    // One byte short of the 1024 the format promised. The dummy pointer in out shows that a
    // refused pack also resets the output.
    ek_cm_aenc_pack_s short_pack{pack.data(), 1023, 0, 0};
    ek_cm_aenc_pack_s *out = reinterpret_cast<ek_cm_aenc_pack_s *>(1);
    EXPECT_EQ(ek_aac_convert(h, &short_pack, &out), EK_AAC_CONVERT_INPUT_DATA_ERR);
    EXPECT_EQ(out, nullptr);
    ek_cm_aenc_pack_s empty{pack.data(), 0, 0, 0};
    EXPECT_EQ(ek_aac_convert(h, &empty, &out), EK_AAC_CONVERT_INPUT_DATA_ERR);
    EXPECT_EQ(ek_aac_convert(h, nullptr, &out), EK_AAC_CONVERT_PARAM_NULL_PTR);
    EXPECT_EQ(ek_aac_convert_exit(&h), 0);
    EXPECT_EQ(ek_aac_convert_exit(&h), EK_AAC_CONVERT_PARAM_NULL_PTR);
}

// Pack times in, frame times out (drained at the end): every frame one pack's samples at that
// pack's time, one frame (128 ms at 8 kHz) apart while the clock runs on.
TEST(AacConvert, FramesCarryTheirPacksTimesFromZeroAndAcrossARestart) {
    struct Case {
        const char *name;
        std::vector<uint64_t> in;
        std::vector<uint64_t> out;
    };
    const Case cases[] = {
        // The priming frame has no time before 0 and is not given out.
        {"from 0", {0, 128, 256, 384, 512, 640}, {0, 128, 256, 384, 512, 640}},
        {"from 50", {50, 178, 306, 434, 562}, {50, 178, 306, 434, 562}},
        // From a frame on, the priming frame goes out one frame before the first pack.
        {"from 128", {128, 256, 384, 512}, {0, 128, 256, 384, 512}},
        // The clock starts again from 32: each frame keeps its own pack's time.
        {"restart", {9856, 9984, 10112, 32, 160, 288, 416}, {9728, 9856, 9984, 10112, 32, 160, 288, 416}},
    };
    for (const Case &c : cases) {
        ek_cm_av_data_info_s f = format(EK_CM_AENC_TYPE_G711A, EK_CM_AENC_MODE_MONO, 1024);
        void *h = nullptr;
        ASSERT_EQ(ek_aac_convert_init(&h, &f), 0);
        std::vector<uint8_t> pack(1024, 0xD5);
        std::vector<uint64_t> got;
        uint64_t next = 0;
        for (size_t n = 0; n < c.in.size(); ++n) {
            ek_cm_aenc_pack_s in{pack.data(), 1024, c.in[n], static_cast<uint32_t>(n)};
            ek_cm_aenc_pack_s *out = nullptr;
            // Has to be asked before the convert call: it predicts the time of the frame that the
            // next call gives out, and that is compared only when a frame really comes.
            const bool told = ek_aac_convert_pending(h, &next) > 0;
            const int r = ek_aac_convert(h, &in, &out);
            if (r == EK_AAC_CONVERT_OK) {
                if (told) {
                    EXPECT_EQ(next, out->u64PTS) << c.name << " " << n;
                }
                got.push_back(out->u64PTS);
            } else {
                ASSERT_EQ(r, EK_AAC_CONVERT_CACHE_FIRST_FRAME) << c.name;
            }
        }
        // The encoder still holds frames after the last pack, so flush is called until it reports
        // something other than OK or gives no frame.
        ek_cm_aenc_pack_s *out = nullptr;
        while (ek_aac_convert_flush(h, &out) == EK_AAC_CONVERT_OK && out) got.push_back(out->u64PTS);
        ASSERT_GE(got.size(), c.out.size()) << c.name;
        got.resize(c.out.size());  // the encoder's padding after the last pack
        EXPECT_EQ(got, c.out) << c.name;
        ek_aac_convert_exit(&h);
    }
}

TEST(AacConvert, AacPassesThroughAndPcmLengthIsChecked) {
    ek_cm_av_data_info_s aac = format(EK_CM_AENC_TYPE_AAC, EK_CM_AENC_MODE_MONO, 1024);
    void *h = nullptr;
    ASSERT_EQ(ek_aac_convert_init(&h, &aac), 0);
    uint8_t frame[20] = {0xFF, 0xF1};
    ek_cm_aenc_pack_s in{frame, sizeof frame, 7, 1};
    ek_cm_aenc_pack_s *out = nullptr;
    EXPECT_EQ(ek_aac_convert(h, &in, &out), 0);
    // The very same pack comes back, not a copy, so its bytes still belong to the caller.
    EXPECT_EQ(out, &in);
    ek_aac_convert_exit(&h);

    ek_cm_av_data_info_s pcm =
        format(EK_CM_AENC_TYPE_PCM, EK_CM_AENC_MODE_STEREO, 2048, EK_CM_AENC_SAMPLE_RATE_48000);
    ASSERT_EQ(ek_aac_convert_init(&h, &pcm), 0);
    // 2048 samples of 2 bytes each make 4096 bytes for a stereo pack. The second pack, with 2048
    // bytes, holds half of that and is refused.
    std::vector<uint8_t> samples(4096);
    ek_cm_aenc_pack_s good{samples.data(), 4096, 0, 0}, bad{samples.data(), 2048, 0, 0};
    // The first good pack may be answered with the priming code, so the test only rules out the
    // length error.
    EXPECT_NE(ek_aac_convert(h, &good, &out), EK_AAC_CONVERT_INPUT_DATA_ERR);
    EXPECT_EQ(ek_aac_convert(h, &bad, &out), EK_AAC_CONVERT_INPUT_DATA_ERR);
    ek_aac_convert_exit(&h);

    // An AMR format gets through init; the refusal comes with the first pack.
    ek_cm_av_data_info_s amr = format(EK_CM_AENC_TYPE_AMR, EK_CM_AENC_MODE_MONO, 1024);
    ASSERT_EQ(ek_aac_convert_init(&h, &amr), 0);
    ek_cm_aenc_pack_s any{samples.data(), 32, 0, 0};
    EXPECT_EQ(ek_aac_convert(h, &any, &out), EK_AAC_CONVERT_NONSUPPORT);
    ek_aac_convert_exit(&h);
}

TEST(G711, ExpansionFollowsTheStandardSegments) {
    struct Case {
        uint8_t code;
        int16_t alaw, ulaw;
    };
    // Values of the ITU-T G.711 tables at segment edges and both signs (the whole tables
    // are compared with ffmpeg in tests/integration).
    const Case cases[] = {
        {0x00, -5504, -32124}, {0x80, 5504, 32124}, {0x55, -8, -716},      {0xD5, 8, 716},
        {0x7F, -848, 0},       {0xFF, 848, 0},      {0x2A, -32256, -5372}, {0xAA, 32256, 5372},
    };
    // The codes come in pairs that differ only in the top bit, which is the sign: 0x00 and 0x80
    // give -5504 and 5504 in A-law. The cast to int makes a failure print the code as a number,
    // not as a character.
    for (const Case &c : cases) {
        EXPECT_EQ(ek_g711a_to_linear(c.code), c.alaw) << int(c.code);
        EXPECT_EQ(ek_g711u_to_linear(c.code), c.ulaw) << int(c.code);
    }
}

}  // namespace
