// Reliable-UDP messages from a peer: the input is a run of records, each a
// length byte and that many bytes, fed in order to one transmission.
#include <cstddef>
#include <cstdint>

#include "trel/transmission.h"

namespace trel = p2p::net::trel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static trel::NetStat stat;
    trel::kStat = &stat;
    trel::Transmission *t = trel::Transmission::create();
    t->setOutput([](evbuffer *) { return 0; });
    t->prepare();
    t->sender()->start();
    size_t off = 0;
    while (off < size) {
        const size_t n = data[off++];
        const size_t take = n < size - off ? n : size - off;
        t->recv(data + off, take);
        off += take;
    }
    delete t;
    return 0;
}
