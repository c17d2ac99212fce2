/* Stand-ins for SDK parts this build does not have yet (see CMakeLists.txt): the demo then
 * runs without them and says so once. */
#include "demo.h"
#include "ekora/device_cloud/nubra_iot_export_log.h"

#ifndef EK_DEMO_HAVE_AVT
int av_talk_init() {
    Log_w("this build has no AV transport: no live view, talk-back or downloads");
    return -1;
}
void av_talk_exit() {}
#endif

#ifndef EK_DEMO_HAVE_CS
int cloud_storage_init() {
    Log_w("this build has no cloud storage: no event recording");
    return -1;
}
int cloud_storage_exit() {
    return 0;
}
#endif
