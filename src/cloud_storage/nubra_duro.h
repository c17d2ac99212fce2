// Object-storage client: signed requests that write recordings and pictures
// into the bucket with the temporary credentials the cloud hands out.
//
// Every request carries
//   Authorization: n-sign-algorithm=sha1&n-ak=<id>&n-sign-time=<t>;<t+3600>
//                  &n-key-time=<t>;<t+3600>&n-header-list=<a;b;..>
//                  &n-url-param-list=<p;..>&n-signature=<40 hex>
//   x-duro-security-token: <token>
// where the signature is HMAC-SHA1(HMAC-SHA1(secret key, key time) as hex,
// "sha1\n<key time>\n<SHA-1 of the request text>\n") and the request text is
//   <method>\n<path>\n<param=value&..>\n<header=value&..>\n
// with names lowercased and values percent-encoded.
//
// Results: 0 success; NUBRA_ERR_INVAL (-1002) for a bad argument or a value
// from the cloud that may not go into a URL or a header (nothing is sent);
// NUBRA_ERR_HTTP_CONN (-8) for connect and answer failures; send errors of the
// HTTP client as they are (NUBRA_ERR_HTTP_CLOSED -3 among them); 1 where noted.
#ifndef CLOUD_STORAGE_NUBRA_DURO_H_
#define CLOUD_STORAGE_NUBRA_DURO_H_

#include <stddef.h>
#include <stdint.h>

#include "duro_types.h"
#include "utils_httpc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DURO_MULTIPART_MAX 16

typedef struct {
    char bucket[64];
    char key[128];
    char upload_id[128];
    char etag_list[DURO_MULTIPART_MAX][64]; /* part n at index n - 1 */
} multipart_info;

typedef struct {
    const char *key;
    const char *val; /* NULL: the name alone, as "name=" */
} kvp;

/* Picture PUT with a known length: head, slices, end (the end always closes). */
int duro_upload_head(HTTPClient *client, const nubra_duro_params *params, const char *file_name, int len);
int duro_upload_slice(HTTPClient *client, const char *data, int len);
int duro_upload_end(HTTPClient *client);

/* Chunked PUT fed from the caller's buffer; a healthy connection is kept for
 * the next request of the same client, any error closes and clears it. */
int duro_upload_head_chunked(HTTPClient *client, const nubra_duro_params *params, const char *file_name);
int duro_upload_slice_chunked(HTTPClient *client, const char *data, int len);
int duro_upload_end_chunked(HTTPClient *client);
/* The same, with the ETag the storage answered (its quotes removed; empty when there was
 * none) in etag, of cap bytes. */
int duro_upload_end_chunked_etag(HTTPClient *client, char *etag, size_t cap);

/* Whole buffer in one PUT on a client of its own. */
int duro_upload_file(const nubra_duro_params *params, const char *file_name, const char *data, int len);

/* Server-side copy of src to dst with the metadata replaced; 1 for a null
 * argument. The connection is kept after success. */
int duro_copy(HTTPClient *client, const nubra_duro_params *params, const duro_meta_info *meta_info,
              const char *dst, const char *src);
/* The same, and the copy must be of the object whose ETag src_etag is (what its upload was
 * answered): a temporary name is used again and again, and a late request of an earlier
 * upload may have stored another object under it meanwhile. DURO_COPY_OTHER_SOURCE when the
 * copy's result names another ETag (dst then holds that other object); unchecked when either
 * ETag is unknown (src_etag null or empty, or none in the result). */
#define DURO_COPY_OTHER_SOURCE 2
int duro_copy_checked(HTTPClient *client, const nubra_duro_params *params, const duro_meta_info *meta_info,
                      const char *dst, const char *src, const char *src_etag);

int duro_delete(const nubra_duro_params *params, const char *file_name);

/* Multipart upload of at most DURO_MULTIPART_MAX parts. init gives 1 when the
 * answer has no UploadId, tail 1 when it has no ETag. */
int duro_upload_part_init(const nubra_duro_params *params, multipart_info *info, const char *file_name);
int duro_upload_part_head(HTTPClient *client, const nubra_duro_params *params, const multipart_info *info,
                          const char *file_name, int part_number, int len);
int duro_upload_part_tail(HTTPClient *client, const nubra_duro_params *params, multipart_info *info,
                          int part_number);
int duro_upload_part_finish(const nubra_duro_params *params, const multipart_info *info,
                            const char *file_name, int part_count);

/* Takes Bucket, Key and UploadId from the answer to a multipart init (head
 * and body as read); 1 without an UploadId. */
int duro_parse_upload_init(const char *answer, multipart_info *info);

/* Whether the answer to a copy (head and body as read, already a 2xx) says the object was
 * stored: its body is the copy's result document. 0, or NUBRA_ERR_HTTP for an empty body, an
 * error document, or any other body. */
int duro_parse_copy_answer(const char *answer);

/* Both time-outs in ms when both are non-zero, else both 3000. */
void nubra_set_duro_transfer_time(uint32_t upload_timeout_ms, uint32_t reply_timeout_ms);

/* PEM root certificate of the object storage's TLS endpoints. */
const char *duro_https_ca_get(void);

/* ---- pieces the requests are built from ---- */

/* Percent-encodes `in` into out (letters, digits, "-._~" kept, space as %20).
 * The length written, or -1 when it does not fit in `cap` (with its terminator). */
int duro_encode_value(const char *in, char *out, size_t cap);

/* Writes the Authorization header line (without CRLF) for a request at cloud
 * time `now_sec`. 0, or NUBRA_ERR_INVAL when a text does not fit or the key
 * cannot be used. */
int duro_calc_auth(const nubra_duro_params *params, const char *method, const char *file_name,
                   const kvp *url_params, int url_param_count, const kvp *headers, int header_count,
                   uint64_t now_sec, char *out, size_t cap);

/* 0 when every value of params may go into a URL and a header, else
 * NUBRA_ERR_INVAL with the reason logged. */
int duro_check_params(const nubra_duro_params *params);

/* Fills a host template holding exactly two "%s" (bucket, then region) into
 * out. The template is never used as a format: any other '%' is refused, and
 * bucket and region must be host-name labels. 0 or NUBRA_ERR_INVAL. */
int duro_fill_host(const char *tmpl, const char *bucket, const char *region, char *out, size_t cap);

/* 0 when a host template (without scheme) holds exactly two "%s", no other '%', and makes a
 * host name (with an optional ":port") once they are filled; else NUBRA_ERR_INVAL. Nothing
 * is logged. */
int duro_host_template_ok(const char *host_tmpl);

#ifdef __cplusplus
}
#endif

#endif /* CLOUD_STORAGE_NUBRA_DURO_H_ */
