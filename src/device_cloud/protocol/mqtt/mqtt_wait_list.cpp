// The MQTT client's wait lists of packets awaiting their acknowledgement.
#include "protocol/mqtt/mqtt_wait_list.h"

#include <string.h>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "utils_timer.h"

namespace {

// An entry T in one block with a copy of packet[0..len) behind it, linked at
// the tail of list; none (logged) when memory ran out.
template <typename T>
T *push_entry(List *list, const unsigned char *packet, uint32_t len, const char *oom_message,
              ListNode **node) {
    auto *e = static_cast<T *>(HAL_Malloc(static_cast<uint32_t>(sizeof(T) + len)));
    if (!e) {
        Log_e("%s", oom_message);
        return nullptr;
    }
    memset(e, 0, sizeof(T));
    e->node_state = MQTT_NODE_STATE_NORMANL;
    e->len = len;
    e->buf = reinterpret_cast<unsigned char *>(e + 1);
    memcpy(e->buf, packet, len);
    *node = list_node_new(e);
    if (!*node) {
        HAL_Free(e);
        Log_e("list_node_new failed!");
        return nullptr;
    }
    list_rpush(list, *node);
    return e;
}

// Calls visit(entry) for every entry, newest first. visit may unlink the node
// it is given. The walk runs after every packet read, so it allocates nothing.
template <typename Info, typename Visit>
bool walk(List *list, Visit visit) {
    for (ListNode *node = list->tail; node;) {
        ListNode *prev = node->prev;
        visit(node, static_cast<Info *>(node->val));
        node = prev;
    }
    return true;
}

// Drops the acknowledged entries and, while connected, hands each whose timer
// ran out to take and drops it too.
template <typename Info, typename Take>
bool sweep(List *list, bool connected, Timer Info::*timer, Take take) {
    if (list->len == 0) return true;  // the usual case after every packet: nothing to walk
    return walk<Info>(list, [&](ListNode *node, Info *info) {
        if (!info) {
            Log_e("node's value is invalid!");
            list_remove(list, node);
            return;
        }
        if (info->node_state == MQTT_NODE_STATE_INVALID) {
            list_remove(list, node);
            return;
        }
        if (!connected || !expired(&(info->*timer))) return;
        take(info);
        list_remove(list, node);
    });
}

void drop_acknowledged(List *list) {
    for (ListNode *node = list->head; node;) {
        ListNode *next = node->next;
        auto *info = static_cast<NubraIotPubInfo *>(node->val);
        if (info && info->node_state == MQTT_NODE_STATE_INVALID) list_remove(list, node);
        node = next;
    }
}

}  // namespace

List *mqtt_wait_list_new(void) {
    List *l = list_new();
    if (l) l->free = HAL_Free;
    return l;
}

void mqtt_wait_list_free_pub(List *list) {
    if (list) list_destroy(list);
}

void mqtt_wait_list_free_sub(List *list) {
    if (!list) return;
    // Entries still waiting own their filter copies.
    ListIterator *iter = list_iterator_new(list, NB_LIST_HEAD_E);
    if (iter) {
        while (ListNode *node = list_iterator_next(iter)) {
            auto *info = static_cast<NubraIotSubInfo *>(node->val);
            if (info) HAL_Free(const_cast<char *>(info->handler.topic_filter));
        }
        list_iterator_destroy(iter);
    }
    list_destroy(list);
}

int mqtt_wait_push_pub(List *list, const unsigned char *packet, uint32_t len, uint16_t id,
                       uint32_t timeout_ms, ListNode **node) {
    // Entries already acknowledged wait for nothing: they leave before the
    // count is taken (a handler of the acknowledgement may publish again
    // before the yield has swept them out).
    if (list->len >= static_cast<unsigned>(MAX_REPUB_NUM)) drop_acknowledged(list);
    if (list->len >= static_cast<unsigned>(MAX_REPUB_NUM)) {
        Log_e("more than %u elements in republish list. List overflow!", static_cast<unsigned>(list->len));
        return NUBRA_ERR_FAILURE;
    }
    auto *info = push_entry<NubraIotPubInfo>(list, packet, len, "memory malloc failed!", node);
    if (!info) return NUBRA_ERR_FAILURE;
    info->msg_id = id;
    InitTimer(&info->pub_start_time);
    countdown_ms(&info->pub_start_time, timeout_ms);
    return NUBRA_RET_SUCCESS;
}

int mqtt_wait_push_sub(List *list, const unsigned char *packet, uint32_t len, uint16_t id, MessageTypes type,
                       const SubTopicHandle *handler, uint32_t timeout_ms, ListNode **node) {
    if (list->len >= static_cast<unsigned>(MAX_SUB_WAIT_ACK)) {
        Log_e("number of sub_info more than max! size = %d", static_cast<int>(list->len));
        return NUBRA_ERR_MQTT_MAX_SUBSCRIPTIONS;
    }
    auto *info = push_entry<NubraIotSubInfo>(list, packet, len, "malloc failed!", node);
    if (!info) return NUBRA_ERR_FAILURE;
    info->type = type;
    info->msg_id = id;
    info->handler = *handler;
    InitTimer(&info->sub_start_time);
    countdown_ms(&info->sub_start_time, timeout_ms);
    return NUBRA_RET_SUCCESS;
}

bool mqtt_wait_remove(List *list, ListNode *node) {
    ListIterator *iter = list_iterator_new(list, NB_LIST_HEAD_E);
    if (!iter) {
        Log_e("new list failed");
        return false;
    }
    bool removed = false;
    while (ListNode *n = list_iterator_next(iter)) {
        if (n == node) {
            list_remove(list, n);
            removed = true;
            break;
        }
    }
    list_iterator_destroy(iter);
    return removed;
}

void mqtt_wait_ack_pub(List *list, uint16_t id) {
    walk<NubraIotPubInfo>(list, [&](ListNode *, NubraIotPubInfo *info) {
        if (info && info->msg_id == id) info->node_state = MQTT_NODE_STATE_INVALID;
    });
}

bool mqtt_wait_ack_sub(List *list, uint16_t id, SubTopicHandle *out) {
    bool found = false;
    walk<NubraIotSubInfo>(list, [&](ListNode *, NubraIotSubInfo *info) {
        if (!info) {
            Log_e("node's value is invalid!");
            return;
        }
        if (info->msg_id == id && info->node_state == MQTT_NODE_STATE_NORMANL) {
            *out = info->handler;
            info->handler.topic_filter = nullptr;  // ownership moves to the caller
            info->node_state = MQTT_NODE_STATE_INVALID;
            found = true;
        }
    });
    return found;
}

int mqtt_wait_sweep_pub(List *list, bool connected, uint16_t *timed_out, int cap) {
    int n = 0;
    const bool walked = sweep(list, connected, &NubraIotPubInfo::pub_start_time, [&](NubraIotPubInfo *info) {
        if (n < cap) timed_out[n++] = info->msg_id;
    });
    return walked ? n : -1;
}

int mqtt_wait_sweep_sub(List *list, bool connected, MqttSubTimeout *timed_out, int cap) {
    int n = 0;
    const bool walked = sweep(list, connected, &NubraIotSubInfo::sub_start_time, [&](NubraIotSubInfo *info) {
        if (n < cap)
            timed_out[n++] = {info->type, info->msg_id, info->handler.sub_event_handler,
                              info->handler.handler_user_data};
        HAL_Free(const_cast<char *>(info->handler.topic_filter));
    });
    return walked ? n : -1;
}
