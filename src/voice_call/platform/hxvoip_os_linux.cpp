// Linux OS table of the voice-call client.
#include "hxvoip_os_linux.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Fills the client's OS table with thin wrappers over libc and Linux calls; the client reaches
// them only through kLinuxOs, which hxvoip_os_linux hands out. The functions keep no state between
// calls. Interrupted sleeps, reads, writes and random requests are resumed here, so a signal does
// not look like a failure to the client. Other failures are turned into the values the table's
// contract names, such as 0 bytes or a negative result.
void *os_malloc(size_t size) {
    return malloc(size);
}

void os_free(void *ptr) {
    free(ptr);
}

void os_printf(const char *fmt, va_list args) {
    vprintf(fmt, args);
    // When stdout is a pipe or a file it is fully buffered; the flush makes each message appear at
    // once.
    fflush(stdout);
}

uint64_t clock_ms(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t os_gettime_ms(void) {
    // The cut to 32 bits wraps after about 49.7 days of uptime; differences taken in uint32_t stay
    // right across one wrap.
    return static_cast<uint32_t>(clock_ms(CLOCK_MONOTONIC));
}

uint32_t os_gettime_second(void) {
    return static_cast<uint32_t>(clock_ms(CLOCK_REALTIME) / 1000u);
}

void os_msleep(uint32_t ms) {
    // 1500 ms becomes 1 s and 500000000 ns; nanosleep rejects a nanosecond part of a full second
    // or more.
    struct timespec req = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the time left into req, so the retry sleeps only the
    // remainder.
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

// The MAC of the first interface by name that has one, other than loopback.
void os_getmac(uint8_t *mac, size_t len) {
    // Zeroed first, so the caller gets all zeros when no interface qualifies, and zeros past the
    // sixth byte.
    memset(mac, 0, len);
    DIR *dir = opendir("/sys/class/net");
    if (!dir) return;
    std::vector<std::string> names;
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] != '.' && strcmp(e->d_name, "lo") != 0) names.emplace_back(e->d_name);
    }
    closedir(dir);
    // readdir has no fixed order; sorting makes the choice repeatable, with eth0 before wlan0.
    std::sort(names.begin(), names.end());
    for (const auto &name : names) {
        FILE *f = fopen(("/sys/class/net/" + name + "/address").c_str(), "re");
        if (!f) continue;
        unsigned b[6];
        int n = fscanf(f, "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
        fclose(f);
        // The count is tested first because b is only partly filled after a short match.
        if (n != 6 || std::all_of(b, b + 6, [](unsigned v) { return v == 0; })) continue;
        for (size_t i = 0; i < len && i < 6; ++i) mac[i] = static_cast<uint8_t>(b[i]);
        return;
    }
}

size_t os_get_disksize(void) {
    struct statvfs st;
    if (statvfs("/", &st) != 0) return 0;
    return static_cast<size_t>(st.f_blocks) * st.f_frsize;
}

size_t os_get_memsize(void) {
    struct sysinfo info;
    if (sysinfo(&info) != 0) return 0;
    return static_cast<size_t>(info.totalram) * info.mem_unit;
}

const char *os_get_platform(void) {
    return "linux";
}

int os_create_file(const char *path) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd == 0) {  // 0 means failure to the client
        // open returns 0 when stdin is closed. The duplicate takes the lowest free descriptor from
        // 1 up; if that fails, -1 is returned.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        close(fd);
        fd = moved;
    }
    return fd;
}

int os_read_file(int fd, void *buf, size_t len) {
    ssize_t n;
    do {
        n = read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    // End of file and a read error both come back as 0.
    return n > 0 ? static_cast<int>(n) : 0;
}

int write_all(int fd, const void *buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, static_cast<const char *>(buf) + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int os_write_file(int fd, const void *buf, size_t len) {
    return write_all(fd, buf, len);
}

int os_close_file(int fd) {
    return close(fd);
}

// -1 when the kernel gives no randomness: the client then refuses to make a nonce.
int os_random(void) {
    uint32_t v = 0;
    size_t got = 0;
    while (got < sizeof(v)) {
        ssize_t n = getrandom(reinterpret_cast<char *>(&v) + got, sizeof(v) - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        got += static_cast<size_t>(n);
    }
    // Clearing the top bit keeps the value non-negative, so it cannot be confused with -1.
    return static_cast<int>(v & 0x7fffffffu);
}

// A temporary file beside the target, synced and renamed over it.
int os_save_file(const char *path, const void *data, size_t len) {
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);  // mode 0600
    if (fd < 0) return -1;
    int written = write_all(fd, data, len);
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete contents.
    bool ok = static_cast<size_t>(written) == len && fsync(fd) == 0;
    // close stands first so that it runs even when ok is already false.
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path) != 0) ok = false;
    if (!ok) {
        unlink(tmp.c_str());
        // All bytes written but a failed sync, close or rename gives 0, since returning len would
        // report success.
        return written == static_cast<int>(len) ? 0 : written;
    }
    std::string dir(path);
    size_t slash = dir.rfind('/');
    // "/data/id" gives "/data", "/id" gives "/", and a bare "id" gives ".".
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        // Makes the rename itself durable. The new file is already in place, so a failure here
        // does not change the result.
        fsync(dfd);
        close(dfd);
    }
    return written;
}

// Filled by position, so the order must follow the struct; swapping the two clocks or the two
// sizes would still compile.
constexpr hxvoip_os_impl_t kLinuxOs = {
    os_malloc,     os_free,         os_printf,      os_gettime_ms,   os_gettime_second, os_msleep,
    os_getmac,     os_get_disksize, os_get_memsize, os_get_platform, os_create_file,    os_read_file,
    os_write_file, os_close_file,   os_random,      os_save_file,
};

}  // namespace

const hxvoip_os_impl_t *hxvoip_os_linux(void) {
    return &kLinuxOs;
}
