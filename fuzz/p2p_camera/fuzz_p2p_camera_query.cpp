// A viewer's query as the camera server splits it: the library's own keys never reach the
// SDK's params text, which is made of the other pairs as they came.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "camera/monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string query(reinterpret_cast<const char *>(data), size);
    for (const bool trailing : {false, true}) {
        const p2p::camera::ViewerQuery q = p2p::camera::parseViewerQuery(query, trailing);
        size_t pos = 0;
        while (pos < q.params.size()) {
            size_t amp = q.params.find('&', pos);
            if (amp == std::string::npos) amp = q.params.size();
            const std::string key = q.params.substr(
                pos, q.params.find('=', pos) < amp ? q.params.find('=', pos) - pos : amp - pos);
            if (key == "_token" || key == "_peername" || key == "_crypto" || key == "_port") abort();
            if (amp == pos) abort();  // no empty pairs
            pos = amp + 1;
        }
        if (trailing && !q.params.empty() && q.params.back() != '&') abort();
        if (q.params.size() > query.size() + 1) abort();
    }
    // The forward target never grows the URL.
    if (p2p::camera::forwardTarget(query, "monitor.zelp").size() > query.size()) abort();
    return 0;
}
