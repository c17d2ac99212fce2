// The P2P configuration reader on arbitrary objects as the cloud sends them (lower-cased first,
// as the SDK does): a configuration it accepts always carries values the P2P library knows.
#include <ctype.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "core/ek_avt_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    p2p_auto_info_t info{};
    if (nubra_avt_parse_p2p_config(text.c_str(), &info) == 0 &&
        (info.protocol < 0 || info.protocol > 2 || info.check_mtu_block < 0 || info.check_mtu_block > 1))
        __builtin_trap();
    return 0;
}
