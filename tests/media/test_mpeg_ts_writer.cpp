// Transport stream writer: packet structure parsed back by the test, allocator and write
// failures, and whole streams from ffmpeg sources read back by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "media_samples.h"
#include "mpeg_ts.h"

namespace {

using ek_test::Frame;

// Bitwise CRC-32/MPEG-2, independent of the writer's table.
uint32_t crc_bitwise(const uint8_t *p, size_t n) {
    // The register starts at all ones and gets no final inversion, so running it over a section
    // together with its stored CRC leaves zero. parse() relies on that.
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= static_cast<uint32_t>(p[i]) << 24;
        // Most significant bit first: the bit shifted out decides whether the polynomial is folded
        // in.
        for (int b = 0; b < 8; b++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    }
    return c;
}

// Collects packets and watches the allocator contract: at most one buffer out at a time.
// With `rooms` it also offers runs of packets in place, each as long as the next room in
// turn (0: none).
struct Sink {
    // Bytes of the writes that succeeded, in order; a failed write leaves nothing here.
    std::vector<uint8_t> out;
    std::array<uint8_t, 204> buf{};
    // True from a successful alloc to its release. Asking for a packet or a run in between marks
    // the contract broken.
    bool lent = false;
    size_t max_request = 0;
    int fail_alloc_at = -1, fail_write_at = -1;  // packet number that fails, -1 never
    // Calls are counted from zero, failed ones included, so a chosen failure hits once and the
    // calls after it go through.
    int allocs = 0, writes = 0;
    bool contract_broken = false;
    // Must be filled before funcs() is called, since an empty list there means no span callback at
    // all.
    std::vector<size_t> rooms;
    size_t next_room = 0;
    std::vector<uint8_t> run;  // the run last offered, while run_out
    bool run_out = false;
    int runs = 0;  // runs written with more than one packet

    // On entry *bytes is what the writer would like, on return what it may use. A null result
    // means no run this time.
    static void *span(void *param, size_t *bytes) {
        auto *s = static_cast<Sink *>(param);
        if (s->lent || *bytes < MPEG_TS_PACKET_SIZE) s->contract_broken = true;
        // The rooms repeat in a cycle: {614, 0, 376} gives 614, none, 376, then 614 again.
        const size_t room = s->rooms[s->next_room++ % s->rooms.size()];
        if (room == 0) return nullptr;
        *bytes = std::min(*bytes, room);
        // The filler makes bytes the writer claims but never fills show up when streams are
        // compared. Refilling can move the storage, so only the latest run is recognised by
        // write().
        s->run.assign(*bytes, 0xEE);
        s->run_out = true;
        return s->run.data();
    }

    static void *alloc(void *param, size_t bytes) {
        auto *s = static_cast<Sink *>(param);
        s->max_request = std::max(s->max_request, bytes);
        if (s->lent || bytes > s->buf.size()) s->contract_broken = true;
        // A refused allocation lends nothing, so a release after it would count as a broken
        // contract.
        if (s->allocs++ == s->fail_alloc_at) return nullptr;
        s->lent = true;
        return s->buf.data();
    }
    static void release(void *param, void *packet) {
        auto *s = static_cast<Sink *>(param);
        if (!s->lent || packet != s->buf.data()) s->contract_broken = true;
        s->lent = false;
    }
    static int write(void *param, const void *packet, size_t bytes) {
        auto *s = static_cast<Sink *>(param);
        // The address tells a run from a single packet: a run may hold several whole packets, a
        // lent buffer exactly one.
        if (s->run_out && packet == s->run.data()) {  // a run offered may also go unused
            if (bytes == 0 || bytes % MPEG_TS_PACKET_SIZE || bytes > s->run.size()) s->contract_broken = true;
            s->run_out = false;
            s->runs += bytes > MPEG_TS_PACKET_SIZE;
        } else if (bytes != MPEG_TS_PACKET_SIZE || packet != s->buf.data()) {
            s->contract_broken = true;
        }
        // A run counts as one write however many packets it holds, and fails as a whole.
        if (s->writes++ == s->fail_write_at) return -1;
        const auto *p = static_cast<const uint8_t *>(packet);
        s->out.insert(s->out.end(), p, p + bytes);
        return 0;
    }
    mpeg_ts_func_t funcs() const { return {alloc, release, write, rooms.empty() ? nullptr : span}; }
};

// What the test reads back from a stream.
struct Pes {
    uint16_t pid;
    // The PES header and the data after it, joined from the payloads of the packets on this PID.
    std::vector<uint8_t> bytes;
    bool random_access;
    bool has_pcr;
    // 33-bit count at 90 kHz, without the 27 MHz extension; zero when has_pcr is false.
    uint64_t pcr_base;
    size_t tables_before;  // PAT+PMT packets since the previous PES start
};

struct Parsed {
    std::vector<Pes> pes;
    std::vector<uint8_t> pmt_streams;  // stream types of the last PMT
    uint16_t pcr_pid = 0;
    // Byte offset and description of each broken rule. Parsing goes on after most of them, so one
    // run can list several.
    std::vector<std::string> faults;
};

Parsed parse(const std::vector<uint8_t> &ts) {
    Parsed r;
    // Last continuity counter by PID. The first packet of a PID is accepted with whatever value it
    // has.
    std::map<uint16_t, int> cc;
    std::map<uint16_t, size_t> open;  // pid -> index in r.pes of its unfinished PES
    // Counts table packets on both PIDs until a PES starts on any other PID.
    size_t tables = 0;
    auto fault = [&](size_t at, const std::string &what) {
        r.faults.push_back(std::to_string(at) + ": " + what);
    };
    if (ts.size() % 188) fault(ts.size(), "stream not a whole number of packets");
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const uint8_t *p = &ts[at];
        if (p[0] != 0x47) fault(at, "sync");
        const bool pusi = p[1] & 0x40;
        const uint16_t pid = static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
        const int afc = (p[3] >> 4) & 3;
        const int c = p[3] & 0x0F;
        // The counter advances only on packets with a payload, modulo 16, so 15 is followed by 0.
        // Storing the value even after a fault reports one gap once.
        if (afc & 1) {
            if (cc.count(pid) && ((cc[pid] + 1) & 0x0F) != c) fault(at, "continuity");
            cc[pid] = c;
        }
        size_t pay = 4;
        bool rai = false, pcr = false;
        uint64_t pcr_base = 0;
        if (afc & 2) {
            // 183 is the most that fits: 188 less the 4-byte header and the length byte itself.
            const size_t len = p[4];
            if (len > 183) fault(at, "adaptation field length");
            // Length 0 is legal and means a single byte of stuffing, with no flags byte to read.
            if (len > 0) {
                rai = p[5] & 0x40;
                pcr = p[5] & 0x10;
                // The base is spread over four bytes and the top bit of a fifth; the reserved bits
                // and the extension are ignored.
                if (pcr)
                    pcr_base =
                        static_cast<uint64_t>(p[6]) << 25 | p[7] << 17 | p[8] << 9 | p[9] << 1 | p[10] >> 7;
                // Past the flags byte, and the six PCR bytes if present, only stuffing is
                // expected; any other optional field would be reported as a fault.
                for (size_t i = 1 + (pcr ? 6 : 0); i < len; i++)
                    if (p[5 + i] != 0xFF) fault(at, "stuffing byte");
            }
            pay = 5 + len;
        }
        // Table packets are expected to have no adaptation field: p[4] is then the pointer field,
        // and its zero puts the section at p + 5.
        if (pid == 0 || pid == 0x1000) {
            tables++;
            if (!pusi || p[4] != 0) fault(at, "section start");
            const uint8_t *s = p + 5;
            // The section length counts from after its own field, so the whole section, CRC
            // included, is 3 + slen bytes.
            const size_t slen = static_cast<size_t>((s[1] & 0x0F) << 8 | s[2]);
            if (crc_bitwise(s, 3 + slen) != 0) fault(at, "section CRC");
            if (pid == 0x1000) {
                r.pcr_pid = static_cast<uint16_t>((s[8] & 0x1F) << 8 | s[9]);
                r.pmt_streams.clear();
                // Entries are taken as five bytes each, with no descriptors. The bound keeps the
                // CRC out: two streams give slen 23, so i = 12 and 17 pass, while 22 + 4 < 26
                // fails.
                for (size_t i = 12; i + 4 < 3 + slen; i += 5) r.pmt_streams.push_back(s[i]);
            }
            continue;
        }
        // A new start ends the previous PES on the same PID; PES on other PIDs stay open, which
        // lets audio and video interleave.
        if (pusi) {
            open[pid] = r.pes.size();
            r.pes.push_back(Pes{pid, {}, rai, pcr, pcr_base, tables});
            tables = 0;
        } else if (rai || pcr) {
            fault(at, "RAI or PCR outside a PES start");
        }
        // Checked before indexing, because operator[] would quietly create an entry pointing at
        // PES 0.
        if (!open.count(pid)) {
            fault(at, "payload before a PES start");
            continue;
        }
        auto &bytes = r.pes[open[pid]].bytes;
        bytes.insert(bytes.end(), p + pay, p + 188);
    }
    return r;
}

struct PesHeader {
    uint8_t stream_id;
    size_t length;  // PES_packet_length
    bool has_dts;
    uint64_t pts, dts;
    size_t data_at;
};

// Joins the 33-bit time from pieces of 3, 15 and 15 bits; the masks and shifts drop the prefix and
// the marker bits between them.
uint64_t read_ts(const uint8_t *p) {
    return (static_cast<uint64_t>(p[0] & 0x0E) << 29) | (p[1] << 22) | ((p[2] & 0xFE) << 14) | (p[3] << 7) |
           (p[4] >> 1);
}

// Expects a header that carries a PTS, so at least 14 bytes, or 19 when a DTS follows.
PesHeader pes_header(const std::vector<uint8_t> &b) {
    PesHeader h{};
    h.stream_id = b[3];
    h.length = static_cast<size_t>(b[4] << 8 | b[5]);
    h.has_dts = (b[7] & 0xC0) == 0xC0;
    h.pts = read_ts(&b[9]);
    h.dts = h.has_dts ? read_ts(&b[14]) : h.pts;
    // b[8] is the size of the optional part: 5 with a PTS alone puts the data at 14, 10 with both
    // times puts it at 19.
    h.data_at = 9 + b[8];
    return h;
}

class TsWriter : public ::testing::Test {
  protected:
    void SetUp() override {
        // No rooms are set at this point, so the fixture's tests run without the span callback. As
        // a member, the table outlives the writers made from it.
        funcs_ = sink_.funcs();
        ts_ = mpeg_ts_create(&funcs_, &sink_);
        ASSERT_NE(nullptr, ts_);
    }
    // Runs after each test of the fixture, so the buffer rules are also checked on the failure
    // paths: a buffer still lent here was never given back.
    void TearDown() override {
        EXPECT_EQ(0, mpeg_ts_destroy(ts_));
        EXPECT_FALSE(sink_.contract_broken);
        EXPECT_FALSE(sink_.lent);
        EXPECT_LE(sink_.max_request, 204u);
    }
    Sink sink_;
    mpeg_ts_func_t funcs_{};
    mpeg_ts_t *ts_ = nullptr;
};

TEST(TsCrc, CheckValue) {
    // The usual check input for CRC catalogues. It pins down crc_bitwise() itself, since the
    // section checks in parse() depend on it.
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(0x0376E6E7u, crc_bitwise(digits, sizeof(digits)));
}

// Every payload size around the packet boundaries comes back whole, stuffed correctly.
TEST_F(TsWriter, PayloadSizesAroundPacketBoundaries) {
    const int audio = mpeg_ts_add_stream(ts_, MPEG_TS_STREAM_AAC);
    ASSERT_EQ(0, audio);
    std::vector<std::vector<uint8_t>> sent;
    // Beside a PCR and a PTS-only header at most 162 bytes fit the first packet, then 184 in each
    // further one, so 560 passes the boundaries at 162, 346 and 530.
    for (size_t n = 1; n <= 560; n++) {
        std::vector<uint8_t> d(n);
        // The pattern depends on size and position, so shifted bytes or swapped payloads don't
        // compare equal.
        for (size_t i = 0; i < n; i++) d[i] = static_cast<uint8_t>(n * 7 + i);
        ASSERT_EQ(0, mpeg_ts_write(ts_, audio, 0, static_cast<int64_t>(n) * 1920,
                                   static_cast<int64_t>(n) * 1920, d.data(), n));
        sent.push_back(d);
    }
    Parsed r = parse(sink_.out);
    // The message is evaluated only when the check fails, so front() isn't called on an empty
    // list.
    EXPECT_TRUE(r.faults.empty()) << r.faults.front();
    ASSERT_EQ(sent.size(), r.pes.size());
    EXPECT_EQ((std::vector<uint8_t>{MPEG_TS_STREAM_AAC}), r.pmt_streams);
    EXPECT_EQ(0x100, r.pcr_pid);  // no video: PCR on the audio stream
    for (size_t k = 0; k < sent.size(); k++) {
        const Pes &pes = r.pes[k];
        const PesHeader h = pes_header(pes.bytes);
        EXPECT_EQ(0xC0, h.stream_id);
        EXPECT_TRUE(pes.has_pcr);
        // For the first unit 1920 - 63000 is -61080, which becomes 8589873512 on the 33-bit clock.
        EXPECT_EQ((h.pts - 63000) & 0x1FFFFFFFFull, pes.pcr_base);  // 0.7 s ahead, wrapping
        EXPECT_EQ((k + 1) * 1920, h.pts);
        EXPECT_FALSE(h.has_dts);
        // The length field doesn't count the six bytes up to and including itself.
        ASSERT_EQ(h.length + 6, pes.bytes.size()) << "size " << k + 1;
        EXPECT_EQ(sent[k],
                  std::vector<uint8_t>(pes.bytes.begin() + static_cast<long>(h.data_at), pes.bytes.end()));
    }
}

struct VideoCase {
    const char *name;
    int type;
    std::vector<uint8_t> aud;
};

// Video: delimiters added unless present, DTS written when it differs, tables and RAI at IDRs,
// PCR from DTS on the video stream, PES length 0 (unbounded): a picture's further packs carry
// on its PES, also with audio packets between.
TEST_F(TsWriter, VideoAccessUnits) {
    const VideoCase cases[] = {
        {"h264", MPEG_TS_STREAM_H264, {0, 0, 0, 1, 0x09, 0xF0}},
        {"h265", MPEG_TS_STREAM_H265, {0, 0, 0, 1, 0x46, 0x01, 0x50}},
    };
    for (const VideoCase &c : cases) {
        // The sink is shared between the cases, and each writer starts its own tables and
        // counters, so old output would look like faults.
        sink_.out.clear();
        mpeg_ts_t *ts = mpeg_ts_create(&funcs_, &sink_);
        // Audio goes first to give video index 1 and PID 0x101, proving that the PCR moves to
        // video by type and not by order.
        ASSERT_EQ(0, mpeg_ts_add_stream(ts, MPEG_TS_STREAM_AAC));
        const int video = mpeg_ts_add_stream(ts, c.type);
        ASSERT_EQ(1, video);
        struct Pic {
            bool idr;
            int64_t pts, dts;
            std::vector<uint8_t> data;
            std::vector<uint8_t> more;  // a further pack of the same picture
        };
        // 70000 bytes don't fit the 16-bit PES length, which is why video must use the unbounded
        // form.
        std::vector<uint8_t> big(70000, 0x55), with_aud = c.aud;
        big[0] = big[1] = big[2] = 0;
        big[3] = 1;
        with_aud.insert(with_aud.end(), {0, 0, 1, 0x41, 0x9A});
        std::vector<uint8_t> slice2(400, 0x77);
        slice2[0] = slice2[1] = 0;
        slice2[2] = 1;
        const Pic pics[] = {
            {true, 3600, 3600, {0, 0, 0, 1, 0x65, 1, 2, 3}, {}},
            {false, 10800, 7200, {0, 0, 1, 0x41, 4}, slice2},
            {false, 14400, 10800, with_aud, {}},
            {true, 18000, 18000, big, {0, 0, 1, 0x65, 9}},
        };
        const uint8_t adts[] = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0x21};
        EXPECT_EQ(MPEG_TS_ERR_PARAM,
                  mpeg_ts_write_more(ts, video, slice2.data(), slice2.size()));  // no PES begun
        for (const Pic &p : pics) {
            ASSERT_EQ(0, mpeg_ts_write(ts, video, p.idr ? MPEG_FLAG_IDR_FRAME : 0, p.pts, p.dts,
                                       p.data.data(), p.data.size()));
            // Only the second picture goes on from here: audio comes between its two packs, so its
            // PES has to survive packets on another PID.
            if (p.more.empty()) continue;
            ASSERT_EQ(0, mpeg_ts_write(ts, 0, 0, p.pts, p.pts, adts, sizeof(adts)));
            ASSERT_EQ(0, mpeg_ts_write_more(ts, video, p.more.data(), p.more.size()));
        }
        EXPECT_EQ(MPEG_TS_ERR_PARAM, mpeg_ts_write_more(ts, 0, adts, sizeof(adts)));  // audio PES are bounded
        mpeg_ts_destroy(ts);
        Parsed r = parse(sink_.out);
        EXPECT_TRUE(r.faults.empty()) << c.name << " " << r.faults.front();
        EXPECT_EQ((std::vector<uint8_t>{MPEG_TS_STREAM_AAC, static_cast<uint8_t>(c.type)}), r.pmt_streams);
        EXPECT_EQ(0x101, r.pcr_pid);
        std::vector<Pes> pictures;
        for (const Pes &pes : r.pes)
            if (pes.pid == 0x101) pictures.push_back(pes);
        // Four and not five: the further pack must not open a PES of its own.
        ASSERT_EQ(4u, pictures.size());
        for (size_t k = 0; k < 4; k++) {
            const Pes &pes = pictures[k];
            const PesHeader h = pes_header(pes.bytes);
            SCOPED_TRACE(std::string(c.name) + " picture " + std::to_string(k));
            EXPECT_EQ(0xE0, h.stream_id);
            EXPECT_EQ(0x101, pes.pid);
            EXPECT_EQ(pics[k].idr, pes.random_access);
            // The first picture is both the first payload and an IDR, yet must be led by one PAT
            // and one PMT, not two pairs.
            EXPECT_EQ(pics[k].idr ? 2u : 0u, pes.tables_before);
            EXPECT_TRUE(pes.has_pcr);
            // 0.7 s ahead of decoding, on the 33-bit clock (these early times wrap below zero).
            EXPECT_EQ(static_cast<uint64_t>(pics[k].dts - 63000) & 0x1FFFFFFFFull, pes.pcr_base);
            EXPECT_EQ(static_cast<uint64_t>(pics[k].pts), h.pts);
            EXPECT_EQ(static_cast<uint64_t>(pics[k].dts), h.dts);
            EXPECT_EQ(pics[k].pts != pics[k].dts, h.has_dts);
            std::vector<uint8_t> want = pics[k].data;
            // The third picture brings its own delimiter, so a second one would be an error.
            if (k != 2) want.insert(want.begin(), c.aud.begin(), c.aud.end());
            want.insert(want.end(), pics[k].more.begin(), pics[k].more.end());
            EXPECT_EQ(want, std::vector<uint8_t>(pes.bytes.begin() + static_cast<long>(h.data_at),
                                                 pes.bytes.end()));
            EXPECT_EQ(0u, h.length);
        }
    }
}

TEST_F(TsWriter, TablesLeadTheFirstPayloadAndFollowProgramChanges) {
    const int audio = mpeg_ts_add_stream(ts_, MPEG_TS_STREAM_AAC);
    const uint8_t adts[] = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0x21};
    ASSERT_EQ(0, mpeg_ts_write(ts_, audio, 0, 0, 0, adts, sizeof(adts)));
    ASSERT_EQ(0, mpeg_ts_write(ts_, audio, 0, 1920, 1920, adts, sizeof(adts)));
    // Stops the test here if the layout differs, because the version is read below at fixed packet
    // offsets.
    ASSERT_EQ(4u * 188, sink_.out.size());  // PAT, PMT, two audio packets
    // The PMT is the second packet. The first 5 skips the packet header and pointer field, the
    // next 5 leads to the section byte holding the version in bits 5 to 1.
    const uint8_t pmt_version_before = static_cast<uint8_t>((sink_.out[188 + 5 + 5] >> 1) & 0x1F);
    ASSERT_EQ(1, mpeg_ts_add_stream(ts_, MPEG_TS_STREAM_H264));
    // An audio unit, with no IDR flag, so only the changed program can cause new tables.
    ASSERT_EQ(0, mpeg_ts_write(ts_, audio, 0, 3840, 3840, adts, sizeof(adts)));
    Parsed r = parse(sink_.out);
    EXPECT_TRUE(r.faults.empty()) << r.faults.front();
    EXPECT_EQ((std::vector<size_t>{2, 0, 2}),
              (std::vector<size_t>{r.pes[0].tables_before, r.pes[1].tables_before, r.pes[2].tables_before}));
    EXPECT_EQ(2u, r.pmt_streams.size());
    EXPECT_EQ(0x101, r.pcr_pid);
    // Packets 0 to 3 were there before; the new PAT is packet 4 and the new PMT packet 5.
    const uint8_t pmt_version_after = static_cast<uint8_t>((sink_.out[5 * 188 + 5 + 5] >> 1) & 0x1F);
    EXPECT_EQ(pmt_version_before + 1, pmt_version_after);
}

TEST_F(TsWriter, BadArgumentsAndFailingCallbacks) {
    const uint8_t d[4] = {1, 2, 3, 4};
    EXPECT_EQ(MPEG_TS_ERR_PARAM, mpeg_ts_add_stream(ts_, 0x03));  // MPEG-1 audio: not ours
    EXPECT_EQ(MPEG_TS_ERR_PARAM, mpeg_ts_add_stream(nullptr, MPEG_TS_STREAM_AAC));
    EXPECT_EQ(MPEG_TS_ERR_PARAM, mpeg_ts_write(ts_, 0, 0, 0, 0, d, sizeof(d)));  // no stream yet
    for (int i = 0; i < 4; i++) ASSERT_EQ(i, mpeg_ts_add_stream(ts_, MPEG_TS_STREAM_AAC));
    EXPECT_EQ(MPEG_TS_ERR_STREAMS, mpeg_ts_add_stream(ts_, MPEG_TS_STREAM_H264));
    EXPECT_EQ(MPEG_TS_ERR_PARAM, mpeg_ts_write(ts_, 4, 0, 0, 0, d, sizeof(d)));
    EXPECT_EQ(MPEG_TS_ERR_PARAM, mpeg_ts_write(ts_, -1, 0, 0, 0, d, sizeof(d)));
    EXPECT_EQ(MPEG_TS_ERR_PARAM, mpeg_ts_write(ts_, 0, 0, 0, 0, nullptr, 4));
    EXPECT_EQ(MPEG_TS_ERR_PARAM, mpeg_ts_write(ts_, 0, 0, 0, 0, d, 0));
    // Stream 0 is audio, whose PES length is written out, so anything above 16 bits has to be
    // refused.
    std::vector<uint8_t> huge(70000, 0);
    EXPECT_EQ(MPEG_TS_ERR_PARAM, mpeg_ts_write(ts_, 0, 0, 0, 0, huge.data(), huge.size()));
    // Refused calls must not even send tables.
    EXPECT_TRUE(sink_.out.empty());

    // Numbers start at zero: the next allocation is the PAT, the one after it the PMT.
    sink_.fail_alloc_at = sink_.allocs + 1;  // the PMT
    EXPECT_EQ(MPEG_TS_ERR_NOMEM, mpeg_ts_write(ts_, 0, 0, 0, 0, d, sizeof(d)));
    // The tables were cut short, so they're due again: PAT is +0, PMT +1, the first payload packet
    // +2 and the second +3.
    sink_.fail_write_at = sink_.writes + 3;  // the second payload packet after a complete PAT/PMT
    EXPECT_EQ(MPEG_TS_ERR_WRITE, mpeg_ts_write(ts_, 0, 0, 0, 0, huge.data(), 1000));
    // Nothing is latched: the next access unit goes out whole.
    const size_t before = sink_.out.size();
    EXPECT_EQ(0, mpeg_ts_write(ts_, 1, 0, 90, 90, d, sizeof(d)));
    // One packet only: the tables got out before the failed write, so they aren't repeated.
    EXPECT_EQ(before + 188, sink_.out.size());

    const mpeg_ts_func_t missing{Sink::alloc, nullptr, Sink::write, nullptr};
    EXPECT_EQ(nullptr, mpeg_ts_create(&missing, &sink_));
    EXPECT_EQ(nullptr, mpeg_ts_create(nullptr, &sink_));
    EXPECT_EQ(MPEG_TS_ERR_PARAM, mpeg_ts_destroy(nullptr));
}

// Full packets written in place, in runs of whatever length the caller has room for (none,
// less than a packet, a few, more than a frame), make the same bytes as packets one at a time;
// a refused run fails the write.
TEST(TsWriterRuns, SameBytesAsOnePacketAtATime) {
    ek_test::TempDir dir;
    ek_test::AvSource src;
    src.seconds = 1;
    std::string err;
    const std::vector<Frame> frames = ek_test::make_av(dir, src, &err);
    ASSERT_FALSE(frames.empty()) << err;
    std::vector<uint8_t> more(1000, 0x66);  // a further pack of the last picture
    more[0] = more[1] = 0;
    more[2] = 1;
    // Takes the sink by reference so that its run count can be read afterwards. The checks inside
    // are EXPECT, as ASSERT can't be used in a function that returns a value.
    const auto stream_of = [&](Sink &sink) {
        const mpeg_ts_func_t funcs = sink.funcs();
        mpeg_ts_t *ts = mpeg_ts_create(&funcs, &sink);
        const int audio = mpeg_ts_add_stream(ts, MPEG_TS_STREAM_AAC);
        const int video = mpeg_ts_add_stream(ts, MPEG_TS_STREAM_H264);
        for (const Frame &f : frames) {
            const int64_t t = static_cast<int64_t>(f.pts_ms) * 90;
            EXPECT_EQ(0, mpeg_ts_write(ts, f.video ? video : audio, f.key ? MPEG_FLAG_IDR_FRAME : 0, t, t,
                                       f.data.data(), f.data.size()));
        }
        // The last frame pushed may be audio; the last picture's PES still takes the pack.
        EXPECT_EQ(0, mpeg_ts_write_more(ts, video, more.data(), more.size()));
        mpeg_ts_destroy(ts);
        EXPECT_FALSE(sink.contract_broken);
        EXPECT_FALSE(sink.lent);
        return sink.out;
    };
    Sink plain;
    const std::vector<uint8_t> want = stream_of(plain);
    ASSERT_FALSE(want.empty());
    // In turn: no room, less than a packet, exactly one, three packets with 50 bytes over then
    // none then two, and more than a frame needs.
    const std::vector<std::vector<size_t>> rooms = {{0}, {100}, {188}, {188 * 3 + 50, 0, 188 * 2}, {1 << 24}};
    for (const auto &r : rooms) {
        Sink sink;
        sink.rooms = r;
        EXPECT_EQ(want, stream_of(sink)) << "first room " << r[0];
        // Smaller rooms can't hold two packets, so only here must a longer run have been used;
        // otherwise equal bytes would prove nothing about runs.
        if (r[0] > 2 * MPEG_TS_PACKET_SIZE) {
            EXPECT_GT(sink.runs, 0);
        }
    }

    Sink failing;
    failing.rooms = {1 << 24};
    const mpeg_ts_func_t funcs = failing.funcs();
    mpeg_ts_t *ts = mpeg_ts_create(&funcs, &failing);
    ASSERT_EQ(0, mpeg_ts_add_stream(ts, MPEG_TS_STREAM_H264));
    std::vector<uint8_t> picture(5000, 0x55);
    picture[0] = picture[1] = picture[2] = 0;
    picture[3] = 1;
    failing.fail_write_at = 3;  // PAT, PMT, the PES start, then the run
    EXPECT_EQ(MPEG_TS_ERR_WRITE,
              mpeg_ts_write(ts, 0, MPEG_FLAG_IDR_FRAME, 0, 0, picture.data(), picture.size()));
    mpeg_ts_destroy(ts);
}

// Whole streams read back by ffprobe and decoded by ffmpeg.
class TsWriterFfmpeg : public ::testing::TestWithParam<bool> {};

TEST_P(TsWriterFfmpeg, PlaysWithPushedTimestamps) {
    const bool hevc = GetParam();
    ek_test::TempDir dir;
    ek_test::AvSource src;
    src.hevc = hevc;
    src.seconds = 3;
    std::string err;
    const std::vector<Frame> frames = ek_test::make_av(dir, src, &err);
    ASSERT_FALSE(frames.empty()) << err;

    Sink sink;
    const mpeg_ts_func_t funcs = sink.funcs();
    mpeg_ts_t *ts = mpeg_ts_create(&funcs, &sink);
    const int audio = mpeg_ts_add_stream(ts, MPEG_TS_STREAM_AAC);
    const int video = mpeg_ts_add_stream(ts, hevc ? MPEG_TS_STREAM_H265 : MPEG_TS_STREAM_H264);
    // Keyed by stream index as ffprobe reports it: 0 audio, 1 video, the order in which they were
    // added.
    std::map<int, std::vector<long long>> pushed;
    for (const Frame &f : frames) {
        // Milliseconds to 90 kHz ticks; the same value serves as PTS and DTS.
        const int64_t t = static_cast<int64_t>(f.pts_ms) * 90;
        ASSERT_EQ(0, mpeg_ts_write(ts, f.video ? video : audio, f.key ? MPEG_FLAG_IDR_FRAME : 0, t, t,
                                   f.data.data(), f.data.size()));
        pushed[f.video ? 1 : 0].push_back(t);
    }
    mpeg_ts_destroy(ts);
    const std::string file = dir.file("out.ts");
    ek_test::write_file(file, sink.out);

    const ek_test::Probe p = ek_test::probe(file);
    EXPECT_EQ("", p.log);
    EXPECT_EQ((std::map<int, std::string>{{0, "aac"}, {1, hevc ? "hevc" : "h264"}}), p.codecs);
    std::map<int, std::vector<long long>> seen;
    for (const auto &k : p.packets) seen[k.stream].push_back(k.pts);
    // Compares exact ticks in order within each stream, so a shifted, lost or split unit fails;
    // the interleaving of the streams isn't compared.
    EXPECT_EQ(pushed, seen);
    ASSERT_FALSE(p.packets.empty());
    EXPECT_TRUE(p.packets.front().key);
    // Looks at the first video packet only: a decoder must be able to start there.
    for (const auto &k : p.packets) {
        if (k.stream == 1) {
            EXPECT_TRUE(k.key);
            break;
        }
    }
    EXPECT_EQ("", ek_test::decode_errors(file));
    EXPECT_EQ("", ek_test::decode_errors(file, "warning"));
}

INSTANTIATE_TEST_SUITE_P(Codecs, TsWriterFfmpeg, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "H265" : "H264"; });

}  // namespace
