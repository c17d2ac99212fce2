// Pre-record byte ring: one block per channel, written by the packer, read in place by uploads.
#include "cs_ring_buffer.h"

#include <string.h>

#include "ekora/device_cloud/hal_mutex_guard.h"
#include "ekora/device_cloud/nubra_iot_import.h"

namespace {

// Head, tail and used_size are stored under the lock but loaded without it (the getters, the
// writer's free space), so every access to them is atomic.
uint32_t load(const uint32_t &field) {
    // Acquire pairs with the release in store(), so a thread that sees a new used_size here also
    // sees the bytes copied before it was published.
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

void store(uint32_t &field, uint32_t value) {
    __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

// Position after advancing pos by n within a storage of total bytes (n <= total).
uint32_t advance(uint32_t pos, uint32_t n, uint32_t total) {
    // Comparing n with the room left, instead of adding first, keeps the sum from wrapping past 32
    // bits. With total 100 and pos 90, n = 10 gives 0 and n = 25 gives 15, so the result stays
    // below total.
    const uint32_t room = total - pos;
    return n < room ? pos + n : n - room;
}

// Appends length bytes at the tail; the caller holds the lock and checked the room.
void publish(cs_rb_handle *h, uint32_t length) {
    // The tail moves before used_size grows: whoever loads the larger count without the lock also
    // finds the matching tail.
    store(h->tail, advance(load(h->tail), length, h->total_size));
    store(h->used_size, load(h->used_size) + length);
}

}  // namespace

extern "C" {

int32_t nubra_cs_rb_init(cs_rb_handle **handle, uint32_t size) {
    if (!handle) return RB_PARAM_NULL_PTR;
    *handle = nullptr;
    if (size == 0) return RB_PARAM_INVALID;
    // Header and storage share one allocation whose size is passed as 32 bits; a larger request
    // would wrap to a small block.
    if (size > UINT32_MAX - sizeof(cs_rb_handle)) return RB_OTHER_ERR;
    auto *h = static_cast<cs_rb_handle *>(HAL_Malloc(static_cast<uint32_t>(sizeof(cs_rb_handle) + size)));
    if (!h) return RB_OTHER_ERR;
    memset(h, 0, sizeof(*h));
    h->lock = HAL_MutexCreate();
    if (!h->lock) {
        HAL_Free(h);
        return RB_OTHER_ERR;
    }
    h->total_size = size;
    // The storage starts right behind the header, so a single HAL_Free releases both.
    h->buf = reinterpret_cast<uint8_t *>(h + 1);
    *handle = h;
    return RB_OK;
}

int32_t nubra_cs_rb_exit(cs_rb_handle **handle) {
    if (!handle) return RB_PARAM_NULL_PTR;
    cs_rb_handle *h = *handle;
    if (!h) return RB_OK;
    // The lock is not taken here, so no other thread may still be using the ring. The wipe comes
    // after the destroy because it also clears the lock pointer.
    HAL_MutexDestroy(h->lock);
    memset(h, 0, sizeof(*h) + h->total_size);
    HAL_Free(h);
    *handle = nullptr;
    return RB_OK;
}

int32_t nubra_cs_rb_reset(cs_rb_handle *handle) {
    if (!handle) return RB_PARAM_NULL_PTR;
    HalMutexGuard guard(handle->lock);
    store(handle->head, 0);
    store(handle->tail, 0);
    store(handle->used_size, 0);
    return RB_OK;
}

int32_t nubra_cs_rb_write(cs_rb_handle *handle, const void *data, uint32_t length) {
    if (!handle || !data) return RB_PARAM_NULL_PTR;
    if (length == 0) return RB_PARAM_INVALID;
    HalMutexGuard guard(handle->lock);
    // All or nothing: a block that does not fit leaves the ring unchanged. Subtracting avoids the
    // overflow that used_size + length could have.
    if (handle->total_size - load(handle->used_size) < length) return RB_PARAM_OVERFLOW;
    const auto *src = static_cast<const uint8_t *>(data);
    const uint32_t tail = load(handle->tail);
    const uint32_t first = handle->total_size - tail;
    // With total 100, tail 90 and length 25, first is 10: ten bytes fill the end and fifteen go to
    // the start.
    if (length <= first) {
        memcpy(handle->buf + tail, src, length);
    } else {
        memcpy(handle->buf + tail, src, first);
        memcpy(handle->buf, src + first, length - first);
    }
    publish(handle, length);
    return RB_OK;
}

int32_t nubra_cs_rb_read(cs_rb_handle *handle, void *dst, uint32_t length) {
    if (!handle || !dst) return RB_PARAM_NULL_PTR;
    if (length == 0) return RB_PARAM_INVALID;
    HalMutexGuard guard(handle->lock);
    if (load(handle->used_size) < length) return RB_PARAM_OVERFLOW;
    auto *out = static_cast<uint8_t *>(dst);
    const uint32_t head = load(handle->head);
    const uint32_t first = handle->total_size - head;
    if (length <= first) {
        memcpy(out, handle->buf + head, length);
    } else {
        memcpy(out, handle->buf + head, first);
        memcpy(out + first, handle->buf, length - first);
    }
    // Only now, with the bytes copied out, does their space count as free for the writer.
    store(handle->head, advance(head, length, handle->total_size));
    store(handle->used_size, load(handle->used_size) - length);
    return RB_OK;
}

uint8_t *nubra_cs_rb_read_no_cp(cs_rb_handle *handle, uint32_t *length) {
    if (!length) return nullptr;
    if (!handle) {
        *length = 0;
        return nullptr;
    }
    HalMutexGuard guard(handle->lock);
    // Asking for more than is held gives null and length 0, not a shorter piece.
    if (load(handle->used_size) < *length) {
        *length = 0;
        return nullptr;
    }
    const uint32_t head = load(handle->head);
    const uint32_t contiguous = handle->total_size - head;
    // Only the part up to the end of the storage is returned. With total 100, head 90 and 25
    // wanted, the caller gets 10, frees them, then asks for the other 15 at offset 0.
    if (*length > contiguous) *length = contiguous;
    // The pointer outlives the lock: head has not moved, so writers keep off these bytes until
    // nubra_cs_rb_read_free releases them.
    return handle->buf + head;
}

int32_t nubra_cs_rb_read_free(cs_rb_handle *handle, uint32_t length) {
    if (!handle) return RB_PARAM_NULL_PTR;
    if (length == 0) return RB_PARAM_INVALID;
    HalMutexGuard guard(handle->lock);
    // A length above used_size frees nothing, yet the result is still RB_OK.
    if (length <= load(handle->used_size)) {
        store(handle->head, advance(load(handle->head), length, handle->total_size));
        store(handle->used_size, load(handle->used_size) - length);
    }
    return RB_OK;
}

int32_t nubra_cs_rb_write_space(cs_rb_handle *handle, cs_rb_space *space) {
    if (!handle || !space) return RB_PARAM_NULL_PTR;
    // No lock is needed with a single writer: only it moves the tail, and a concurrent read can
    // only make the free space larger than reported.
    const uint32_t tail = load(handle->tail);
    const uint32_t free_bytes = handle->total_size - load(handle->used_size);
    const uint32_t to_end = handle->total_size - tail;
    space->first = handle->buf + tail;
    // With total 100, tail 90 and 40 used, 60 are free: 10 in the first piece and 50 in the
    // second.
    space->first_len = free_bytes < to_end ? free_bytes : to_end;
    space->second = handle->buf;
    space->second_len = free_bytes - space->first_len;
    return RB_OK;
}

int32_t nubra_cs_rb_write_commit(cs_rb_handle *handle, uint32_t length) {
    if (!handle) return RB_PARAM_NULL_PTR;
    if (length == 0) return RB_PARAM_INVALID;
    HalMutexGuard guard(handle->lock);
    if (handle->total_size - load(handle->used_size) < length) return RB_PARAM_OVERFLOW;
    // The bytes were already placed through nubra_cs_rb_write_space; readers cannot see them until
    // this call.
    publish(handle, length);
    return RB_OK;
}

uint32_t nubra_cs_rb_get_free_size(cs_rb_handle *handle) {
    return handle ? handle->total_size - load(handle->used_size) : 0;
}

uint32_t nubra_cs_rb_get_used_size(cs_rb_handle *handle) {
    return handle ? load(handle->used_size) : 0;
}

uint32_t nubra_cs_rb_tell_size(cs_rb_handle *handle) {
    return handle ? handle->total_size : 0;
}

uint32_t nubra_cs_rb_tell_head(cs_rb_handle *handle) {
    return handle ? load(handle->head) : 0;
}

uint32_t nubra_cs_rb_tell_tail(cs_rb_handle *handle) {
    return handle ? load(handle->tail) : 0;
}

int32_t nubra_cs_rb_is_empty(cs_rb_handle *handle) {
    // Head equals tail both when empty and when full, so used_size decides. A null handle is
    // neither.
    return handle && load(handle->used_size) == 0 ? 1 : 0;
}

int32_t nubra_cs_rb_is_full(cs_rb_handle *handle) {
    return handle && load(handle->used_size) == handle->total_size ? 1 : 0;
}

}  // extern "C"
