// Records of an object-storage request that the recording state keeps: the credentials of
// one request and the metadata a copy writes.
#ifndef CLOUD_STORAGE_DURO_TYPES_H_
#define CLOUD_STORAGE_DURO_TYPES_H_

#ifdef __cplusplus
extern "C" {
#endif

/* The parameters of one request. `url` is "https://" and the bucket's host
 * (with an optional ":port"); `obj_key` the storage path that prefixes every
 * object name ("/" first). */
typedef struct {
    char secret_id[128];
    char secret_key[128];
    char token[1536];
    char obj_key[128];
    char url[256];
} nubra_duro_params;

/* Metadata a copy writes onto its destination. */
typedef struct {
    char x_duro_meta_bizid[8];
    char x_duro_meta_discinterval[16]; /* kept, never sent */
    char x_duro_meta_duration[16];
    char x_duro_meta_seq[8];
    char x_duro_meta_shiftduration[16];
    char x_duro_meta_streamname[56];
    char x_duro_meta_type[8];
    char x_duro_meta_ext_x_map[192]; /* sent only when not empty */
} duro_meta_info;

#ifdef __cplusplus
}
#endif

#endif /* CLOUD_STORAGE_DURO_TYPES_H_ */
