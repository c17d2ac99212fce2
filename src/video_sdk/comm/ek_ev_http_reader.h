// The event-loop HTTP client's reading of one response, apart from its socket (also fed by
// the fuzz target).
#ifndef VIDEO_SDK_COMM_EK_EV_HTTP_READER_H_
#define VIDEO_SDK_COMM_EK_EV_HTTP_READER_H_

#include "ekora/video_sdk/ek_ev_http.h"

struct evbuffer;

namespace ek_ev_http {

// Arms the context to read one response (its parser and body limit); false without memory.
bool start_response(ek_ev_http_ctx *ctx);
// Takes what `in` holds; once the response is complete or broken, reports it through the
// callback and ends the connection. The caller holds the context lock.
void read_response(ek_ev_http_ctx *ctx, struct evbuffer *in);

}  // namespace ek_ev_http

#endif  // VIDEO_SDK_COMM_EK_EV_HTTP_READER_H_
