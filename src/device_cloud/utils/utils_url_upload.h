#ifndef NUBRA_UTILS_URL_UPLOAD_H_
#define NUBRA_UTILS_URL_UPLOAD_H_

/* Sends one body by URL with PUT or POST and reads the answer. */

#include <stdint.h>

#include "utils_url_download.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef HTTPUrlHandle HTTPUrlUploadHandle;

void *nubra_url_upload_init(const char *url, uint32_t content_len);

/* method: HTTP_PUT or HTTP_POST. An https URL goes over TLS verified against
 * the deployment's root certificate. */
int nubra_url_upload_connect(void *handle, int method);
int nubra_url_upload_body(void *handle, char *data, uint32_t data_len, uint32_t timeout_ms);
int nubra_url_upload_recv_response(void *handle, char *response, uint32_t response_len, uint32_t timeout_ms);
int nubra_url_upload_deinit(void *handle);

#ifdef __cplusplus
}
#endif

#endif /* NUBRA_UTILS_URL_UPLOAD_H_ */
