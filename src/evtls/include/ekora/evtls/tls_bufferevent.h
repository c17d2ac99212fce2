#ifndef EKORA_EVTLS_TLS_BUFFEREVENT_H_
#define EKORA_EVTLS_TLS_BUFFEREVENT_H_

/* Client-side TLS over a socket bufferevent, for a libevent without a TLS filter of its own.
 *
 * The caller configures the mbedtls SSL context (CA chain, host name, random source) and keeps
 * it alive until the bufferevent is freed; this module only installs its own I/O callbacks on
 * it. The handshake starts at creation; BEV_EVENT_CONNECTED is reported once it has finished,
 * BEV_EVENT_ERROR when it or a later record fails (the mbedtls code is kept, see
 * ek_tls_bufferevent_get_error), BEV_EVENT_EOF when the peer sends a close notification or
 * closes the socket. Application data goes through the usual input and output evbuffers;
 * data written before the handshake has finished is held back until then. Reading is enabled
 * at creation, because the handshake needs it. libevent writes sockets with write(2), so the
 * process ignores SIGPIPE. */

#include <event2/bufferevent.h>
#include <event2/util.h>
#include <mbedtls/ssl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* `fd` is a connected (or non-blocking connecting) stream socket. Options are the
 * BEV_OPT_* flags; with BEV_OPT_CLOSE_ON_FREE freeing the bufferevent closes the socket.
 * Returns null when the bufferevent cannot be made (the socket is then left open). */
struct bufferevent *ek_tls_bufferevent_new(struct event_base *base, evutil_socket_t fd,
                                           mbedtls_ssl_context *ssl, int options);

/* The SSL context given at creation, or null for a bufferevent not made here. */
mbedtls_ssl_context *ek_tls_bufferevent_get_ssl(struct bufferevent *bev);

/* The last mbedtls error (a negative code), 0 when none. */
int ek_tls_bufferevent_get_error(struct bufferevent *bev);

/* Non-zero once the handshake has finished. */
int ek_tls_bufferevent_is_connected(struct bufferevent *bev);

#ifdef __cplusplus
}
#endif

#endif /* EKORA_EVTLS_TLS_BUFFEREVENT_H_ */
