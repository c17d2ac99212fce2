#ifndef NUBRA_IOT_EXPORT_DATA_TEMPLATE_H_
#define NUBRA_IOT_EXPORT_DATA_TEMPLATE_H_

/* The device's data model over MQTT: properties (report, get_status, control
 * and its reply), events and actions.
 *
 * Callbacks (replies, control, property and action handlers) run on the thread
 * that yields the MQTT client while the template's lock is held: they must not
 * register or remove properties and actions, post events or send requests with
 * a reply callback. IOT_Template_ControlReply and IOT_Action_Reply take no
 * template lock and may be called from there. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "nubra_iot_export_mqtt.h"
#include "nubra_iot_import.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- properties ------------------------------------------------------------------ */

/* Kinds of data-template values; the array helpers support JINT32 and JFLOAT. */
typedef enum {
    JINT32 = 0,
    JINT16 = 1,
    JINT8 = 2,
    JUINT32 = 3,
    JUINT16 = 4,
    JUINT8 = 5,
    JFLOAT = 6,
    JDOUBLE = 7,
    JBOOL = 8,
    JSTRING = 9,
    JOBJECT = 10,
    JARRAY = 11
} JsonDataType;

/* One property: data points at the application's storage of the value
 * (int32 ... double, one byte for JBOOL, a text buffer of data_buff_len bytes
 * for JSTRING and JARRAY, an array of struct_obj_num sDataPoint for JOBJECT). */
typedef struct {
    const char *key;
    void *data;
    union {
        uint16_t data_buff_len;
        uint16_t struct_obj_num;
        struct {
            uint16_t array_size;
            JsonDataType array_type;
        } array_info;
    };
    JsonDataType type;
} DeviceProperty;

typedef enum { eNOCHANGE = 0, eCHANGED = 1 } eDataState;

typedef struct {
    DeviceProperty data_property;
    eDataState state;
} sDataPoint;

typedef enum { eDEAL_SUCCESS = 0, eDEAL_FAIL = -1 } eReplyCode;

#define MAX_CONTROL_REPLY_STATUS_LEN 64

typedef struct {
    uint32_t timeout_ms;
    eReplyCode code;
    char status_msg[MAX_CONTROL_REPLY_STATUS_LEN]; /* empty for none */
} sReplyPara;

/* Upstream property methods: "get_status", "report", "report_info",
 * "control_reply", "clear_control". */
typedef enum { GET = 0, REPORT = 1, RINFO = 2, REPLY = 3, CLEAR = 4 } Method;

typedef enum { ACK_NONE = -3, ACK_TIMEOUT = -2, ACK_REJECTED = -1, ACK_ACCEPTED = 0 } ReplyAck;

typedef enum { eGET_CTL = 0, eOPERATION_CTL = 1 } eControlType;

#define MAX_SIZE_OF_CLIENT_TOKEN 90

typedef struct Request Request;

/* pJsonDocument: the reply, or the last text received when the request timed
 * out. The caller's context is pRequest->user_context. */
typedef void (*OnReplyCallback)(void *pClient, Method method, ReplyAck replyAck, const char *pJsonDocument,
                                Request *pRequest);

/* A request waiting for its reply; released right after its callback returns. */
struct Request {
    char client_token[MAX_SIZE_OF_CLIENT_TOKEN];
    Method method;
    void *user_context;
    Timer timer;
    OnReplyCallback callback;
};
typedef void (*OnPropRegCallback)(void *pClient, const char *pJsonValueBuffer, uint32_t valueLength,
                                  DeviceProperty *pProperty);
typedef void (*ControlMsgCb)(void *pClient, const char *pJsonValueBuffer, eControlType type);
typedef void (*DataTemplateDestroyCb)(void *pClient);

/* The first fields are those of MQTTInitParams, in the same order. */
typedef struct {
    const char *region;
    const char *product_id;
    const char *device_name;
    const char *device_secret;
    uint32_t command_timeout;
    uint32_t keep_alive_interval_ms;
    uint32_t mqtt_ping_interval_ms;
    uint32_t recv_buf_max_size;
    uint32_t write_buf_max_size;
    uint8_t clean_session;
    uint8_t auto_connect_enable;
    MQTTEventHandler event_handle;
    const char *host_fmt;
    ControlMsgCb usr_control_handle; /* when set, replaces the property-handler dispatch */
} TemplateInitParams;

/* --- events ------------------------------------------------------------------------ */

typedef struct {
    const char *event_name;
    const char *type;
    uint32_t timestamp; /* s; 0 for none */
    uint8_t eventDataNum;
    DeviceProperty *pEventData;
} sEvent;

typedef void (*OnEventReplyCallback)(void *pClient, MQTTMessage *msg);

/* --- actions ----------------------------------------------------------------------- */

typedef struct {
    const char *pActionId;
    uint32_t timestamp; /* set to the request's just before the handler is called */
    uint8_t input_num;
    uint8_t output_num;
    DeviceProperty *pInput;
    DeviceProperty *pOutput;
} DeviceAction;

typedef void (*OnActionHandleCallback)(void *pClient, const char *pClientToken, DeviceAction *pAction);

/* --- client ------------------------------------------------------------------------ */

/* pMqttClient: a connected MQTT client to use (and to destroy with the
 * template), or NULL to construct one from the parameters. Subscribes the
 * three downstream topics and waits for their acknowledgements. */
void *IOT_Template_Construct(TemplateInitParams *pParams, void *pMqttClient);
/* Destroys the template and its MQTT client. Stop the yield thread first. */
int IOT_Template_Destroy(void *pClient);
/* Destroys the template only: its subscriptions are dropped from the MQTT
 * client and the application's event handler is given back to it. */
int IOT_Template_Destroy_Except_MQTT(void *pClient);
int IOT_Template_Set_DataTemplate(void *pClient, void *data_template, DataTemplateDestroyCb cb);
void *IOT_Template_Get_DataTemplate(void *pClient);
void *IOT_Template_Get_MQTT_Client(void *pClient);
bool IOT_Template_IsConnected(void *pClient);
int IOT_Template_Publish(void *pClient, char *topicName, PublishParams *pParams);
int IOT_Template_Subscribe(void *pClient, char *topicFilter, SubscribeParams *pParams);
int IOT_Template_Unsubscribe(void *pClient, char *topicFilter);
/* Times out pending requests and event posts, then yields the MQTT client. */
int IOT_Template_Yield(void *pClient, uint32_t timeout_ms);
int IOT_Template_Start_Yield_Thread(void *pClient);
void IOT_Template_Stop_Yield_Thread(void *pClient);
bool IOT_Template_Get_Yield_Status(void *pClient, int *exit_code);

/* The client token of the last control data received; stable only on the
 * thread that yields the MQTT client (in the callbacks). */
const char *get_control_clientToken(void);

int IOT_Template_Register_Property(void *pClient, DeviceProperty *pProperty, OnPropRegCallback callback);
int IOT_Template_UnRegister_Property(void *pClient, DeviceProperty *pProperty);
int IOT_Template_Register_Action(void *pClient, DeviceAction *pAction, OnActionHandleCallback callback);
int IOT_Template_UnRegister_Action(void *pClient, DeviceAction *pAction);

/* Documents: {"clientToken":..., "params":{...}}; the method is added when sent. */
int IOT_Template_JSON_ConstructReportArray(void *pClient, char *jsonBuffer, size_t sizeOfBuffer,
                                           uint8_t count, DeviceProperty *pDeviceProperties[]);
/* pPlatInfo and pSelfInfo: arrays ended by an entry without key. */
int IOT_Template_JSON_ConstructSysInfo(void *pClient, char *jsonBuffer, size_t sizeOfBuffer,
                                       DeviceProperty *pPlatInfo, DeviceProperty *pSelfInfo);

int IOT_Template_Report(void *pClient, char *pJsonDoc, size_t sizeOfBuffer, OnReplyCallback callback,
                        void *userContext, uint32_t timeout_ms);
int IOT_Template_Report_Sync(void *pClient, char *pJsonDoc, size_t sizeOfBuffer, uint32_t timeout_ms);
int IOT_Template_Report_SysInfo(void *pClient, char *pJsonDoc, size_t sizeOfBuffer, OnReplyCallback callback,
                                void *userContext, uint32_t timeout_ms);
int IOT_Template_Report_SysInfo_Sync(void *pClient, char *pJsonDoc, size_t sizeOfBuffer, uint32_t timeout_ms);
int IOT_Template_GetStatus(void *pClient, OnReplyCallback callback, void *userContext, uint32_t timeout_ms);
int IOT_Template_GetStatus_sync(void *pClient, uint32_t timeout_ms);
int IOT_Template_ClearControl(void *pClient, char *pClientToken, OnReplyCallback callback,
                              uint32_t timeout_ms);
/* Answers the last control data received (its client token). */
int IOT_Template_ControlReply(void *pClient, char *pJsonDoc, size_t sizeOfBuffer, sReplyPara *replyPara);

/* Events: at most 10 posts wait for their reply (5 s) at a time. */
int IOT_Post_Event(void *pClient, char *pJsonDoc, size_t sizeOfBuffer, uint8_t event_count,
                   sEvent *pEventArry[], OnEventReplyCallback replyCb);
/* pEventMsg: ready JSON text of one or more event objects separated by commas. */
int IOT_Post_Event_Raw(void *pClient, char *pJsonDoc, size_t sizeOfBuffer, char *pEventMsg,
                       OnEventReplyCallback replyCb);
void IOT_Event_setFlag(void *client, uint32_t flag);
void IOT_Event_clearFlag(void *client, uint32_t flag);
uint32_t IOT_Event_getFlag(void *client);

/* Actions. */
int IOT_Action_Register(void *pClient, DeviceAction *pAction, OnActionHandleCallback callback);
int IOT_Action_Remove(void *pClient, DeviceAction *pAction);
int IOT_Action_Reply(void *pClient, const char *pClientToken, char *pJsonDoc, size_t sizeOfBuffer,
                     DeviceAction *pAction, sReplyPara *replyPara);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_IOT_EXPORT_DATA_TEMPLATE_H_ */
