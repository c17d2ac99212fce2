// Reports one P2P information text to a gateway for tests/integration/test_p2p_info_report.py
// and prints "RESULT <0|1>" when the outcome arrives, or "RC <n>" when the report did not start.
//   info_report_probe HOST PORT PATH PRODUCT DEVICE SECRET (INFO | store:INFO)
#include <event2/event.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ekora/p2p/p2p_info_report.h"

namespace {

event_base *g_base = nullptr;
int g_result = -1;

void on_result(int result) {
    g_result = result;
    event_base_loopexit(g_base, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 8) {
        fprintf(stderr, "usage: %s HOST PORT PATH PRODUCT DEVICE SECRET INFO|store:INFO\n", argv[0]);
        return 2;
    }
    g_base = event_base_new();
    p2p_info_report_params_t params{};
    params.host = argv[1];
    params.port = static_cast<uint16_t>(atoi(argv[2]));
    params.path = argv[3];
    params.client_id_first = argv[4];
    params.client_id_second = argv[5];
    params.key = argv[6];
    params.base = g_base;
    params.timeout_ms = 10000;
    params.retry = 1;
    params.on_result = on_result;
    int rc = prepare_http_connection(&params);
    if (rc == 0) {
        std::string info = argv[7];
        const char *text = info.c_str();
        if (info.rfind("store:", 0) == 0) {
            store_p2p_info(info.c_str() + 6);
            text = nullptr;  // the kept one
        }
        rc = http_report_p2p_info(text);
    }
    if (rc != 0) {
        printf("RC %d\n", rc);
    } else {
        event_base_dispatch(g_base);
        printf("RESULT %d\n", g_result);
    }
    free_http_connection();
    event_base_free(g_base);
    return 0;
}
