// MPEG-2 transport stream writer: PAT/PMT sections, PES packetisation, PCR and stuffing.
#include <string.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <new>

#include "cpu_features.h"
#include "mpeg_ts.h"

namespace {

constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kPmtPid = 0x1000;
constexpr uint16_t kFirstEsPid = 0x0100;
constexpr uint16_t kNoPcrPid = 0x1FFF;
constexpr uint16_t kProgramNumber = 1;
constexpr uint16_t kTransportStreamId = 1;
constexpr size_t kMaxStreams = 4;
constexpr size_t kPayloadBytes = MPEG_TS_PACKET_SIZE - 4;
constexpr uint32_t kMaxPesLength = 0xFFFF;

// CRC-32/MPEG-2: polynomial 0x04C11DB7, MSB first, initial value all ones, no final xor.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int b = 0; b < 8; b++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[i] = c;
    }
    return t;
}
constexpr auto kCrcTable = make_crc_table();

uint32_t crc32_mpeg2(const uint8_t *p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) c = (c << 8) ^ kCrcTable[((c >> 24) ^ p[i]) & 0xFF];
    return c;
}

void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t *p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

// 33-bit PES timestamp behind a 4-bit prefix, with marker bits.
void put_timestamp(uint8_t *p, uint8_t prefix, int64_t t) {
    const uint64_t v = static_cast<uint64_t>(t) & 0x1FFFFFFFFull;
    p[0] = static_cast<uint8_t>(prefix << 4 | ((v >> 29) & 0x0E) | 1);
    p[1] = static_cast<uint8_t>(v >> 22);
    p[2] = static_cast<uint8_t>(((v >> 14) & 0xFE) | 1);
    p[3] = static_cast<uint8_t>(v >> 7);
    p[4] = static_cast<uint8_t>(((v << 1) & 0xFE) | 1);
}

// The PCR runs this far behind the DTS of the frame it rides on, so that a decoder model has
// the time to receive the frame before decoding it (0.7 s, as broadcast muxers allow). Derived
// from the DTS, it is as continuous as the DTS, across segments too; near time 0 it wraps
// below zero as the 33-bit clock does.
constexpr int64_t kPcrLead = 63000;

// PCR with a 33-bit base on the 90 kHz clock and a zero 27 MHz extension.
void put_pcr(uint8_t *p, int64_t t) {
    const uint64_t base = static_cast<uint64_t>(t) & 0x1FFFFFFFFull;
    p[0] = static_cast<uint8_t>(base >> 25);
    p[1] = static_cast<uint8_t>(base >> 17);
    p[2] = static_cast<uint8_t>(base >> 9);
    p[3] = static_cast<uint8_t>(base >> 1);
    p[4] = static_cast<uint8_t>((base & 1) << 7 | 0x7E);
    p[5] = 0;
}

// n full packets of payload on one PID, from `from` into p; returns the next continuity counter.
uint8_t fill_full_packets(uint8_t *p, const uint8_t *from, size_t n, uint8_t pid_hi, uint8_t pid_lo,
                          uint8_t cc) {
    for (size_t i = 0; i < n; ++i, p += MPEG_TS_PACKET_SIZE, from += kPayloadBytes) {
        const uint8_t head[4] = {0x47, pid_hi, pid_lo, static_cast<uint8_t>(0x10 | cc)};
        memcpy(p, head, 4);
        memcpy(p + 4, from, kPayloadBytes);
        cc = (cc + 1) & 0x0F;
    }
    return cc;
}

#if defined(__x86_64__)
// The same with 32-byte moves: five, and a sixth over the payload's last 32 bytes.
__attribute__((target("avx2"))) uint8_t fill_full_packets_avx2(uint8_t *p, const uint8_t *from, size_t n,
                                                               uint8_t pid_hi, uint8_t pid_lo, uint8_t cc) {
    for (size_t i = 0; i < n; ++i, p += MPEG_TS_PACKET_SIZE, from += kPayloadBytes) {
        const uint8_t head[4] = {0x47, pid_hi, pid_lo, static_cast<uint8_t>(0x10 | cc)};
        memcpy(p, head, 4);
        const auto *src = reinterpret_cast<const __m256i *>(from);
        auto *dst = reinterpret_cast<__m256i *>(p + 4);
        const __m256i a = _mm256_loadu_si256(src), b = _mm256_loadu_si256(src + 1),
                      c = _mm256_loadu_si256(src + 2), d = _mm256_loadu_si256(src + 3),
                      e = _mm256_loadu_si256(src + 4),
                      f = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + kPayloadBytes - 32));
        _mm256_storeu_si256(dst, a);
        _mm256_storeu_si256(dst + 1, b);
        _mm256_storeu_si256(dst + 2, c);
        _mm256_storeu_si256(dst + 3, d);
        _mm256_storeu_si256(dst + 4, e);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + 4 + kPayloadBytes - 32), f);
        cc = (cc + 1) & 0x0F;
    }
    return cc;
}
#endif

uint8_t fill_packets(uint8_t *p, const uint8_t *from, size_t n, uint8_t pid_hi, uint8_t pid_lo, uint8_t cc) {
#if defined(__x86_64__)
    if (media_cpu::have_avx2()) return fill_full_packets_avx2(p, from, n, pid_hi, pid_lo, cc);
#endif
    return fill_full_packets(p, from, n, pid_hi, pid_lo, cc);
}

struct Stream {
    uint16_t pid;
    uint8_t type;
    uint8_t stream_id;  // PES stream_id
    uint8_t cc;
    bool pes_open;  // a video PES was started: mpeg_ts_write_more may carry on with it
};

bool is_video(uint8_t type) {
    return type == MPEG_TS_STREAM_H264 || type == MPEG_TS_STREAM_H265;
}

// Access unit delimiters (primary_pic_type / pic_type "any"), which every AVC and HEVC access
// unit in a transport stream starts with.
constexpr uint8_t kAudH264[] = {0, 0, 0, 1, 0x09, 0xF0};
constexpr uint8_t kAudH265[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};

bool starts_with_aud(uint8_t type, const uint8_t *p, size_t n) {
    size_t i = 0;
    if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) {
        i = 4;
    } else if (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) {
        i = 3;
    } else {
        return false;
    }
    if (i >= n) return false;
    return type == MPEG_TS_STREAM_H264 ? (p[i] & 0x1F) == 9 : ((p[i] >> 1) & 0x3F) == 35;
}

}  // namespace

struct mpeg_ts_t {
    mpeg_ts_func_t func;
    void *param;
    std::array<Stream, kMaxStreams> streams;
    size_t count;
    uint8_t pat_cc;
    uint8_t pmt_cc;
    uint8_t pmt_version;
    bool tables_due;

    uint16_t pcr_pid() const {
        for (size_t i = 0; i < count; i++)
            if (is_video(streams[i].type)) return streams[i].pid;
        return count ? streams[0].pid : kNoPcrPid;
    }

    // One packet: borrow a buffer, let fill() write its 188 bytes, hand it over, give it back.
    template <typename F>
    int emit(F fill) {
        auto *pkt = static_cast<uint8_t *>(func.alloc(param, MPEG_TS_PACKET_SIZE));
        if (!pkt) return MPEG_TS_ERR_NOMEM;
        fill(pkt);
        const int rc = func.write(param, pkt, MPEG_TS_PACKET_SIZE) != 0 ? MPEG_TS_ERR_WRITE : 0;
        func.free(param, pkt);
        return rc;
    }

    int write_section(uint16_t pid, uint8_t &cc, const uint8_t *section, size_t len) {
        return emit([&](uint8_t *p) {
            p[0] = 0x47;
            put16(p + 1, static_cast<uint16_t>(0x4000 | pid));  // payload_unit_start
            p[3] = static_cast<uint8_t>(0x10 | cc);             // payload only
            p[4] = 0;                                           // pointer_field
            memcpy(p + 5, section, len);
            memset(p + 5 + len, 0xFF, MPEG_TS_PACKET_SIZE - 5 - len);
            cc = (cc + 1) & 0x0F;
        });
    }

    // Closes a section whose first `len` bytes are written: section_length, then the CRC.
    static size_t finish_section(uint8_t *s, size_t len) {
        put16(s + 1, static_cast<uint16_t>(0xB000 | (len + 4 - 3)));  // syntax 1, '0', reserved '11'
        put32(s + len, crc32_mpeg2(s, len));
        return len + 4;
    }

    int write_tables() {
        uint8_t pat[16];
        pat[0] = 0x00;  // program_association_section
        put16(pat + 3, kTransportStreamId);
        pat[5] = 0xC1;  // reserved, version 0, current_next_indicator
        pat[6] = 0;
        pat[7] = 0;
        put16(pat + 8, kProgramNumber);
        put16(pat + 10, static_cast<uint16_t>(0xE000 | kPmtPid));
        int rc = write_section(kPatPid, pat_cc, pat, finish_section(pat, 12));
        if (rc) return rc;

        uint8_t pmt[12 + 5 * kMaxStreams + 4];
        pmt[0] = 0x02;  // TS_program_map_section
        put16(pmt + 3, kProgramNumber);
        pmt[5] = static_cast<uint8_t>(0xC1 | pmt_version << 1);
        pmt[6] = 0;
        pmt[7] = 0;
        put16(pmt + 8, static_cast<uint16_t>(0xE000 | pcr_pid()));
        put16(pmt + 10, 0xF000);  // program_info_length 0
        size_t n = 12;
        for (size_t i = 0; i < std::min(count, kMaxStreams); i++, n += 5) {
            pmt[n] = streams[i].type;
            put16(pmt + n + 1, static_cast<uint16_t>(0xE000 | streams[i].pid));
            put16(pmt + n + 3, 0xF000);  // ES_info_length 0
        }
        return write_section(kPmtPid, pmt_cc, pmt, finish_section(pmt, n));
    }

    // The PES (header bytes, then the caller's data, never copied) cut into packets.
    // With `start` clear the bytes carry on the stream's open PES: no PUSI, PCR or RAI.
    int write_pes(Stream &st, bool random_access, int64_t pcr, const uint8_t *head, size_t head_len,
                  const uint8_t *data, size_t bytes, bool start = true) {
        const bool with_pcr = start && st.pid == pcr_pid();
        const size_t total = head_len + bytes;
        size_t done = 0;
        const uint8_t pid_hi = static_cast<uint8_t>(st.pid >> 8), pid_lo = static_cast<uint8_t>(st.pid);
        while (done < total) {
            if (func.span && done >= head_len && (done > 0 || !start) && total - done >= kPayloadBytes) {
                // The payload's full packets written in place where the caller has room for them.
                size_t room = (total - done) / kPayloadBytes * MPEG_TS_PACKET_SIZE;
                auto *p = static_cast<uint8_t *>(func.span(param, &room));
                const size_t n = p ? room / MPEG_TS_PACKET_SIZE : 0;
                if (n > 0) {
                    const uint8_t cc = fill_packets(p, data + (done - head_len), n, pid_hi, pid_lo, st.cc);
                    if (func.write(param, p, n * MPEG_TS_PACKET_SIZE) != 0) return MPEG_TS_ERR_WRITE;
                    st.cc = cc;
                    done += n * kPayloadBytes;
                    continue;
                }
            }
            if (done >= head_len && (done > 0 || !start) && total - done >= kPayloadBytes) {
                // Most packets of a frame: full payload from the caller's data, no adaptation field.
                const uint8_t *from = data + (done - head_len);
                const int rc = emit([&](uint8_t *p) {
                    p[0] = 0x47;
                    p[1] = pid_hi;
                    p[2] = pid_lo;
                    p[3] = static_cast<uint8_t>(0x10 | st.cc);
                    memcpy(p + 4, from, kPayloadBytes);
                    st.cc = (st.cc + 1) & 0x0F;
                });
                if (rc) return rc;
                done += kPayloadBytes;
                continue;
            }
            const bool first = start && done == 0;
            uint8_t flags = 0;
            size_t af = 0;  // adaptation field bytes after its length byte
            if (first && with_pcr) {
                flags |= 0x10;
                af = 7;
            }
            if (first && random_access) {
                flags |= 0x40;
                af = std::max<size_t>(af, 1);
            }
            bool has_af = af > 0;
            size_t room = kPayloadBytes - (has_af ? 1 + af : 0);
            const size_t left = total - done;
            if (left < room) {  // the last packet: fill up with adaptation-field stuffing
                const size_t stuff = room - left;
                af = has_af ? af + stuff : stuff - 1;
                has_af = true;
                room = left;
            }
            const int rc = emit([&](uint8_t *p) {
                p[0] = 0x47;
                put16(p + 1, static_cast<uint16_t>((first ? 0x4000 : 0) | st.pid));
                p[3] = static_cast<uint8_t>((has_af ? 0x30 : 0x10) | st.cc);
                size_t at = 4;
                if (has_af) {
                    p[4] = static_cast<uint8_t>(af);
                    if (af > 0) {
                        p[5] = flags;
                        size_t used = 1;
                        if (flags & 0x10) {
                            put_pcr(p + 6, pcr);
                            used += 6;
                        }
                        memset(p + 5 + used, 0xFF, af - used);
                    }
                    at = 5 + af;
                }
                for (size_t end = done + room; done < end;) {  // header part, then data part
                    const bool in_head = done < head_len;
                    const size_t n = in_head ? std::min(end, head_len) - done : end - done;
                    memcpy(p + at, in_head ? head + done : data + (done - head_len), n);
                    at += n;
                    done += n;
                }
                st.cc = (st.cc + 1) & 0x0F;
            });
            if (rc) return rc;
        }
        return 0;
    }
};

extern "C" {

mpeg_ts_t *mpeg_ts_create(const struct mpeg_ts_func_t *func, void *param) {
    if (!func || !func->alloc || !func->free || !func->write) return nullptr;
    auto *ts = new (std::nothrow) mpeg_ts_t{};
    if (!ts) return nullptr;
    ts->func = *func;
    ts->param = param;
    ts->tables_due = true;
    return ts;
}

int mpeg_ts_destroy(mpeg_ts_t *ts) {
    if (!ts) return MPEG_TS_ERR_PARAM;
    delete ts;
    return 0;
}

int mpeg_ts_add_stream(mpeg_ts_t *ts, int stream_type) {
    if (!ts) return MPEG_TS_ERR_PARAM;
    if (stream_type != MPEG_TS_STREAM_AAC && !is_video(static_cast<uint8_t>(stream_type)))
        return MPEG_TS_ERR_PARAM;
    if (ts->count == kMaxStreams) return MPEG_TS_ERR_STREAMS;
    uint8_t same_kind = 0;
    for (size_t i = 0; i < ts->count; i++)
        same_kind += is_video(ts->streams[i].type) == is_video(static_cast<uint8_t>(stream_type));
    const bool video = is_video(static_cast<uint8_t>(stream_type));
    ts->streams[ts->count] = {static_cast<uint16_t>(kFirstEsPid + ts->count),
                              static_cast<uint8_t>(stream_type),
                              static_cast<uint8_t>((video ? 0xE0 : 0xC0) + same_kind), 0, false};
    if (!ts->tables_due) ts->pmt_version = (ts->pmt_version + 1) & 0x1F;  // the program changed
    ts->tables_due = true;
    return static_cast<int>(ts->count++);
}

int mpeg_ts_write(mpeg_ts_t *ts, int stream, int flags, int64_t pts, int64_t dts, const void *data,
                  size_t bytes) {
    if (!ts || !data || bytes == 0 || stream < 0 || static_cast<size_t>(stream) >= ts->count)
        return MPEG_TS_ERR_PARAM;
    Stream &st = ts->streams[static_cast<size_t>(stream)];
    const bool idr = (flags & MPEG_FLAG_IDR_FRAME) != 0;
    const auto *es = static_cast<const uint8_t *>(data);

    // PES header: start code, stream_id, length, flags, PTS and DTS when they differ.
    uint8_t head[19 + sizeof(kAudH265)];
    head[0] = 0;
    head[1] = 0;
    head[2] = 1;
    head[3] = st.stream_id;
    head[6] = 0x84;  // '10', data_alignment_indicator: every PES starts an access unit
    size_t n = 9;
    if (pts == dts) {
        head[7] = 0x80;
        put_timestamp(head + 9, 0x2, pts);
        n += 5;
    } else {
        head[7] = 0xC0;
        put_timestamp(head + 9, 0x3, pts);
        put_timestamp(head + 14, 0x1, dts);
        n += 10;
    }
    head[8] = static_cast<uint8_t>(n - 9);
    if (is_video(st.type) && !starts_with_aud(st.type, es, bytes)) {
        const bool avc = st.type == MPEG_TS_STREAM_H264;
        const size_t aud = avc ? sizeof(kAudH264) : sizeof(kAudH265);
        memcpy(head + n, avc ? kAudH264 : kAudH265, aud);
        n += aud;
    }
    // Video PES are left unbounded (length 0, as video may be): a frame handed over in several
    // packs goes on in the same PES (mpeg_ts_write_more).
    const uint64_t pes_length = n - 6 + static_cast<uint64_t>(bytes);
    if (is_video(st.type)) {
        put16(head + 4, 0);
    } else if (pes_length > kMaxPesLength) {
        return MPEG_TS_ERR_PARAM;
    } else {
        put16(head + 4, static_cast<uint16_t>(pes_length));
    }

    if (ts->tables_due || idr) {
        const int rc = ts->write_tables();
        if (rc) return rc;
        ts->tables_due = false;
    }
    st.pes_open = is_video(st.type);
    return ts->write_pes(st, idr, dts - kPcrLead, head, n, es, bytes);
}

int mpeg_ts_write_more(mpeg_ts_t *ts, int stream, const void *data, size_t bytes) {
    if (!ts || !data || bytes == 0 || stream < 0 || static_cast<size_t>(stream) >= ts->count)
        return MPEG_TS_ERR_PARAM;
    Stream &st = ts->streams[static_cast<size_t>(stream)];
    if (!st.pes_open) return MPEG_TS_ERR_PARAM;
    return ts->write_pes(st, false, 0, nullptr, 0, static_cast<const uint8_t *>(data), bytes, false);
}

}  // extern "C"
