// Chunked transfer coding: chunk-size lines and the trailer after the last chunk.
#include <limits.h>
#include <string.h>

#include <algorithm>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"
#include "protocol/http/httpc_internal.h"

namespace nubra_http {

// Reads the hexadecimal size that opens a chunk, ignoring any extension after ';' ("1a;x=1" gives
// 26), and reads past the trailer lines that follow the last chunk.
bool parse_chunk_size(const char *line, size_t len, int *size) {
    long long v = 0;
    size_t i = 0, digits = 0;
    for (; i < len; ++i) {
        char ch = line[i];
        int d;
        if (ch >= '0' && ch <= '9')
            d = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            d = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            d = ch - 'A' + 10;
        else
            break;
        v = v * 16 + d;
        // Tested after every digit, so v cannot overflow however long the line: 7fffffff passes,
        // 80000000 is refused.
        if (v > INT_MAX) return false;
        ++digits;
    }
    if (digits == 0) return false;
    while (i < len && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < len && line[i] != ';' && line[i] != '\r') return false;
    *size = static_cast<int>(v);
    return true;
}

int skip_trailer(HTTPClient *c, Timer *timer) {
    char line[kMaxLineLen];
    // The cap on total bytes ends a trailer that never reaches its closing two-byte line.
    for (size_t total = 0; total < 8 * kMaxLineLen;) {
        size_t len = 0;
        int rc = read_line(c, line, &len, timer);
        if (rc != 0) return rc == kNoRoom ? NUBRA_ERR_HTTP : rc;
        if (len == 2) return 0;
        total += len;
    }
    return NUBRA_ERR_HTTP;
}

}  // namespace nubra_http
