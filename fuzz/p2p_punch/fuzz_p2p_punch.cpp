// Punch messages from a peer or the relay: the first byte picks the address
// family; a message that parses is built again and must parse to the same.
#include <event2/buffer.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/punch_message.h"

using namespace p2p::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const bool v6 = data[0] & 1;
    punch::Message m;
    const uint16_t type = punch::parse(data + 1, size - 1, v6, &m);
    if (type == 0) return 0;
    evbuffer *b = evbuffer_new();
    punch::build(b, m);
    const size_t n = evbuffer_get_length(b);
    std::string bytes(n, '\0');
    evbuffer_remove(b, &bytes[0], n);
    evbuffer_free(b);
    punch::Message again;
    if (punch::parse(reinterpret_cast<const uint8_t *>(bytes.data()), n, v6, &again) != type) abort();
    if (again.characters.size() != m.characters.size() || again.token != m.token || again.aim != m.aim ||
        again.prediction.start != m.prediction.start)
        abort();
    return 0;
}
