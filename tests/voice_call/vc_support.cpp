/*
 * Supplies the voice-call tests with function tables for the client under test and with a server
 * in a child process to talk to. The connect functions check the port the client asks for and then
 * go to target_port, so a test stores StandIn::port() there before the client connects. Each
 * network table keeps its connection in its own handle field and so carries one at a time.
 * Captured output, the counters and the clock offset belong to the whole process and are shared by
 * all tables.
 */
#include "vc_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "hxvoip_os_linux.h"
#include "ekora/device_cloud/nubra_iot_export_error.h"
#include "network_interface.h"
#include "voice_call_settings.h"

extern char **environ;

namespace vctest {

std::atomic<long> clock_offset_s{0};
std::atomic<int> target_port{0};
std::atomic<int> connects{0}, disconnects{0};

namespace {

std::mutex printed_lock;
std::string printed_text;

// Text beyond 4095 characters is cut by vsnprintf. The lock covers both the append and the echo,
// so output from several threads keeps the same order in each.
void capture_printf(const char *fmt, va_list args) {
    char line[4096];
    vsnprintf(line, sizeof(line), fmt, args);
    std::lock_guard<std::mutex> g(printed_lock);
    printed_text += line;
    fputs(line, stdout);
}

// The offset is added on each call, so a test can move the clock while the client is running.
uint32_t skewed_seconds() {
    return static_cast<uint32_t>(hxvoip_os_linux()->os_gettime_second() + clock_offset_s.load());
}

// A buffer longer than the six bytes of kMac is filled up with zeros; a shorter one gets only the
// first bytes.
void fixed_mac(uint8_t *mac, size_t len) {
    for (size_t i = 0; i < len; ++i) mac[i] = i < sizeof(kMac) ? kMac[i] : 0;
}

// The handle holds the descriptor plus one, so descriptor 0 is stored as 1 and a null handle can
// mean "not connected".
intptr_t fd_of(hxvoip_network_impl_t *self) {
    return reinterpret_cast<intptr_t>(self->handle) - 1;
}

int tcp_connect(hxvoip_network_impl_t *self, const char *host, int port) {
    // Refused before the counter moves, so connects counts only attempts at the expected port.
    if (port != VC_SET_API_PORT) return -1;
    ++connects;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    std::string service = std::to_string(target_port.load());
    if (getaddrinfo(host, service.c_str(), &hints, &res) != 0) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = fd >= 0 ? ::connect(fd, res->ai_addr, res->ai_addrlen) : -1;
    // Freed only after connect(), which reads the address out of this list.
    freeaddrinfo(res);
    if (rc != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    self->handle = reinterpret_cast<void *>(static_cast<intptr_t>(fd) + 1);
    return 0;
}

int tcp_disconnect(hxvoip_network_impl_t *self) {
    ++disconnects;
    if (self->handle) close(static_cast<int>(fd_of(self)));
    self->handle = nullptr;
    return 0;
}

int tcp_recv(hxvoip_network_impl_t *self, uint8_t *buf, size_t len, size_t *got) {
    *got = 0;
    pollfd p{static_cast<int>(fd_of(self)), POLLIN, 0};
    // 100 ms of silence is a success with *got at 0, not an error.
    if (poll(&p, 1, 100) == 0) return 0;
    ssize_t n = recv(p.fd, buf, len, 0);
    // The peer's orderly close (0) is reported as an error too; otherwise it would look like a
    // quiet line.
    if (n <= 0) return -5;
    *got = static_cast<size_t>(n);
    return 0;
}

int tcp_send(hxvoip_network_impl_t *self, const uint8_t *buf, size_t len, size_t *sent) {
    *sent = 0;
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the test
    // process. A short write is a success, with the count in *sent.
    ssize_t n = send(static_cast<int>(fd_of(self)), buf, len, MSG_NOSIGNAL);
    if (n < 0) return -3;
    *sent = static_cast<size_t>(n);
    return 0;
}

// The device-cloud TLS adapter as a voice-call network table, trusting the test CA.
const std::string &test_ca_pem() {
    // Static, so the file is read once and the pointer that tls_connect() passes on stays valid
    // after the call.
    static const std::string pem = read_text(std::string(EK_TEST_CA_DIR) + "/ca.pem");
    return pem;
}

int tls_connect(hxvoip_network_impl_t *self, const char *host, int port) {
    if (port != VC_SET_API_PORT) return -1;
    ++connects;
    TLSConnectParams params{};
    params.ca_crt = test_ca_pem().c_str();
    params.ca_crt_len = static_cast<uint16_t>(test_ca_pem().size());
    params.timeout_ms = 10000;
    uintptr_t handle = HAL_TLS_Connect(&params, host, target_port.load());
    self->handle = reinterpret_cast<void *>(handle);
    return handle ? 0 : -1;
}

int tls_disconnect(hxvoip_network_impl_t *self) {
    ++disconnects;
    HAL_TLS_Disconnect(reinterpret_cast<uintptr_t>(self->handle));
    self->handle = nullptr;
    return 0;
}

int tls_recv(hxvoip_network_impl_t *self, uint8_t *buf, size_t len, size_t *got) {
    *got = 0;
    int rc = HAL_TLS_Read(reinterpret_cast<uintptr_t>(self->handle), buf, len, 100, got);
    // A read that ends with the connection still hands over what came before the end.
    return rc == NUBRA_ERR_SSL_READ && *got == 0 ? -5 : 0;
}

int tls_send(hxvoip_network_impl_t *self, const uint8_t *buf, size_t len, size_t *sent) {
    *sent = 0;
    int rc =
        HAL_TLS_Write(reinterpret_cast<uintptr_t>(self->handle), const_cast<uint8_t *>(buf), len, 100, sent);
    // Other codes count as success, so the caller has to look at *sent to learn how much went out.
    return rc == NUBRA_ERR_SSL_WRITE ? -3 : 0;
}

}  // namespace

hxvoip_os_impl_t test_os() {
    // Works on a copy: the entries not replaced below stay those of the Linux table, and that
    // table itself is unchanged.
    hxvoip_os_impl_t os = *hxvoip_os_linux();
    os.os_printf = capture_printf;
    os.os_gettime_second = skewed_seconds;
    os.os_getmac = fixed_mac;
    return os;
}

std::string printed() {
    std::lock_guard<std::mutex> g(printed_lock);
    return printed_text;
}

void clear_printed() {
    std::lock_guard<std::mutex> g(printed_lock);
    printed_text.clear();
}

hxvoip_network_impl_t tcp_network(size_t buffer_size) {
    return hxvoip_network_impl_t{tcp_connect, tcp_disconnect, tcp_recv, tcp_send, nullptr, buffer_size};
}

hxvoip_network_impl_t tls_network(size_t buffer_size) {
    return hxvoip_network_impl_t{tls_connect, tls_disconnect, tls_recv, tls_send, nullptr, buffer_size};
}

StandIn::StandIn(bool tls, const std::string &host, const std::vector<std::string> &args) {
    std::string ca = EK_TEST_CA_DIR;
    std::vector<std::string> argv = {
        "/usr/bin/python3", "-m", "cloud.voice_call", "--host", host, "--record", dir_.file("record.jsonl"),
        "--lifetime",       "120"};
    if (tls) argv.insert(argv.end(), {"--cert", ca + "/server.pem", "--key", ca + "/server.key"});
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    // These pointers lead into the strings of argv, which must not change until the spawn is done.
    for (auto &a : argv) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);

    std::vector<std::string> env = {std::string("PYTHONPATH=") + EK_SOURCE_DIR + "/tests",
                                    "PYTHONDONTWRITEBYTECODE=1"};
    for (char **e = environ; *e; ++e) {
        // An inherited PYTHONPATH is left out, so the entry set above is the only one.
        if (strncmp(*e, "PYTHONPATH=", 11) != 0) env.emplace_back(*e);
    }
    std::vector<char *> cenv;
    for (auto &e : env) cenv.push_back(&e[0]);
    cenv.push_back(nullptr);

    int in[2], out[2];
    // O_CLOEXEC keeps the original pipe ends out of the child; the copies made at 0 and 1 do not
    // carry the flag. If the child inherited in[1], closing it here would never give the child its
    // end of input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // With our copy of the write end closed, the read below sees the end of output if the child
    // dies early.
    close(out[1]);
    stdin_fd_ = in[1];
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("posix_spawn");
    }
    pid_ = pid;
    // "PORT <n>" once it listens.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for the newline, as a read may split the number: "PORT 40" and "123\n" would otherwise
    // give port 40.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[64];
        ssize_t n = read(out[0], buf, sizeof(buf));
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (sscanf(line.c_str(), "PORT %d", &port_) != 1) {
        // The destructor does not run when the constructor throws, so the child is ended here.
        stop();
        throw std::runtime_error("voice-call stand-in did not start: " + line);
    }
}

StandIn::~StandIn() {
    stop();
}

// Closes the child's input, polls for its exit 50 times at 20 ms, about one second, and then kills
// it. The fields are reset, so a second call does nothing.
void StandIn::stop() {
    for (cJSON *j : parsed_) cJSON_Delete(j);
    parsed_.clear();
    if (stdin_fd_ >= 0) close(stdin_fd_);  // it stops by itself on end of input
    stdin_fd_ = -1;
    if (pid_ > 0) {
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

// Each call reads the file from the start and returns fresh objects for all lines; those of
// earlier calls stay valid until stop(). A line that does not parse, such as a half-written one,
// is skipped.
std::vector<cJSON *> StandIn::records() {
    std::vector<cJSON *> out;
    std::istringstream lines(read_text(dir_.file("record.jsonl")));
    std::string line;
    while (std::getline(lines, line)) {
        if (cJSON *j = cJSON_Parse(line.c_str())) {
            parsed_.push_back(j);
            out.push_back(j);
        }
    }
    return out;
}

}  // namespace vctest
