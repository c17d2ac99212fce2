/* A few calls into each library, made from C through the installed headers. */
#include <ekora/cloud_storage/cs_ring_buffer.h>
#include <ekora/cloud_storage/ek_cs.h>
#include <ekora/device_cloud/nubra_iot_export.h>
#include <ekora/fmp4/mr_avio.h>
#include <ekora/media/amf0.h>
#include <ekora/video_sdk/ek_av.h>
#include <ekora/video_sdk/ek_avt_flv_muxer.h>
#include <ekora/video_sdk/ek_sys.h>
#include <ekora/voice_call/hxvoip_os_linux.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

/* Runs small library calls one after another and passes their results to check, which reports a
   failure on standard error and adds to a counter instead of stopping. main turns a non-zero
   counter into exit status 1. The banner check also needs on_log to be installed before
   ek_sys_init runs; the two share their finding through a flag. */
static int failures;
static int banner_seen;

/* The banner ek_sys_init logs names the version the package was found by. */
static bool on_log(const char *message) {
    if (strstr(message, "Ekora C SDK Version " EKORA_PACKAGE_VERSION " ")) banner_seen = 1;
    return true;
}

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "consumer: %s failed\n", what);
        failures++;
    }
}

int main(void) {
    uint8_t buf[16];
    const uint8_t *end = buf + sizeof buf;
    uint8_t *p = amf0_write_number(buf, end, 1.0);
    /* An AMF0 number is a zero marker byte and then the double in big-endian order; 1.0 is 3F F0
       followed by six zero bytes, nine bytes in all. */
    static const uint8_t one[9] = {0x00, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0};
    check(p == buf + 9 && memcmp(buf, one, sizeof one) == 0, "amf0_write_number");

    IOT_Log_Set_Level(eLOG_ERROR);
    check(IOT_Log_Get_Level() == eLOG_ERROR, "IOT_Log_Set_Level");
    Timer t;
    HAL_Timer_init(&t);
    HAL_Timer_countdown_ms(&t, 60000);
    check(!HAL_Timer_expired(&t), "HAL_Timer_countdown_ms");

    iobuf_ctx io;
    check(mr_avio_buf_init(&io, 64) == 0, "mr_avio_buf_init");
    mr_avio_wb32(&io, 0x01020304);
    uint8_t *written = NULL;
    check(mr_avio_get_buf(&io, &written) == 4 && written[0] == 1 && written[3] == 4, "mr_avio_wb32");
    mr_avio_buf_close(&io);

    void *muxer = ek_avt_flv_muxer_init(64 * 1024);
    check(muxer != NULL, "ek_avt_flv_muxer_init");
    ek_avt_flv_muxer_uninit(muxer);

    cs_rb_handle *rb = NULL;
    check(nubra_cs_rb_init(&rb, 4096) == 0 && rb != NULL, "nubra_cs_rb_init");
    if (rb) {
        check(nubra_cs_rb_write(rb, one, sizeof one) >= 0 && nubra_cs_rb_get_used_size(rb) == sizeof one,
              "nubra_cs_rb_write");
        nubra_cs_rb_exit(&rb);
    }

    check(hxvoip_os_linux() != NULL, "hxvoip_os_linux");

    /* The level was set to eLOG_ERROR above, so it goes to eLOG_INFO before the banner is awaited.
       The NULL argument is refused below, yet the banner is still expected from that call. */
    IOT_Log_Set_Level(eLOG_INFO);
    IOT_Log_Set_MessageHandler(on_log);
    check(ek_sys_init(NULL) == EK_ERR_SYS_INIT_PRM_NULL, "ek_sys_init");
    IOT_Log_Set_MessageHandler(NULL);
    check(banner_seen, "the logged version is the package's (" EKORA_PACKAGE_VERSION ")");

    if (failures) return 1;
    puts("consumer: ok");
    return 0;
}
