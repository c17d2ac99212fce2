/*
 * Runs llhttp once over a complete response head and turns its status, flags and length into an
 * HttpResponseHead. The two callbacks only note in a ParseState, local to the call, how far the
 * parser came; the flags are read after it has stopped. No body bytes may follow the head, as
 * llhttp would take them off content_length.
 */
#include "protocol/http/http_response_head.h"

#include <llhttp.h>

namespace {

struct ParseState {
    bool headers_done = false;
    bool message_done = false;
};

int on_headers_complete(llhttp_t *p) {
    static_cast<ParseState *>(p->data)->headers_done = true;
    return 0;
}

int on_message_complete(llhttp_t *p) {
    static_cast<ParseState *>(p->data)->message_done = true;
    return 0;
}

const llhttp_settings_t &settings() {
    // The parser keeps a pointer to the settings, so they are built once and stay for the life of
    // the program.
    static const llhttp_settings_t s = [] {
        llhttp_settings_t v;
        llhttp_settings_init(&v);
        v.on_headers_complete = on_headers_complete;
        v.on_message_complete = on_message_complete;
        return v;
    }();
    return s;
}

}  // namespace

HeadResult parse_response_head(const char *head, size_t len, HttpResponseHead *out, const char **reason) {
    ParseState state;
    llhttp_t parser;
    llhttp_init(&parser, HTTP_RESPONSE, &settings());
    // Set after llhttp_init, which clears the whole parser.
    parser.data = &state;
    llhttp_errno_t err = llhttp_execute(&parser, head, len);
    if (err != HPE_OK || !state.headers_done) {
        if (reason) *reason = err != HPE_OK ? llhttp_get_error_reason(&parser) : "incomplete head";
        switch (err) {
            case HPE_INVALID_CONSTANT:
            case HPE_INVALID_VERSION:
            case HPE_INVALID_STATUS:
                return HeadResult::kBadStatusLine;
            // Input that ran out before the blank line has err HPE_OK and ends up here too.
            default:
                return HeadResult::kBadHeader;
        }
    }
    *out = HttpResponseHead{};
    out->status = parser.status_code;
    out->chunked = (parser.flags & F_CHUNKED) != 0;
    out->has_length = (parser.flags & F_CONTENT_LENGTH) != 0;
    out->length = out->has_length ? parser.content_length : 0;
    out->other_encoding = !out->chunked && (parser.flags & F_TRANSFER_ENCODING) != 0;
    out->no_body = state.message_done;
    out->connection_close = (parser.flags & F_CONNECTION_CLOSE) != 0;
    return HeadResult::kOk;
}
