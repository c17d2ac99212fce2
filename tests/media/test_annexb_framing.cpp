/*
 * Exercises the conversion of H.264 and H.265 between start-code framing (Annex B) and
 * length-prefixed MP4 samples, along with the decoder configuration records that carry the
 * parameter sets. Data is built with the h26x helpers, passed through a converter, and compared as
 * whole byte vectors. The two fixtures hold one parameter-set store each, and successive
 * conversions within a test share it, so the order of calls matters: a later unit is judged
 * against what earlier ones left there. Converted output is cut back into NAL units by the same
 * splitter that the first test checks on its own.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "media_builders.h"
#include "mpeg4_annexb.h"
#include "mpeg4_avc.h"
#include "mpeg4_hevc.h"

namespace {

using h26x::Bytes;

// Collects the units by value, because the callback's pointers lead into data and the result has
// to outlive it. The vector travels through the callback's void pointer.
std::vector<Bytes> split(const Bytes &data) {
    std::vector<Bytes> out;
    mpeg4_h264_annexb_nalu(
        data.data(), data.size(),
        [](void *param, const uint8_t *nal, size_t bytes, int index) {
            auto *v = static_cast<std::vector<Bytes> *>(param);
            // Units must be numbered from 0 without gaps, so the index equals the number already
            // collected.
            EXPECT_EQ(index, static_cast<int>(v->size()));
            v->emplace_back(nal, nal + bytes);
        },
        &out);
    return out;
}

TEST(AnnexbSplit, StartCodesZerosAndEnds) {
    struct Case {
        const char *name;
        Bytes data;
        std::vector<Bytes> nals;
    };
    // In the trimming case five zeros stand before the second 01: two belong to the start code and
    // the other three must not be reported as part of the first NAL. In the case with two start
    // codes in a row, the empty unit between them stops the walk, so 41 03 is never delivered.
    const Case cases[] = {
        {"3- and 4-byte start codes",
         {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC},
         {{0x67, 0xAA}, {0x68, 0xBB}, {0x65, 0xCC}}},
        {"bytes before the first start code", {0x12, 0x34, 0, 0, 1, 0x41, 0x01}, {{0x41, 0x01}}},
        {"trailing zeros trimmed",
         {0, 0, 1, 0x41, 0x02, 0, 0, 0, 0, 0, 1, 0x41, 0x03, 0, 0},
         {{0x41, 0x02}, {0x41, 0x03}}},
        {"two start codes in a row end the walk",
         {0, 0, 1, 0x41, 0x02, 0, 0, 1, 0, 0, 1, 0x41, 0x03},
         {{0x41, 0x02}}},
        {"no start code", {0x41, 0x02, 0x00, 0x01}, {}},
        {"a start code at the very end", {0, 0, 1, 0x41, 0x02, 0, 0, 1}, {{0x41, 0x02}}},
        {"01 bytes inside a NAL",
         {0, 0, 1, 0x41, 0x01, 0x01, 0x00, 0x01, 0x02},
         {{0x41, 0x01, 0x01, 0x00, 0x01, 0x02}}},
        {"empty", {}, {}},
    };
    for (const Case &c : cases) EXPECT_EQ(split(c.data), c.nals) << c.name;
}

// The block-wise start-code search, and the copying one, over data shorter than a vector and
// longer than blocks: one start code (three or four bytes, or none) at every offset, behind
// decoys (00 00 00 02, 00 00 03, 00 01, lone zeros) spread before it, is found where a
// byte-by-byte reading finds it.
TEST(AnnexbFind, MatchesAByteByByteReading) {
    // The reference search returns the offset of the first zero of 00 00 01, or the size if there
    // is none. For a four-byte start code at 10 it returns 11, since the extra leading zero is not
    // part of the match. Writing i + 2 < size, not i < size - 2, keeps the unsigned arithmetic
    // from wrapping on tiny input.
    const auto by_bytes = [](const Bytes &d, size_t from) {
        for (size_t i = from; i + 2 < d.size(); ++i)
            if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
        return d.size();
    };
    const auto put = [](Bytes &d, size_t at, std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) d[at++] = b;
    };
    for (size_t len : {3u, 4u, 5u, 31u, 32u, 33u, 34u, 130u, 131u, 200u, 258u, 259u, 700u}) {
        for (size_t at = 0; at <= len; ++at)
            for (bool four : {false, true}) {
                // The filler is neither 0 nor 1, so it cannot take part in a start code by
                // accident.
                Bytes d(len, 0x5A);
                // The step of 37 moves k % 4 on by one each time, so the four decoys take turns: 7
                // gets a lone zero, 44 gets 00 00 03, 81 gets 00 00 00 02 and 118 gets 00 01. The
                // bound k + 4 < len leaves room for the longest of them.
                for (size_t k = 7; k + 4 < len; k += 37)  // decoys
                    put(d, k,
                        k % 4 == 0   ? std::initializer_list<uint8_t>{0, 0, 3}
                        : k % 4 == 1 ? std::initializer_list<uint8_t>{0, 0, 0, 2}
                        : k % 4 == 2 ? std::initializer_list<uint8_t>{0, 1}
                                     : std::initializer_list<uint8_t>{0});
                // Written after the decoys so that it overwrites any it meets. Near the end a
                // four-byte code that no longer fits becomes a three-byte one, and for the last
                // offsets nothing is written, which gives the case without a start code.
                if (four && at + 4 <= len)
                    put(d, at, {0, 0, 0, 1});
                else if (at + 3 <= len)
                    put(d, at, {0, 0, 1});
                // Starting at 1 with the code at offset 0 tells the two forms apart: 00 00 01 is
                // then missed, while 00 00 00 01 is still found at 1.
                for (size_t from : {size_t(0), size_t(1), at / 2}) {
                    const size_t want = by_bytes(d, from);
                    ASSERT_EQ(want, mpeg4_annexb_find_start_code(d.data(), from, d.size()))
                        << "length " << len << ", start code at " << at << ", from " << from;
                    // The copying search: the bytes it passed over, nothing beyond its bound.
                    Bytes out(len - from + 64, 0xC3);
                    ASSERT_EQ(want, mpeg4_annexb_copy_to_start_code(d.data(), from, d.size(), out.data()));
                    // Only the want - from bytes before the start code are compared. What lies
                    // between them and the guard is left unchecked, so a block-wise copy may write
                    // past the match as long as it stays within the source length.
                    ASSERT_EQ(Bytes(d.begin() + long(from), d.begin() + long(want)),
                              Bytes(out.begin(), out.begin() + long(want - from)));
                    // The last 64 bytes of the buffer lie beyond the len - from bytes the search
                    // may copy, so a changed fill value here means a write out of bounds.
                    ASSERT_EQ(Bytes(64, 0xC3), Bytes(out.end() - 64, out.end()));
                }
            }
    }
}

// Each test gets a fresh, zeroed store, and all conversions inside a test go through it.
struct Avc : ::testing::Test {
    mpeg4_avc_t avc{};
    nalu_info_t list[NALU_LIST_SIZE];
    // Starts at -1, a value the tests never expect, so an output the converter failed to set shows
    // up.
    int vcl = -1, update = -1;
    int convert(const Bytes &au) {
        return h264_annexbtomp4(&avc, au.data(), au.size(), list, NALU_LIST_SIZE, &vcl, &update);
    }
    // The store keeps all sets in one shared buffer and refers to them by offset and length, so
    // this reads the bytes as they lie now, after any move caused by a replacement.
    Bytes stored_sps(int i) const {
        return Bytes(avc.data + avc.sps[i].offset, avc.data + avc.sps[i].offset + avc.sps[i].bytes);
    }
    Bytes stored_pps(int i) const {
        return Bytes(avc.data + avc.pps[i].offset, avc.data + avc.pps[i].offset + avc.pps[i].bytes);
    }
};

TEST_F(Avc, ParameterSetsAreStoredOnceAndReplacedWhenChanged) {
    h26x::AvcSps s;
    const Bytes sps = h26x::avc_sps(s), pps = h26x::avc_pps(0, 0);
    ASSERT_EQ(convert(h26x::annexb({sps, pps, h26x::avc_slice(5, 100)})), 0);
    // 1 stands for a unit with an IDR slice (type 5); the plain slice of type 1 further down gives
    // 2.
    EXPECT_EQ(vcl, 1);
    EXPECT_EQ(update, 1);
    EXPECT_EQ(avc.nb_sps, 1);
    EXPECT_EQ(avc.nb_pps, 1);
    EXPECT_EQ(avc.profile, 100);
    EXPECT_EQ(avc.level, 40);
    EXPECT_EQ(avc.nalu, 4);
    EXPECT_EQ(list[0].bytes, static_cast<int>(sps.size()));
    EXPECT_EQ(list[2].bytes, 102);
    // The list ends with an entry of zero length and null data; readers walk it until they meet
    // that entry.
    EXPECT_EQ(list[3].bytes, 0);
    EXPECT_EQ(list[3].data, nullptr);

    // Parameter sets repeated with every key frame are no news.
    ASSERT_EQ(convert(h26x::annexb({sps, pps, h26x::avc_slice(5, 10)})), 0);
    EXPECT_EQ(update, 0);
    ASSERT_EQ(convert(h26x::annexb({h26x::avc_slice(1, 10)})), 0);
    EXPECT_EQ(vcl, 2);
    EXPECT_EQ(update, 0);

    // A new resolution replaces the SPS of the same id.
    s.width_mbs = 80;
    s.height_map = 45;
    const Bytes sps2 = h26x::avc_sps(s);
    ASSERT_EQ(convert(h26x::annexb({sps2, pps, h26x::avc_slice(5, 10)})), 0);
    EXPECT_EQ(update, 1);
    ASSERT_EQ(avc.nb_sps, 1);
    EXPECT_EQ(stored_sps(0), sps2);
    // The PPS lies in the same buffer as the SPS that was just replaced, so its bytes are checked
    // as well as the new SPS.
    EXPECT_EQ(stored_pps(0), pps);
}

TEST_F(Avc, ReplacingAParameterSetKeepsTheOthersIntact) {
    h26x::AvcSps s0, s1;
    s1.id = 1;
    const Bytes pps0 = h26x::avc_pps(0, 0), pps1 = h26x::avc_pps(1, 1, false);
    ASSERT_EQ(convert(h26x::annexb({h26x::avc_sps(s0), h26x::avc_sps(s1), pps0, pps1})), 0);
    ASSERT_EQ(avc.nb_sps, 2);
    ASSERT_EQ(avc.nb_pps, 2);
    // The id stays 0, so this is a replacement, and the sets behind it in the shared buffer have
    // to move to make room.
    s0.scaling_matrix = true;  // a much longer SPS 0
    const Bytes longer = h26x::avc_sps(s0);
    ASSERT_EQ(convert(h26x::annexb({longer})), 0);
    EXPECT_EQ(update, 1);
    EXPECT_EQ(stored_sps(0), longer);
    EXPECT_EQ(stored_sps(1), h26x::avc_sps(s1));
    EXPECT_EQ(stored_pps(0), pps0);
    EXPECT_EQ(stored_pps(1), pps1);
    // The end of the used buffer equals the sum of the four current lengths: the old SPS 0 leaves
    // neither a gap nor a stale copy.
    EXPECT_EQ(avc.off, longer.size() + h26x::avc_sps(s1).size() + pps0.size() + pps1.size());
}

TEST_F(Avc, InvalidParameterSetsLeaveTheStoreAndStillFrameTheUnit) {
    const Bytes sps = h26x::avc_sps({});
    ASSERT_EQ(convert(h26x::annexb({sps, h26x::avc_pps(0, 0)})), 0);
    // A snapshot of the whole structure, so that the comparison below catches a change in any
    // field or in the set data, not just in the counts.
    const mpeg4_avc_t before = avc;
    // In the second case sixteen zero bits and a 1 follow the four leading bytes. That code needs
    // sixteen more bits, but only seven are left in the last byte.
    const Bytes cases[] = {
        {0x67, 0x64, 0x00, 0x28},                    // 4 bytes
        {0x67, 0x64, 0x00, 0x28, 0x00, 0x00, 0x80},  // the id's Exp-Golomb code runs off the end
        h26x::avc_pps(0, 40),                        // refers to SPS 40
    };
    for (const Bytes &bad : cases) {
        // A bad set does not fail the conversion: the call returns 0, and the unit is listed at
        // its full size in front of the slice.
        ASSERT_EQ(convert(h26x::annexb({bad, h26x::avc_slice(1, 4)})), 0);
        EXPECT_EQ(update, 0);
        EXPECT_EQ(std::memcmp(&before, &avc, sizeof avc), 0);
        EXPECT_EQ(list[0].bytes, static_cast<int>(bad.size()));
        EXPECT_EQ(list[1].bytes, 6);
    }
}

TEST_F(Avc, FramesBeyondThirtyOneNalUnitsAreReported) {
    Bytes au;
    for (int i = 0; i < 40; ++i) {
        // The running number is written into the slice, so the test can tell which unit ended up
        // in which list entry.
        const Bytes part = h26x::annexb({h26x::avc_slice(1, 3, static_cast<uint8_t>(i + 1))});
        au.insert(au.end(), part.begin(), part.end());
    }
    // The error does not leave the list empty: the first 31 units are there in order and still end
    // with the zero-length entry, which the loop below depends on.
    EXPECT_EQ(convert(au), -E2BIG);
    int n = 0;
    while (list[n].bytes) ++n;
    EXPECT_EQ(n, 31);
    // Entry 30 holds the 31st slice, built with the value 31, so it is the tail of the unit that
    // was dropped and not its start.
    EXPECT_EQ(list[30].data[2], 31);
}

TEST_F(Avc, RecordRoundTripsAndLoadRefusesBadLengths) {
    h26x::AvcSps s;
    s.profile = 66;
    ASSERT_EQ(convert(h26x::annexb({h26x::avc_sps(s), h26x::avc_pps(0, 0), h26x::avc_slice(5, 8)})), 0);
    const int size = mpeg4_avc_decoder_configuration_record_size(&avc);
    ASSERT_GT(size, 0);
    Bytes record(static_cast<size_t>(size));
    // A buffer one byte short is refused with -1; a partial record is never reported as a success.
    ASSERT_EQ(mpeg4_avc_decoder_configuration_record_save(&avc, record.data(), record.size() - 1), -1);
    ASSERT_EQ(mpeg4_avc_decoder_configuration_record_save(&avc, record.data(), record.size()), size);
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(record[1], 66);
    EXPECT_EQ(record[4], 0xFF);  // length size 4
    EXPECT_EQ(record[5], 0xE1);  // one SPS; Baseline has no extension
    // Six bytes up to and including the SPS count plus one for the PPS count make 7; each of the
    // two sets adds a two-byte length of its own.
    EXPECT_EQ(static_cast<size_t>(size), 7 + 2 + h26x::avc_sps(s).size() + 2 + h26x::avc_pps(0, 0).size());

    mpeg4_avc_t loaded{};
    ASSERT_EQ(mpeg4_avc_decoder_configuration_record_load(record.data(), record.size(), &loaded), size);
    EXPECT_EQ(loaded.nb_sps, 1);
    EXPECT_EQ(loaded.nb_pps, 1);
    EXPECT_EQ(loaded.nalu, 4);

    struct Bad {
        const char *name;
        size_t at;
        uint8_t value;
    };
    // The SPS length sits at bytes 6 and 7 and its data starts at 8, so 8 + record[7] is the PPS
    // count; this relies on an SPS shorter than 256 bytes. 0xE3 claims three SPS where one is
    // present, and 0x40 in the high length byte claims at least 16384 bytes.
    const Bad bads[] = {{"version", 0, 2},
                        {"SPS count", 5, 0xE3},
                        {"SPS length", 6, 0x40},
                        {"PPS count", size_t{8} + record[7], 9}};
    for (const Bad &b : bads) {
        // A new copy for each case keeps the damage to a single byte, so a refusal can only come
        // from the field named.
        Bytes broken = record;
        broken[b.at] = b.value;
        EXPECT_EQ(mpeg4_avc_decoder_configuration_record_load(broken.data(), broken.size(), &loaded), -1)
            << b.name;
    }
    for (size_t n = 0; n < record.size() - 1; ++n)
        EXPECT_EQ(mpeg4_avc_decoder_configuration_record_load(record.data(), n, &loaded), -1) << n;
}

// The record counts SPS in 5 bits: a store holding all 32 ids has no record, rather than
// one whose count wraps to 0 in front of 32 sets.
// A scaling-list delta far outside -128..127 is refused, without the arithmetic on it
// that would overflow (the sanitizers in the test build see it).
TEST(AvcRecord, ScalingDeltaOutOfRangeIsRefusedSafely) {
    std::string bits = "01100111";  // NAL header: SPS
    bits +=
        "01100100"
        "00000000"
        "00011111";  // profile 100, constraints, level 31
    // In Exp-Golomb coding a single 1 reads as 0 and 010 reads as 1. The last two bits switch on
    // the scaling matrix and its first list, without which the parser would never reach the delta.
    bits +=
        "1"
        "010"
        "1"
        "1"
        "0"
        "1"
        "1";  // id 0, chroma 1, depths 0, bypass 0, matrix, list 0
    // 31 zeros and a 1 give 2^31 - 1, and the 31 bits behind them add 2^31 - 2, which makes
    // 4294967293. As a signed code an odd k maps to (k + 1) / 2, here 2147483647.
    bits += std::string(31, '0') + "1" + std::string(30, '1') + "0";  // delta se = INT32_MAX
    bits += "1";                                                      // more than enough to end the unit
    while (bits.size() % 8) bits += "0";
    Bytes sps;
    // The padding above makes the length a multiple of 8. A short last group would be read as a
    // smaller number, with its bits at the wrong end of the byte.
    for (size_t i = 0; i < bits.size(); i += 8)
        sps.push_back(static_cast<uint8_t>(std::stoi(bits.substr(i, 8), nullptr, 2)));
    mpeg4_avc_t avc{};
    // Whether the store keeps the unit or not, it parses it without undefined behaviour: the
    // test build stops at the first sanitizer report.
    (void)mpeg4_avc_update(&avc, sps.data(), sps.size());
}

TEST(AvcRecord, SpsCountFitsItsField) {
    struct Case {
        uint32_t sps;
        bool record;
    };
    // 31 is the largest count five bits can hold, so the two cases lie on either side of the
    // limit.
    for (const Case &c : {Case{31, true}, Case{32, false}}) {
        mpeg4_avc_t avc{};
        for (uint32_t id = 0; id < c.sps; ++id) {
            h26x::AvcSps s;
            s.id = id;
            const Bytes sps = h26x::avc_sps(s);
            // The store itself accepts all 32 ids; only writing the record fails.
            ASSERT_EQ(mpeg4_avc_update(&avc, sps.data(), sps.size()), 1) << id;
        }
        // Both cases get the same PPS, so the number of SPS is the only difference between them.
        const Bytes pps = h26x::avc_pps(0, 0);
        ASSERT_EQ(mpeg4_avc_update(&avc, pps.data(), pps.size()), 1);
        const int size = mpeg4_avc_decoder_configuration_record_size(&avc);
        if (!c.record) {
            EXPECT_EQ(size, -1) << c.sps;
            Bytes out(8192);
            EXPECT_EQ(mpeg4_avc_decoder_configuration_record_save(&avc, out.data(), out.size()), -1) << c.sps;
            continue;
        }
        ASSERT_GT(size, 0) << c.sps;
        Bytes record(static_cast<size_t>(size));
        ASSERT_EQ(mpeg4_avc_decoder_configuration_record_save(&avc, record.data(), record.size()), size);
        mpeg4_avc_t loaded{};
        EXPECT_EQ(mpeg4_avc_decoder_configuration_record_load(record.data(), record.size(), &loaded), size);
        EXPECT_EQ(loaded.nb_sps, c.sps);
    }
}

TEST_F(Avc, HighProfileRecordCarriesChromaAndBitDepth) {
    h26x::AvcSps s;
    s.chroma_format_idc = 2;
    s.bit_depth_luma_minus8 = 2;
    s.bit_depth_chroma_minus8 = 2;
    ASSERT_EQ(convert(h26x::annexb({h26x::avc_sps(s), h26x::avc_pps(0, 0)})), 0);
    Bytes record(static_cast<size_t>(mpeg4_avc_decoder_configuration_record_size(&avc)));
    ASSERT_GT(mpeg4_avc_decoder_configuration_record_save(&avc, record.data(), record.size()), 0);
    // The extension is the tail of the record: 0xFC | 2 for the chroma format, 0xF8 | 2 for each
    // of the two bit depths, and a count of zero SPS extensions. The bits above the values are
    // reserved and set to one.
    const Bytes ext(record.end() - 4, record.end());
    EXPECT_EQ(ext, (Bytes{0xFE, 0xFA, 0xFA, 0x00}));
}

TEST_F(Avc, LengthPrefixedToAnnexbInsertsMissingParameterSets) {
    const Bytes sps = h26x::avc_sps({}), pps = h26x::avc_pps(0, 0);
    ASSERT_EQ(convert(h26x::annexb({sps, pps})), 0);
    // Builds an MP4 sample in which each NAL follows its length in size bytes, most significant
    // byte first. A 300-byte NAL with a size of 2 would start with 01 2C.
    auto sample = [](std::initializer_list<Bytes> nals, int size) {
        Bytes out;
        for (const Bytes &n : nals) {
            const size_t at = out.size();
            out.resize(at + size + n.size());
            for (int i = 0; i < size; ++i)
                out[at + i] = static_cast<uint8_t>(n.size() >> (8 * (size - 1 - i)));
            std::copy(n.begin(), n.end(), out.begin() + at + size);
        }
        return out;
    };
    const Bytes idr = h26x::avc_slice(5, 20), p = h26x::avc_slice(1, 20);
    struct Case {
        const char *name;
        int length_size;
        Bytes in;
        std::vector<Bytes> out;
    };
    // Only an IDR picture triggers the insertion, and only for the kinds of set its sample lacks.
    // In the SPS-only case the stored PPS has to land between the sample's SPS and the slice.
    const Case cases[] = {
        {"IDR alone gets SPS and PPS", 4, sample({idr}, 4), {sps, pps, idr}},
        {"IDR with its own sets", 4, sample({sps, pps, idr}, 4), {sps, pps, idr}},
        {"IDR with SPS only gets PPS", 2, sample({sps, idr}, 2), {sps, pps, idr}},
        {"P slice untouched", 1, sample({p}, 1), {p}},
        {"3-byte lengths", 3, sample({p, p}, 3), {p, p}},
    };
    for (const Case &c : cases) {
        // The converter takes the width of the length prefix from the store, so it must match the
        // way this case's sample was built.
        avc.nalu = static_cast<uint8_t>(c.length_size);
        Bytes out(1024);
        const int n = h264_mp4toannexb(&avc, c.in.data(), c.in.size(), out.data(), out.size());
        ASSERT_GT(n, 0) << c.name;
        out.resize(static_cast<size_t>(n));
        EXPECT_EQ(split(out), c.out) << c.name;
        // Each output unit costs its own size plus a four-byte start code. The split result alone
        // would not show that, since it drops the extra zero; the exact total does, and it is also
        // the smallest buffer that works.
        size_t need = 0;
        for (const Bytes &b : c.out) need += b.size() + 4;
        EXPECT_EQ(static_cast<size_t>(n), need) << c.name;
        EXPECT_EQ(h264_mp4toannexb(&avc, c.in.data(), c.in.size(), out.data(), need - 1), -ENOMEM) << c.name;
    }
    avc.nalu = 4;
    Bytes bad = sample({p}, 4);
    // Byte 3 is the low byte of the length, so the prefix now claims 23 bytes where 22 follow.
    bad[3] += 1;  // one byte longer than the sample
    Bytes out(1024);
    EXPECT_EQ(h264_mp4toannexb(&avc, bad.data(), bad.size(), out.data(), out.size()), -EINVAL);
    // Three bytes cannot even hold the four-byte length prefix.
    bad.resize(3);
    EXPECT_EQ(h264_mp4toannexb(&avc, bad.data(), bad.size(), out.data(), out.size()), -EINVAL);
    // Prefixes of one to four bytes were accepted above; five is refused as an invalid argument.
    avc.nalu = 5;
    EXPECT_EQ(h264_mp4toannexb(&avc, out.data(), 8, out.data(), out.size()), -EINVAL);
}

// The H.265 counterpart of the fixture above: one store per test, shared by its conversions.
struct Hevc : ::testing::Test {
    mpeg4_hevc_t hevc{};
    nalu_info_t list[NALU_LIST_SIZE];
    int vcl = -1, update = -1;
    int convert(const Bytes &au) {
        return h265_annexbtomp4(&hevc, au.data(), au.size(), list, NALU_LIST_SIZE, &vcl, &update);
    }
};

TEST_F(Hevc, ParameterSetsKeyPicturesAndRecord) {
    const Bytes vps = h26x::hevc_vps(0, 1), sps = h26x::hevc_sps(), pps = h26x::hevc_pps();
    // With nothing stored there is no record to size, and the answer is -1, not the size of an
    // empty record.
    EXPECT_EQ(mpeg4_hevc_decoder_configuration_record_size(&hevc), -1);
    ASSERT_EQ(convert(h26x::annexb({vps, sps, pps, h26x::hevc_slice(19, 50)})), 0);
    EXPECT_EQ(vcl, 1);
    EXPECT_EQ(update, 1);
    // Despite its name this counts the stored sets, not the arrays of the record: a later test
    // fills it up with PPS alone. The number of arrays in the record is the separate byte 22
    // checked below.
    EXPECT_EQ(hevc.numOfArrays, 3);
    EXPECT_EQ(hevc.general_profile_idc, 1);
    EXPECT_EQ(hevc.general_level_idc, 93);
    EXPECT_EQ(hevc.general_profile_compatibility_flags, 0x60000000u);
    EXPECT_EQ(hevc.general_constraint_indicator_flags, 0x900000000000ull);
    EXPECT_EQ(hevc.numTemporalLayers, 2);
    EXPECT_EQ(hevc.temporalIdNested, 1);
    EXPECT_EQ(hevc.chromaFormat, 1);
    EXPECT_EQ(hevc.lengthSizeMinusOne, 3);

    ASSERT_EQ(convert(h26x::annexb({vps, sps, pps, h26x::hevc_slice(19, 50)})), 0);
    EXPECT_EQ(update, 0);
    ASSERT_EQ(convert(h26x::annexb({h26x::hevc_slice(1, 50)})), 0);
    EXPECT_EQ(vcl, 2);
    // An SPS with the same id and a different picture size and bit depth replaces the stored one,
    // so the count stays at 3 while the derived fields follow the new set.
    ASSERT_EQ(convert(h26x::annexb({h26x::hevc_sps(0, 0, 1280, 720, 1, 2)})), 0);
    EXPECT_EQ(update, 1);
    EXPECT_EQ(hevc.numOfArrays, 3);
    EXPECT_EQ(hevc.bitDepthLumaMinus8, 2);

    const int size = mpeg4_hevc_decoder_configuration_record_size(&hevc);
    // 23 bytes precede the first array, so a record with any parameter set is longer than that.
    ASSERT_GT(size, 23);
    Bytes record(static_cast<size_t>(size));
    ASSERT_EQ(mpeg4_hevc_decoder_configuration_record_save(&hevc, record.data(), record.size()), size);
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(record[22], 3);                        // one array each for VPS, SPS and PPS
    EXPECT_EQ(record[23], 0x80 | H265_NAL_VPS);      // complete
    EXPECT_EQ(record[21], (2 << 3) | (1 << 2) | 3);  // 2 temporal layers, nested, 4-byte lengths
    mpeg4_hevc_t loaded{};
    ASSERT_EQ(mpeg4_hevc_decoder_configuration_record_load(record.data(), record.size(), &loaded), size);
    // Saving what was loaded and comparing the bytes checks each field that reaches the record
    // without listing them one by one.
    Bytes again(static_cast<size_t>(size));
    ASSERT_EQ(mpeg4_hevc_decoder_configuration_record_save(&loaded, again.data(), again.size()), size);
    EXPECT_EQ(again, record);
    for (size_t n = 0; n < record.size(); ++n)
        EXPECT_EQ(mpeg4_hevc_decoder_configuration_record_load(record.data(), n, &loaded), -1) << n;
}

// Fields the record derives from every parameter set, not from the last one: the
// segmentation restriction and parallelism of the VUI and the PPS, the highest level,
// nesting only when every SPS nests. The store's record and the strict writer over the
// same sets agree.
TEST(HevcRecordFields, DerivedFromEverySet) {
    using h26x::HevcSpsFull;
    // A restriction of -1 stands for an SPS that declares none, and the record then has to say 0.
    auto sps = [](uint32_t id, int restriction, uint8_t level = 93, uint32_t nesting = 1) {
        HevcSpsFull s;
        s.id = id;
        s.restriction = restriction;
        s.level = level;
        s.nesting = nesting;
        return h26x::hevc_sps_full(s);
    };
    const Bytes slices = h26x::hevc_pps_full(0, false, false),
                wavefront = h26x::hevc_pps_full(0, false, true), tiles = h26x::hevc_pps_full(0, true, false),
                both = h26x::hevc_pps_full(0, true, true), other = h26x::hevc_pps_full(1, false, false);
    struct Case {
        const char *name;
        std::vector<Bytes> sets;  // behind the VPS
        unsigned segmentation, parallelism, level, nested;
    };
    // The expected columns are segmentation, parallelism, level and nesting. Parallelism is 1 for
    // slices, 2 for tiles and 3 for wavefront, and 0 when the PPS mix them or when segmentation is
    // 0. Across several SPS the lowest restriction counts (200 and 100 give 100), one without a
    // restriction cancels it, the highest level wins (120 over 93), and a single SPS that is not
    // nested clears the flag.
    const Case cases[] = {
        {"restricted, wavefront", {sps(0, 100), wavefront}, 100, 3, 93, 1},
        {"restricted, tiles", {sps(0, 100), tiles}, 100, 2, 93, 1},
        {"restricted, slices", {sps(0, 100), slices}, 100, 1, 93, 1},
        {"tiles and wavefront in one PPS", {sps(0, 100), both}, 100, 0, 93, 1},
        {"PPS that disagree", {sps(0, 100), wavefront, other}, 100, 0, 93, 1},
        {"no restriction", {sps(0, -1), wavefront}, 0, 0, 93, 1},
        {"one SPS restricts nothing", {sps(0, 100), sps(1, -1), wavefront}, 0, 0, 93, 1},
        {"the lowest restriction", {sps(0, 200), sps(1, 100), wavefront}, 100, 3, 93, 1},
        {"highest level, one SPS not nested", {sps(0, -1, 120, 0), sps(1, -1, 93, 1), slices}, 0, 0, 120, 0},
    };
    for (const Case &c : cases) {
        mpeg4_hevc_t store{};
        std::vector<Bytes> all = {h26x::hevc_vps(0, 0)};
        all.insert(all.end(), c.sets.begin(), c.sets.end());
        std::vector<mpeg4_ps_ref_t> refs;
        for (const Bytes &set : all) {
            ASSERT_EQ(mpeg4_hevc_update(&store, set.data(), set.size()), 1) << c.name;
            // The references point into the vectors held by all, which must not change until the
            // strict writer has run.
            refs.push_back({set.data(), set.size(), 1});
        }
        Bytes record(1024);
        const int n = mpeg4_hevc_decoder_configuration_record_save(&store, record.data(), record.size());
        ASSERT_GT(n, 23) << c.name;
        record.resize(static_cast<size_t>(n));
        EXPECT_EQ(record[12], c.level) << c.name;
        // The segmentation value is 12 bits wide and spans two bytes; the mask removes the four
        // reserved bits above it.
        EXPECT_EQ(((record[13] << 8) | record[14]) & 0x0FFF, static_cast<int>(c.segmentation)) << c.name;
        EXPECT_EQ(record[15] & 3, static_cast<int>(c.parallelism)) << c.name;
        EXPECT_EQ((record[21] >> 2) & 1, static_cast<int>(c.nested)) << c.name;

        Bytes strict(1024);
        const int m = mpeg4_hevc_record_write(refs.data(), static_cast<int>(refs.size()), MPEG4_RECORD_STRICT,
                                              strict.data(), strict.size());
        ASSERT_EQ(m, n) << c.name;
        strict.resize(static_cast<size_t>(m));
        EXPECT_EQ(strict, record) << c.name;
    }
}

// A set cut inside the part only the record reads: the store keeps it and its record
// says "unknown" there; the strict writer (the MP4 sample entry's) refuses it.
TEST(HevcRecordFields, CutVuiIsUnknownForTheStoreAndRefusedWhenStrict) {
    h26x::HevcSpsFull s;
    s.restriction = 100;
    const Bytes vps = h26x::hevc_vps(0, 0), pps = h26x::hevc_pps_full(0, false, true);
    Bytes sps = h26x::hevc_sps_full(s);
    // The three bytes come off the end, which falls in the VUI; the part the store needs to accept
    // the set remains whole.
    sps.resize(sps.size() - 3);
    mpeg4_hevc_t store{};
    // The cast gives all three pointers the same type, since sps is not const and a braced list of
    // mixed pointer types does not compile in a range-based for.
    for (const Bytes *set : {&vps, static_cast<const Bytes *>(&sps), &pps})
        ASSERT_EQ(mpeg4_hevc_update(&store, set->data(), set->size()), 1);
    Bytes record(1024);
    const int n = mpeg4_hevc_decoder_configuration_record_save(&store, record.data(), record.size());
    ASSERT_GT(n, 23);
    EXPECT_EQ(((record[13] << 8) | record[14]) & 0x0FFF, 0);
    // The PPS uses wavefront, yet parallelism is 0 too, because it is only stated alongside a
    // known segmentation value.
    EXPECT_EQ(record[15] & 3, 0);
    const mpeg4_ps_ref_t refs[] = {
        {vps.data(), vps.size(), 1}, {sps.data(), sps.size(), 1}, {pps.data(), pps.size(), 1}};
    EXPECT_EQ(mpeg4_hevc_record_write(refs, 3, MPEG4_RECORD_STRICT, nullptr, 0), -EINVAL);
    // With a null buffer of size 0 the writer returns the size the record needs, which matches
    // what the store wrote. A buffer that is too small is an error instead, and its code differs
    // from the one for a bad set.
    EXPECT_EQ(mpeg4_hevc_record_write(refs, 3, 0, nullptr, 0), n);
    EXPECT_EQ(mpeg4_hevc_record_write(refs, 3, 0, record.data(), static_cast<size_t>(n - 1)), -ENOMEM);
}

TEST_F(Hevc, InvalidOrOverflowingParameterSetsAreRefused) {
    // The temporary vector lives until the end of the full expression, so its data pointer is
    // valid throughout the call.
    EXPECT_EQ(mpeg4_hevc_update(&hevc, h26x::Bytes{0x42, 0x01, 0x01}.data(), 3), -1);  // SPS of 3 bytes
    EXPECT_EQ(mpeg4_hevc_update(&hevc, h26x::Bytes{0x40, 0x01}.data(), 2), -1);        // VPS of 2 bytes
    // 16-bit samples: the record's 3-bit bit-depth fields would wrap to 8 bits.
    const Bytes deep = h26x::hevc_sps(0, 0, 1920, 1080, 1, 8);
    EXPECT_EQ(mpeg4_hevc_update(&hevc, deep.data(), deep.size()), -1);
    // None of the refused sets left an entry behind, so the loop that follows starts from an empty
    // store.
    EXPECT_EQ(hevc.numOfArrays, 0);
    // Each PPS has its own id and therefore takes a slot of its own. They are accepted although no
    // SPS is stored; the modulo keeps the SPS id they refer to within 0 to 15.
    for (uint32_t id = 0; id < MPEG4_HEVC_MAX_NALU; ++id)
        ASSERT_EQ(
            mpeg4_hevc_update(&hevc, h26x::hevc_pps(id, id % 16).data(), h26x::hevc_pps(id, id % 16).size()),
            1);
    // A VPS cannot replace any of the stored PPS, so it needs a new slot, and the full store
    // refuses it without changing the count.
    const Bytes one_more = h26x::hevc_vps(3);
    EXPECT_EQ(mpeg4_hevc_update(&hevc, one_more.data(), one_more.size()), -1);
    EXPECT_EQ(hevc.numOfArrays, MPEG4_HEVC_MAX_NALU);
}

TEST_F(Hevc, LengthPrefixedToAnnexbInsertsParameterSetsBeforeIrap) {
    const Bytes vps = h26x::hevc_vps(), sps = h26x::hevc_sps(), pps = h26x::hevc_pps();
    ASSERT_EQ(convert(h26x::annexb({vps, sps, pps})), 0);
    const Bytes idr = h26x::hevc_slice(19, 30), trail = h26x::hevc_slice(1, 30);
    // Four-byte lengths with the upper two bytes fixed at 0, which is enough for units shorter
    // than 65536 bytes.
    auto sample = [](std::initializer_list<Bytes> nals) {
        Bytes out;
        for (const Bytes &n : nals) {
            out.insert(out.end(),
                       {0, 0, static_cast<uint8_t>(n.size() >> 8), static_cast<uint8_t>(n.size())});
            out.insert(out.end(), n.begin(), n.end());
        }
        return out;
    };
    Bytes out(2048);
    Bytes in = sample({idr});
    int n = h265_mp4toannexb(&hevc, in.data(), in.size(), out.data(), out.size());
    ASSERT_GT(n, 0);
    // The splitter only looks at start codes, so it serves H.265 units as well. The check that n
    // is positive has to come first, as a negative error code would make this range invalid.
    EXPECT_EQ(split(Bytes(out.begin(), out.begin() + n)), (std::vector<Bytes>{vps, sps, pps, idr}));
    in = sample({vps, sps, pps, idr, trail});
    n = h265_mp4toannexb(&hevc, in.data(), in.size(), out.data(), out.size());
    // The sets already in the sample appear once, not twice, and the trailing picture after the
    // IDR gets none in front of it.
    EXPECT_EQ(split(Bytes(out.begin(), out.begin() + n)), (std::vector<Bytes>{vps, sps, pps, idr, trail}));
}

}  // namespace
