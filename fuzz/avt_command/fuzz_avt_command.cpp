// Viewer command texts as a viewer may send them, answered by an application whose names,
// file names and extra texts come from the input too: every reply is one JSON document and
// every buffer handed over is released.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <string>

#include "av/ek_avt_command.h"
#include "cJSON.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"
#include "fuzz_check.h"

namespace {

std::string g_text;  // what the application answers with
int g_lent;          // buffers handed to the SDK and not yet released

void release(void *, size_t) {
    --g_lent;
}
void release_list(void *list) {
    free(list);
}

ek_cm_memory_s lend() {
    ++g_lent;
    return ek_cm_memory_s{reinterpret_cast<uint8_t *>(&g_text[0]), g_text.size(), release};
}

int on_command(ek_avt_command_type_e type, uint32_t, uint32_t, ek_avt_video_res_type_e, void *arg) {
    switch (type) {
        case EK_AVT_COMMAND_PLAYBACK_QUERY_DAY: {
            auto *q = static_cast<ek_cm_query_rd_by_day_s *>(arg);
            auto *l = static_cast<ek_cm_pb_list_s *>(
                malloc(sizeof(ek_cm_pb_list_s) + sizeof(ek_cm_time_fragment_s)));
            l->count = 1;
            l->fragments[0] = {0xffffffffu, UINT64_MAX, 0};
            q->rd_array = l;
            q->free_fn = release_list;
            break;
        }
        case EK_AVT_COMMAND_CHN_NAME:
            static_cast<ek_avt_chn_name_param_s *>(arg)->name = lend();
            break;
        case EK_AVT_COMMAND_QUERY_FILE_LIST: {
            auto *q = static_cast<ek_cm_query_file_list_s *>(arg);
            auto *l = static_cast<ek_cm_file_list_s *>(
                calloc(1, sizeof(ek_cm_file_list_s) + sizeof(ek_cm_file_info_s)));
            l->count = 1;
            std::memcpy(l->files[0].file_name, g_text.data(),
                        std::min(g_text.size(), sizeof l->files[0].file_name));
            l->files[0].extra_info = lend();
            q->file_array = l;
            q->free_fn = release_list;
            break;
        }
        case EK_AVT_COMMAND_USR_DATA:
            static_cast<ek_avt_usr_data_parm_s *>(arg)->dst = lend();
            break;
        default:
            break;
    }
    return 0;
}

void check_reply(data_frame_t &r, bool json) {
    if (!r.frame_buf) return;
    if (json) {
        const char *end = nullptr;
        cJSON *j =
            cJSON_ParseWithLengthOpts(reinterpret_cast<const char *>(r.frame_buf), r.frame_size, &end, 0);
        CHECK(j != nullptr && end == reinterpret_cast<const char *>(r.frame_buf) + r.frame_size);
        cJSON_Delete(j);
    }
    r.buf_free_fn(r.frame_buf, r.frame_size);
}

}  // namespace

// Input: the command text, a NUL, then the application's text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    IOT_Log_Set_Level(eLOG_DISABLE);
    const char *text = reinterpret_cast<const char *>(data);
    const size_t cut = strnlen(text, size);
    const std::string command(text, cut);
    g_text.assign(cut < size ? text + cut + 1 : "", cut < size ? size - cut - 1 : 0);
    ek_avt_init_parm_s init{};
    init.ek_avt_recv_command_cb = on_command;
    int len = 0;
    const char *action = nubra_avt_url_string_parse(command.c_str(), "action", &len);
    if (!action) return 0;
    data_frame_t r{};
    nubra_avt_inner_command_process(0, 0, action, len, &r, &init);
    check_reply(r, true);
    nubra_avt_outer_command_process(0, 0, action, len, &r, &init);
    check_reply(r, false);  // the application's own text
    CHECK(g_lent == 0);
    return 0;
}
