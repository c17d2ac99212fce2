/* What both demos answer viewers alike: downloads confined to the media folder and the file
 * list. */
#include "viewer_common.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ekora/device_cloud/nubra_iot_export_log.h"

/* The real path of name inside the media folder, or "" when it would lead outside it (an
 * absolute name, "..", or a link pointing elsewhere) or does not exist. */
std::string demo_confined_path(const std::string &media_dir, const char *name) {
    if (!name[0] || name[0] == '/') return "";
    std::string joined = media_dir;
    // back() needs at least one character, so media_dir must not be empty.
    if (joined.back() != '/') joined += '/';
    joined += name;
    char dir_real[PATH_MAX], file_real[PATH_MAX];
    // realpath resolves links and ".." in both names, so the comparison below is between real
    // places; it also fails for a file that does not exist.
    if (!realpath(media_dir.c_str(), dir_real) || !realpath(joined.c_str(), file_real)) return "";
    const size_t n = strlen(dir_real);
    // The slash must follow the folder's name directly: without that test "/srv/media2/a" would
    // pass for the folder "/srv/media".
    if (strncmp(file_real, dir_real, n) != 0 || file_real[n] != '/') return "";
    return file_real;
}

int demo_file_list(const std::string &media_dir, ek_cm_query_file_list_s *q) {
    Log_i("query file time begin:%lu, end:%lu", (unsigned long)q->time_fragment.begin_time_s,
          (unsigned long)q->time_fragment.end_time_s);
    // One block holds the head and both entries, so a single free releases it. calloc leaves
    // file_size at 0 for a file that cannot be opened; such an entry stays in the list.
    const size_t size = sizeof(ek_cm_file_list_s) + 2 * sizeof(ek_cm_file_info_s);
    auto *list = static_cast<ek_cm_file_list_s *>(calloc(1, size));
    if (!list) {
        Log_e("malloc failed!");
        return -1;
    }
    static const char kExtra[] = "{\"key1\":0, \"key2\":\"value2\"}";
    struct {
        ek_cm_file_type_e type;
        const char *name;
        uint32_t begin, end;
    } const entries[2] = {{EK_CM_FILE_TYPE_VIDEO, "p2p_test_file.flv", 1633060850, 1633060880},
                          {EK_CM_FILE_TYPE_PIC, "pic/01.jpg", 1633061080, 1633061080}};
    list->count = 2;
    for (int i = 0; i < 2; i++) {
        ek_cm_file_info_s &f = list->files[i];
        f.file_type = entries[i].type;
        snprintf(f.file_name, sizeof f.file_name, "%s", entries[i].name);
        f.begin_time_s = entries[i].begin;
        f.end_time_s = entries[i].end;
        // No slash is added here, so media_dir has to end with one.
        const std::string path = media_dir + entries[i].name;
        FILE *fp = fopen(path.c_str(), "rb");
        if (fp && fseek(fp, 0, SEEK_END) == 0) {
            f.file_size = uint32_t(ftell(fp));
        } else {
            Log_e("invalid file path %s", path.c_str());
        }
        if (fp) fclose(fp);
        // The text is static and outlives this call; it is not part of the block that free_fn
        // releases.
        f.extra_info = ek_cm_memory_s{reinterpret_cast<uint8_t *>(const_cast<char *>(kExtra)),
                                      sizeof kExtra - 1, nullptr};
    }
    // The list now belongs to the query, and free matches the calloc above.
    q->file_array = list;
    q->free_fn = free;
    return 0;
}
