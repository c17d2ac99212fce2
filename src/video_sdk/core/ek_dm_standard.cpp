// The SDK's own data-template properties and the camera alert event.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <type_traits>

#include "core/ek_dm_model.h"
#include "ekora/device_cloud/hal_mutex_guard.h"
#include "ekora/device_cloud/nubra_iot_export.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"

// Holds the SDK's six built-in properties and one pending camera alert text, and ties them to the
// cloud's data template. Init fills the table and makes the lock, then registration hands each
// entry to the template, whose control callback on_property notes what changed and wakes the
// connection core. Other modules poll those notes through getters, some of which consume what they
// read. Alert text takes a separate path: notify stores it in a single slot, and the post function
// empties the slot and sends it as an event. The lock made by init guards the change notes and the
// slot, while several values are read with atomic loads instead.
extern "C" size_t utils_json_escaped_len(const char *src);

namespace {

// Each value is stored as the type it is registered with: the data template writes what the
// cloud sends into it as that type (a one-byte switch is an int8, not a bool, which may hold
// only 0 and 1).
struct StandardProperty {
    char m_peer_name[65];
    int32_t m_cs_type;
    int8_t m_cs_status;
    int32_t m_cs_days;
    int32_t m_ai_status;
    int32_t m_cs_notify;
};

struct standard_property_s {
    sDataPoint data;
    void *usr_data;
    // With 1 here, a cloud write leaves the point's state alone, so on_property does not mark it
    // for reporting back; with 0 it becomes eCHANGED.
    char close_auto_sync;
};

struct ekm_standard_objs_s {
    standard_property_s property[EK_DM_STANDARD_PROPERTY_NUM];
    sEvent alert_events;
    void *operation_lock;
    // Set by on_property for each known key and cleared by the call that reads it.
    int32_t sys_property_is_changed;
    int32_t sys_cs_notify;
    // These three count cloud writes to days, status and type separately, so that
    // nubra_ek_dm_is_cs_balance_changed can wait until all three have arrived.
    int8_t cs_days_cnt;
    int8_t cs_status_cnt;
    int8_t cs_type_cnt;
};

// These values index property[], and init must fill every slot: on_property passes each slot's key
// to strcmp, which a null key would break.
enum { kPeerName = 0, kCsType = 1, kCsStatus = 2, kCsDays = 3, kAiStatus = 4, kCsNotify = 5 };

StandardProperty sg_ek_standard_property{};
ekm_standard_objs_s sg_ekm_standard_obj{};
// The one alert waiting to be sent. A zero first byte means that nothing waits, and a newer alert
// replaces one not yet taken.
char sg_anomalous_event_str[EK_DM_CAMERA_EVENT_MAX + 1];
DeviceProperty sg_anomalous_event_param{};

constexpr size_t kEventBufSize = 2304;

// The storage of each JSON type the standard properties use.
template <JsonDataType type>
struct StorageOf;
// Only the types specialised here can be used with EK_STD_POINT; another JSON type stops the build
// until its storage is added.
template <>
struct StorageOf<JINT32> {
    using T = int32_t;
};
template <>
struct StorageOf<JINT8> {
    using T = int8_t;
};

// A point starts as eNOCHANGE, so its initial zero value is not taken for a local change and
// nubra_ek_dm_standard_sync may fill it from the cloud.
void set_point(int i, const char *key, void *data, uint16_t size, JsonDataType type, char close_auto_sync) {
    standard_property_s &p = sg_ekm_standard_obj.property[i];
    p.data.data_property.key = key;
    p.data.data_property.data = data;
    p.data.data_property.data_buff_len = size;
    p.data.data_property.type = type;
    p.data.state = eNOCHANGE;
    p.close_auto_sync = close_auto_sync;
}

// The slot is found by comparing keys, and a key outside the table is ignored. The change notes
// are made under the lock because the polling functions read and clear them from their own calls.
void on_property(void *, const char *, uint32_t, DeviceProperty *prop) {
    if (prop == nullptr || prop->key == nullptr) return;
    int i = 0;
    for (; i < EK_DM_STANDARD_PROPERTY_NUM; ++i)
        if (strcmp(sg_ekm_standard_obj.property[i].data.data_property.key, prop->key) == 0) break;
    if (i == EK_DM_STANDARD_PROPERTY_NUM) return;
    standard_property_s &p = sg_ekm_standard_obj.property[i];
    if (p.close_auto_sync == 0) p.data.state = eCHANGED;
    Log_i("Property=%s changed report flag %d", prop->key, p.close_auto_sync);
    HalMutexGuard guard(sg_ekm_standard_obj.operation_lock);
    sg_ekm_standard_obj.sys_property_is_changed = 1;
    switch (i) {
        case kCsType:
            sg_ekm_standard_obj.cs_type_cnt++;
            break;
        case kCsStatus:
            sg_ekm_standard_obj.cs_status_cnt++;
            break;
        case kCsDays:
            sg_ekm_standard_obj.cs_days_cnt++;
            break;
        case kAiStatus:
            // This call runs with operation_lock held, so whatever it does must not depend on
            // another thread getting that lock first.
            nubra_ek_ai_contronl(__atomic_load_n(&sg_ek_standard_property.m_ai_status, __ATOMIC_RELAXED));
            break;
        case kCsNotify:
            sg_ekm_standard_obj.sys_cs_notify = 1;
            break;
        default:
            break;
    }
    // Only the four m_cs_ values concern the plan step, so a peer name or AI status change wakes
    // just the MQTT pass below.
    if (i == kCsType || i == kCsStatus || i == kCsDays || i == kCsNotify) nubra_ek_dm_housekeeping_wake();
    nubra_ek_dm_mqtt_wake();  // the control's reply, a module status changed
}

// The payload is printed by its length, so it needs no terminating zero.
void on_event_reply(void *, MQTTMessage *msg) {
    if (msg) Log_d("Reply:%.*s", static_cast<int>(msg->payload_len), static_cast<const char *>(msg->payload));
}

}  // namespace

// Everything is cleared before the table is filled, which also drops the old lock pointer; a
// second init therefore needs the deinit first. It has to run before registration, which reads the
// keys and storage set here.
int nubra_ek_dm_standard_func_init(void) {
    sg_ek_standard_property = StandardProperty{};
    sg_ekm_standard_obj = ekm_standard_objs_s{};
    memset(sg_anomalous_event_str, 0, sizeof(sg_anomalous_event_str));
    StandardProperty &v = sg_ek_standard_property;
// The assert ties the member's C++ type to the registered JSON type. Changing m_cs_status to
// int32_t while leaving JINT8, for example, fails to compile instead of letting the template write
// one byte of four.
#define EK_STD_POINT(index, key, member, type, close)                          \
    static_assert(std::is_same<decltype(v.member), StorageOf<type>::T>::value, \
                  key " is stored as its type");                               \
    set_point(index, key, &v.member, sizeof(v.member), type, close)
    // The name is a char array, for which StorageOf has no entry, so it goes to set_point directly
    // with its 65 bytes as the buffer size.
    set_point(kPeerName, "_sys_zelp_info", v.m_peer_name, sizeof(v.m_peer_name), JSTRING, 0);
    EK_STD_POINT(kCsType, "_sys_cs_type", m_cs_type, JINT32, 1);
    EK_STD_POINT(kCsStatus, "_sys_cs_status", m_cs_status, JINT8, 1);
    EK_STD_POINT(kCsDays, "_sys_cs_days", m_cs_days, JINT32, 1);
    EK_STD_POINT(kAiStatus, "_sys_ai_status", m_ai_status, JINT32, 0);
    EK_STD_POINT(kCsNotify, "_sys_cs_notify", m_cs_notify, JINT32, 1);
#undef EK_STD_POINT
    sg_anomalous_event_param.key = "anomalous_event";
    sg_anomalous_event_param.data = sg_anomalous_event_str;
    sg_anomalous_event_param.data_buff_len = sizeof(sg_anomalous_event_str);
    sg_anomalous_event_param.type = JSTRING;
    sg_ekm_standard_obj.alert_events.event_name = "_sys_camera_event";
    sg_ekm_standard_obj.alert_events.type = "alert";
    sg_ekm_standard_obj.alert_events.eventDataNum = 1;
    sg_ekm_standard_obj.alert_events.pEventData = &sg_anomalous_event_param;
    sg_ekm_standard_obj.operation_lock = HAL_MutexCreate();
    if (sg_ekm_standard_obj.operation_lock == nullptr) {
        Log_e("creat lock failed!");
        return EK_ERR_DM_INIT_ENV;
    }
    return 0;
}

// With the pointer back at null, alert notifications and balance checks return early instead of
// using a destroyed mutex.
void nubra_ek_dm_standard_func_deinit(void) {
    if (sg_ekm_standard_obj.operation_lock) HAL_MutexDestroy(sg_ekm_standard_obj.operation_lock);
    sg_ekm_standard_obj.operation_lock = nullptr;
}

// A failed registration is logged and the loop goes on, so one bad entry does not keep the later
// ones from being tried.
int nubra_ek_dm_register_standard_property(void *template_client) {
    int rc = 0;
    for (standard_property_s &p : sg_ekm_standard_obj.property) {
        rc = IOT_Template_Register_Property(template_client, &p.data.data_property, on_property);
        if (rc == 0)
            Log_i("data template property=%s registered.", p.data.data_property.key);
        else
            Log_e("register device data template property failed, err: %d", rc);
    }
    return rc;
}

// Writes from list[0] and sets *count rather than adding to it, so a caller that joins this with
// the user properties must keep the two parts apart itself. The days entry decides for the group:
// type, status and days go out together or not at all.
int nubra_ek_dm_report_standard_property(DeviceProperty **list, int *count, int) {
    if (list == nullptr || count == nullptr) {
        Log_e("input parameter is NULL!");
        return EK_ERR_DM_INIT_PRM_NULL;
    }
    HalMutexGuard guard(sg_ekm_standard_obj.operation_lock);
    int n = 0;
    if (sg_ekm_standard_obj.property[kCsDays].data.state == eCHANGED) {
        for (int i : {kCsType, kCsStatus, kCsDays}) {
            list[n++] = &sg_ekm_standard_obj.property[i].data.data_property;
            sg_ekm_standard_obj.property[i].data.state = eNOCHANGE;
        }
    }
    *count = n;
    return 0;
}

int nubra_ek_dm_standard_property_result(int reply_ack, void *flag) {
    HalMutexGuard guard(sg_ekm_standard_obj.operation_lock);
    for (standard_property_s &p : sg_ekm_standard_obj.property)
        if (p.usr_data == flag && reply_ack == ACK_ACCEPTED) p.usr_data = nullptr;
    return 0;
}

void nubra_ek_dm_standard_sync(char *reported) {
    if (reported == nullptr) return;
    for (int i : {kCsType, kCsStatus, kCsDays, kCsNotify}) {
        standard_property_s &p = sg_ekm_standard_obj.property[i];
        // A point marked eCHANGED still has a local value to report, so the cloud's older copy
        // must not overwrite it.
        if (p.data.state == eNOCHANGE) update_value_if_key_match(reported, &p.data.data_property);
    }
}

// Reading clears the flag, so several changes between two calls are seen as one, and a second
// reader would miss it.
int nubra_ek_dm_is_sys_property_changed(void) {
    HalMutexGuard guard(sg_ekm_standard_obj.operation_lock);
    int changed = sg_ekm_standard_obj.sys_property_is_changed;
    sg_ekm_standard_obj.sys_property_is_changed = 0;
    return changed ? 1 : 0;
}

// The template's control handler stores these on the MQTT thread, word by word (atomically).
uint8_t nubra_ek_dm_get_cs_status(void) {
    // Both the type and the status must be nonzero: type 2 with status 0 gives 0.
    return __atomic_load_n(&sg_ek_standard_property.m_cs_type, __ATOMIC_RELAXED) != 0 &&
                   __atomic_load_n(&sg_ek_standard_property.m_cs_status, __ATOMIC_RELAXED) != 0
               ? 1
               : 0;
}

// Only the low byte is returned, so a stored 257 reads as 1.
uint8_t nubra_ek_dm_get_cloudai_status(void) {
    return static_cast<uint8_t>(__atomic_load_n(&sg_ek_standard_property.m_ai_status, __ATOMIC_RELAXED) &
                                0xFF);
}

int nubra_ek_dm_is_cs_balance_changed(void) {
    if (sg_ekm_standard_obj.operation_lock == nullptr) return 0;
    HalMutexGuard guard(sg_ekm_standard_obj.operation_lock);
    ekm_standard_objs_s &o = sg_ekm_standard_obj;
    // One write of each kind makes a full set and is used up together. With days 2, status 1 and
    // type 1 the call returns 1 and leaves 1, 0 and 0; the spare days write then waits for another
    // status and type.
    if (o.cs_days_cnt >= 1 && o.cs_status_cnt >= 1 && o.cs_type_cnt >= 1) {
        o.cs_days_cnt--;
        o.cs_status_cnt--;
        o.cs_type_cnt--;
        return 1;
    }
    // A notify needs no set. When both are pending, the set is returned first and the notify stays
    // for the next call.
    if (o.sys_cs_notify) {
        o.sys_cs_notify = 0;
        return 1;
    }
    return 0;
}

// The text is cut at the same limit as in nubra_ek_dm_camera_event_notify, so the length measured
// is that of what would be sent. The text must not be null.
size_t nubra_ek_dm_camera_event_json_len(const char *text) {
    size_t n = strnlen(text, EK_DM_CAMERA_EVENT_MAX);
    std::string cut(text, n);
    return utils_json_escaped_len(cut.c_str());
}

// The text is copied, so the caller may reuse its buffer on return. Text past 2047 characters is
// cut off.
void nubra_ek_dm_camera_event_notify(char *text) {
    if (text == nullptr || sg_ekm_standard_obj.operation_lock == nullptr) return;
    HalMutexGuard guard(sg_ekm_standard_obj.operation_lock);
    snprintf(sg_anomalous_event_str, sizeof(sg_anomalous_event_str), "%.*s", EK_DM_CAMERA_EVENT_MAX, text);
    nubra_ek_dm_mqtt_wake();
}

int nubra_ek_dm_post_camera_event(void *template_client) {
    // The text is taken under the lock and posted outside it: the post takes the template's
    // lock, which control callbacks hold while they take this one.
    std::string text;
    {
        HalMutexGuard guard(sg_ekm_standard_obj.operation_lock);
        if (sg_anomalous_event_str[0] == '\0') return 0;
        text = sg_anomalous_event_str;
        // Emptying the slot before the post lets an alert that arrives meanwhile wait for the next
        // pass instead of being wiped afterwards.
        sg_anomalous_event_str[0] = '\0';
    }
    char value[EK_DM_CAMERA_EVENT_MAX + 1];
    snprintf(value, sizeof(value), "%s", text.c_str());
    // The property and event are copied and pointed at the local text, so a new notification can
    // rewrite the shared slot while this post is being built.
    DeviceProperty param = sg_anomalous_event_param;
    param.data = value;
    sEvent event = sg_ekm_standard_obj.alert_events;
    event.pEventData = &param;
    sEvent *events[1] = {&event};
    // The room follows the escaped length, plus 512 for what surrounds it. An escaped length of
    // 1000 gives 1512 and is raised to 2304, while 2047 gives 2559 and is kept.
    size_t size = utils_json_escaped_len(value) + 512;
    if (size < kEventBufSize) size = kEventBufSize;
    char *buf = static_cast<char *>(HAL_Malloc(static_cast<uint32_t>(size)));
    if (buf == nullptr) {
        Log_e("events post failed: %d", NUBRA_ERR_MALLOC);
        return NUBRA_ERR_MALLOC;
    }
    int rc = IOT_Post_Event(template_client, buf, size, 1, events, on_event_reply);
    HAL_Free(buf);
    if (rc < 0) Log_e("events post failed: %d", rc);
    return rc;
}

void nubra_ek_dm_set_ai_status(int status) {
    // Stored atomically because nubra_ek_dm_get_cloudai_status loads it without the lock.
    __atomic_store_n(&sg_ek_standard_property.m_ai_status, status, __ATOMIC_RELAXED);
    sg_ekm_standard_obj.property[kAiStatus].data.state = eCHANGED;
}

int nubra_ek_ai_contronl(int) {
    return 0;
}
