/*
 * Exercises the AMF0 writers and readers and the AAC header and configuration code through round
 * trips and tables of hand-made bytes. The AMF0 calls take a position and an end pointer and
 * return the next position, or null on refusal, so they chain through one buffer. The AAC round
 * trip passes its values from an ADTS header into a parsed struct and from there into an
 * AudioSpecificConfig, so an error in an early step shows up in the later ones. The remaining
 * tests feed in malformed or extended input and check for refusal or for the core coder's values.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "amf0.h"
#include "mpeg4_aac.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Amf0, WritersStopAtTheEndAndReadersReadBack) {
    uint8_t buf[64];
    uint8_t *end = buf + sizeof buf;
    // A null position is passed on by the writers, so the chain needs just one null check at its
    // end.
    uint8_t *p = amf0_write_string(buf, end, "onMetaData", 10);
    p = amf0_write_ecma_array(p, end, 2);
    p = amf0_write_property_name(p, end, "width", 5);
    p = amf0_write_number(p, end, 1920);
    p = amf0_write_property_name(p, end, "stereo", 6);
    p = amf0_write_boolean(p, end, 1);
    p = amf0_write_object_end(p, end);
    ASSERT_NE(p, nullptr);
    // The terms follow the writes: string 1 + 2 + 10, array marker and count 1 + 4, name 2 + 5,
    // number 1 + 8, name 2 + 6, boolean 1 + 1, end marker 3.
    ASSERT_EQ(p - buf, 13 + 5 + 7 + 9 + 8 + 2 + 3);

    const char *s;
    size_t len;
    const uint8_t *q = amf0_read_string(buf, p, &s, &len);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::string(s, len), "onMetaData");
    EXPECT_EQ(amf0_skip_value(q, p, 4), p);
    double width;
    // The 5 steps over the array's marker and its four-byte count to reach the first property
    // name.
    const uint8_t *r = amf0_read_property_name(q + 5, p, &s, &len);
    EXPECT_EQ(std::string(s, len), "width");
    ASSERT_NE(amf0_read_number(r, p, &width), nullptr);
    EXPECT_EQ(width, 1920);

    // Every writer refuses a value that does not fit; no byte past the end is touched.
    for (size_t room = 0; room < 9; ++room) EXPECT_EQ(amf0_write_number(buf, buf + room, 1), nullptr);
    // The string needs 13 bytes and the end marker 3, so each gets one byte too few.
    EXPECT_EQ(amf0_write_string(buf, buf + 12, "onMetaData", 10), nullptr);
    EXPECT_EQ(amf0_write_object_end(buf, buf + 2), nullptr);
    EXPECT_EQ(amf0_write_number(nullptr, end, 1), nullptr);
}

TEST(Amf0, LengthsAndNestingAreBoundedByTheData) {
    struct Case {
        const char *name;
        Bytes data;
        bool ok;
    };
    // The cut object stops right after a number marker, with none of the eight value bytes
    // present. The ECMA array has its null property in full and lacks only the end marker, which
    // is accepted. The huge count is refused because the elements run out after two nulls.
    const Case cases[] = {
        {"string longer than the data", {0x02, 0x00, 0x10, 'a', 'b'}, false},
        {"long string longer than the data", {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, false},
        {"strict array with a huge count", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x05}, false},
        {"strict array of two nulls", {0x0A, 0x00, 0x00, 0x00, 0x02, 0x05, 0x05}, true},
        {"object cut short", {0x03, 0x00, 0x01, 'a', 0x00}, false},
        {"ECMA array cut before its end marker", {0x08, 0, 0, 0, 1, 0x00, 0x01, 'a', 0x05}, true},
        {"unknown marker", {0x42}, false},
        {"date", {0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
    };
    for (const Case &c : cases) {
        const uint8_t *end = c.data.data() + c.data.size();
        const uint8_t *r = amf0_skip_value(c.data.data(), end, 8);
        EXPECT_EQ(r != nullptr, c.ok) << c.name;
        if (r) {
            EXPECT_LE(r, end) << c.name;
        }
    }
    // Objects nested deeper than allowed are refused rather than followed.
    Bytes deep;
    // Each round opens an object whose property x holds the next one, and no end markers follow.
    // The same bytes pass with a limit of 200, so it is the depth that makes the limit of 16
    // refuse them.
    for (int i = 0; i < 100; ++i) deep.insert(deep.end(), {0x03, 0x00, 0x01, 'x'});
    deep.push_back(0x05);
    EXPECT_EQ(amf0_skip_value(deep.data(), deep.data() + deep.size(), 16), nullptr);
    EXPECT_NE(amf0_skip_value(deep.data(), deep.data() + deep.size(), 200), nullptr);
}

TEST(Aac, AdtsAndAudioSpecificConfig) {
    struct Case {
        uint8_t profile;
        uint32_t rate;
        uint8_t channels;
        Bytes asc;
    };
    // The expected bytes pack five bits of object type, four of frequency index and four of
    // channels. LC at 44100 Hz in stereo is 00010 0100 0010 and three zero bits, which gives 0x12
    // 0x10.
    const Case cases[] = {
        {MPEG4_AAC_LC, 44100, 2, {0x12, 0x10}},
        {MPEG4_AAC_LC, 8000, 1, {0x15, 0x88}},
        {MPEG4_AAC_MAIN, 48000, 6, {0x09, 0xB0}},
        {MPEG4_AAC_SSR, 96000, 1, {0x18, 0x08}},
    };
    for (const Case &c : cases) {
        mpeg4_aac_t aac{};
        aac.profile = c.profile;
        aac.sampling_frequency_index = static_cast<uint8_t>(mpeg4_aac_audio_frequency_to_index(c.rate));
        aac.channel_configuration = c.channels;
        uint8_t adts[7];
        ASSERT_EQ(mpeg4_aac_adts_save(&aac, 100, adts, sizeof adts), 7);
        EXPECT_EQ(mpeg4_aac_adts_frame_length(adts, 7), 107);
        mpeg4_aac_t back{};
        ASSERT_EQ(mpeg4_aac_adts_load(adts, 7, &back), 7);
        EXPECT_EQ(back.profile, c.profile);
        EXPECT_EQ(back.sampling_frequency, c.rate);
        EXPECT_EQ(back.channels, c.channels);
        uint8_t asc[2];
        // The input is the struct loaded from the ADTS header, not the original, so this also
        // checks that loading filled in the fields the config needs.
        ASSERT_EQ(mpeg4_aac_audio_specific_config_save(&back, asc, 2), 2);
        EXPECT_EQ(Bytes(asc, asc + 2), c.asc);
        mpeg4_aac_t parsed{};
        ASSERT_EQ(mpeg4_aac_audio_specific_config_load(asc, 2, &parsed), 2);
        EXPECT_EQ(parsed.sampling_frequency, c.rate);
        EXPECT_EQ(parsed.channel_configuration, c.channels);
    }
    // Explicit SBR (object type 5): the core coder and rate come out.
    const uint8_t he[] = {0x2B, 0x92, 0x08, 0x00};  // SBR, 22050 Hz core, stereo, 44100 Hz extension, LC
    // The bits read 00101 (SBR), 0111 (22050 Hz), 0010 (stereo), 0100 (44100 Hz), 00010 (LC). The
    // profile and rate expected below come from the core fields, not from the extension.
    mpeg4_aac_t he_aac{};
    ASSERT_GT(mpeg4_aac_audio_specific_config_load(he, sizeof he, &he_aac), 0);
    EXPECT_EQ(he_aac.profile, MPEG4_AAC_LC);
    EXPECT_EQ(he_aac.sampling_frequency, 22050u);
    EXPECT_EQ(he_aac.channels, 2);
    // Explicit PS (object type 29): 24000 Hz mono core, 48000 Hz extension, LC.
    const uint8_t ps[] = {0xEB, 0x09, 0x88};
    mpeg4_aac_t ps_aac{};
    ASSERT_GT(mpeg4_aac_audio_specific_config_load(ps, sizeof ps, &ps_aac), 0);
    EXPECT_EQ(ps_aac.profile, MPEG4_AAC_LC);
    EXPECT_EQ(ps_aac.sampling_frequency, 24000u);
}

TEST(Aac, ExplicitExtensionsThatPlayNowhereAreRefused) {
    // In the second row the extension index is 1111, which announces a 24-bit rate; those bits are
    // all zero and the LC core type follows them.
    const Bytes cases[] = {
        {0x2B, 0x96, 0x88},                    // SBR, reserved extension frequency index 13
        {0x2B, 0x97, 0x80, 0x00, 0x00, 0x08},  // SBR, explicit extension frequency 0
        {0x2B, 0x91, 0xF4},                    // SBR whose core coder is PS
        {0xEB, 0x09, 0x94},                    // PS whose core coder is SBR
    };
    for (const Bytes &c : cases) {
        mpeg4_aac_t aac{};
        EXPECT_EQ(mpeg4_aac_audio_specific_config_load(c.data(), c.size(), &aac), -1) << c.size();
    }
}

TEST(Aac, InvalidHeadersAreRefused) {
    mpeg4_aac_t aac{};
    // Each row differs in one respect from FF F1 50 80 10 1F FC, whose length field is 0x10 << 3 =
    // 128, so a wrong result points to that one check.
    const Bytes cases[] = {
        {0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC},  // frame length 0, below the header
        {0xFF, 0xF1, 0x74, 0x80, 0x10, 0x1F, 0xFC},  // reserved frequency index 13
        {0xFF, 0xF7, 0x50, 0x80, 0x10, 0x1F, 0xFC},  // layer 3
        {0xFE, 0xF1, 0x50, 0x80, 0x10, 0x1F, 0xFC},  // no sync word
        {0xFF, 0xF1, 0x50, 0x80, 0x10, 0x1F},        // 6 bytes
        {0xFF, 0xF0, 0x50, 0x80, 0x10, 0x1F, 0xFC},  // CRC present: a 9-byte header in 7 bytes
    };
    for (const Bytes &c : cases) EXPECT_EQ(mpeg4_aac_adts_load(c.data(), c.size(), &aac), -1);
    aac.profile = 5;  // SBR cannot be written as ADTS
    // Index 3 and two channels are valid, which leaves the profile as the reason for the refusal.
    aac.sampling_frequency_index = 3;
    aac.channel_configuration = 2;
    uint8_t adts[7];
    EXPECT_EQ(mpeg4_aac_adts_save(&aac, 10, adts, 7), -1);
    aac.profile = MPEG4_AAC_LC;
    // With the 7-byte header this payload is one byte over the largest frame; the next call lands
    // exactly on the limit.
    EXPECT_EQ(mpeg4_aac_adts_save(&aac, MPEG4_AAC_ADTS_MAX_FRAME - 6, adts, 7), -1);
    EXPECT_EQ(mpeg4_aac_adts_save(&aac, MPEG4_AAC_ADTS_MAX_FRAME - 7, adts, 7), 7);
    // The bits start 00010 1111, and the seven left over cannot hold the 24-bit rate that index 15
    // calls for.
    const uint8_t no_rate[] = {0x17, 0x80};  // frequency index 15 without the explicit rate
    EXPECT_EQ(mpeg4_aac_audio_specific_config_load(no_rate, 2, &aac), -1);
}

}  // namespace
