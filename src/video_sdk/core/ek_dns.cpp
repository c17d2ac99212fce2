// Domain and DNS configuration of the cloud's service modules.
#include "core/ek_dns.h"

#include <arpa/inet.h>
#include <cJSON.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/ek_cs_comm.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "ekora/video_sdk/ek_comm_http.h"

namespace {

// Keeps a host list for the cloud's service modules, checks it by resolving the names and passes
// the chosen hosts to the system configuration. The list is fetched over HTTP until that succeeds
// once; a later MQTT push may replace entries but not add any. A detection pass copies the list
// under the lock, resolves without it, then locks again to choose between a domain and its backup.
// One mutex guards the list, its count and the timer. Init comes first, then the fetch: a push
// that arrives earlier finds no entry to match.
struct DomainInfo {
    void *lock;
    int domain_cfg_num;
    int http_update_cfg_fail;
    Timer detect_timer;
    ek_domain_cfg_node domain_cfg_list[EK_DNS_DOMAIN_NUM];
};

DomainInfo ek_domain_info{};
// Set once a list was read over HTTP and cleared by init. While it is set, nubra_ek_dns_cfg_update
// returns at once.
std::atomic<bool> sg_cfg_loaded{false};
// Borrowed from the caller, not copied; detection reads the product id through it on every MQTT
// check.
const DeviceInfo *sg_dev = nullptr;

constexpr const char *kPushMethod = "configureDNS";
constexpr const char *kPushReply = "configureDNSReply";

struct ModuleName {
    const char *name;
    ek_comm_module_e type;
};
// Compared in this order: a received prefix selects the first name it begins.
constexpr ModuleName kModules[] = {{"gateway", EK_COMM_MODULE_GATEWAY},
                                   {"stun", EK_COMM_MODULE_ZELP},
                                   {"mqtt", EK_COMM_MODULE_MQTT},
                                   {"duro", EK_COMM_MODULE_DURO}};

// The limit counts the terminator of the known name, so a longer name fails while a shorter one
// passes. "mq" compares 2 characters and gives MQTT; "mqttx" compares 5, meets the terminator at
// the fifth and gives BUTT, which the push and the detection skip.
ek_comm_module_e module_of(const char *name) {
    size_t n = strlen(name);
    for (const ModuleName &m : kModules) {
        size_t limit = strlen(m.name) + 1;
        if (strncmp(name, m.name, n < limit ? n : limit) == 0) return m.type;
    }
    return EK_COMM_MODULE_BUTT;
}

// The JSON keys of one document kind. Lookups are case sensitive, so the reply and the push each
// need their own set, and one parser serves both.
struct Names {
    const char *name, *domain, *backup, *ip_list, *ip, *isp;
};
constexpr Names kHttpNames{"Name", "Domain", "Backup", "IPList", "IP", "ISP"};
constexpr Names kPushNames{"name", "domain", "backup", "ipList", "ip", "isp"};

// Atomic because it is stored without the mutex while a push may be loading it on another thread.
std::atomic<void (*)()> sg_due_notify{nullptr};

// Without a mutex, before init or after deinit, this does nothing and the list is unguarded.
void lock() {
    if (ek_domain_info.lock) HAL_MutexLock(ek_domain_info.lock);
}
void unlock() {
    if (ek_domain_info.lock) HAL_MutexUnlock(ek_domain_info.lock);
}

// One list entry from its JSON object; false when a member is missing.
bool parse_entry(cJSON *obj, const Names &names, ek_domain_cfg_node *node) {
    cJSON *name = cJSON_GetObjectItemCaseSensitive(obj, names.name);
    cJSON *domain = cJSON_GetObjectItemCaseSensitive(obj, names.domain);
    cJSON *backup = cJSON_GetObjectItemCaseSensitive(obj, names.backup);
    cJSON *ips = cJSON_GetObjectItemCaseSensitive(obj, names.ip_list);
    // Checked before the node is written, so a refused entry leaves the caller's slot untouched.
    // An empty address array passes; the entry is then kept with ip_num 0.
    if (!cJSON_IsString(name) || !cJSON_IsString(domain) || !cJSON_IsString(backup) || !cJSON_IsArray(ips)) {
        char *text = cJSON_PrintUnformatted(obj);
        Log_e_limited("parse domain json fail, str:%s", text ? text : "");
        cJSON_free(text);
        return false;
    }
    *node = ek_domain_cfg_node{};
    cJSON *ip;
    cJSON_ArrayForEach(ip, ips) {
        if (node->ip_num >= EK_DNS_IP_NUM) break;
        cJSON *addr = cJSON_GetObjectItemCaseSensitive(ip, names.ip);
        cJSON *isp = cJSON_GetObjectItemCaseSensitive(ip, names.isp);
        // An address that is not a string is skipped without using up a slot, so the filled slots
        // stay contiguous and ip_num counts just the usable ones.
        if (!cJSON_IsString(addr)) continue;
        ek_dns_ip_cfg_node &slot = node->ip_cfg_list[node->ip_num++];
        snprintf(slot.ip_str, sizeof(slot.ip_str), "%s", addr->valuestring);
        snprintf(slot.isp, sizeof(slot.isp), "%s", cJSON_IsString(isp) ? isp->valuestring : "");
    }
    if (node->ip_num == 0) {
        char *text = cJSON_PrintUnformatted(obj);
        Log_i_limited("dns ipList is null, data:%s", text ? text : "");
        cJSON_free(text);
    }
    lock();
    node->module_type = module_of(name->valuestring);
    snprintf(node->domain, sizeof(node->domain), "%s", domain->valuestring);
    snprintf(node->domain_back, sizeof(node->domain_back), "%s", backup->valuestring);
    unlock();
    return true;
}

// A refused entry does not advance num, so the next one takes its slot: of three entries with a
// bad second, the first and third land in out[0] and out[1] and the result is 2. Entries past the
// array's size are dropped.
int parse_list(cJSON *list, const Names &names, ek_domain_cfg_node *out) {
    int num = 0;
    cJSON *obj;
    cJSON_ArrayForEach(obj, list) {
        if (num >= EK_DNS_DOMAIN_NUM) break;
        if (parse_entry(obj, names, &out[num])) num++;
    }
    if (num == 0) Log_w_limited("dns domain parse failed");
    return num;
}

void on_push(char *, char *payload, int32_t, int *code) {
    ek_domain_cfg_node scratch[EK_DNS_DOMAIN_NUM];
    // Parsed before the lock is taken, because parse_entry takes the same lock itself. Only the
    // first num elements of scratch are filled.
    const int num = nubra_ek_dns_read_domain_list(payload, true, scratch);
    // On -1 the code is left as the caller set it; a readable list answers 0 even if it changed
    // nothing.
    if (num >= 0) {
        bool changed = false;
        lock();
        for (int i = 0; i < num; ++i) {
            if (scratch[i].module_type == EK_COMM_MODULE_BUTT) continue;
            for (int j = 0; j < ek_domain_info.domain_cfg_num; ++j) {
                ek_domain_cfg_node &stored = ek_domain_info.domain_cfg_list[j];
                if (stored.module_type != scratch[i].module_type) continue;
                if (strcmp(stored.domain, scratch[i].domain) != 0) {
                    Log_w("mudule:%d server req change domain:%s", scratch[i].module_type, scratch[i].domain);
                    // Marks the host as the server's wish: detection then uses it even when its
                    // address is not listed, until a pass finds a match.
                    scratch[i].server_req_flag = 1;
                }
                Log_d("server set module:%d, host:%s", scratch[i].module_type, scratch[i].domain);
                // The pushed entry overwrites the stored one whole, so the result of the last
                // detection has to be carried over first.
                scratch[i].domain_change_flag = stored.domain_change_flag;
                stored = scratch[i];
                changed = true;
            }
        }
        // The server's hosts take effect at the next pass of the detection, not a period later.
        if (changed) HAL_Timer_countdown_ms(&ek_domain_info.detect_timer, 0);
        unlock();
        // Called after the unlock, so the function may itself ask for the due time, which takes
        // the lock.
        void (*notify)() = sg_due_notify.load();
        if (changed && notify) notify();
        *code = 0;
    }
}

// A private copy of one list entry with its position, so that resolving needs no access to the
// shared list and the result can find its way back.
struct Probe {
    ek_domain_cfg_node node;
    int index;
    bool resolved = false;
    std::string matched;  // the answer's address found in the list, if any
};

// Resolves one host for IPv4 and looks for a listed address; runs without the lock.
void resolve(Probe &p, const char *host) {
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0) {
        // For EAI_SYSTEM the real cause is in errno; the other codes have their text in
        // gai_strerror.
        Log_e("getaddrinfo(%s) error: %s", host, rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
        return;
    }
    p.resolved = true;
    for (struct addrinfo *a = res; a && p.matched.empty(); a = a->ai_next) {
        if (a->ai_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(a->ai_addr)->sin_addr, text, sizeof(text));
        for (int k = 0; k < p.node.ip_num; ++k) {
            if (strncmp(text, p.node.ip_cfg_list[k].ip_str, 128) == 0) {
                p.matched = text;
                break;
            }
        }
    }
    freeaddrinfo(res);
}

// Gives the module this host unless it has it already (as stored: cut to 127 characters); true
// when the host changed. Only a change counts toward rewriting the configuration file: a
// detection that finds everything as it was leaves the file (and the flash under it) alone.
bool set_host(ek_comm_module_e module, char *host) {
    char current[128];
    nubra_ek_sys_cfg_copy_domain_host(module, current, sizeof(current));
    if (strncmp(current, host, sizeof(current) - 1) == 0) return false;
    // A refused setting returns false too, so it does not cause a file write, and a later pass
    // that wants the same host tries again.
    return ek_sys_cfg_set_domain_host(module, host) == 0;
}

}  // namespace

// An empty array gives 0, not -1, which the callers treat as a valid list. The strings are copied
// into out, so nothing there points into the freed JSON tree.
int nubra_ek_dns_read_domain_list(const char *doc, bool push, ek_domain_cfg_node *out) {
    cJSON *root = doc ? cJSON_Parse(doc) : nullptr;
    cJSON *params = push && root ? cJSON_GetObjectItemCaseSensitive(root, "params") : root;
    cJSON *list =
        params ? cJSON_GetObjectItemCaseSensitive(params, push ? "domainList" : "DomainList") : nullptr;
    int num = -1;
    if (push && !cJSON_IsObject(params))
        Log_e_limited("Fail to parse params");
    else if (!cJSON_IsArray(list))
        Log_e_limited("parse response DomainList failed");
    else
        num = parse_list(list, push ? kPushNames : kHttpNames, out);
    cJSON_Delete(root);
    return num;
}

// The format is handled as text and not given to snprintf as a format, so other percent signs are
// copied as they are. With "a%sb" and "P1" the parts are "a", "P1" and "b": n is 4, and out_size
// must be at least 5 for the terminator.
bool nubra_ek_dns_format_host(const char *fmt, const char *product_id, char *out, size_t out_size) {
    const char *ph = strstr(fmt, "%s");
    int n = ph ? snprintf(out, out_size, "%.*s%s%s", static_cast<int>(ph - fmt), fmt, product_id, ph + 2)
               : snprintf(out, out_size, "%s", fmt);
    return n >= 0 && static_cast<size_t>(n) < out_size;
}

int nubra_ek_dns_domain_init(const DeviceInfo *dev) {
    // This also overwrites the lock pointer, so a second init must follow a deinit. The notify
    // function is not part of this state and stays registered.
    ek_domain_info = DomainInfo{};
    sg_cfg_loaded = false;
    sg_dev = dev;
    ek_domain_info.lock = HAL_MutexCreate();
    if (ek_domain_info.lock == nullptr) {
        Log_e("create lock err");
        return EK_COMM_DNS_MALLOC_FAILED;
    }
    return EK_COMM_DNS_OK;
}

// Unregister the push and let detection end first, as both use this mutex. The list itself stays
// until the next init.
int nubra_ek_dns_domain_deinit(void) {
    if (ek_domain_info.lock) HAL_MutexDestroy(ek_domain_info.lock);
    ek_domain_info.lock = nullptr;
    return EK_COMM_DNS_OK;
}

int nubra_ek_dns_mqtt_reg(void *mqtt_comm_handle) {
    int rc = nubra_cs_comm_recv_msg_reg(mqtt_comm_handle, kPushMethod, kPushReply, on_push);
    if (rc != 0) {
        Log_e("reg method(%s) err, return %d", kPushMethod, rc);
        return EK_COMM_DNS_OTHER_ERR;
    }
    return EK_COMM_DNS_OK;
}

int nubra_ek_dns_domain_unreg(void *mqtt_comm_handle) {
    int rc = nubra_cs_comm_recv_unreg(mqtt_comm_handle, kPushMethod);
    if (rc != 0) {
        Log_e("unreg method(%s) err, return %d", kPushMethod, rc);
        return EK_COMM_DNS_OTHER_ERR;
    }
    return EK_COMM_DNS_OK;
}

int nubra_ek_dns_cfg_update(void *http_comm_handle) {
    // Failures below leave the flag clear, so the caller can simply call again until a fetch
    // succeeds.
    if (sg_cfg_loaded) return EK_COMM_DNS_OK;
    auto *handle = static_cast<ek_comm_http_handle *>(http_comm_handle);
    if (handle == nullptr) return EK_COMM_DNS_OTHER_ERR;
    char token[48];
    char salt[16];
    nubar_ek_create_client_token(token);
    nubar_ek_create_salt(salt);
    char body[64];
    snprintf(body, sizeof(body), "{\"s\":\"%s\"}", salt);
    // Empty until a reply is written into it: a region without configuration hosts sends no
    // request and writes nothing, which is then no configuration (not the stack's old bytes).
    char reply[2048] = "";
    // Goes in as the buffer's capacity and is then used as the upper bound of the reply's length.
    int32_t reply_len = sizeof(reply);
    int32_t rc = nubra_ek_get_cfg_sync(handle, body, const_cast<char *>("/v1/config/dns"), token,
                                       handle->timeout_ms, handle->use_https, reply, &reply_len);
    if (rc != 0) {
        Log_e("get dns cfg fail, ret:%d", rc);
        return EK_COMM_DNS_OTHER_ERR;
    }
    // Stops at a terminator or at reply_len, whichever is first, so neither an unterminated reply
    // nor an untouched empty buffer is read too far.
    std::string text(reply, strnlen(reply, static_cast<size_t>(reply_len)));
    ek_domain_cfg_node parsed[EK_DNS_DOMAIN_NUM];
    const int num = nubra_ek_dns_read_domain_list(text.c_str(), false, parsed);
    if (num < 0) return EK_COMM_DNS_OTHER_ERR;
    lock();
    for (int i = 0; i < num; ++i) ek_domain_info.domain_cfg_list[i] = parsed[i];
    ek_domain_info.domain_cfg_num = num;
    unlock();
    Log_i("dns domain parse num:%d", num);
    for (int i = 0; i < num; ++i) {
        if (parsed[i].module_type == EK_COMM_MODULE_BUTT) continue;
        Log_d("index:%d, type:%d, domain:%s, back;%s, ip1:%s", i, parsed[i].module_type, parsed[i].domain,
              parsed[i].domain_back, parsed[i].ip_num ? parsed[i].ip_cfg_list[0].ip_str : "");
    }
    sg_cfg_loaded = true;
    // Runs on the calling thread, which therefore waits for the name lookups.
    nubar_ek_dns_detect(1);
    lock();
    HAL_Timer_countdown(&ek_domain_info.detect_timer, EK_DNS_DETECT_PERIOD_S);
    unlock();
    return EK_COMM_DNS_OK;
}

uint32_t nubar_ek_dns_detect_due_ms(void) {
    lock();
    const uint32_t due = HAL_Timer_left_ms(&ek_domain_info.detect_timer);
    unlock();
    return due;
}

// A push that has already loaded the previous function may still call it shortly after this
// returns, so that function must stay callable.
void nubar_ek_dns_set_due_notify(void (*fn)(void)) {
    sg_due_notify.store(fn);
}

int nubar_ek_dns_detect(int is_init) {
    // The pass right after the list arrived runs whatever the timer says: otherwise a list that
    // came at a later try would wait a whole period for its first check.
    std::vector<Probe> probes;
    lock();
    if (!is_init && !HAL_Timer_expired(&ek_domain_info.detect_timer)) {
        unlock();
        return 0;
    }
    for (int i = 0; i < ek_domain_info.domain_cfg_num; ++i) {
        const ek_domain_cfg_node &n = ek_domain_info.domain_cfg_list[i];
        if (n.module_type == EK_COMM_MODULE_BUTT) continue;
        Probe p;
        p.node = n;
        p.index = i;
        probes.push_back(p);
    }
    // Set before resolving starts: a periodic call made meanwhile finds the timer running and
    // returns, and a push that sets it to 0 during the lookups is not overwritten by this pass.
    HAL_Timer_countdown(&ek_domain_info.detect_timer, EK_DNS_DETECT_PERIOD_S);
    unlock();

    for (Probe &p : probes) {
        if (p.node.module_type == EK_COMM_MODULE_DURO) continue;  // object storage is never resolved
        char host[256];
        if (p.node.module_type == EK_COMM_MODULE_MQTT) {
            // A name that does not fit is not resolved, and the entry then counts as a failed
            // resolution and keeps its host.
            if (!nubra_ek_dns_format_host(p.node.domain, sg_dev ? sg_dev->product_id : "", host,
                                          sizeof(host)))
                continue;
        } else {
            snprintf(host, sizeof(host), "%.127s", p.node.domain);
        }
        resolve(p, host);
    }

    bool touched = false;
    lock();
    for (Probe &p : probes) {
        ek_domain_cfg_node &n = ek_domain_info.domain_cfg_list[p.index];
        // A push that replaced the entry meanwhile is checked by the next pass.
        if (p.index >= ek_domain_info.domain_cfg_num || n.module_type != p.node.module_type ||
            strcmp(n.domain, p.node.domain) != 0)
            continue;
        // The host this pass gives the module, set once: the server's choice wins over the backup.
        char *want = nullptr;
        // This module has no lookup result, so after the initial pass only a server request can
        // give it a host.
        if (n.module_type == EK_COMM_MODULE_DURO) {
            if (is_init) {
                Log_d("module:%d host:%s", n.module_type, n.domain);
                want = n.domain_back;
            }
        } else if (p.resolved) {
            if (!p.matched.empty()) {
                Log_d("module detect success[%d], addr:%s, host:%s", n.module_type, p.matched.c_str(),
                      n.domain);
                n.domain_change_flag = 0;
                want = n.domain;
            } else {
                Log_w("module:%d host:%s is invaild", n.module_type, n.domain);
                n.domain_change_flag = 1;
                want = n.domain_back;
            }
        }
        // The server's request flag is kept too, so a pushed host that does not resolve yet is
        // tried again by a later pass.
        if (!p.resolved && n.module_type != EK_COMM_MODULE_DURO)
            continue;  // a failed resolution changes nothing
        if (!p.matched.empty()) {
            n.server_req_flag = 0;
        } else if (n.server_req_flag) {
            Log_i("module:%d server change host:%s", n.module_type, n.domain);
            want = n.domain;
        }
        // The |= calls set_host for every module; a short-circuit || would skip the rest after the
        // first change. For MQTT the stored format with its "%s" is passed on, not the name that
        // was resolved.
        if (want) touched |= set_host(n.module_type, want);
    }
    unlock();
    // One write covers all modules, and it comes after the unlock so that a push does not wait for
    // the file.
    if (touched) ek_sys_cfg_file_update();
    return 0;
}
