// Device-information file: a small JSON document holding the identity and its secrets.
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/device_text.h"
#include "nubra_iot_device.h"
#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"
#include "utils_json.h"

namespace {

// Limits both directions: read_devinfo refuses a file above 1024 bytes, and a saved document has
// to fit a buffer of this size with its terminator, so 1023 characters at most.
constexpr size_t kMaxFileSize = 1024;

// Only the start-up thread reads and writes the file and this path.
char g_devinfo_path[MAX_SIZE_OF_DEVICE_INFO_PATH + 1] = "./device_info.json";

// Closes the stream on every return path of read_devinfo; f is null when the open failed.
struct FileCloser {
    FILE *f;
    ~FileCloser() {
        if (f) fclose(f);
    }
};

// Owns one heap block, either the file text or a value returned by LITE_json_value_of. Copying it
// would free the block twice, so it is used only as a local.
struct HeapText {
    char *p;
    ~HeapText() { HAL_Free(p); }
};

// max_len leaves out the terminator: dest needs room for max_len + 1 bytes.
struct Field {
    const char *path;
    char *dest;
    size_t max_len;
    const char *missing_msg;
};

// Whether the text has the shape of one JSON object: '{' first and '}' last, spaces aside.
bool object_shaped(const char *text) {
    const char *b = text;
    while (*b == ' ' || *b == '\t' || *b == '\r' || *b == '\n') ++b;
    const char *e = b + strlen(b);
    while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r' || e[-1] == '\n')) --e;
    // Only the outer braces count and nothing between them is parsed: "{}" passes with a length of
    // 2, while a lone "{" fails.
    return e - b >= 2 && *b == '{' && e[-1] == '}';
}

bool read_field(const char *json, const Field &f, const char *file_name) {
    HeapText value{LITE_json_value_of(f.path, json)};
    if (!value.p) {
        // A text that is no JSON object at all misses every key: that is what to say.
        if (!object_shaped(json))
            Log_e("device info file \"%s\" is not a JSON object", file_name);
        else
            Log_e("%s", f.missing_msg);
        return false;
    }
    // A longer value is cut to max_len rather than refused, which keeps dest[max_len] free for the
    // terminator.
    const size_t n = strnlen(value.p, f.max_len);
    memcpy(f.dest, value.p, n);
    f.dest[n] = '\0';
    return true;
}

int read_devinfo(const char *file_name, DeviceInfo *info) {
    FileCloser file{file_name ? fopen(file_name, "r") : nullptr};
    if (!file.f) {
        Log_e("open device info file \"%s\" failed", file_name ? file_name : "null");
        return NUBRA_ERR_FAILURE;
    }
    struct stat st;
    // Checking the open stream instead of the name ties type and size to the very file that is
    // read. A directory can be opened with "r" on Linux, hence the regular-file test.
    if (fstat(fileno(file.f), &st) != 0 || !S_ISREG(st.st_mode)) {
        Log_e("open device info file \"%s\" failed", file_name);
        return NUBRA_ERR_FAILURE;
    }
    if (st.st_size > static_cast<off_t>(kMaxFileSize)) {
        Log_e("device info file \"%s\" is too big!", file_name);
        return NUBRA_ERR_FAILURE;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // The spare zeroed bytes terminate the text, as fread adds no terminator.
    HeapText json{static_cast<char *>(HAL_Malloc(static_cast<uint32_t>(size + 10)))};
    if (!json.p) {
        Log_e("malloc for device info failed");
        return NUBRA_ERR_FAILURE;
    }
    memset(json.p, 0, size + 10);
    rewind(file.f);
    const size_t got = fread(json.p, 1, size, file.f);
    // A file that shrank after fstat is refused instead of being parsed in part.
    if (got != size) {
        Log_e("read data len (%d) less than needed (%d)", static_cast<int>(got), static_cast<int>(size));
        return NUBRA_ERR_FAILURE;
    }

    // Cleared only after a complete read, so earlier failures leave the caller's record untouched.
    // A failure further down can leave some fields filled: the contents count only on success.
    // Members not listed below, dev_type among them, end up zero.
    memset(info, 0, sizeof(DeviceInfo));
    // All five keys are required. The dotted path reaches into the nested object that
    // build_document writes; the auth_mode member written there is not read back.
    const Field fields[] = {
        {"region", info->region, MAX_SIZE_OF_REGION, "read region from json file failed!"},
        {"productId", info->product_id, MAX_SIZE_OF_PRODUCT_ID, "read product id from json file failed!"},
        {"deviceName", info->device_name, MAX_SIZE_OF_DEVICE_NAME, "read device name from json file failed!"},
        {"productSecret", info->product_secret, MAX_SIZE_OF_PRODUCT_SECRET,
         "read product secret key from json file failed!"},
        {"key_deviceinfo.deviceSecret", info->device_secret, MAX_SIZE_OF_DEVICE_SECRET,
         "read device secret key from json file failed!"},
    };
    for (const Field &f : fields) {
        if (!read_field(json.p, f, file_name)) return NUBRA_ERR_FAILURE;
    }
    // Tests the copied, possibly shortened values, as these are what later go into file names and
    // topics.
    if (!device_text::safe_id(info->product_id) || !device_text::safe_id(info->device_name)) {
        Log_e("product id or device name in \"%s\" holds characters not allowed in a path or topic",
              file_name);
        return NUBRA_ERR_FAILURE;
    }
    return NUBRA_RET_SUCCESS;
}

// Builds the document, one member per line, into buf; false when it does not fit.
bool build_document(const DeviceInfo *info, char *buf, size_t size) {
    // Values are inserted without any escaping, so fields_storable has to accept the record first.
    const int n = HAL_Snprintf(buf, static_cast<int>(size),
                               "{\n"
                               "\"%s\":\"%s\",\n"
                               "\"%s\":\"%s\",\n\"%s\":\"%s\",\n"
                               "\"%s\":\"%s\",\n"
                               "\"%s\":\"%s\",\n"
                               "\"%s\":{\n"
                               "\"%s\":\"%s\"\n}"
                               "\n}",
                               "auth_mode", "KEY", "productId", info->product_id, "deviceName",
                               info->device_name, "region", info->region, "productSecret",
                               info->product_secret, "key_deviceinfo", "deviceSecret", info->device_secret);
    // A length equal to size is refused too, because the terminator would not fit: with 1024
    // bytes, 1023 passes and 1024 does not.
    return n > 0 && static_cast<size_t>(n) < size;
}

bool fields_storable(const DeviceInfo *info) {
    struct Text {
        const char *key;
        const char *text;
        size_t size;
    };
    const Text texts[] = {
        {"productId", info->product_id, sizeof(info->product_id)},
        {"deviceName", info->device_name, sizeof(info->device_name)},
        {"region", info->region, sizeof(info->region)},
        {"productSecret", info->product_secret, sizeof(info->product_secret)},
        {"deviceSecret", info->device_secret, sizeof(info->device_secret)},
    };
    for (const Text &t : texts) {
        // The memchr test must come first: it proves that a terminator lies inside the array
        // before json_string_body receives the field as text.
        if (!memchr(t.text, '\0', t.size) || !device_text::json_string_body(t.text)) {
            // Logs the key and not the value, since some of these fields are secrets.
            Log_e("%s can not be stored in the device info file", t.key);
            return false;
        }
    }
    if (!device_text::safe_id(info->product_id) || !device_text::safe_id(info->device_name)) {
        Log_e("product id or device name holds characters not allowed in a path or topic");
        return false;
    }
    return true;
}

// Writes text to a private temporary file beside path and renames it over path.
int replace_file(const char *path, const char *text, size_t len) {
    // The suffix and terminator take 8 bytes, so a path of the maximum length still fits.
    char tmp[MAX_SIZE_OF_DEVICE_INFO_PATH + 16];
    HAL_Snprintf(tmp, sizeof(tmp), "%s.XXXXXX", path);
    const int fd = mkstemp(tmp);  // created with mode 0600
    if (fd < 0) {
        Log_e("open file %s failed", path);
        return NUBRA_ERR_FAILURE;
    }
    // From here a failure only clears ok, so closing the descriptor and removing the temporary
    // file happen in one place below.
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    size_t done = 0;
    while (ok && done < len) {
        // write may take only part: with 300 bytes to go and 200 taken, the next round asks for
        // the remaining 100. An interrupted call is retried; another error or a zero count leaves
        // done short of len.
        const ssize_t n = write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (ok && done != len) {
        Log_e("write len less than needed");
        ok = false;
    }
    // The data must reach the disk before the rename, or a crash could leave path naming an
    // incomplete file in place of the old document.
    ok = ok && fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is released even when ok is
    // already false.
    ok = close(fd) == 0 && ok;
    // rename swaps the name in one step: a reader opening path gets either the whole old document
    // or the whole new one.
    if (ok && rename(tmp, path) != 0) {
        Log_e("open file %s failed", path);
        ok = false;
    }
    if (!ok) {
        unlink(tmp);
        return NUBRA_ERR_FAILURE;
    }
    // Make the rename itself durable.
    char dir[sizeof(tmp)];
    // dirname may modify its argument, so it works on a copy; "./device_info.json" gives ".".
    HAL_Snprintf(dir, sizeof(dir), "%s", path);
    const int dfd = open(dirname(dir), O_RDONLY | O_DIRECTORY);
    // A directory that cannot be opened or synced does not fail the save, as the new document is
    // already in place.
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return NUBRA_RET_SUCCESS;
}

}  // namespace

extern "C" {

// Only checks that the file exists; its content is first examined by HAL_GetDevInfo. A refused
// name leaves the former path in force, and the accepted one is also where later saves go.
int HAL_SetDevInfoFile(const char *file_name) {
    if (!file_name || strlen(file_name) > MAX_SIZE_OF_DEVICE_INFO_PATH) {
        Log_e("illegal device info file name!");
        return NUBRA_ERR_INVAL;
    }
    if (access(file_name, F_OK) != 0) {
        Log_e("device info file \"%s\" not existed", file_name);
        return NUBRA_ERR_FAILURE;
    }
    HAL_Snprintf(g_devinfo_path, sizeof(g_devinfo_path), "%s", file_name);
    return NUBRA_RET_SUCCESS;
}

int HAL_GetDevInfoFromFile(const char *file_name, DeviceInfo *dev_info) {
    POINTER_SANITY_CHECK(dev_info, NUBRA_ERR_FAILURE);
    return read_devinfo(file_name, dev_info);
}

int HAL_GetDevInfo(DeviceInfo *dev_info) {
    POINTER_SANITY_CHECK(dev_info, NUBRA_ERR_DEV_INFO);
    // Cleared up front, so a file that cannot be read leaves zeros here, whereas
    // HAL_GetDevInfoFromFile then leaves the caller's record as it was.
    memset(dev_info, 0, sizeof(DeviceInfo));
    if (read_devinfo(g_devinfo_path, dev_info) != NUBRA_RET_SUCCESS) {
        Log_e("Get device info err");
        return NUBRA_ERR_DEV_INFO;
    }
    return NUBRA_RET_SUCCESS;
}

int HAL_SetDevInfo(DeviceInfo *dev_info) {
    POINTER_SANITY_CHECK(dev_info, NUBRA_ERR_DEV_INFO);
    if (iot_save_devinfo_to_json_file(dev_info) != NUBRA_RET_SUCCESS) {
        Log_e("Set device info err");
        return NUBRA_ERR_DEV_INFO;
    }
    return NUBRA_RET_SUCCESS;
}

int iot_save_devinfo_to_json_file(DeviceInfo *dev_info) {
    POINTER_SANITY_CHECK(dev_info, NUBRA_ERR_FAILURE);
    // Comes before the path is built as well: the ids of a sub-device become part of a file name
    // below.
    if (!fields_storable(dev_info)) return NUBRA_ERR_FAILURE;
    char doc[kMaxFileSize] = {0};
    if (!build_document(dev_info, doc, sizeof(doc))) {
        Log_e("device info document too long");
        return NUBRA_ERR_FAILURE;
    }
    const size_t len = strlen(doc);
    Log_d("device info document built, %d bytes", static_cast<int>(len));
    // Product "P1" and device "cam" give "./P1_cam_device_info.json". The shared path keeps this
    // name after the call, so a later HAL_GetDevInfo reads that file.
    if (dev_info->dev_type == eGW_SUB_DEV) {
        HAL_Snprintf(g_devinfo_path, sizeof(g_devinfo_path), "./%s_%s_device_info.json", dev_info->product_id,
                     dev_info->device_name);
    }
    return replace_file(g_devinfo_path, doc, len);
}

}  // extern "C"
