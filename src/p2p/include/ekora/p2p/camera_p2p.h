#ifndef EKORA_P2P_CAMERA_P2P_H_
#define EKORA_P2P_CAMERA_P2P_H_

/* The camera side of the P2P library as the video SDK reaches it: start and stop the camera's
 * P2P server, tune it, publish the camera's P2P information text, report events through a
 * callback table and send one synchronous feedback message to a viewer.
 *
 * Every call returns at once except camera_p2p_init (returns once the engine thread runs) and
 * camera_send_feedback_sync (blocks until the viewer answers or the time-out passes). All
 * callbacks run on the engine thread and must not block. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What send_data and handle_command hand to the library. The library owns the bytes until it
 * calls buf_free_fn(frame_buf, frame_size) right after writing them; it enciphers them in
 * place first, so the buffer must be writable. From send_data, a null frame_buf with
 * frame_size (size_t)-1 ends the stream; a null frame_buf with any other size sends nothing
 * this tick. */
typedef struct {
    uint8_t *frame_buf;
    size_t frame_size;
    void (*buf_free_fn)(uint8_t *buf, size_t size);
} data_frame_t;

typedef enum {
    IPC_P2P_EVENT_PEER_READY = 0,        /* NAT detection done, P2P information published */
    IPC_P2P_EVENT_PEER_CONNECT_FAIL = 1, /* STUN server unreachable or blocked NAT */
    IPC_P2P_EVENT_PEER_ERROR = 2,
    IPC_P2P_EVENT_PEER_ADDR_CHANGED = 3,
    IPC_P2P_EVENT_PROTOCOL_CHANGE = 4,    /* restart the library to switch transport */
    IPC_P2P_EVENT_BUF_WATERMARK_WARN = 5, /* data: the stream's send handle (5 to 7) */
    IPC_P2P_EVENT_BUF_WATERMARK_HIGH = 6,
    IPC_P2P_EVENT_BUF_WATERMARK_LOW = 7,
    IPC_P2P_EVENT_LOCAL_NET_READY = 8,    /* local TCP listener up, LAN information set */
    IPC_P2P_EVENT_P2PINFO_REPORT_FAIL = 9 /* not raised by this library */
} ipc_p2p_event_t;

/* The callback table, copied by camera_p2p_init; any slot may be null. The params text is the
 * request's query without the library's own keys; peername is the viewer's peer name, or
 * "local_<ip>:<port>" for a viewer on the local network. */
typedef struct {
    void *(*send_init)(const char *params, const char *peername);
    data_frame_t (*send_data)(void *handle);
    int (*send_stop)(void *handle);
    /* The first byte of the object a receive handle points to is read before each delivery:
     * 0 means the receiving side has stopped. A null handle counts as stopped. */
    void *(*recv_init)(const char *params, const char *peername);
    /* data null and len 0 mark the end; set *stop non-zero to end the upload. */
    void (*recv_data)(void *handle, uint8_t *data, size_t len, uint8_t *stop);
    void (*notify_event)(ipc_p2p_event_t event, void *data);
    /* cmd is deciphered and NUL-terminated. */
    data_frame_t (*handle_command)(const char *cmd, size_t len, const char *peername);
} ipc_p2p_cb_t;

typedef enum {
    ZELP_LOG_DISABLE = 0,
    ZELP_LOG_ERROR = 1,
    ZELP_LOG_WARN = 2,
    ZELP_LOG_INFO = 3,
    ZELP_LOG_DEBUG = 4,
    ZELP_LOG_VERBOSE = 5
} ZELP_LOG_LEVEL;

typedef enum { ZELP_NIC_NORMAL = 0, ZELP_NIC_NAT_EX = 1 } ZELP_NIC_TYPE;

/* camera_p2p_init writes the clamped values back. */
typedef struct {
    ZELP_LOG_LEVEL log_level;
    const char *log_file_path; /* a directory; null: no log file */
    uint32_t log_file_size;    /* bytes */
    uint32_t mtu_size;         /* 0: 1200; else 500..1200 */
    ZELP_NIC_TYPE nic_type;
    uint32_t sender_interval_ms;   /* 0: 10; else 5..100 */
    uint32_t keepalive_interval_s; /* 0: 10; else 5..90 */
    uint32_t access_retry_times;   /* 0: 3; else 5..100 */
    uint32_t protocol;             /* not read: the transport comes from p2p_auto_info_t */
    const char *product_id;
    const char *device_name;
    const char *device_secret;
    const char *proxy_ip;
    uint32_t proxy_port;
    int thread_policy;   /* not read */
    int thread_priority; /* not read */
} ipc_p2p_init_params_t;

/* The server-pushed P2P configuration; the library keeps one process-wide copy, all zero at
 * first. */
typedef struct {
    int mtu;             /* 0: none */
    int protocol;        /* 0 UDP, 1 TCP, 2 automatic */
    int check_mtu_block; /* 0 off, 1 on */
    uint8_t zelp_valid;
} p2p_auto_info_t;

typedef struct {
    uint32_t inst_net_rate;  /* the reliable-UDP sender's current rate */
    uint32_t ave_sent_rate;  /* its average sent rate */
    uint64_t sum_sent_acked; /* bytes acknowledged */
    uint32_t link_mode;      /* 1 or 2 by the connection's path kind, 0 otherwise */
} send_stats_t;

/* A STUN server record. */
typedef struct {
    const char *host;
    const char *fallback;
    uint16_t port;
    int protocol; /* 0 UDP, 1 TCP */
} p2p_stun_info_t;

/* 0, or -1 (already running, bad device information, engine not created). */
int camera_p2p_init(ipc_p2p_cb_t *cb, ipc_p2p_init_params_t *params);
/* 0, or -1 when an engine exists that is not running. */
int camera_p2p_destroy(void);

/* Clamps to 500..1200 and returns the payload size (MTU - 65). */
int camera_p2p_set_mtu(unsigned mtu);
int camera_p2p_get_mtu(void);

/* 0. Applied on the engine thread when the library runs. */
int camera_p2p_set_auto_info(p2p_auto_info_t info, bool valid);
/* The stored validity: 1 or 0. */
int camera_p2p_auto_info_is_valid(void);

/* All 0: watermark control off, 0. Otherwise control on; low < warn < high sets the marks
 * (0), anything else keeps them (-1). */
int camera_p2p_set_buf_watermark(size_t low, size_t warn, size_t high);
/* Bytes waiting in the output of the reliable-UDP live stream with that send handle, else 0. */
size_t camera_p2p_get_send_buf(void *handle);

/* The sender's own queue in front of the live streams (frames taken and not yet handed to
 * send_data). With one set, a stream's backlog is that queue, the library's buffers and the
 * socket's (or the reliable-UDP sender's); the watermarks and their events see the whole of
 * it; send_data is asked for more only once the library holds nothing of the stream, so the
 * backlog waits in the queue; and on every pacing tick the backlog is past the high mark
 * `shed` is called, for the queue to drop frames up to the next key frame. Below the high mark,
 * a stream whose backlog is more than its path was measured to carry in 1.2 s (the
 * reliable-UDP sender's rate; a TCP viewer's while its socket holds bytes it could not send or
 * the viewer holds bytes it has not read, which count in its backlog) is
 * `trim`med: the queue keeps at most `keep` bytes of its oldest frames (what the viewer can
 * still take in that time) and drops the rest up to the next key frame (`shed` where `trim` is
 * null). All are called on the engine thread with the send handle; `shed` and `trim` may be
 * null. Null `queued` (the default) keeps the plain pacing: send_data is asked while the
 * library's buffers are below the marks. */
typedef struct {
    size_t (*queued)(void *handle);
    void (*shed)(void *handle);
    void (*trim)(void *handle, size_t keep);
} ipc_p2p_send_queue_t;
void camera_p2p_set_send_queue(const ipc_p2p_send_queue_t *queue);
send_stats_t camera_p2p_get_send_stats(void *handle);

/* What peers may make the camera's P2P server hold, on the local network (TCP listener) and
 * over P2P (reliable-UDP channels). A field left 0 takes its default; the values apply to
 * connections and requests that start after the call. */
typedef struct {
    /* Connections the local listener holds at once; past it the one that made the least
     * progress is closed (none first, then an unfinished head, then an upload or an answer
     * that has not moved for a second), or, when every one moves, the new one. Default 64. */
    uint32_t max_connections;
    /* A request's head must be in within this time of its first byte. Default 10000. */
    uint32_t head_timeout_ms;
    /* A connection without a request, or a request body (talk-back included) without a byte,
     * ends after this time. Default 60000. */
    uint32_t idle_timeout_ms;
    /* A request body past this is refused with 413 and the connection or channel closed; the
     * talk-back upload (POST /voice) has no total size. Default 1048576. */
    uint32_t max_body_bytes;
    /* Bytes read ahead of a request whose answer is still open (a live stream), and bytes of
     * answers waiting for a peer that does not read them: past this the camera reads no more
     * until the answer ends or the answers drain. Default 65536. */
    uint32_t max_held_bytes;
    /* When the process runs out of descriptors the listener stops accepting this long.
     * Default 1000. */
    uint32_t accept_pause_ms;
    /* Channels one P2P peer may have open at once; past it new ones are reset. Default 32. */
    uint32_t max_channels_per_peer;
    /* 1: a P2P viewer asking for a stream in the clear (_crypto=off) is refused with 403;
     * 0 (default): it gets the stream in the clear. LAN viewers are always enciphered. */
    uint32_t refuse_crypto_off;
    /* Connections of one source address on the local listener; past it that address's
     * connection that made the least progress is closed, or the new one. Default 16 (at most
     * max_connections). */
    uint32_t max_connections_per_host;
} p2p_limits_t;

/* 0, or -1 for a null record. */
int camera_p2p_set_limits(const p2p_limits_t *limits);
/* The limits in force, defaults filled in. */
void camera_p2p_get_limits(p2p_limits_t *limits);

bool is_zelp_info_ready(void);
/* The published information text, or null while there is none. */
const char *get_zelp_info(void);
/* The LAN information text (at most 63 characters) and, when local_port > 0, the local TCP
 * listen port used at the next start. */
void set_zelp_local_info(const char *info, int local_port);
/* The UDP STUN record; a caller may point it at another server before camera_p2p_init (a
 * learned host, see camera_p2p_set_host_hook, still takes its host's place). */
p2p_stun_info_t *get_p2p_stun_info(void);

/* Where the library asks, at each start, for the STUN host the device learned for a module
 * (1: the P2P module): the hook copies the host into buf (at most cap - 1 characters and a
 * terminator) and returns the host's full length, 0 when none was learned. A learned host
 * takes the place of the selected record's host when it is a host name or an IPv4 literal of
 * at most 127 characters; anything else is refused with a warning. Null removes the hook. */
typedef size_t (*camera_p2p_host_fn)(int module, char *buf, size_t cap);
void camera_p2p_set_host_hook(camera_p2p_host_fn fn);
/* The outer IP text of the last peer named on this side (a viewer's outer address), empty
 * until there is one; never null. */
const char *p2p_get_peer_outer_netinfo(void);

/* 0 on success, -1 on a local failure, 100 on time-out, else the non-200 HTTP status or the
 * cipher error code. *reply_len is the reply capacity on entry and the bytes copied on
 * return (0 on every failure). */
int camera_send_feedback_sync(const char *peername, void *data, size_t len, void *reply, size_t *reply_len,
                              unsigned long timeout_us);

#ifdef __cplusplus
}
#endif

#endif /* EKORA_P2P_CAMERA_P2P_H_ */
