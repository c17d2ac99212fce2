// Firmware fetch: a ranged URL download read in pieces, its HTTP results told as OTA codes.
#include <new>

#include "nubra_iot_export_error.h"
#include "nubra_iot_export_log.h"
#include "nubra_iot_import.h"
#include "services/ota/ota_internal.h"
#include "utils_url_download.h"

namespace {

struct OTAFetch {
    void *download;
    bool fetched;  // a piece was asked for: the response is being read
};

}  // namespace

void *ofc_Init(const char *url, uint32_t offset, uint32_t size) {
    void *download = nubra_url_download_init(url, offset, size);
    if (!download) return nullptr;
    auto *f = static_cast<OTAFetch *>(HAL_Malloc(sizeof(OTAFetch)));
    if (!f) {
        nubra_url_download_deinit(download);
        return nullptr;
    }
    *f = OTAFetch{download, false};
    return f;
}

int nubra_ofc_connect(void *handle) {
    POINTER_SANITY_CHECK(handle, NUBRA_ERR_INVAL);
    // An http URL is fetched as it says; an https URL over TLS, its server checked.
    return nubra_url_download_connect(static_cast<OTAFetch *>(handle)->download, 1);
}

int nubra_ofc_fetch(void *handle, char *buf, uint32_t bufLen, uint32_t timeout_s) {
    POINTER_SANITY_CHECK(handle, NUBRA_ERR_INVAL);
    auto *f = static_cast<OTAFetch *>(handle);
    // The body already ended: asking again would wait for a response that never comes.
    if (f->fetched && !static_cast<HTTPUrlDownloadHandle *>(f->download)->http_data.is_more) {
        Log_e("firmware body ended before the announced size");
        return IOT_OTA_ERR_FETCH_FAILED;
    }
    f->fetched = true;
    const int rc = nubra_url_download_fetch(f->download, buf, bufLen, timeout_s);
    switch (rc) {
        case NUBRA_ERR_HTTP_TIMEOUT:
            return IOT_OTA_ERR_FETCH_TIMEOUT;
        case NUBRA_ERR_HTTP_NOT_FOUND:
            return IOT_OTA_ERR_FETCH_NOT_EXIST;
        case NUBRA_ERR_HTTP_AUTH:
            return IOT_OTA_ERR_FETCH_AUTH_FAIL;
        default:
            return rc;
    }
}

int nubra_ofc_deinit(void *handle) {
    if (!handle) return 0;
    auto *f = static_cast<OTAFetch *>(handle);
    nubra_url_download_deinit(f->download);
    HAL_Free(f);
    return 0;
}
