/*
 * Keeps a table of viewers, their channels and the stream slots of these channels, allocated once
 * at init and searched linearly under one mutex. A claim adds to a count at the level above: a
 * slot to its channel, a channel to its viewer, a viewer to the table. A release follows the
 * pre_handle pointers back up and frees a level when its count reaches zero. Slots also publish
 * the frame rings: senders take a reference while the table is locked, so the stopping thread can
 * take the ring out without waiting for them. The helpers in the unnamed namespace take no lock
 * and rely on the exported functions for it.
 */
#include "av/ek_avt_chn_mgmt.h"

#include <cstring>

#include "av/ek_avt_buffer.h"
#include "ek_avt_flv_demuxer.h"
#include "ek_aac_convert.h"
#include "ek_err.h"
#include "ekora/device_cloud/hal_mutex_guard.h"
#include "ekora/device_cloud/nubra_iot_export.h"

namespace {

// A set app_info means the table exists, and a set lock means it is complete and open for use. cnt
// counts viewers, not channels or streams.
avt_p2p_peer_mgmt_s g_mgmt;
// Kept outside g_mgmt because init and deinit zero that record: numbering goes on across a
// restart, so a handle from before it does not match a new stream.
uint32_t g_generation;  // last generation handed out, under the table lock

// The peer name as the table stores it: at most 127 characters.
void stored_name(const char *peer, char (&out)[EK_AVT_PEER_NAME_LEN]) {
    // strncpy writes no terminator when the name fills the space, hence the explicit one. Storing
    // and searching both cut here, so two peers whose names agree in the first 127 characters
    // count as one viewer.
    std::strncpy(out, peer, sizeof out - 1);
    out[sizeof out - 1] = '\0';
}

avt_app_info_s *app_by_peer(const char *peer) {
    if (!peer || !g_mgmt.app_info) return nullptr;
    char name[EK_AVT_PEER_NAME_LEN];
    stored_name(peer, name);
    for (int i = 0; i < g_mgmt.max_connect_num; ++i) {
        avt_app_info_s *app = &g_mgmt.app_info[i];
        if (app->running && std::strcmp(app->app_peer_name, name) == 0) return app;
    }
    return nullptr;
}

// The running test matters here: release sets visitor to 0, which is also the valid id of the
// first entry.
avt_app_info_s *app_by_id(uint32_t visitor) {
    if (!g_mgmt.app_info) return nullptr;
    for (int i = 0; i < g_mgmt.max_connect_num; ++i) {
        avt_app_info_s *app = &g_mgmt.app_info[i];
        if (app->running && app->visitor == visitor) return app;
    }
    return nullptr;
}

// A null viewer gives a null channel, and used_stream does the same with a null channel, so
// lookups can be nested without checks between them.
avt_chn_info_s *used_chn(avt_app_info_s *app, uint32_t channel) {
    if (!app) return nullptr;
    for (int i = 0; i < g_mgmt.max_chn_num; ++i) {
        avt_chn_info_s *chn = &app->chn_info[i];
        if (chn->running && chn->channel == channel) return chn;
    }
    return nullptr;
}

avt_stream_info_s *used_stream(avt_chn_info_s *chn, int res_type) {
    if (!chn) return nullptr;
    for (avt_stream_info_s &s : chn->res_info)
        if (s.running && s.res_type == res_type) return &s;
    return nullptr;
}

// Handles come back from the P2P library and from callers: only addresses inside the
// table are followed.
bool is_slot(const avt_stream_info_s *slot) {
    // Compares addresses without reading through the pointer, so a stale or foreign handle can be
    // tested. A match does not mean the slot is running.
    if (!slot || !g_mgmt.app_info) return false;
    for (int i = 0; i < g_mgmt.max_connect_num; ++i) {
        const avt_chn_info_s *chn = g_mgmt.app_info[i].chn_info;
        for (int j = 0; j < g_mgmt.max_chn_num; ++j)
            for (const avt_stream_info_s &s : chn[j].res_info)
                if (&s == slot) return true;
    }
    return false;
}

bool is_chn(const avt_chn_info_s *chn) {
    if (!chn || !g_mgmt.app_info) return false;
    for (int i = 0; i < g_mgmt.max_connect_num; ++i) {
        const avt_chn_info_s *first = g_mgmt.app_info[i].chn_info;
        for (int j = 0; j < g_mgmt.max_chn_num; ++j)
            if (&first[j] == chn) return true;
    }
    return false;
}

// Takes one stream off the channel and frees it at zero, and with the viewer's last channel the
// viewer too. With two channels of one stream each, the first release brings app->cnt from 2 to 1
// and the viewer stays; the second brings it to 0 and clears the name, the id and the viewer's
// place in g_mgmt.cnt.
int release_chn(avt_chn_info_s *chn) {
    if (!chn) return EK_ERR_AVT_INPUT_PARAM_NULL;
    if (chn->cnt > 0) chn->cnt--;
    if (chn->cnt > 0) return 0;
    avt_app_info_s *app = chn->pre_handle;
    // pre_handle alone does not prove a claim, since nubra_ek_avt_get_idle_stream sets it on
    // channels it merely passes. Without the running test an idle channel would lower the viewer's
    // count.
    if (app && chn->running) {
        if (app->cnt > 0) app->cnt--;
        if (app->cnt == 0 && app->running) {
            if (g_mgmt.cnt > 0) g_mgmt.cnt--;
            std::memset(app->app_peer_name, 0, sizeof app->app_peer_name);
            app->visitor = 0;
            app->running = 0;
            app->recving = 0;
            Log_i("release connect successfully!");
        }
    }
    // The slots keep their generations: a handle of an ended session must never match again.
    uint32_t generations[EK_AVT_STREAM_SLOTS];
    for (int k = 0; k < EK_AVT_STREAM_SLOTS; ++k) generations[k] = chn->res_info[k].generation;
    std::memset(static_cast<void *>(chn), 0, sizeof *chn);
    for (int k = 0; k < EK_AVT_STREAM_SLOTS; ++k) chn->res_info[k].generation = generations[k];
    Log_i("release channel successfully!");
    return 0;
}

// Does not free the slot's buffers: the handles are wiped with the rest, so whoever owns them must
// take them out first. A second release of a slot not claimed again finds pre_handle null and
// leaves the counts alone.
int release_stream(avt_stream_info_s *slot) {
    // Read before the memset, which clears the way back to the channel.
    avt_chn_info_s *chn = slot->pre_handle;
    const uint32_t generation = slot->generation;
    std::memset(static_cast<void *>(slot), 0, sizeof *slot);
    slot->generation = generation;
    if (chn) release_chn(chn);
    Log_i("release stream successfully!");
    return 0;
}

// res_type tells which kind of object buf_handle is, so this must run before the slot is wiped.
// For a frame ring only the table's reference is dropped; a sender that holds one keeps the memory
// until it lets go.
void free_buffers(avt_stream_info_s *slot) {
    if (slot->buf_handle) {
        if (slot->res_type <= eAVT_PLAYBACK_STREAM)
            ek_avt_buffer_deinit(slot->buf_handle);
        else if (slot->res_type == eAVT_RECV_STREAM)
            nubra_ek_avt_demux_buf_deinit(slot->buf_handle);
        slot->buf_handle = nullptr;
    }
    if (slot->aac_convert_handle) ek_aac_convert_exit(&slot->aac_convert_handle);
}

// The id is the table index, so it is reused: with entries 0 and 1 running a new peer gets 2, and
// once 0 has left the next gets 0. The viewer starts with no channel counted; the caller adds it.
avt_app_info_s *claim_app(const char *peer) {
    for (int i = 0; i < g_mgmt.max_connect_num; ++i) {
        avt_app_info_s *app = &g_mgmt.app_info[i];
        if (app->running) continue;
        app->visitor = uint32_t(i);
        app->running = 1;
        app->cnt = 0;
        app->recving = 0;
        stored_name(peer, app->app_peer_name);
        g_mgmt.cnt++;
        return app;
    }
    return nullptr;
}

// Visits the running slots of (channel, res_type) until visit returns false.
template <class Visit>
void each_used_stream(uint32_t channel, int res_type, Visit visit) {
    // A channel has at most one running slot of a type, so visit runs at most once per viewer,
    // with the table locked by the caller.
    for (int i = 0; i < g_mgmt.max_connect_num; ++i) {
        avt_app_info_s *app = &g_mgmt.app_info[i];
        if (!app->running) continue;
        avt_stream_info_s *s = used_stream(used_chn(app, channel), res_type);
        if (s && !visit(s)) return;
    }
}

}  // namespace

extern "C" {

int nubra_ek_avt_chn_mgmt_init(int max_connect_num, int max_chn_num) {
    if (g_mgmt.app_info || max_connect_num <= 0 || max_chn_num <= 0) return EK_ERR_AVT_INIT_PRM_RANGE;
    std::memset(&g_mgmt, 0, sizeof g_mgmt);
    const uint32_t apps = uint32_t(sizeof(avt_app_info_s)) * uint32_t(max_connect_num);
    g_mgmt.app_info = static_cast<avt_app_info_s *>(HAL_Malloc(apps));
    if (!g_mgmt.app_info) {
        Log_e("malloc size %lu failed!", static_cast<unsigned long>(apps));
        return EK_ERR_AVT_MALLOC_BUFFER_FAILED;
    }
    // Zeroed so that entries without channels yet have a null chn_info. If the third of four
    // channel allocations fails, deinit frees those of entries 0 and 1 and skips the other two.
    std::memset(static_cast<void *>(g_mgmt.app_info), 0, apps);
    // Set before the allocations below, because deinit takes its loop bounds from here when one of
    // them fails.
    g_mgmt.max_connect_num = max_connect_num;
    g_mgmt.max_chn_num = max_chn_num;
    const uint32_t chns = uint32_t(sizeof(avt_chn_info_s)) * uint32_t(max_chn_num);
    for (int i = 0; i < max_connect_num; ++i) {
        avt_chn_info_s *chn = static_cast<avt_chn_info_s *>(HAL_Malloc(chns));
        if (!chn) {
            Log_e("malloc size %lu failed!", static_cast<unsigned long>(chns));
            nubra_ek_avt_chn_mgmt_deinit();
            return EK_ERR_AVT_MALLOC_BUFFER_FAILED;
        }
        std::memset(static_cast<void *>(chn), 0, chns);
        g_mgmt.app_info[i].chn_info = chn;
    }
    // Created last: the other calls refuse to work while lock is null, so they never see a
    // half-built table.
    g_mgmt.lock = HAL_MutexCreate();
    if (!g_mgmt.lock) {
        Log_e("creat lock failed!");
        nubra_ek_avt_chn_mgmt_deinit();
        return EK_ERR_AVT_MALLOC_BUFFER_FAILED;
    }
    Log_i("SDK max connect number %d and max chn number %d", max_connect_num, max_chn_num);
    return 0;
}

void nubra_ek_avt_chn_mgmt_deinit(void) {
    if (!g_mgmt.app_info) return;
    // There is no lock yet when init calls this after a failure.
    if (g_mgmt.lock) HAL_MutexLock(g_mgmt.lock);
    for (int i = 0; i < g_mgmt.max_connect_num; ++i) {
        avt_chn_info_s *chn = g_mgmt.app_info[i].chn_info;
        if (!chn) continue;
        for (int j = 0; j < g_mgmt.max_chn_num; ++j) {
            if (!chn[j].running) continue;
            for (avt_stream_info_s &s : chn[j].res_info)
                if (s.running) free_buffers(&s);
        }
        HAL_Free(chn);
    }
    HAL_Free(g_mgmt.app_info);
    // Saved because the memset clears the field while the mutex is still held and has to be
    // unlocked and destroyed.
    void *lock = g_mgmt.lock;
    std::memset(&g_mgmt, 0, sizeof g_mgmt);
    if (lock) {
        HAL_MutexUnlock(lock);
        HAL_MutexDestroy(lock);
    }
}

avt_app_info_s *nubra_ek_avt_get_idle_app(const char *peer) {
    if (!peer || !g_mgmt.lock) return nullptr;
    HalMutexGuard guard(g_mgmt.lock);
    // A peer that is already connected gets null, just as when the table is full; only the full
    // table is logged.
    if (app_by_peer(peer)) return nullptr;
    avt_app_info_s *app = claim_app(peer);
    if (!app) Log_e("get app handle failed!");
    return app;
}

// Finds or claims the viewer, then the channel, then a slot, and gives back what it claimed when a
// later step fails.
avt_stream_info_s *nubra_ek_avt_get_idle_stream(const char *peer, uint32_t channel, int res_type) {
    if (!peer || !g_mgmt.lock || res_type < 0 || res_type >= eAVT_RES_TOP_NUM) return nullptr;
    HalMutexGuard guard(g_mgmt.lock);
    avt_app_info_s *app = app_by_peer(peer);
    if (!app) app = claim_app(peer);
    if (!app) {
        Log_e("get app handle failed!");
        return nullptr;
    }
    avt_chn_info_s *chn = nullptr;
    bool chn_claimed = false;
    // The whole array is searched for the channel before an idle entry is taken. With entry 0 idle
    // and entry 1 running channel 5, a single pass would claim entry 0 and the viewer would have
    // channel 5 twice.
    for (int i = 0; i < g_mgmt.max_chn_num && !chn; ++i) {
        avt_chn_info_s *c = &app->chn_info[i];
        c->pre_handle = app;
        if (c->running && c->channel == channel) chn = c;
    }
    for (int i = 0; i < g_mgmt.max_chn_num && !chn; ++i) {
        avt_chn_info_s *c = &app->chn_info[i];
        c->pre_handle = app;
        if (c->running) continue;
        c->channel = channel;
        c->running = 1;
        c->cnt = 0;
        app->cnt++;
        chn = c;
        chn_claimed = true;
    }
    if (!chn) {
        Log_e("get channel handle failed!");
        if (app->cnt == 0) {  // a viewer claimed just now for nothing
            std::memset(app->app_peer_name, 0, sizeof app->app_peer_name);
            app->running = 0;
            app->visitor = 0;
            if (g_mgmt.cnt > 0) g_mgmt.cnt--;
        }
        return nullptr;
    }
    avt_stream_info_s *slot = nullptr;
    // A channel carries one stream of a type at a time: the repeated request gets null and the
    // running stream is left as it is.
    if (used_stream(chn, res_type)) {
        Log_e("There is a repeated stream request!");
    } else {
        for (avt_stream_info_s &s : chn->res_info) {
            // nubra_ek_avt_set_stream_status also accepts idle slots, so one may be free and still
            // marked. It is not handed out until its status is normal again.
            if (s.running || s.status != eP2P_DEVICE_NORMAL_STATUS) continue;
            s.running = 1;
            s.pre_handle = chn;
            s.res_type = static_cast<p2p_stream_type_e>(res_type);
            // Zero is skipped when the counter wraps, as nubra_ek_avt_stream_is_current rejects
            // it: after 4294967295 comes 1.
            if (++g_generation == 0) ++g_generation;
            s.generation = g_generation;
            chn->cnt++;
            slot = &s;
            break;
        }
    }
    // Only a channel claimed in this call is undone; an older one still serves its other streams.
    // If it was the viewer's only channel, the viewer goes too.
    if (!slot && chn_claimed) {
        chn->cnt = 1;  // release_chn counts this claim down to 0
        release_chn(chn);
    }
    return slot;
}

int nubra_ek_avt_release_stream_handle(avt_stream_info_s *slot) {
    if (!slot || !g_mgmt.lock) return EK_ERR_AVT_INPUT_PARAM_NULL;
    HalMutexGuard guard(g_mgmt.lock);
    if (!is_slot(slot)) return EK_ERR_AVT_INPUT_PARAM_NULL;
    return release_stream(slot);
}

// Takes one count off without naming a slot. At zero the channel's slots are wiped as well, so
// buffers in them must have been taken out before.
int nubra_ek_avt_release_chn_handle(avt_chn_info_s *chn) {
    if (!chn || !g_mgmt.lock) return EK_ERR_AVT_INPUT_PARAM_NULL;
    HalMutexGuard guard(g_mgmt.lock);
    if (!is_chn(chn)) return EK_ERR_AVT_INPUT_PARAM_NULL;
    return release_chn(chn);
}

// The pointer stays addressable until deinit, but the lock is released on return, so the entry may
// meanwhile end or be claimed for another viewer.
avt_app_info_s *nubra_ek_avt_get_used_app_by_peer(const char *peer) {
    if (!g_mgmt.lock) return nullptr;
    HalMutexGuard guard(g_mgmt.lock);
    return app_by_peer(peer);
}

avt_app_info_s *nubra_ek_avt_get_used_app_by_id(uint32_t visitor) {
    if (!g_mgmt.lock) return nullptr;
    HalMutexGuard guard(g_mgmt.lock);
    return app_by_id(visitor);
}

// Unlike slot handles, app is not checked against the table: it must be a pointer that the table
// handed out.
avt_chn_info_s *nubra_ek_avt_get_used_chn(avt_app_info_s *app, uint32_t channel) {
    if (!app || !g_mgmt.lock) return nullptr;
    HalMutexGuard guard(g_mgmt.lock);
    return used_chn(app, channel);
}

avt_stream_info_s *nubra_ek_avt_get_used_stream_by_peer(const char *peer, uint32_t channel, int res_type) {
    if (!g_mgmt.lock) return nullptr;
    HalMutexGuard guard(g_mgmt.lock);
    return used_stream(used_chn(app_by_peer(peer), channel), res_type);
}

avt_stream_info_s *nubra_ek_avt_get_used_stream_by_id(uint32_t visitor, uint32_t channel, int res_type) {
    if (!g_mgmt.lock) return nullptr;
    HalMutexGuard guard(g_mgmt.lock);
    return used_stream(used_chn(app_by_id(visitor), channel), res_type);
}

int nubra_ek_avt_get_channel_by_stream(avt_stream_info_s *slot, uint32_t *channel, uint32_t *visitor) {
    if (!slot || !g_mgmt.lock) return EK_ERR_AVT_INPUT_PARAM_NULL;
    HalMutexGuard guard(g_mgmt.lock);
    // is_slot comes first so that a foreign address is not read. A released slot has no pre_handle
    // and is refused. Either output may be null.
    if (!is_slot(slot) || !slot->pre_handle || !slot->pre_handle->pre_handle)
        return EK_ERR_AVT_INPUT_PARAM_NULL;
    if (channel) *channel = slot->pre_handle->channel;
    if (visitor) *visitor = slot->pre_handle->pre_handle->visitor;
    return 0;
}

// The flag belongs to the viewer, so its streams on every channel share one value.
int nubra_ek_avt_set_recv_status_by_stream(avt_stream_info_s *slot, uint8_t status) {
    if (!slot || !g_mgmt.lock) return EK_ERR_AVT_INPUT_PARAM_NULL;
    HalMutexGuard guard(g_mgmt.lock);
    if (!is_slot(slot) || !slot->pre_handle || !slot->pre_handle->pre_handle)
        return EK_ERR_AVT_INPUT_PARAM_NULL;
    slot->pre_handle->pre_handle->recving = status;
    return 0;
}

int nubra_ek_avt_get_recv_status_by_stream(avt_stream_info_s *slot, uint8_t *status) {
    if (!slot || !status || !g_mgmt.lock) return EK_ERR_AVT_INPUT_PARAM_NULL;
    HalMutexGuard guard(g_mgmt.lock);
    if (!is_slot(slot) || !slot->pre_handle || !slot->pre_handle->pre_handle)
        return EK_ERR_AVT_INPUT_PARAM_NULL;
    *status = slot->pre_handle->pre_handle->recving;
    return 0;
}

// Reaching max_num is not an error for the caller: with room for 2 and three viewers streaming,
// two slots are stored, *num is 2 and the result is still 0. The slots are not held and may end
// after the return.
int nubra_ek_avt_get_all_used_stream(uint32_t channel, int res_type, avt_stream_info_s **slots, int max_num,
                                     int *num) {
    if (!slots || !num) return -1;
    *num = 0;
    if (!g_mgmt.lock) return 0;
    HalMutexGuard guard(g_mgmt.lock);
    each_used_stream(channel, res_type, [&](avt_stream_info_s *s) {
        if (*num >= max_num) {
            Log_e("stream number %d is too big than max num %d", *num + 1, max_num);
            return false;
        }
        slots[(*num)++] = s;
        return true;
    });
    return 0;
}

// The references in buffers belong to the caller, who returns each with ek_avt_buffer_drop. They
// are taken under the lock that nubra_ek_avt_take_stream_buffer needs to remove a ring, so a
// published ring still has its owner's reference here. Slots with no ring or a closed one are left
// out, so *num may be below the number of streams.
int nubra_ek_avt_hold_all_stream_buffers(uint32_t channel, int res_type, void **buffers, int max_num,
                                         int *num) {
    if (!buffers || !num) return -1;
    *num = 0;
    if (!g_mgmt.lock) return 0;
    HalMutexGuard guard(g_mgmt.lock);
    each_used_stream(channel, res_type, [&](avt_stream_info_s *s) {
        if (*num >= max_num) {
            Log_e("stream number %d is too big than max num %d", *num + 1, max_num);
            return false;
        }
        // A receiving slot keeps a demuxer buffer in the same field, which must not be treated as
        // a ring.
        if (s->res_type <= eAVT_PLAYBACK_STREAM)
            if (void *held = ek_avt_buffer_hold(s->buf_handle)) buffers[(*num)++] = held;
        return true;
    });
    return 0;
}

// From here on senders can find the ring, so ek_avt_buffer_set_user must come before. An earlier
// handle is overwritten, not closed.
int nubra_ek_avt_set_stream_buffer(avt_stream_info_s *slot, void *ring) {
    if (!slot || !g_mgmt.lock) return EK_ERR_AVT_INPUT_PARAM_NULL;
    HalMutexGuard guard(g_mgmt.lock);
    if (!is_slot(slot)) return EK_ERR_AVT_INPUT_PARAM_NULL;
    slot->buf_handle = ring;
    return 0;
}

// Hands the owner's reference to the caller, who closes the ring outside the table lock. A sender
// has either taken its own reference before this or finds null afterwards.
void *nubra_ek_avt_take_stream_buffer(avt_stream_info_s *slot) {
    if (!slot || !g_mgmt.lock) return nullptr;
    HalMutexGuard guard(g_mgmt.lock);
    if (!is_slot(slot)) return nullptr;
    void *ring = slot->buf_handle;
    slot->buf_handle = nullptr;
    return ring;
}

// A running stream whose ring is not set or is closed gives 0 with *ring null;
// EK_ERR_AVT_CHN_NOT_EXIT means there is no such stream. A ring returned here must be dropped by
// the caller.
int nubra_ek_avt_hold_stream_buffer(uint32_t visitor, uint32_t channel, int res_type, void **ring) {
    if (!ring) return EK_ERR_AVT_INPUT_PARAM_NULL;
    *ring = nullptr;
    if (!g_mgmt.lock || res_type < 0 || res_type > eAVT_PLAYBACK_STREAM) return EK_ERR_AVT_CHN_NOT_EXIT;
    HalMutexGuard guard(g_mgmt.lock);
    avt_stream_info_s *s = used_stream(used_chn(app_by_id(visitor), channel), res_type);
    if (!s) return EK_ERR_AVT_CHN_NOT_EXIT;
    *ring = ek_avt_buffer_hold(s->buf_handle);
    return 0;
}

int nubra_ek_avt_set_stream_status_by_id(uint32_t visitor, uint32_t channel, int res_type, int status) {
    if (!g_mgmt.lock) return EK_ERR_AVT_CHN_NOT_EXIT;
    HalMutexGuard guard(g_mgmt.lock);
    avt_stream_info_s *s = used_stream(used_chn(app_by_id(visitor), channel), res_type);
    if (!s) return EK_ERR_AVT_CHN_NOT_EXIT;
    s->status = static_cast<p2p_device_status_e>(status);
    return 0;
}

int nubra_ek_avt_set_stream_status(avt_stream_info_s *slot, int status) {
    if (!slot || !g_mgmt.lock) return EK_ERR_AVT_INPUT_PARAM_NULL;
    HalMutexGuard guard(g_mgmt.lock);
    if (!is_slot(slot)) return EK_ERR_AVT_INPUT_PARAM_NULL;
    slot->status = static_cast<p2p_device_status_e>(status);
    return 0;
}

// Normal is also the answer for an unknown slot or a missing table, so it does not prove that the
// stream exists.
int nubra_ek_avt_get_stream_status(const avt_stream_info_s *slot) {
    if (!slot || !g_mgmt.lock) return eP2P_DEVICE_NORMAL_STATUS;
    HalMutexGuard guard(g_mgmt.lock);
    return is_slot(slot) ? int(slot->status) : int(eP2P_DEVICE_NORMAL_STATUS);
}

// Tells a live handle from one whose slot was reused. If a stream got generation 7 and its slot
// now runs as 9, asking with 7 gives 0; before the reuse the slot still has 7, but running is 0.
int nubra_ek_avt_stream_is_current(const avt_stream_info_s *slot, uint32_t generation) {
    if (!slot || !g_mgmt.lock || generation == 0) return 0;
    HalMutexGuard guard(g_mgmt.lock);
    return is_slot(slot) && slot->running && slot->generation == generation ? 1 : 0;
}

int nubra_ek_avt_get_app_connect_num(void) {
    if (!g_mgmt.lock) return 0;
    HalMutexGuard guard(g_mgmt.lock);
    return g_mgmt.cnt;
}

int nubra_ek_avt_get_max_connect_num(void) {
    if (!g_mgmt.lock) return 0;
    HalMutexGuard guard(g_mgmt.lock);
    return g_mgmt.max_connect_num;
}

// Returns the live table without locking it; a reader that needs fields to agree has to hold its
// lock.
avt_p2p_peer_mgmt_s *nubra_ek_avt_get_p2p_mgn(void) {
    return &g_mgmt;
}

}  // extern "C"
