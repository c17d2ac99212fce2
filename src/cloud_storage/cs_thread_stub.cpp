// Placeholder bodies of the upload threads and the communication thread, so that start, stop
// and the event slots run: the upload threads only wait for the stop, the communication
// thread only drives the event slots. The upload state machine and the communication thread
// replace this file.
#include "cs_controller.h"

#include "cs_event.h"
#include "ekora/device_cloud/nubra_iot_import.h"

namespace {

void idle_until_stop(cs_global_manage_s *m) {
    while (__atomic_load_n(&m->run_cs_flag, __ATOMIC_ACQUIRE)) HAL_SleepMs(10);
}

}  // namespace

extern "C" {

void pth_cs_upload(void *arg) {
    auto *m = static_cast<cs_global_manage_s *>(arg);
    idle_until_stop(m);
    __atomic_fetch_add(&m->thr_upload_exit, static_cast<uint8_t>(1), __ATOMIC_ACQ_REL);
}

void pth_cs_comm(void *arg) {
    auto *m = static_cast<cs_global_manage_s *>(arg);
    for (uint8_t ch = 0; __atomic_load_n(&m->run_cs_flag, __ATOMIC_ACQUIRE); ch = (ch + 1) % CS_CHANNEL_MAX) {
        if (m->vc[ch].is_enabled) nubra_ek_cs_event_process(ch, m);
        HAL_SleepMs(30);
    }
    __atomic_store_n(&m->thr_msg_comm_exit, static_cast<uint8_t>(1), __ATOMIC_RELEASE);
}

}  // extern "C"
