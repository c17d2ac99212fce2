#include "av/ek_avt_buffer.h"

#include <atomic>
#include <mutex>
#include <climits>
#include <cstring>
#include <new>
#include <vector>
#include <algorithm>

#include "ek_avt_flv_muxer.h"
#include "ek_err.h"
#include "ekora/media/flv_header.h"
#include "ekora/device_cloud/nubra_iot_export.h"

namespace {

constexpr int kDefaultMaxSize = 393216;
constexpr uint32_t kHeadSize = sizeof(avt_stream_head_s);
constexpr int64_t kReserveSlack = 48;

struct MemoryOps {
    uint8_t *address;
    uint8_t init;
    uint8_t first;         // the next entry begins the FLV stream
    uint8_t need_i_frame;  // video is refused until a decodable key frame went in
    uint32_t memory_size;
    uint32_t w_offset;
    uint32_t r_offset;
    uint32_t frame_num;  // entries written and not yet released
    uint32_t req;        // next sequence number
    bool lent;           // r_head is the entry currently lent out
    avt_stream_head_s r_head;
    // Taken by the sender for each frame and twice by the engine thread: a plain mutex, as no
    // thread that may be cancelled takes it.
    std::mutex lock;
    void *flv_muxer_handle;
    ek_cm_av_data_info_s param;
    std::atomic<int> refs;
    std::atomic<bool> closed;
    std::atomic<uint32_t> queued;  // bytes between r_offset and w_offset, for the engine thread
    ek_avt_buffer_stats_s stats;
    void *user;
    void (*user_free)(void *user);
};

uint32_t step_of(uint32_t size) {
    return ((size + 3) & ~3u) + kHeadSize;
}

// Offsets are multiples of 4, so headers are copied rather than cast in place.
avt_stream_head_s head_at(const MemoryOps *m, uint32_t offset) {
    avt_stream_head_s h;
    std::memcpy(&h, m->address + offset, kHeadSize);
    return h;
}

void put_head(MemoryOps *m, uint32_t offset, const avt_stream_head_s &h) {
    std::memcpy(m->address + offset, &h, kHeadSize);
}

void destroy(MemoryOps *m) {
    if (m->user_free) m->user_free(m->user);
    if (m->flv_muxer_handle) ek_avt_flv_muxer_uninit(m->flv_muxer_handle);
    if (m->address) HAL_Free(m->address);
    m->~MemoryOps();
    HAL_Free(m);
}

void unref(MemoryOps *m) {
    if (m->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(m);
}

// Whether the packed entry holds a key picture: only then can a viewer start decoding, so
// only then does the ring stop waiting for a key frame.
bool has_key_picture(const uint8_t *p, uint32_t n) {
    uint32_t at = n >= 13 && p[0] == 'F' && p[1] == 'L' && p[2] == 'V' ? 13 : 0;
    while (at + FLV_TAG_HEADER_SIZE + 2 <= n) {
        const uint32_t size = uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
        const uint8_t *data = p + at + FLV_TAG_HEADER_SIZE;
        if (p[at] == FLV_TYPE_VIDEO && size >= 2 && (data[0] >> 4) == FLV_VIDEO_KEY_FRAME &&
            data[1] == FLV_AVPACKET)
            return true;
        at += FLV_TAG_HEADER_SIZE + size + FLV_PREVIOUS_TAG_SIZE;
    }
    return false;
}

// Whether the entry begins the stream or brings parameter sets: a viewer that misses it cannot
// decode what follows, so it is never dropped.
bool carries_stream_header(const uint8_t *p, uint32_t n) {
    if (n >= 3 && p[0] == 'F' && p[1] == 'L' && p[2] == 'V') return true;
    uint32_t at = 0;
    while (at + FLV_TAG_HEADER_SIZE + 2 <= n) {
        const uint32_t size = uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
        const uint8_t *data = p + at + FLV_TAG_HEADER_SIZE;
        const uint8_t type = p[at] & 0x1f;
        if (type == FLV_TYPE_SCRIPT) return true;
        if (type == FLV_TYPE_VIDEO && size >= 2 &&
            ((data[0] & 0x80) ? (data[0] & 0x0f) == FLV_SEQUENCE_HEADER : data[1] == FLV_SEQUENCE_HEADER))
            return true;
        if (type == FLV_TYPE_AUDIO && size >= 2 && (data[0] & 0xf0) == FLV_AUDIO_AAC &&
            data[1] == FLV_SEQUENCE_HEADER)
            return true;
        at += FLV_TAG_HEADER_SIZE + size + FLV_PREVIOUS_TAG_SIZE;
    }
    return false;
}

// Bytes from r_offset to w_offset, the wrap gap included (what the ring holds).
uint32_t occupied(const MemoryOps *m) {
    if (m->frame_num == 0) return 0;
    if (m->w_offset > m->r_offset) return m->w_offset - m->r_offset;
    return m->memory_size - m->r_offset + m->w_offset;
}

// Where an entry needing `need` bytes goes, and the end of the free run it starts; false
// when there is no room. A wrap leaves a marker at the write offset when it has room for one.
bool find_room(MemoryOps *m, int64_t need, uint32_t *pos, uint32_t *limit) {
    const uint32_t w = m->w_offset, r = m->r_offset;
    if (m->frame_num > 0 && w == r) return false;  // the last entry filled the run exactly: full
    if (w < r) {
        if (int64_t(r - w) < need) return false;
        *pos = w;
        *limit = r;
        return true;
    }
    const int64_t tail = int64_t(m->memory_size) - w;
    const int64_t head = r;
    if (tail + head < need) return false;
    if (tail >= need) {
        *pos = w;
        *limit = m->memory_size;
        return true;
    }
    if (head < need) {
        Log_w("remind line buffer less than %dByte!", int(need));
        return false;
    }
    if (tail > int64_t(kHeadSize)) {
        avt_stream_head_s marker{};
        marker.end = 1;
        put_head(m, w, marker);
    }
    *pos = 0;
    *limit = r;
    return true;
}

}  // namespace

extern "C" {

void *ek_avt_buffer_init(int max_size, const ek_cm_av_data_info_s *av_info) {
    if (!av_info) {
        Log_e("input parameter is NULL!");
        return nullptr;
    }
    if (max_size == 0) {
        Log_w("max_frame_size is 0!");
        max_size = kDefaultMaxSize;
    }
    if (max_size < 0 || max_size > INT_MAX / 2) {
        Log_e("malloc av buffer size %d failed!", max_size);
        return nullptr;
    }
    void *raw = HAL_Malloc(sizeof(MemoryOps));
    if (!raw) {
        Log_e("malloc av buffer size %d failed!", int(sizeof(MemoryOps)));
        return nullptr;
    }
    std::memset(raw, 0, sizeof(MemoryOps));
    MemoryOps *m = new (raw) MemoryOps();
    m->refs.store(1);
    m->memory_size = uint32_t(2 * max_size) & ~3u;
    m->address = static_cast<uint8_t *>(HAL_Malloc(m->memory_size));
    if (!m->address) {
        Log_e("malloc %dByte buffer failed", int(m->memory_size));
        destroy(m);
        return nullptr;
    }
    m->flv_muxer_handle = ek_avt_flv_muxer_init(max_size);
    if (!m->flv_muxer_handle) {
        Log_e("ek_avt_flv_muxer_init failed!");
        destroy(m);
        return nullptr;
    }
    m->param = *av_info;
    m->init = 1;
    m->first = 1;
    m->need_i_frame = 1;
    Log_i("init buffer address %p size %dByte", static_cast<void *>(m->address), int(m->memory_size));
    return m;
}

void ek_avt_buffer_deinit(void *handle) {
    if (!handle) return;
    MemoryOps *m = static_cast<MemoryOps *>(handle);
    m->closed.store(true, std::memory_order_release);
    Log_i("deinit buffer");
    unref(m);
}

void *ek_avt_buffer_hold(void *handle) {
    if (!handle) return nullptr;
    MemoryOps *m = static_cast<MemoryOps *>(handle);
    if (m->closed.load(std::memory_order_acquire)) return nullptr;
    m->refs.fetch_add(1, std::memory_order_relaxed);
    return m;
}

void ek_avt_buffer_drop(void *handle) {
    if (handle) unref(static_cast<MemoryOps *>(handle));
}

void ek_avt_buffer_set_user(void *handle, void *user, void (*free_fn)(void *user)) {
    if (!handle) return;
    MemoryOps *m = static_cast<MemoryOps *>(handle);
    m->user = user;
    m->user_free = free_fn;
}

void *ek_avt_buffer_user(void *handle) {
    return handle ? static_cast<MemoryOps *>(handle)->user : nullptr;
}

int ek_avt_write_data_to_buffer(void *handle, int stream_type, int code_type, const uint8_t *data, int size,
                                int is_key, uint64_t pts_ms) {
    if (!data) {
        Log_e("input parameter is NULL!");
        return EK_ERR_AVT_INIT_PRM_NULL;
    }
    const av_part_t part{data, size > 0 ? size_t(size) : 0};
    return ek_avt_write_frame_to_buffer(handle, stream_type, code_type, &part, 1, is_key, pts_ms, pts_ms);
}

int ek_avt_write_frame_to_buffer(void *handle, int stream_type, int code_type, const av_part_t *parts,
                                 int count, int is_key, uint64_t pts_ms, uint64_t dts_ms) {
    if (!handle || !parts || count < 1 || !parts[0].data) {
        Log_e("input parameter is NULL!");
        return EK_ERR_AVT_INIT_PRM_NULL;
    }
    int64_t total = 0;
    for (int i = 0; i < count; ++i) total += int64_t(parts[i].bytes);
    const int size = total > INT_MAX ? INT_MAX : int(total);
    if (size < 1) {
        Log_e("input size %d is invalid!", size);
        return EK_ERR_AVT_INIT_PRM_RANGE;
    }
    MemoryOps *m = static_cast<MemoryOps *>(handle);
    std::lock_guard<std::mutex> guard(m->lock);
    if (m->closed.load(std::memory_order_acquire)) return EK_ERR_AVT_CHN_NOT_EXIT;
    if (m->need_i_frame && stream_type == 1 && !is_key) return EK_ERR_AVT_NEED_IDR_FRAME;

    int estimate = ek_avt_cal_flv_tag_size(size, stream_type, &m->param, m->first, is_key);
    if (estimate <= 0) estimate = size + 512;
    uint32_t pos, limit;
    if (!find_room(m, int64_t(estimate) + kReserveSlack, &pos, &limit)) return EK_ERR_AVT_REQ_CHN_BUSY;

    avt_stream_head_s head{};
    head.stream_type = uint8_t(stream_type);
    head.code_type = uint8_t(code_type);
    head.key = is_key ? 1 : 0;
    head.seq = m->req++;
    head.size = uint32_t(size);
    head.pts_ms = pts_ms;

    // The packer gets the whole free run, not just the reservation: a frame may bring a
    // sequence header the estimate does not count, and it must still never reach an
    // unreleased entry or the end of the buffer.
    const auto pack = [&](uint8_t *dst, int *packed) {
        *packed = int(limit - pos - kHeadSize);
        return ek_avt_flv_muxer_raw_parts(m->flv_muxer_handle, parts, uint32_t(count), &head, dts_ms, dst,
                                          packed, m->first, &m->param);
    };
    int packed = 0;
    int r = pack(m->address + pos + kHeadSize, &packed);
    // Too big for the tail after all (a key frame with new parameter sets): the run at the
    // start may be longer. The packer has forgotten what it took as sent, so the retry
    // brings its sequence headers again. A marker left by a failed try sits at the write
    // offset, where the next entry or marker is written: it is never read.
    if (r != 0 && m->w_offset >= m->r_offset && pos == m->w_offset && limit == m->memory_size &&
        m->r_offset > limit - pos && m->r_offset > kHeadSize) {
        if (limit - pos > kHeadSize) {
            avt_stream_head_s marker{};
            marker.end = 1;
            put_head(m, pos, marker);
        }
        pos = 0;
        limit = m->r_offset;
        r = pack(m->address + kHeadSize, &packed);
    }
    uint8_t *dst = m->address + pos + kHeadSize;
    const char *kind = stream_type == 1 ? "video" : "audio";
    if (r != 0) return EK_ERR_AVT_FAILED;  // the packer logged it
    if (packed <= 0) {
        Log_e("flv %dth packet %s failed %d!", int(head.seq), kind, packed);
        return EK_ERR_AVT_FAILED;
    }
    head.size = uint32_t(packed);
    put_head(m, pos, head);
    m->w_offset = pos + step_of(head.size);
    m->frame_num++;
    m->stats.written_bytes += head.size;
    m->queued.store(occupied(m), std::memory_order_relaxed);
    if (m->need_i_frame && stream_type == 1 && has_key_picture(dst, head.size)) m->need_i_frame = 0;
    m->first = 0;
    return 0;
}

int ek_avt_get_data_from_buffer(void *handle, uint8_t **data, avt_stream_head_s *head) {
    if (!handle || !data || !head) return EK_ERR_AVT_INIT_PRM_NULL;
    MemoryOps *m = static_cast<MemoryOps *>(handle);
    std::unique_lock<std::mutex> guard(m->lock, std::try_to_lock);
    if (!guard.owns_lock()) return 0;  // the engine thread never waits for a sender
    int n = 0;
    if (!m->closed.load(std::memory_order_acquire) && m->frame_num > 0) {
        if (m->memory_size - m->r_offset <= kHeadSize) m->r_offset = 0;
        avt_stream_head_s h = head_at(m, m->r_offset);
        if (h.end) {
            m->r_offset = 0;
            h = head_at(m, 0);
        }
        if (h.size == 0)
            Log_w("invalid %s buffer %d get r_offset:%d, seq:%d, size:%d, end:%d",
                  h.stream_type == 1 ? "video" : "audio", int(m->frame_num), int(m->r_offset), int(h.seq),
                  int(h.size), int(h.end));
        m->r_head = h;
        m->lent = true;
        *data = m->address + m->r_offset + kHeadSize;
        *head = h;
        n = int(h.size);
    }
    return n;
}

int ek_avt_release_data_from_buffer(void *handle, const avt_stream_head_s *head) {
    if (!handle || !head) return -1;
    MemoryOps *m = static_cast<MemoryOps *>(handle);
    std::lock_guard<std::mutex> guard(m->lock);
    if (!m->lent) {
        Log_e("release data is invalid!");
        return -1;
    }
    if (m->r_head.seq != head->seq) {
        Log_e("seq is not equal %d--%d !", int(m->r_head.seq), int(head->seq));
        return -1;
    }
    m->r_offset += step_of(m->r_head.size);
    if (m->frame_num > 0) m->frame_num--;
    m->lent = false;
    m->queued.store(occupied(m), std::memory_order_relaxed);
    return 0;
}

size_t ek_avt_buffer_queued(void *handle) {
    return handle ? static_cast<MemoryOps *>(handle)->queued.load(std::memory_order_relaxed) : 0;
}

void ek_avt_buffer_get_stats(void *handle, ek_avt_buffer_stats_s *out) {
    if (!out) return;
    *out = ek_avt_buffer_stats_s{};
    if (!handle) return;
    MemoryOps *m = static_cast<MemoryOps *>(handle);
    std::lock_guard<std::mutex> guard(m->lock);
    *out = m->stats;
}

int ek_avt_buffer_shed(void *handle) {
    return ek_avt_buffer_trim(handle, 0);
}

int ek_avt_buffer_trim(void *handle, size_t keep_bytes) {
    if (!handle) return 0;
    MemoryOps *m = static_cast<MemoryOps *>(handle);
    std::lock_guard<std::mutex> guard(m->lock);
    if (m->closed.load(std::memory_order_acquire) || m->lent || m->frame_num == 0) return 0;
    struct Entry {
        uint32_t at, size;
        bool key, header;
    };
    std::vector<Entry> entries;
    entries.reserve(m->frame_num);
    uint32_t at = m->r_offset;
    int newest_key = -1, last_header = -1;
    for (uint32_t i = 0; i < m->frame_num; ++i) {
        if (m->memory_size - at <= kHeadSize) at = 0;
        avt_stream_head_s h = head_at(m, at);
        if (h.end) {
            at = 0;
            h = head_at(m, 0);
        }
        const uint8_t *data = m->address + at + kHeadSize;
        const bool key = h.stream_type == 1 && h.key && has_key_picture(data, h.size);
        const bool header = carries_stream_header(data, h.size);
        entries.push_back({at, h.size, key, header});
        if (key) newest_key = int(i);
        if (header) last_header = int(i);
        at += step_of(h.size);
    }
    const int n = int(entries.size());
    int dropped = 0;
    if (newest_key > 0) {
        // The oldest entries go, up to the newest key frame (or to an entry the viewer needs).
        int stop = newest_key;
        for (int i = 0; i < newest_key; ++i)
            if (entries[size_t(i)].header) {
                stop = i;
                break;
            }
        if (stop == 0) return 0;
        m->r_offset = entries[size_t(stop)].at;
        m->frame_num -= uint32_t(stop);
        dropped = stop;
    } else {
        // No key frame behind the oldest entry: what follows it goes, and video waits for the
        // next key frame. The oldest stays when it is that key frame or brings what the stream needs.
        int keep = std::max(newest_key == 0 ? 1 : 0, last_header + 1);
        // The oldest entries that fit in what the viewer may still take stay: they follow on
        // from what it has, and only the newer part waits for the key frame.
        size_t kept = 0;
        for (int i = 0; i < n; ++i) {
            kept += step_of(entries[size_t(i)].size);
            if (kept > keep_bytes) break;
            keep = std::max(keep, i + 1);
        }
        if (keep >= n) return 0;
        if (keep == 0) {
            m->w_offset = m->r_offset;
        } else {
            m->w_offset = entries[size_t(keep)].at;
        }
        m->frame_num = uint32_t(keep);
        dropped = n - keep;
        m->need_i_frame = 1;
    }
    m->stats.shed_entries += uint32_t(dropped);
    const int from = newest_key > 0 ? 0 : n - dropped;
    for (int i = from; i < from + dropped; ++i) m->stats.shed_bytes += entries[size_t(i)].size;
    m->queued.store(occupied(m), std::memory_order_relaxed);
    return dropped;
}

}  // extern "C"
