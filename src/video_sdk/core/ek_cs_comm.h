#ifndef EK_CS_COMM_H_
#define EK_CS_COMM_H_

// Requests, replies and server pushes on the video service topics of one MQTT client. The
// module is given what it works with (the client, the device record) and calls back into no
// module of the connection core.

#include <pthread.h>
#include <stdint.h>

#include "ekora/device_cloud/nubra_iot_device.h"
#include "ekora/video_sdk/sta_list.h"

#define CS_COMM_MAX_METHOD_LEN 63
#define CS_COMM_MAX_TOKEN_LEN 43
#define CS_COMM_MAX_TOPIC_LEN 127
#define CS_COMM_MSG_INFO_NUM 16
#define CS_COMM_RECV_INFO_NUM 4
#define CS_COMM_TOKEN_NUM 40
#define CS_COMM_MSG_BUF_SIZE 4096
#define CS_COMM_TOKEN_TIMEOUT_MS 5000
#define CS_COMM_PUSH_CODE_UNSET (-99)

typedef enum {
    CS_COMM_MSG_OK = 0,
    CS_COMM_MSG_TIMEOUT = 1,
    CS_COMM_MSG_FAILED = 2, /* the reply carried a non-zero "code" */
} msg_err_code;

typedef void (*method_reply_cb)(void *user_args, char *token, char *payload, int32_t length,
                                msg_err_code err);
typedef void (*method_revc_cb)(char *token, char *payload, int32_t length, int *code);

typedef struct {
    char method[64];
    char reply[64];
    method_reply_cb reply_cb;
    void *user_args;
} msg_info;

typedef struct {
    char method[64];
    char token[44];
    uint64_t time;
} token_info;

typedef struct {
    char method[64];
    char reply[64];
    method_revc_cb recv_cb;
} recv_msg_info;

typedef struct {
    // The two tables are filled by the modules that use the channel, on their threads, and read
    // by the MQTT thread for each message: both under table_lock, never held across a callback.
    pthread_mutex_t table_lock;
    int32_t msg_num;
    msg_info msg_info_list[CS_COMM_MSG_INFO_NUM];
    sta_list msg_token_list;
    int32_t recv_msg_num;
    recv_msg_info recv_msg_info_list[CS_COMM_RECV_INFO_NUM];
    DeviceInfo *dev_info;
    // Finding a pending token and removing it is one step against the timeout step.
    pthread_mutex_t token_lock;
    // The client requests go out on, until its owner takes it back (nubra_cs_comm_detach);
    // a send holds the lock while it publishes, so the client cannot go from under it.
    void *mqtt_client;
    pthread_mutex_t client_lock;
} cs_comm_handle;

// *handle is published (and cleared by exit) with release order: other threads read it through
// nubra_ek_dm_get_mqtt_comm_handle.
int nubra_cs_comm_init(void **handle, void *mqtt_client, DeviceInfo *dev_info);
// The client is about to be destroyed: sends from here on find the device offline. Returns
// once no send uses it any more.
void nubra_cs_comm_detach(void *handle);
int nubra_cs_comm_exit(void **handle);
int nubra_cs_comm_reg(void *handle, const char *method, const char *reply, method_reply_cb reply_cb,
                      void *user_args);
uint8_t nubra_cs_comm_is_reg(void *handle, const char *method);
int nubra_cs_comm_unreg(void *handle, const char *method);
int nubra_cs_comm_recv_msg_reg(void *handle, const char *method, const char *reply, method_revc_cb recv_cb);
int nubra_cs_comm_recv_unreg(void *handle, const char *method);
int nubra_cs_comm_send(void *handle, char *msg, char *method, char *token);
// A 40-character service client token (41 bytes) from the handle's device record.
void nubar_cs_comm_create_token(void *handle, char *token);
int nubra_cs_comm_loop(void *handle);

#endif  // EK_CS_COMM_H_
