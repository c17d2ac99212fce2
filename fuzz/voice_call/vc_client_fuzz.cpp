// The voice-call client on untrusted input, through its public calls: the identity
// file read at start-up, the registration reply (whose key is kept in the identity
// file), and the login and call replies. The OS table keeps files in memory and the
// network table answers each request with the next reply, so nothing is written to
// disk and nothing leaves the process.
// Input: one byte choosing what is read (and, in its top bits, whether saving the
// identity file fails), then the file, or the replies in order
// separated by NUL bytes.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ekora/voice_call/hx_cloudvoip.h"

namespace {

constexpr char kDir[] = "/vc-fuzz";  // a name only: files live in g_files
constexpr char kIdentity[] = "/vc-fuzz/device_key";

std::map<std::string, std::string> g_files;
struct OpenFile {
    std::string path;
    size_t pos = 0;
};
std::map<int, OpenFile> g_open;
int g_next_fd = 3;
uint32_t g_clock = 1000;

void *os_malloc(size_t n) {
    return malloc(n);
}
void os_free(void *p) {
    free(p);
}
void os_printf(const char *, va_list) {}
uint32_t os_ms() {
    return g_clock += 10;  // moves on, so the client's waits end
}
uint32_t os_s() {
    return 1700000000;
}
void os_sleep(uint32_t ms) {
    g_clock += ms;
}
void os_mac(uint8_t *mac, size_t len) {
    for (size_t i = 0; i < len; i++) mac[i] = static_cast<uint8_t>(0x10 + i);
}
size_t os_disk() {
    return 1 << 20;
}
size_t os_mem() {
    return 1 << 16;
}
const char *os_platform() {
    return "fuzz";
}
int os_create(const char *path) {
    const int fd = g_next_fd++;
    g_open[fd] = OpenFile{path, 0};
    g_files[path];  // created when absent
    return fd;
}
int os_read(int fd, void *buf, size_t len) {
    auto it = g_open.find(fd);
    if (it == g_open.end()) return -1;
    const std::string &f = g_files[it->second.path];
    const size_t n = std::min(len, f.size() - std::min(f.size(), it->second.pos));
    memcpy(buf, f.data() + it->second.pos, n);
    it->second.pos += n;
    return static_cast<int>(n);
}
int os_write(int fd, const void *buf, size_t len) {
    auto it = g_open.find(fd);
    if (it == g_open.end()) return -1;
    g_files[it->second.path].append(static_cast<const char *>(buf), len);
    return static_cast<int>(len);
}
int os_close(int fd) {
    return g_open.erase(fd) ? 0 : -1;
}
int os_random() {
    return 7;
}
// How the next saves end: 0 whole, 1 not created, 2 cut short.
int g_save_failure = 0;
int os_save(const char *path, const void *data, size_t len) {
    if (strncmp(path, kDir, strlen(kDir)) != 0) __builtin_trap();  // only inside the data folder
    if (g_save_failure == 1) return -1;
    if (g_save_failure == 2) return len ? static_cast<int>(len - 1) : 0;
    g_files[path].assign(static_cast<const char *>(data), len);
    return static_cast<int>(len);
}

// Replies served one per connection, each a whole HTTP response.
std::vector<std::string> g_replies;
size_t g_next_reply = 0;
std::string g_serving;
size_t g_serve_pos = 0;
bool g_connected = false;

int net_connect(hxvoip_network_impl_t *, const char *, int) {
    if (g_next_reply >= g_replies.size()) return -1;
    const std::string &body = g_replies[g_next_reply++];
    g_serving = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
    g_serve_pos = 0;
    g_connected = true;
    return 0;
}
int net_disconnect(hxvoip_network_impl_t *) {
    g_connected = false;
    return 0;
}
int net_recv(hxvoip_network_impl_t *, uint8_t *buf, size_t len, size_t *got) {
    *got = 0;
    if (!g_connected || g_serve_pos >= g_serving.size()) return -5;  // closed after the reply
    const size_t n = std::min(len, g_serving.size() - g_serve_pos);
    memcpy(buf, g_serving.data() + g_serve_pos, n);
    g_serve_pos += n;
    *got = n;
    return 0;
}
int net_send(hxvoip_network_impl_t *, const uint8_t *, size_t len, size_t *sent) {
    *sent = g_connected ? len : 0;
    return g_connected ? 0 : -3;
}

hxvoip_os_impl_t g_os = {os_malloc, os_free,     os_printf, os_ms,   os_s,     os_sleep, os_mac,    os_disk,
                         os_mem,    os_platform, os_create, os_read, os_write, os_close, os_random, os_save};

hx_error_t start(std::vector<std::string> replies) {
    g_replies = std::move(replies);
    g_next_reply = 0;
    g_connected = false;
    g_open.clear();
    hxvoip_network_impl_t net{net_connect, net_disconnect, net_recv, net_send, nullptr, 2048};
    hx_cloudvoip_config_t cfg{
        kDir, "SN-0001", "model-7", "app-1", HX_HXA_FLAVOR_RELEASE, HX_VOIPSDK_DEBUG_ERROR};
    return hx_init(&net, &g_os, &cfg);
}

bool registered() {
    int is = 0;
    return hx_device_is_registered(&is) == HXERROR_OK && is == 1;
}

// A registration the service accepted: the identity file the login cases start from.
std::string g_good_identity;

std::vector<std::string> split(const uint8_t *data, size_t size) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0) {
            parts.emplace_back();
        } else {
            parts.back().push_back(static_cast<char>(data[i]));
        }
    }
    return parts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_files.clear();
    start({R"({"errcode":0,"device_key":"0123456789abcdef0123456789abcdef","key_version":2,)"
           R"("encrypt_type":"aes"})"});
    if (hx_device_register("ticket") != HXERROR_OK || !registered()) __builtin_trap();
    g_good_identity = g_files[kIdentity];
    hx_destory();
    g_save_failure = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    g_files.clear();
    g_save_failure = (data[0] >> 6) % 3;
    switch ((data[0] & 0x3F) % 3) {
        case 0: {  // the identity file
            g_files[kIdentity].assign(reinterpret_cast<const char *>(data + 1), size - 1);
            start({});
            registered();
            break;
        }
        case 1: {  // a registration reply
            start(split(data + 1, size - 1));
            if (hx_device_register("ticket") == HXERROR_OK) {
                // A key the client accepted loads back from the file it wrote.
                if (g_save_failure) __builtin_trap();
                hx_destory();
                start({});
                if (!registered()) __builtin_trap();
            }
            break;
        }
        default: {  // login replies (a second after a clock-skew answer), then the call's
            g_files[kIdentity] = g_good_identity;
            start(split(data + 1, size - 1));
            hx_cloudvoip_member_t caller{"me", "caller-1", HX_CLOUDVOIP_MEMBER_CAMERA_STATUS_OPEN};
            hx_cloudvoip_member_t listener{"you", "listener-1", HX_CLOUDVOIP_MEMBER_CAMERA_STATUS_CLOSE};
            hx_cloudvoip_client_call(HX_CLOUDVOIP_SESSION_AUDIO, &caller, &listener, "k=v", "hello");
            break;
        }
    }
    hx_destory();
    g_save_failure = 0;
    return 0;
}
