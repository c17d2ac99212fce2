// Drives the device-cloud library from the integration tests: one exchange per
// run, results on standard output as "key=value" lines, bodies into files.
//
//   dc_probe get URL [--ca FILE] [--buf N] [--timeout MS] [--out FILE]
//   dc_probe download URL OFFSET SIZE [--https] [--buf N] [--timeout S] [--out FILE]
//   dc_probe upload URL FILE [--post] [--timeout MS]
//   dc_probe dynreg DEVICE_INFO_FILE   (registers, then rewrites the file with the issued secret)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "nubra_iot_export.h"
#include "tool_support.h"
#include "utils_httpc.h"
#include "utils_url_download.h"
#include "utils_url_upload.h"

namespace {

// Turns one command line into one library exchange and reports it as text. main sets the log
// level, parse splits the arguments into positionals and options held in Args, and the matching
// cmd_ function runs its calls in order, stopping at the first error code. A library failure is
// part of the printed result and the process still exits with 0; exit status 2 means missing
// arguments or an unknown command. Received bodies are gathered in memory and written by spill
// after the connection is closed.
struct Args {
    std::vector<std::string> pos;
    std::map<std::string, std::string> opt;
    std::string get(const std::string &k, const std::string &def = "") const {
        auto it = opt.find(k);
        return it == opt.end() ? def : it->second;
    }
    // Text that is not a number gives 0, not def, because the strtol result is taken as it is; def
    // stands in just when the option is absent.
    long num(const std::string &k, long def) const {
        return opt.count(k) ? strtol(opt.at(k).c_str(), nullptr, 10) : def;
    }
};

Args parse(int argc, char **argv) {
    Args a;
    for (int i = 2; i < argc; ++i) {
        std::string s = argv[i];
        if (s.rfind("--", 0) == 0) {
            // An option takes the next argument as its value unless that one starts with two
            // dashes: in "--https --buf 512", https becomes "1" and buf "512". A bare flag must
            // therefore not stand right before a positional, which it would take as its value.
            std::string v = (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) ? argv[++i] : "1";
            a.opt[s.substr(2)] = v;
        } else {
            a.pos.push_back(s);
        }
    }
    return a;
}

void spill(const std::string &path, const std::string &data) {
    if (!path.empty()) tool::write_file(path, data);
}

int cmd_get(const Args &a) {
    if (a.pos.empty()) return 2;
    const std::string url = a.pos[0];
    // The certificate text stays in this local for the whole exchange, since the client is handed
    // a pointer into it. Giving --ca also switches the port to HTTPS_PORT.
    const std::string ca = a.opt.count("ca") ? tool::read_text(a.get("ca")) : "";
    std::vector<char> buf(static_cast<size_t>(a.num("buf", 1024)));
    HTTPClient c{};
    HTTPClientData d{};
    d.response_buf = buf.data();
    d.response_buf_len = static_cast<int>(buf.size());
    int rc = nubra_http_client_common(&c, url.c_str(), a.opt.count("ca") ? HTTPS_PORT : HTTP_PORT,
                                      a.opt.count("ca") ? ca.c_str() : nullptr, HTTP_GET, &d);
    std::string body;
    int calls = 0;
    int before = 0;
    while (rc == 0) {
        rc = nubra_http_recv_data(&c, static_cast<uint32_t>(a.num("timeout", 3000)), &d);
        ++calls;
        if (rc != 0) break;
        // The counts say how many bytes this call brought: the body may hold NULs.
        int now = d.response_content_len - d.retrieve_len;
        // With a length of 2500 and 1476 still to come, now is 1024; if 452 remain after the next
        // call, now is 2048 and again 1024 bytes are appended.
        body.append(d.response_buf, static_cast<size_t>(now - before));
        before = now;
        if (!d.is_more) break;
    }
    nubra_http_client_close(&c);
    spill(a.get("out"), body);
    printf("rc=%d\ncode=%d\ncalls=%d\nlen=%zu\ncounted=%d\n", rc, c.response_code, calls, body.size(),
           d.response_content_len - d.retrieve_len);
    return 0;
}

int cmd_download(const Args &a) {
    if (a.pos.size() < 3) return 2;
    const std::string url = a.pos[0];
    void *h = nubra_url_download_init(url.c_str(), static_cast<uint32_t>(std::stoul(a.pos[1])),
                                      static_cast<uint32_t>(std::stoul(a.pos[2])));
    if (!h) {
        printf("rc=init\n");
        return 0;
    }
    // The download calls take an untyped pointer; the cast gives access to is_more, which ends the
    // loop below.
    auto *handle = static_cast<HTTPUrlDownloadHandle *>(h);
    int rc = nubra_url_download_connect(h, a.opt.count("https") ? 1 : 0);
    std::vector<char> buf(static_cast<size_t>(a.num("buf", 1024)));
    std::string body;
    int fetches = 0;
    while (rc == 0) {
        int n = nubra_url_download_fetch(h, buf.data(), static_cast<uint32_t>(buf.size()),
                                         static_cast<uint32_t>(a.num("timeout", 3)));
        ++fetches;
        if (n < 0) {
            rc = n;
            break;
        }
        body.append(buf.data(), static_cast<size_t>(n));
        if (!handle->http_data.is_more) break;
    }
    nubra_url_download_deinit(h);
    spill(a.get("out"), body);
    printf("rc=%d\nfetches=%d\nlen=%zu\n", rc, fetches, body.size());
    return 0;
}

int cmd_upload(const Args &a) {
    if (a.pos.size() < 2) return 2;
    const std::string url = a.pos[0];
    std::string data = tool::read_text(a.pos[1]);
    void *h = nubra_url_upload_init(url.c_str(), static_cast<uint32_t>(data.size()));
    if (!h) {
        printf("rc=init\n");
        return 0;
    }
    const uint32_t timeout = static_cast<uint32_t>(a.num("timeout", 3000));
    int rc = nubra_url_upload_connect(h, a.opt.count("post") ? HTTP_POST : HTTP_PUT);
    // Each step runs only if the one before returned 0, so the printed rc belongs to the first
    // step that failed.
    if (rc == 0) rc = nubra_url_upload_body(h, data.data(), static_cast<uint32_t>(data.size()), timeout);
    // Zeroed so that the reply prints as an empty string when the response step is not reached.
    char reply[256] = {0};
    if (rc == 0) rc = nubra_url_upload_recv_response(h, reply, sizeof(reply), timeout);
    // Read before the deinit call, after which the handle must no longer be touched.
    int code = static_cast<HTTPUrlUploadHandle *>(h)->http.response_code;
    nubra_url_upload_deinit(h);
    printf("rc=%d\ncode=%d\nreply=%s\n", rc, code, reply);
    return 0;
}

int cmd_dynreg(const Args &a) {
    if (a.pos.empty()) return 2;
    const std::string path = a.pos[0];
    DeviceInfo info;
    int rc = HAL_GetDevInfoFromFile(path.c_str(), &info);
    if (rc != 0) {
        printf("rc=%d\nstep=read\n", rc);
        return 0;
    }
    DeviceInfo before = info;
    rc = IOT_DynReg_Device(&info);
    int saved = -1;
    if (rc == 0) {
        // The path is set first, then the record is saved; saved stays -1 when registration
        // failed, as neither call runs then.
        saved = HAL_SetDevInfoFile(path.c_str());
        if (saved == 0) saved = HAL_SetDevInfo(&info);
    }
    const bool untouched = memcmp(&before, &info, sizeof(info)) == 0;
    printf("rc=%d\nsaved=%d\nuntouched=%d\n", rc, saved, untouched ? 1 : 0);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: dc_probe get|... ARGS\n");
        return 2;
    }
    IOT_Log_Set_Level(eLOG_DEBUG);
    Args a = parse(argc, argv);
    std::string cmd = argv[1];
    if (cmd == "get") return cmd_get(a);
    if (cmd == "download") return cmd_download(a);
    if (cmd == "upload") return cmd_upload(a);
    if (cmd == "dynreg") return cmd_dynreg(a);
    fprintf(stderr, "unknown command %s\n", cmd.c_str());
    return 2;
}
