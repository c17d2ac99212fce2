// The application's own data-template model: binding, cloud writes and actions, reports, events.
#include <stdio.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "core/ek_dm_model.h"
#include "ekora/device_cloud/hal_mutex_guard.h"
#include "ekora/device_cloud/nubra_iot_export.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"

namespace {

// Connects the application's own property, action and event tables to the cloud's data template.
// The ekm_init_ calls bind the tables and callbacks after the model is initialised, and
// registration then hands the entries to each template client. Cloud writes and actions come in
// through callbacks that run application code under the model lock; local changes go out when a
// report pass collects marked points and a later result settles them. Events are flagged by name
// and posted from a copy of their values. All of this shares one record, gekm_objs, whose lock the
// application can also take through ekm_lock.
enum property_state_e { eIDLE = 0, eLOAD = 1, eWAITING = 2, eINVALID = 3 };

// Follows one application request to report a property, from the call that asks for it to the
// callback that tells its outcome.
struct property_callback_s {
    ekm_property_report_cb property_report_func;
    void *param;
    // The flag of the report that carried the property. settle compares it, so the result of one
    // report cannot complete a property sent in another.
    void *usr_data;
    // Goes from eIDLE to eLOAD when the application asks, to eWAITING when collect puts the point
    // in a report, and back to eIDLE when settle has its result.
    property_state_e state;
};

struct property_proc_s {
    ekm_callback_ProWritable property_func;
    char close_auto_sync;
};

// The three arrays run in parallel: index i is the same property in each. The first belongs to the
// application and the other two are allocated here; property_proc stays null for read-only
// properties.
struct property_info_s {
    sDataPoint *property;
    property_proc_s *property_proc;
    property_callback_s *property_result;
    int num;
};

struct action_info_s {
    DeviceAction *action;
    // Parallel to action[]; a null entry marks an action without a callback, which on_action
    // answers as failed unless another entry with the same id succeeds.
    ekm_callback_Action *action_func;
    int num;
};

struct event_info_s {
    sEvent *event;
    int num;
    // Working space with one place per event, refilled by each post with pointers into that post's
    // snapshot. The pointers are stale once the post returns.
    sEvent **event_list;
};

struct ekm_usr_objs_t {
    property_info_s wr_property;
    property_info_s ro_property;
    action_info_s action;
    event_info_s event;
    // Has room for every user and standard property, so one report can hold them all.
    DeviceProperty **report_list;
    void *operation_lock;
};

ekm_usr_objs_t gekm_objs{};

constexpr size_t kReplyBufSize = 1024;
constexpr size_t kActionBufSize = 3096;
constexpr uint32_t kReplyTimeoutMs = 5000;

// Zeroed memory is the wanted start state: callbacks are null and property_state_e begins at
// eIDLE, which is 0. Returns null when the allocation fails, and num must be positive.
template <typename T>
T *alloc_zeroed(int num) {
    size_t size = sizeof(T) * static_cast<size_t>(num);
    void *p = HAL_Malloc(static_cast<uint32_t>(size));
    if (p) memset(p, 0, size);
    return static_cast<T *>(p);
}

// Entries without a key are skipped, and the first match wins if a key is repeated. A table not
// yet bound has num 0 and so gives -1.
int find_point(const property_info_s &info, const char *key) {
    for (int i = 0; i < info.num; ++i)
        if (info.property[i].data_property.key && strcmp(info.property[i].data_property.key, key) == 0)
            return i;
    return -1;
}

// Blocks for at most what the template makes of the timeout it is given; a failed reply is only
// logged, since the write has already been applied.
void control_reply(void *client) {
    char buf[kReplyBufSize];
    sReplyPara para{};
    para.timeout_ms = kReplyTimeoutMs;
    para.code = eDEAL_SUCCESS;
    int rc = IOT_Template_ControlReply(client, buf, sizeof(buf), &para);
    if (rc == 0)
        Log_d("Contol msg reply success");
    else
        Log_e("Contol msg reply failed, err: %d", rc);
}

// Handles a cloud write to a writable property, by which time the template has stored the value in
// the point. It marks the point for reporting if wanted, runs the application's callback and then
// answers the control message.
void on_writable(void *client, const char *, uint32_t, DeviceProperty *prop) {
    if (prop == nullptr || prop->key == nullptr) return;
    int i = find_point(gekm_objs.wr_property, prop->key);
    if (i < 0) return;
    sDataPoint &point = gekm_objs.wr_property.property[i];
    property_proc_s &proc = gekm_objs.wr_property.property_proc[i];
    ekm_callback_ProWritable func;
    {
        HalMutexGuard guard(gekm_objs.operation_lock);
        // Marked this way without an application request, the point is still collected for the
        // next report, but its result record stays eIDLE and no result callback runs.
        if (proc.close_auto_sync == 0) point.state = eCHANGED;
        func = proc.property_func;
    }
    Log_d("Property=%s changed report flag %d", prop->key, proc.close_auto_sync);
    const void *value = point.data_property.data;
    // For an object, data leads to its member table, and the callback gets the second
    // pointer-sized word of that table instead of the table's address.
    if (point.data_property.type == JOBJECT && value != nullptr) value = static_cast<void *const *>(value)[1];
    if (func) {
        // The callback runs with the model lock held, so it sees values that cannot change under
        // ekm_lock, and a slow one holds up reports and events. The guard ends with this block,
        // before the reply is sent.
        HalMutexGuard guard(gekm_objs.operation_lock);
        func(value);
    } else {
        Log_e("loss property cb ek_usrcb_ProWritable_%s", prop->key);
    }
    control_reply(client);
}

// A cloud write to a read-only property is only logged: no callback runs, and the point is not
// marked for reporting.
void on_readonly(void *, const char *, uint32_t, DeviceProperty *prop) {
    Log_w("readonly property %s is not excude", prop && prop->key ? prop->key : "");
}

// in.data must not be null; on_action checks that before calling. Types without a case are left
// out of the log.
void log_input(const DeviceProperty &in) {
    switch (in.type) {
        case JINT32:
            Log_d("Input:[%s], data:[%d]", in.key, *static_cast<int32_t *>(in.data));
            break;
        case JINT8:
            Log_d("Input:[%s], data:[%d]", in.key, *static_cast<int8_t *>(in.data));
            break;
        case JUINT32:
            Log_d("Input:[%s], data:[%u]", in.key, *static_cast<uint32_t *>(in.data));
            break;
        case JFLOAT:
            Log_d("Input:[%s], data:[%f]", in.key, static_cast<double>(*static_cast<float *>(in.data)));
            break;
        case JSTRING:
            Log_d("Input:[%s], data:[%s]", in.key, static_cast<char *>(in.data));
            break;
        default:
            break;
    }
}

void on_action(void *client, const char *token, DeviceAction *invoked) {
    if (invoked == nullptr || invoked->pActionId == nullptr) return;
    for (int i = 0; i < invoked->input_num; ++i)
        if (invoked->pInput && invoked->pInput[i].data) log_input(invoked->pInput[i]);
    // An action that nothing carries out is answered as failed, never as done.
    bool called = false;
    // This is what the reply shows when no callback ran: "action execute failed: -1".
    int result = -1;
    // The loop does not stop at a match, so if two entries share an id both callbacks run and the
    // last result decides the reply.
    for (int i = 0; i < gekm_objs.action.num; ++i) {
        DeviceAction &a = gekm_objs.action.action[i];
        if (a.pActionId == nullptr || strcmp(a.pActionId, invoked->pActionId) != 0) continue;
        ekm_callback_Action func = gekm_objs.action.action_func[i];
        if (func == nullptr) {
            Log_e("loss function ek_usrcb_Action_%s", a.pActionId);
            continue;
        }
        // The callback gets one pointer: the first input's storage, or the first output's when
        // there is no input, or null when the action has neither.
        void *value = a.input_num > 0 && a.pInput     ? a.pInput[0].data
                      : a.output_num > 0 && a.pOutput ? a.pOutput[0].data
                                                      : nullptr;
        // The guard lasts for one turn of the loop, so the lock is released before the reply is
        // sent.
        HalMutexGuard guard(gekm_objs.operation_lock);
        result = func(value);
        called = true;
    }
    sReplyPara para{};
    para.timeout_ms = kReplyTimeoutMs;
    if (called && result == 0) {
        para.code = eDEAL_SUCCESS;
        snprintf(para.status_msg, sizeof(para.status_msg), "action execute success!");
    } else {
        para.code = eDEAL_FAIL;
        snprintf(para.status_msg, sizeof(para.status_msg), "action execute failed: %d", result);
    }
    // Action replies have a buffer of their own: event posts run on another thread.
    static thread_local char buf[kActionBufSize];
    int rc = IOT_Action_Reply(client, token, buf, sizeof(buf), invoked, &para);
    if (rc != 0) Log_e("action reply failed, err: %d", rc);
}

// A copy of events and their parameters' values, which the application changes under the
// model lock while the MQTT thread posts them.
class EventSnapshot {
  public:
    // Copies the event, then its parameter array, then what each parameter points at, redirecting
    // each pointer to the copy. It reads the application's storage, so the caller must hold the
    // model lock.
    sEvent *add(const sEvent &e) {
        events_.push_back(e);
        sEvent &copy = events_.back();
        if (e.pEventData != nullptr && e.eventDataNum > 0) {
            props_.emplace_back(e.pEventData, e.pEventData + e.eventDataNum);
            for (DeviceProperty &p : props_.back()) copy_value(&p);
            copy.pEventData = props_.back().data();
        }
        return &copy;
    }

  private:
    // Sizes the memcpy in copy_value, so a new type wider or narrower than four bytes needs a case
    // here; the default would read the wrong number of bytes.
    static size_t scalar_size(JsonDataType t) {
        switch (t) {
            case JINT16:
            case JUINT16:
                return 2;
            case JINT8:
            case JUINT8:
            case JBOOL:
                return 1;
            case JDOUBLE:
                return 8;
            default:
                return 4;
        }
    }

    // p still points at the application's storage; it ends pointing at a copy of it.
    void copy_value(DeviceProperty *p) {
        if (p->data == nullptr) return;
        switch (p->type) {
            case JSTRING:
            case JARRAY: {
                const char *text = static_cast<const char *>(p->data);
                // A known buffer size bounds the search for the end, so a full buffer without a
                // terminator is not read past: 8 bytes with no zero give an 8-character copy. A
                // size of 0 means unknown, and the text must then be terminated.
                texts_.emplace_back(text, p->data_buff_len ? strnlen(text, p->data_buff_len) : strlen(text));
                p->data = texts_.back().data();
                return;
            }
            case JOBJECT: {
                const auto *from = static_cast<const sDataPoint *>(p->data);
                members_.emplace_back(from, from + p->struct_obj_num);
                // Members may be objects themselves, so this recurses and appends to members_
                // while looping over one of its elements. That works because adding at the end of
                // a deque leaves references to its elements valid.
                for (sDataPoint &m : members_.back()) copy_value(&m.data_property);
                p->data = members_.back().data();
                return;
            }
            default:
                // Eight bytes of uint64_t hold the largest scalar size and are aligned for the
                // smaller types too, so the copy can be read through its original type.
                scalars_.emplace_back();
                memcpy(&scalars_.back(), p->data, scalar_size(p->type));
                p->data = &scalars_.back();
                return;
        }
    }

    // Deques: what was handed out stays where it is as more is added.
    std::deque<sEvent> events_;
    std::deque<std::vector<DeviceProperty>> props_;
    std::deque<std::vector<sDataPoint>> members_;
    std::deque<std::string> texts_;
    std::deque<uint64_t> scalars_;
};

void on_event_reply(void *, MQTTMessage *msg) {
    if (msg) Log_d("Reply:%.*s", static_cast<int>(msg->payload_len), static_cast<const char *>(msg->payload));
}

// Stops at the first failure, leaving the later points unregistered, and passes the error up.
int register_points(void *client, property_info_s &info, OnPropRegCallback cb) {
    for (int i = 0; i < info.num; ++i) {
        int rc = IOT_Template_Register_Property(client, &info.property[i].data_property, cb);
        if (rc != 0) {
            Log_e("register device data template property failed, err: %d", rc);
            return rc;
        }
        Log_i("data template property=%s registered.", info.property[i].data_property.key);
    }
    return 0;
}

// Appends the changed points at list[*count], so running it for a second table continues after the
// first. The caller holds the model lock and provides enough places.
void collect(property_info_s &info, DeviceProperty **list, int *count, void *flag) {
    for (int i = 0; i < info.num; ++i) {
        sDataPoint &point = info.property[i];
        if (point.state != eCHANGED) continue;
        list[(*count)++] = &point.data_property;
        // Cleared as soon as the point is listed, so a change made while the report is under way
        // marks it again for the next one.
        point.state = eNOCHANGE;
        // Only a point the application asked about starts waiting for a result; one marked by a
        // cloud write is just reported.
        if (info.property_result && info.property_result[i].state == eLOAD) {
            info.property_result[i].state = eWAITING;
            info.property_result[i].usr_data = flag;
        }
    }
}

// Ends the wait of each property sent under this flag. The callback runs with the model lock held,
// and before the record goes back to eIDLE.
void settle(property_info_s &info, ek_dm_report_result_e result, void *flag) {
    // The result array is null until a table has been bound, as when the application has no
    // properties of that kind.
    if (info.property_result == nullptr) return;
    for (int i = 0; i < info.num; ++i) {
        property_callback_s &r = info.property_result[i];
        if (r.state != eWAITING || r.usr_data != flag) continue;
        if (r.property_report_func) r.property_report_func(r.param, result);
        r.usr_data = nullptr;
        r.state = eIDLE;
    }
}

// Takes the cloud's values only into points with nothing to report; an eCHANGED point keeps its
// newer local value until it is sent.
void sync_points(property_info_s &info, const char *reported) {
    for (int i = 0; i < info.num; ++i)
        if (info.property[i].state == eNOCHANGE)
            update_value_if_key_match(reported, &info.property[i].data_property);
}

}  // namespace

extern "C" {

// Called once per property with the same table. The first call adopts the table and allocates the
// parallel arrays; later ones ignore table and num and only attach their callback. A name not in
// the table still returns 0.
int ekm_init_ProWritable(void *table, int num, char *name, ekm_callback_ProWritable cb,
                         char close_auto_sync) {
    if (table == nullptr || name == nullptr || cb == nullptr) return EK_ERR_DM_INIT_PRM_NULL;
    if (num <= 0) return 0;
    property_info_s &info = gekm_objs.wr_property;
    if (info.property == nullptr) {
        info.property_proc = alloc_zeroed<property_proc_s>(num);
        info.property_result = alloc_zeroed<property_callback_s>(num);
        if (info.property_proc == nullptr || info.property_result == nullptr) {
            Log_e("malloc %d callback list memory failed!", num);
            HAL_Free(info.property_proc);
            HAL_Free(info.property_result);
            info.property_proc = nullptr;
            info.property_result = nullptr;
            return EK_ERR_DM_INIT_ENV;
        }
        // Set only after both allocations succeed, because a non-null property means the binding
        // is complete. After a failure the next call tries again.
        info.property = static_cast<sDataPoint *>(table);
        info.num = num;
    }
    int i = find_point(info, name);
    if (i >= 0) {
        info.property_proc[i].property_func = cb;
        info.property_proc[i].close_auto_sync = close_auto_sync;
    }
    return 0;
}

// The first call adopts the table and makes room for report results. Read-only properties have no
// write callback, so the name is only checked for null.
int ekm_init_ProReadonly(void *table, int num, char *name) {
    if (table == nullptr || name == nullptr) return EK_ERR_DM_INIT_PRM_NULL;
    if (num <= 0) return 0;
    property_info_s &info = gekm_objs.ro_property;
    if (info.property == nullptr) {
        info.property_result = alloc_zeroed<property_callback_s>(num);
        if (info.property_result == nullptr) {
            Log_e("malloc %d callback list memory failed!", num);
            return EK_ERR_DM_INIT_ENV;
        }
        info.property = static_cast<sDataPoint *>(table);
        info.num = num;
    }
    return 0;
}

// Constant properties are accepted but not stored, so they take no part in registration or
// reports.
int ekm_init_ProConst(void *, int, char *) {
    return 0;
}

// Binds like ekm_init_ProWritable, but a null callback is accepted, and every entry with a
// matching id receives the callback.
int ekm_init_Action(void *table, int num, char *name, ekm_callback_Action cb) {
    if (table == nullptr || name == nullptr) return EK_ERR_DM_INIT_PRM_NULL;
    if (num <= 0) return 0;
    action_info_s &info = gekm_objs.action;
    if (info.action == nullptr) {
        info.action_func = alloc_zeroed<ekm_callback_Action>(num);
        if (info.action_func == nullptr) {
            Log_e("malloc %d words memory failed!", num);
            return EK_ERR_DM_INIT_ENV;
        }
        info.action = static_cast<DeviceAction *>(table);
        info.num = num;
    }
    for (int i = 0; i < info.num; ++i)
        if (info.action[i].pActionId && strcmp(info.action[i].pActionId, name) == 0) info.action_func[i] = cb;
    return 0;
}

// Binds one event table; calls after the first success change nothing and return 0. The table is
// used in place, so it must outlast the model.
int ekm_init_Event(void *table, int num) {
    if (table == nullptr || num <= 0 || gekm_objs.event.event != nullptr) return 0;
    gekm_objs.event.event_list = alloc_zeroed<sEvent *>(num);
    if (gekm_objs.event.event_list == nullptr) {
        Log_e("malloc %d words memory failed!", num);
        return EK_ERR_DM_INIT_ENV;
    }
    gekm_objs.event.event = static_cast<sEvent *>(table);
    gekm_objs.event.num = num;
    return 0;
}

// For application code that changes property or event values outside a callback. Before init and
// after deinit there is no mutex and the call does nothing.
void ekm_lock(void) {
    if (gekm_objs.operation_lock) HAL_MutexLock(gekm_objs.operation_lock);
}

void ekm_unlock(void) {
    if (gekm_objs.operation_lock) HAL_MutexUnlock(gekm_objs.operation_lock);
}

}  // extern "C"

// Clears the whole record, so the ekm_init_ calls must come after it. A record that already owns
// arrays has to go through deinit first, or their addresses are lost.
int nubra_ek_dm_usr_function_init(void) {
    gekm_objs = ekm_usr_objs_t{};
    gekm_objs.operation_lock = HAL_MutexCreate();
    if (gekm_objs.operation_lock == nullptr) {
        Log_e("create lock err");
        return EK_ERR_DM_INIT_ENV;
    }
    return 0;
}

// Frees only the arrays allocated here; the bound tables remain the application's. Nothing may
// still be using the model, since the lock itself is destroyed.
void nubra_ek_dm_usr_function_deinit(void) {
    HAL_Free(gekm_objs.wr_property.property_proc);
    HAL_Free(gekm_objs.wr_property.property_result);
    HAL_Free(gekm_objs.ro_property.property_result);
    HAL_Free(gekm_objs.action.action_func);
    HAL_Free(gekm_objs.event.event_list);
    HAL_Free(gekm_objs.report_list);
    if (gekm_objs.operation_lock) HAL_MutexDestroy(gekm_objs.operation_lock);
    gekm_objs = ekm_usr_objs_t{};
}

// Sizes the report list. With 3 writable and 2 read-only properties it gives 3 + 2 + 6 = 11.
int nubra_ek_dm_get_all_property_num(void) {
    return gekm_objs.wr_property.num + gekm_objs.ro_property.num + EK_DM_STANDARD_PROPERTY_NUM;
}

// Needs the tables bound beforehand, since it walks them and sizes the report list from their
// counts. A failed property ends registration, while a failed action is logged and the next one is
// tried.
int nubra_ek_dm_register_usr_function(void *template_client) {
    int rc = register_points(template_client, gekm_objs.wr_property, on_writable);
    if (rc == 0) rc = register_points(template_client, gekm_objs.ro_property, on_readonly);
    if (rc != 0) return rc;
    for (int i = 0; i < gekm_objs.action.num; ++i) {
        DeviceAction &a = gekm_objs.action.action[i];
        rc = IOT_Template_Register_Action(template_client, &a, on_action);
        if (rc == 0)
            Log_i("data template action=%s registered.", a.pActionId);
        else
            Log_e("register device data template action failed, err: %d", rc);
    }
    // Registration repeats for every MQTT client; the list is made once.
    if (gekm_objs.report_list == nullptr) {
        int n = nubra_ek_dm_get_all_property_num();
        gekm_objs.report_list = alloc_zeroed<DeviceProperty *>(n);
        if (gekm_objs.report_list == nullptr) {
            Log_e("malloc %d property list memory failed!", n);
            return EK_ERR_DM_INIT_ENV;
        }
    }
    return rc;
}

// Null until nubra_ek_dm_register_usr_function has allocated it. The list stays owned by the
// model.
DeviceProperty **nubra_ek_dm_get_property_report_list(void) {
    return gekm_objs.report_list;
}

// The lock spans both tables, so one report shows a single moment of the model. Writable points
// come first, and flag is kept with each requested one for the later result.
int nubra_ek_dm_report_usr_property(DeviceProperty **list, int *count, void *flag) {
    if (list == nullptr || count == nullptr) {
        Log_e("input paramter is NULL");
        return EK_ERR_AVT_INIT_PRM_NULL;
    }
    HalMutexGuard guard(gekm_objs.operation_lock);
    int n = 0;
    collect(gekm_objs.wr_property, list, &n, flag);
    collect(gekm_objs.ro_property, list, &n, flag);
    *count = n;
    return 0;
}

int nubra_ek_dm_usr_property_result(int reply_ack, void *flag) {
    // An outcome other than accepted or rejected is told to the application as a timeout.
    ek_dm_report_result_e result = REPORT_TIMEOUT;
    if (reply_ack == ACK_ACCEPTED) result = REPORT_ACCEPTED;
    if (reply_ack == ACK_REJECTED) result = REPORT_REJECTED;
    HalMutexGuard guard(gekm_objs.operation_lock);
    settle(gekm_objs.wr_property, result, flag);
    settle(gekm_objs.ro_property, result, flag);
    return 0;
}

// Asks for a property to be reported and its outcome passed to cb. Writable properties are
// searched first, so a key in both tables means the writable one. The value is not copied here;
// the point refers to the application's storage.
int nubra_ek_dm_set_usr_property(char *key, ekm_property_report_cb cb, void *param) {
    if (key == nullptr) return EK_ERR_SYS_INIT_PRM_NULL;
    if (gekm_objs.operation_lock == nullptr) return EK_ERR_DM_TYPE_NOT_SUPPORT;
    // The report pass and the reply handling change these states on other threads.
    HalMutexGuard guard(gekm_objs.operation_lock);
    property_info_s *info = &gekm_objs.wr_property;
    int i = find_point(*info, key);
    if (i < 0) {
        info = &gekm_objs.ro_property;
        i = find_point(*info, key);
    }
    if (i < 0 || info->property_result == nullptr) return EK_ERR_DM_TYPE_NOT_SUPPORT;
    property_callback_s &r = info->property_result[i];
    // A request already sent still owns the callback and its parameter, so a new one is refused
    // until the result arrives. One still in eLOAD is simply replaced, and only the newer callback
    // is told.
    if (r.state == eWAITING) return EK_ERR_DM_REPORT_BUSY;
    r.property_report_func = cb;
    r.param = param;
    r.state = eLOAD;
    info->property[i].state = eCHANGED;
    nubra_ek_dm_mqtt_wake();
    return 0;
}

// Only sets a flag; the values are read when the MQTT thread posts, so setting the same event
// twice before then sends it once, with its latest values.
int nubra_ek_dm_set_usr_event(void *template_client, char *name) {
    if (template_client == nullptr) {
        Log_e("mqtt device is offline, please check network!");
        return EK_ERR_DM_NULL_PTR;
    }
    if (name == nullptr) {
        Log_e("input parameter is NULL!");
        return EK_ERR_SYS_INIT_PRM_NULL;
    }
    // The flags are a 32-bit word, so only the first 32 events can be named. Index 3 sets 1u << 3,
    // which is 8.
    for (int i = 0; i < gekm_objs.event.num && i < 32; ++i) {
        const char *n = gekm_objs.event.event[i].event_name;
        if (n && strcmp(n, name) == 0) {
            IOT_Event_setFlag(template_client, 1u << i);
            nubra_ek_dm_mqtt_wake();
            return 0;
        }
    }
    Log_e("invalid event name %s", name);
    return EK_ERR_DM_REPORT_EVENT_FAIL;
}

// Turns the flags into one post. With flags 5 and three events bound, bits 0 and 2 are set, so
// events 0 and 2 go out with count 2.
void nubra_ek_dm_post_usr_event(void *template_client) {
    uint32_t flags = IOT_Event_getFlag(template_client);
    if (flags == 0 || gekm_objs.event.num == 0) return;
    // The values are copied under the model lock and posted after it: the post takes the
    // template's lock, which the MQTT thread holds before the model lock.
    EventSnapshot snapshot;
    int count = 0;
    {
        HalMutexGuard guard(gekm_objs.operation_lock);
        for (int j = 0; j < gekm_objs.event.num && j < 32; ++j) {
            if (!(flags & (1u << j))) continue;
            sEvent &e = gekm_objs.event.event[j];
            // Stamped before the copy is taken, so that the snapshot carries the time as well.
            e.timestamp = static_cast<uint32_t>(HAL_Timer_current_sec());
            gekm_objs.event.event_list[count++] = snapshot.add(e);
            // Cleared before the model lock is released, so an event flagged during the post keeps
            // its flag for the next pass.
            IOT_Event_clearFlag(template_client, 1u << j);
        }
    }
    if (count == 0) return;
    static char buf[kActionBufSize];  // mqtt_msg_proc only
    // At most 32 events were gathered, so the count fits in a uint8_t.
    int rc = IOT_Post_Event(template_client, buf, sizeof(buf), static_cast<uint8_t>(count),
                            gekm_objs.event.event_list, on_event_reply);
    if (rc < 0) Log_e("events post failed: %d", rc);
}

// The lock keeps the application from reading or changing values while the cloud's are being
// written into them.
void nubra_ek_dm_usr_sync(char *reported) {
    if (reported == nullptr) return;
    HalMutexGuard guard(gekm_objs.operation_lock);
    sync_points(gekm_objs.wr_property, reported);
    sync_points(gekm_objs.ro_property, reported);
}
