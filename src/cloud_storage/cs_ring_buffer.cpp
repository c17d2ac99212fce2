// Pre-record byte ring: one block per channel, written by the packer, read in place by uploads.
#include "cs_ring_buffer.h"

#include <string.h>

#include "ekora/device_cloud/hal_mutex_guard.h"
#include "ekora/device_cloud/nubra_iot_import.h"

namespace {

// Position after advancing pos by n within a storage of total bytes (n <= total).
uint32_t advance(uint32_t pos, uint32_t n, uint32_t total) {
    const uint32_t room = total - pos;
    return n < room ? pos + n : n - room;
}

// The getters take the lock as well: the packer and the upload threads run concurrently,
// and an unlocked read of a field another thread writes is a data race.
template <typename F>
uint32_t locked_get(cs_rb_handle *h, F f) {
    if (!h) return 0;
    HalMutexGuard guard(h->lock);
    return f(*h);
}

}  // namespace

extern "C" {

int32_t nubra_cs_rb_init(cs_rb_handle **handle, uint32_t size) {
    if (!handle) return RB_PARAM_NULL_PTR;
    *handle = nullptr;
    if (size == 0) return RB_PARAM_INVALID;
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
    h->buf = reinterpret_cast<uint8_t *>(h + 1);
    *handle = h;
    return RB_OK;
}

int32_t nubra_cs_rb_exit(cs_rb_handle **handle) {
    if (!handle) return RB_PARAM_NULL_PTR;
    cs_rb_handle *h = *handle;
    if (!h) return RB_OK;
    HAL_MutexDestroy(h->lock);
    memset(h, 0, sizeof(*h) + h->total_size);
    HAL_Free(h);
    *handle = nullptr;
    return RB_OK;
}

int32_t nubra_cs_rb_reset(cs_rb_handle *handle) {
    if (!handle) return RB_PARAM_NULL_PTR;
    HalMutexGuard guard(handle->lock);
    handle->head = 0;
    handle->tail = 0;
    handle->used_size = 0;
    return RB_OK;
}

int32_t nubra_cs_rb_write(cs_rb_handle *handle, const void *data, uint32_t length) {
    if (!handle || !data) return RB_PARAM_NULL_PTR;
    if (length == 0) return RB_PARAM_INVALID;
    HalMutexGuard guard(handle->lock);
    if (handle->total_size - handle->used_size < length) return RB_PARAM_OVERFLOW;
    const auto *src = static_cast<const uint8_t *>(data);
    const uint32_t first = handle->total_size - handle->tail;
    if (length <= first) {
        memcpy(handle->buf + handle->tail, src, length);
    } else {
        memcpy(handle->buf + handle->tail, src, first);
        memcpy(handle->buf, src + first, length - first);
    }
    handle->tail = advance(handle->tail, length, handle->total_size);
    handle->used_size += length;
    return RB_OK;
}

int32_t nubra_cs_rb_read(cs_rb_handle *handle, void *dst, uint32_t length) {
    if (!handle || !dst) return RB_PARAM_NULL_PTR;
    if (length == 0) return RB_PARAM_INVALID;
    HalMutexGuard guard(handle->lock);
    if (handle->used_size < length) return RB_PARAM_OVERFLOW;
    auto *out = static_cast<uint8_t *>(dst);
    const uint32_t first = handle->total_size - handle->head;
    if (length <= first) {
        memcpy(out, handle->buf + handle->head, length);
    } else {
        memcpy(out, handle->buf + handle->head, first);
        memcpy(out + first, handle->buf, length - first);
    }
    handle->head = advance(handle->head, length, handle->total_size);
    handle->used_size -= length;
    return RB_OK;
}

uint8_t *nubra_cs_rb_read_no_cp(cs_rb_handle *handle, uint32_t *length) {
    if (!length) return nullptr;
    if (!handle) {
        *length = 0;
        return nullptr;
    }
    HalMutexGuard guard(handle->lock);
    if (handle->used_size < *length) {
        *length = 0;
        return nullptr;
    }
    const uint32_t contiguous = handle->total_size - handle->head;
    if (*length > contiguous) *length = contiguous;
    return handle->buf + handle->head;
}

int32_t nubra_cs_rb_read_free(cs_rb_handle *handle, uint32_t length) {
    if (!handle) return RB_PARAM_NULL_PTR;
    if (length == 0) return RB_PARAM_INVALID;
    HalMutexGuard guard(handle->lock);
    if (length <= handle->used_size) {
        handle->head = advance(handle->head, length, handle->total_size);
        handle->used_size -= length;
    }
    return RB_OK;
}

uint32_t nubra_cs_rb_get_free_size(cs_rb_handle *handle) {
    return locked_get(handle, [](const cs_rb_handle &h) { return h.total_size - h.used_size; });
}

uint32_t nubra_cs_rb_get_used_size(cs_rb_handle *handle) {
    return locked_get(handle, [](const cs_rb_handle &h) { return h.used_size; });
}

uint32_t nubra_cs_rb_tell_size(cs_rb_handle *handle) {
    return handle ? handle->total_size : 0;
}

uint32_t nubra_cs_rb_tell_head(cs_rb_handle *handle) {
    return locked_get(handle, [](const cs_rb_handle &h) { return h.head; });
}

uint32_t nubra_cs_rb_tell_tail(cs_rb_handle *handle) {
    return locked_get(handle, [](const cs_rb_handle &h) { return h.tail; });
}

int32_t nubra_cs_rb_is_empty(cs_rb_handle *handle) {
    return static_cast<int32_t>(
        locked_get(handle, [](const cs_rb_handle &h) { return h.used_size == 0 ? 1u : 0u; }));
}

int32_t nubra_cs_rb_is_full(cs_rb_handle *handle) {
    return static_cast<int32_t>(
        locked_get(handle, [](const cs_rb_handle &h) { return h.used_size == h.total_size ? 1u : 0u; }));
}

}  // extern "C"
