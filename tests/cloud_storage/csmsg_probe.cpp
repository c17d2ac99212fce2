// Drives the cloud-recording messages and the service plan against the gateway stand-in for
// tests/integration/test_cs_messages.py: one JSON line per command.
//   csmsg_probe <http|https> <product/device> <secret> <store dir> <command>...
// Commands: ntp | enable:<ch> | gwtimeout:<ms>
//   video:<ch> | videolist | init:<ch> | initlist | image:<ch> | simple:<ch>   (wait for the credentials)
//   report:<ch>:<start>:<stop> | terminate:<ch>:<start>:<stop>   (wait for the answer's mark)
//   termsync:<ch>:<start>:<stop> | event:<ch>:<id>:<start>:<stop>:<pic name> | destroy
//   status_sync:<ch> | status:<ch>:<ms> | nvr:<sync type> (waits until handled) | local:<ch>
//   info:<ch>:<timeout s>:<preset type>
//   key:<ch>:<tries> | keylist:<tries> | initkey:<ch> | initkeylist   (the controller's credential requests)
#include <cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "cs_balance.h"
#include "cs_msg.h"
#include "cs_video.h"
#include "ekora/video_sdk/ek_comm_http.h"
#include "ekora/video_sdk/ek_sys.h"
#include "ekora/video_sdk/ek_time_manage.h"
#include "probe_support.h"
#include "test_support.h"

namespace {

using ek_test::wait_for;

// Reads the flag under the record's own lock, because the waits below poll it while an answer may
// still be filling the record. Works for any record type that has a useable field, so one helper
// serves the video, init segment and image credentials.
template <typename Rec>
bool useable(pthread_mutex_t *lock, const Rec *r) {
    pthread_mutex_lock(lock);
    const bool ok = r->useable != 0;
    pthread_mutex_unlock(lock);
    return ok;
}

// Prints one credential record under a single hold of its lock, so that all fields come from the
// same answer. cJSON copies the strings, so nothing in the output points into the record after the
// unlock. The token is given by its length only.
template <typename Rec>
void add_cred(cJSON *out, pthread_mutex_t *lock, const Rec *r) {
    pthread_mutex_lock(lock);
    cJSON_AddNumberToObject(out, "useable", r->useable);
    cJSON_AddStringToObject(out, "bucket", r->storage_bucket);
    cJSON_AddStringToObject(out, "region", r->storage_region);
    cJSON_AddStringToObject(out, "path", r->storage_path);
    cJSON_AddStringToObject(out, "secret_id", r->secret_id);
    cJSON_AddNumberToObject(out, "token_len", static_cast<double>(strlen(r->token)));
    cJSON_AddStringToObject(out, "url", r->url);
    cJSON_AddNumberToObject(out, "expires", static_cast<double>(r->expires_utc));
    pthread_mutex_unlock(lock);
}

// Nests the plan under its own key, which lets one output line carry two plans, as local does with
// "old" and "new".
void add_plan(cJSON *out, const char *key, const cs_balance_info &p) {
    cJSON *o = cJSON_AddObjectToObject(out, key);
    cJSON_AddNumberToObject(o, "type", p.cs_type);
    cJSON_AddNumberToObject(o, "switch", p.cs_switch);
    cJSON_AddNumberToObject(o, "days", p.cs_days);
}

// An acquire load, so that whatever was written before a release store of the state is visible too
// once the new state is seen. The waits for a report or terminate answer poll through it.
template <typename Msg>
cs_msg_state_e state_of(Msg *m) {
    return __atomic_load_n(&m->state, __ATOMIC_ACQUIRE);
}

// A report or terminate message queued on the channel's list, as the communication thread does.
template <typename Msg>
Msg *queue_msg(sta_list *list, int ch, int64_t start, int64_t stop, char *token) {
    // Returns null when the list has no node to give. Otherwise the message lives inside the
    // list's node, so the returned pointer is good only until that node is popped.
    void *data = nullptr;
    sta_node_index i = sta_list_node_new(list, &data);
    if (i < 0) return nullptr;
    auto *m = static_cast<Msg *>(data);
    memset(m, 0, sizeof(*m));
    m->start = start;
    m->stop = stop;
    m->chl_index = static_cast<int8_t>(ch);
    // Copies a fixed 41 bytes whatever the token's length, so the caller's buffer must be at least
    // that long; the one in main has 48, zero-filled.
    memcpy(m->token, token, 41);
    // Set before the push and before the request is sent: the caller takes any other state as the
    // answer's mark, and a zeroed state could end its wait too early.
    m->state = CS_MSG_STATE_WAIT_RESP;
    sta_list_tail_push(list, i);
    return m;
}

}  // namespace

int main(int argc, char **argv) {
    // Four fixed arguments are required and commands start at argv[5]. With no command the probe
    // only sets up and tears down.
    if (argc < 5) return 2;
    cs_probe::Device dev(argv, EK_eLOG_WARN);
    if (dev.error) return dev.error;
    void *handle = dev.handle;
    // The typed view of the same handle, needed to change the gateway time-out and to look at the
    // list of running requests.
    auto *h = static_cast<ek_comm_http_handle *>(handle);

    auto m = std::make_unique<cs_global_manage_s>();
    // Zeroing gives every credential record useable 0 and clears the list flags. It has to come
    // before the mutexes and lists are set up, as it would wipe them.
    memset(m.get(), 0, sizeof(*m));
    m->comm_handle = handle;
    pthread_mutex_init(&m->vc_lock, nullptr);
    // Sets up by hand the locks and message lists that the commands touch on each channel. No
    // recording threads are started here, so the probe itself queues and removes the messages.
    for (int ch = 0; ch < CS_CHANNEL_MAX; ++ch) {
        cs_video_channel_s &vc = m->vc[ch];
        vc.chl_id = static_cast<uint8_t>(ch);
        cs_video_manage_s &vm = vc.video_manage;
        pthread_mutex_init(&vm.duro_video_lock, nullptr);
        pthread_mutex_init(&vm.duro_init_mp4_lock, nullptr);
        pthread_mutex_init(&vm.copy_httpc_m.lock, nullptr);
        pthread_mutex_init(&vc.event_manage.duro_image_info.lock, nullptr);
        pthread_mutex_init(&vc.event_manage.duro_simple_image_info.lock, nullptr);
        sta_list_init(&vm.cs_report_msg_list, CS_MSG_LIST_NUM, sizeof(cs_report_msg), nullptr);
        sta_list_init(&vm.cs_terminate_msg_list, CS_MSG_LIST_NUM, sizeof(cs_ternimate_msg), nullptr);
    }
    // Published only once every channel's locks and lists are ready, since code reached through
    // this pointer may use them at once.
    nubra_ek_cs_set_manage(m.get());
    cs_replies_open();

    // Commands run in order on one shared manager, so later ones build on earlier ones: terminate,
    // for example, sends the session key that a video command obtained.
    for (int i = 5; i < argc; ++i) {
        const std::string cmd = argv[i];
        const std::vector<std::string> a = cs_probe::split(cmd);
        // The second field is not a channel in every command. For gwtimeout:5000 ch becomes 5000,
        // and the mask below turns it into 5000 & 3 = 0, so vm and em still point at a real
        // channel although that command uses neither.
        const int ch = a.size() > 1 ? atoi(a[1].c_str()) : 0;
        cs_video_manage_s *vm = &m->vc[ch & 3].video_manage;
        cs_event_manage_s *em = &m->vc[ch & 3].event_manage;
        cJSON *out = cJSON_CreateObject();
        cJSON_AddStringToObject(out, "cmd", cmd.c_str());
        // Made afresh for each command and printed with its result, so the test can match it with
        // the request. Commands that are not handed the token print it as well.
        char token[48] = {};
        nubar_ek_create_client_token(token);
        int rc = 0;
        if (a[0] == "ntp") {
            rc = nubra_ek_tm_update_ntp_time_sync(handle, 1, 5000);
        } else if (a[0] == "enable") {
            m->vc[ch].is_enabled = 1;
        } else if (a[0] == "gwtimeout") {
            h->timeout_ms = static_cast<uint32_t>(atoi(a[1].c_str()));
        } else if (a[0] == "video" || a[0] == "init") {
            const bool video = a[0] == "video";
            rc = video ? nubra_ek_cs_upload_create_video(static_cast<uint8_t>(ch), handle, token)
                       : nubra_ek_cs_create_init_mp4(static_cast<uint8_t>(ch), handle, token);
            // Until the credentials arrive or the request has ended without them.
            wait_for([&] {
                return (video ? useable(&vm->duro_video_lock, &vm->duro_video_info)
                              : useable(&vm->duro_init_mp4_lock, &vm->duro_init_mp4_info)) ||
                       sta_list_free_num(&h->httpc_list) == 0;
            });
            // Read again after the wait, because the wait can also end without credentials. The
            // record is printed either way, and "got" tells the two outcomes apart.
            bool got = video ? useable(&vm->duro_video_lock, &vm->duro_video_info)
                             : useable(&vm->duro_init_mp4_lock, &vm->duro_init_mp4_info);
            cJSON_AddBoolToObject(out, "got", got);
            if (video) {
                add_cred(out, &vm->duro_video_lock, &vm->duro_video_info);
                cJSON_AddStringToObject(out, "session_key", vm->duro_video_info.session_key);
                cJSON_AddStringToObject(out, "stream_name", vm->duro_video_info.stream_name);
                cJSON_AddNumberToObject(out, "conn", vm->copy_httpc_m.en_status);
            } else {
                add_cred(out, &vm->duro_init_mp4_lock, &vm->duro_init_mp4_info);
            }
        } else if (a[0] == "videolist" || a[0] == "initlist") {
            const bool video = a[0] == "videolist";
            rc = video ? nubra_ek_cs_create_video_list(handle, token)
                       : nubra_ek_cs_create_init_mp4_list(handle, token);
            // The list flag is set at the end of every answer that applied an element.
            auto flag = [&] {
                // The list flags belong to the manager and not to a channel, so they have their
                // own lock, apart from those of the records.
                pthread_mutex_lock(&m->vc_lock);
                bool f = video ? m->chl_video_upload_vaild : m->chl_init_mp4_vaild;
                pthread_mutex_unlock(&m->vc_lock);
                return f;
            };
            wait_for([&] { return flag() || sta_list_free_num(&h->httpc_list) == 0; });
            bool got = flag();
            cJSON_AddBoolToObject(out, "got", got);
            cJSON *chans = cJSON_AddArrayToObject(out, "channels");
            // Lists every channel, including those the answer did not name; their own useable
            // value shows whether they hold credentials.
            for (int c = 0; c < CS_CHANNEL_MAX; ++c) {
                cs_video_manage_s *v = &m->vc[c].video_manage;
                cJSON *o = cJSON_CreateObject();
                if (video) {
                    add_cred(o, &v->duro_video_lock, &v->duro_video_info);
                    cJSON_AddNumberToObject(o, "conn", v->copy_httpc_m.en_status);
                } else {
                    add_cred(o, &v->duro_init_mp4_lock, &v->duro_init_mp4_info);
                }
                cJSON_AddItemToArray(chans, o);
            }
            pthread_mutex_lock(&m->vc_lock);
            // Without this reset the next list command would see the old flag and stop waiting
            // before its own answer came.
            m->chl_video_upload_vaild = m->chl_init_mp4_vaild = 0;
            pthread_mutex_unlock(&m->vc_lock);
        } else if (a[0] == "image" || a[0] == "simple") {
            // Both image kinds use the same record type, so only the record and the request call
            // differ; the wait and the output are shared.
            duro_upload_image_info_s *rec =
                a[0] == "image" ? &em->duro_image_info : &em->duro_simple_image_info;
            rc = a[0] == "image"
                     ? nubra_ek_cs_create_image(static_cast<uint8_t>(ch), handle, rec, token)
                     : nubra_ek_cs_create_simple_image(static_cast<uint8_t>(ch), handle, rec, token);
            wait_for([&] { return useable(&rec->lock, rec) || sta_list_free_num(&h->httpc_list) == 0; });
            cJSON_AddBoolToObject(out, "got", useable(&rec->lock, rec));
            add_cred(out, &rec->lock, rec);
        } else if (a[0] == "report" || a[0] == "terminate") {
            // For report:0:1000:2000 the fields give channel 0, start 1000 and stop 2000.
            const int64_t start = atoll(a[2].c_str()), stop = atoll(a[3].c_str());
            cs_msg_state_e st = CS_MSG_STATE_IDLE;
            if (a[0] == "report") {
                // Queued before the request goes out, because the answer may be marked on the
                // message before the call has even returned.
                auto *msg = queue_msg<cs_report_msg>(&vm->cs_report_msg_list, ch, start, stop, token);
                rc = nubra_ek_cs_upload_report(static_cast<uint8_t>(ch), handle, token, start, stop, msg);
                // A request that failed to start gets no answer, so waiting for one would only run
                // into the time limit.
                if (rc == 0) wait_for([&] { return state_of(msg) != CS_MSG_STATE_WAIT_RESP; });
                // The state must be read before the pop, which gives the message's node back to
                // the list. Each command removes its own message, so the head is the one queued
                // above.
                st = state_of(msg);
                sta_list_head_pop(&vm->cs_report_msg_list);
            } else {
                auto *msg = queue_msg<cs_ternimate_msg>(&vm->cs_terminate_msg_list, ch, start, stop, token);
                char session[768];
                pthread_mutex_lock(&vm->duro_video_lock);
                // Copied out so that the lock is not held during the request. The key is the one
                // stored by an earlier video command, or zeros if none arrived.
                memcpy(session, vm->duro_video_info.session_key, sizeof(session));
                pthread_mutex_unlock(&vm->duro_video_lock);
                rc = nubra_ek_cs_upload_terminate(static_cast<uint8_t>(ch), handle, token, session, start,
                                                  stop, msg);
                if (rc == 0) wait_for([&] { return state_of(msg) != CS_MSG_STATE_WAIT_RESP; });
                st = state_of(msg);
                sta_list_head_pop(&vm->cs_terminate_msg_list);
            }
            cJSON_AddNumberToObject(out, "state", st);
        } else if (a[0] == "termsync") {
            // The sync call takes only the channel and the manager, so the times travel through
            // the channel's own fields.
            vm->terminal_start = strtoull(a[2].c_str(), nullptr, 10);
            vm->terminal_end = strtoull(a[3].c_str(), nullptr, 10);
            rc = nubra_ek_cs_upload_terminate_sync(static_cast<uint8_t>(ch), m.get());
        } else if (a[0] == "event") {
            cs_event_info_s ev{};
            ev.id = atoi(a[2].c_str());
            ev.start_time = atoll(a[3].c_str());
            ev.stop_time = atoll(a[4].c_str());
            // The name may hold ':' itself: everything after the fifth field.
            size_t at = 0;
            // Steps past five colons. In event:0:7:100:200:a:b.jpg they stand at 5, 7, 9, 13 and
            // 17, so at ends as 18 and the name is "a:b.jpg", which the split fields would have
            // cut in two.
            for (int k = 0; k < 5; ++k) at = cmd.find(':', at) + 1;
            // A name longer than the field is cut to fit and still ends in a null.
            snprintf(ev.pic_name, sizeof(ev.pic_name), "%s", cmd.substr(at).c_str());
            rc = nubra_ek_cs_event_report(static_cast<uint8_t>(ch), handle, &ev);
        } else if (a[0] == "key") {
            rc = nubra_ek_cs_get_duro_video_key(static_cast<uint8_t>(ch), m.get(), atoi(a[2].c_str()));
        } else if (a[0] == "keylist") {
            rc = nubra_ek_cs_get_duro_video_list_key(m.get(), atoi(a[1].c_str()));
        } else if (a[0] == "initkey" || a[0] == "initkeylist") {
            rc = a[0] == "initkey" ? nubra_ek_cs_get_init_mp4_key(static_cast<uint8_t>(ch), m.get())
                                   : nubra_ek_cs_get_init_mp4_list_key(m.get());
            cJSON *chans = cJSON_AddArrayToObject(out, "channels");
            for (auto &vc : m->vc) {
                cJSON *o = cJSON_CreateObject();
                cJSON_AddStringToObject(o, "name", vc.video_manage.init_mp4_file_name);
                cJSON_AddStringToObject(o, "url", vc.video_manage.init_mp4_full_url);
                cJSON_AddItemToArray(chans, o);
            }
        } else if (a[0] == "destroy") {
            rc = nubar_ek_cs_destroy(5000);
        } else if (a[0] == "status_sync") {
            cs_balance_info p{};
            rc = cs_get_balance_http_sync(static_cast<uint8_t>(ch), &p);
            add_plan(out, "plan", p);
        } else if (a[0] == "status") {
            rc = cs_get_balance_http(static_cast<uint8_t>(ch), static_cast<uint32_t>(atoi(a[2].c_str())), 1);
        } else if (a[0] == "nvr") {
            rc = _cs_request_balance(static_cast<cs_balance_sync_type_e>(atoi(a[1].c_str())));
            // Waits for the pending count to reach zero only if the request was accepted, so false
            // means either refused or not handled in time.
            cJSON_AddBoolToObject(out, "handled",
                                  rc == 0 && wait_for([] { return cs_balance_pending_num() == 0; }));
        } else if (a[0] == "local") {
            cs_balance_info o{}, n{};
            // Starts at -1 so that the output shows whether the call wrote it.
            int32_t upd = -1;
            rc = cs_get_balance_http_local(static_cast<uint8_t>(ch), &o, &n, &upd);
            add_plan(out, "old", o);
            add_plan(out, "new", n);
            cJSON_AddNumberToObject(out, "update", upd);
        } else if (a[0] == "info") {
            ek_cs_balance_info_s bi{};
            // The type is preset before the call, so the test can see whether the call replaced
            // it. In info:0:5:2 the time-out is 5 s and the preset type 2.
            bi.cs_type = static_cast<ek_cs_type_e>(atoi(a[3].c_str()));
            rc = nubra_ek_cs_get_balance_info(static_cast<uint8_t>(ch), &bi,
                                              static_cast<uint32_t>(atoi(a[2].c_str())));
            cJSON_AddNumberToObject(out, "type", bi.cs_type);
            cJSON_AddNumberToObject(out, "switch", bi.cs_switch);
            cJSON_AddNumberToObject(out, "days", bi.cs_days);
        } else {
            // An unknown command is reported through rc and does not stop the ones after it.
            rc = -9999;
        }
        cJSON_AddNumberToObject(out, "rc", rc);
        cJSON_AddStringToObject(out, "token", token);
        cs_probe::print_json(out);
    }
    // The device stops first, so that its work has ended before the reply handling, the manager
    // pointer and the lists it may use are taken away. The pointer is cleared before m is freed on
    // return.
    dev.stop();
    cs_replies_close();
    nubra_ek_cs_set_manage(nullptr);
    for (auto &vc : m->vc) {
        sta_list_destroy(&vc.video_manage.cs_report_msg_list);
        sta_list_destroy(&vc.video_manage.cs_terminate_msg_list);
    }
    // Failed commands do not change the exit code; the test has to read each line's rc.
    return 0;
}
