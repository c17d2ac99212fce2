// Drives the object-storage client from the integration tests. All operations
// of one run share one HTTP client, as an upload slot does, so connection reuse
// shows. Results on standard output as "key=value" lines.
//
//   cs_probe --url U --obj-key P --id I --key K --token T [--time SEC] [--timeouts UP REPLY] OP...
//   OP: chunked NAME FILE PIECE | pic NAME FILE SLICE | file NAME FILE | copy DST SRC [EXT_X_MAP]
//       | copy_checked DST SRC (a copy that must be of the object the last chunked upload stored)
//       | delete NAME | multipart NAME FILE PARTS | close
//   Per operation i: op<i>=<rc>, open<i>=<0|1> (the shared connection after it); multipart also etag<i>_<n>.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "ekora/video_sdk/ek_time_manage.h"
#include "nubra_duro.h"
#include "test_support.h"

namespace {

// Parses the options into one parameter set, sets the SDK clock, then runs the operations strictly
// in command-line order. Options must come first, as the first word without a leading "--" starts
// the operations. Order matters between operations too: the shared client carries its connection
// from one to the next, and a chunked upload leaves the etag that copy_checked passes on. A failed
// operation is printed and the run goes on, while a bad option or unknown operation ends it with
// 2. Option values are stored through put, which refuses text that does not fit with its
// terminator.
template <size_t N>
bool put(char (&field)[N], const std::string &v) {
    if (v.size() >= N) return false;
    memcpy(field, v.c_str(), v.size() + 1);
    return true;
}

char g_last_etag[64];  // what the last chunked upload was answered

// Sends the head, then the data in pieces, then the end, stopping at the first non-zero result.
// Ten bytes with a piece of 4 go out as 4, 4 and 2; an empty file sends no piece and goes straight
// to the end.
int chunked(HTTPClient *c, const nubra_duro_params &p, const std::string &name, const std::string &data,
            size_t piece) {
    int rc = duro_upload_head_chunked(c, &p, name.c_str());
    for (size_t off = 0; rc == 0 && off < data.size(); off += piece)
        rc = duro_upload_slice_chunked(c, data.data() + off,
                                       static_cast<int>(std::min(piece, data.size() - off)));
    return rc == 0 ? duro_upload_end_chunked_etag(c, g_last_etag, sizeof(g_last_etag)) : rc;
}

// Unlike chunked, the total size is given in the head, so the slices must add up to exactly
// data.size().
int picture(HTTPClient *c, const nubra_duro_params &p, const std::string &name, const std::string &data,
            size_t slice) {
    int rc = duro_upload_head(c, &p, name.c_str(), static_cast<int>(data.size()));
    for (size_t off = 0; rc == 0 && off < data.size(); off += slice)
        rc = duro_upload_slice(c, data.data() + off, static_cast<int>(std::min(slice, data.size() - off)));
    if (rc != 0) {
        // The announced body may be only partly sent, and a later operation reusing this
        // connection would have its request taken for the rest of it.
        nubra_http_client_close(c);
        return rc;
    }
    return duro_upload_end(c);
}

// Uploads the parts one after another, each over its own client, with info carrying the upload's
// state from init through every part to finish. The shared client is not involved.
int multipart(int op, const nubra_duro_params &p, const std::string &name, const std::string &data,
              int parts) {
    multipart_info info{};
    int rc = duro_upload_part_init(&p, &info, name.c_str());
    // Rounded up so that the parts cover all the data: 10 bytes in 4 parts gives a size of 3 and
    // lengths 3, 3, 3 and 1.
    const size_t size = (data.size() + static_cast<size_t>(parts) - 1) / static_cast<size_t>(parts);
    for (int n = 1; rc == 0 && n <= parts; ++n) {
        HTTPClient part{};
        const size_t off = size * static_cast<size_t>(n - 1);
        // The inner min keeps the subtraction from wrapping when a part starts past the end: 5
        // bytes in 4 parts gives offsets 0, 2, 4, 6 and lengths 2, 2, 1, 0.
        const size_t len = std::min(size, data.size() - std::min(off, data.size()));
        rc = duro_upload_part_head(&part, &p, &info, name.c_str(), n, static_cast<int>(len));
        // An empty part sends its head and tail but no slice.
        if (rc == 0 && len) rc = duro_upload_slice(&part, data.data() + off, static_cast<int>(len));
        if (rc == 0) rc = duro_upload_part_tail(&part, &p, &info, n);
        // Runs after a failure as well, so the part's connection is released before the loop ends.
        nubra_http_client_close(&part);
        // Part numbers start at 1, while etag_list is indexed from 0.
        if (rc == 0) printf("etag%d_%d=%s\n", op, n, info.etag_list[n - 1]);
    }
    return rc == 0 ? duro_upload_part_finish(&p, &info, name.c_str(), parts) : rc;
}

}  // namespace

int main(int argc, char **argv) {
    nubra_duro_params p{};
    uint64_t now = static_cast<uint64_t>(time(nullptr));
    int i = 1;
    // Each option takes a value, hence the step of two; an option standing last without one is
    // left to be read as an operation.
    for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        bool ok = true;
        if (k == "--url")
            ok = put(p.url, v);
        else if (k == "--obj-key")
            ok = put(p.obj_key, v);
        else if (k == "--id")
            ok = put(p.secret_id, v);
        else if (k == "--key")
            ok = put(p.secret_key, v);
        else if (k == "--token")
            ok = put(p.token, v);
        else if (k == "--time")
            now = strtoull(v.c_str(), nullptr, 10);
        else if (k == "--timeouts" && i + 2 < argc) {
            const auto up = static_cast<uint32_t>(atoi(argv[i + 1]));
            const auto reply = static_cast<uint32_t>(atoi(argv[i + 2]));
            nubra_set_duro_transfer_time(up, reply);
            // This option has two values, so one more argument is skipped on top of the loop's
            // step.
            ++i;
        } else
            ok = false;
        if (!ok) {
            fprintf(stderr, "bad option %s\n", k.c_str());
            return 2;
        }
    }
    // Set after all options are read, so that --time, given in seconds, holds for every operation.
    nubra_ek_tm_set_current_time_ms(now * 1000);
    HTTPClient client{};
    for (int op = 0; i < argc; ++op) {
        std::string what = argv[i++];
        // Reads the nth argument after the operation's name without consuming it; past the end it
        // gives an empty string. Each branch then advances i by the number it used.
        auto arg = [&](int n) -> std::string { return i + n < argc ? argv[i + n] : ""; };
        int rc;
        if (what == "chunked") {
            rc =
                chunked(&client, p, arg(0), ek_test::read_text(arg(1)), strtoul(arg(2).c_str(), nullptr, 10));
            i += 3;
        } else if (what == "pic") {
            rc =
                picture(&client, p, arg(0), ek_test::read_text(arg(1)), strtoul(arg(2).c_str(), nullptr, 10));
            i += 3;
        } else if (what == "file") {
            std::string data = ek_test::read_text(arg(1));
            rc = duro_upload_file(&p, arg(0).c_str(), data.data(), static_cast<int>(data.size()));
            i += 2;
        } else if (what == "copy" || what == "copy_checked") {
            duro_meta_info m{};
            put(m.x_duro_meta_bizid, "52289");
            put(m.x_duro_meta_discinterval, "60");
            put(m.x_duro_meta_duration, "10.04");
            put(m.x_duro_meta_seq, "7");
            put(m.x_duro_meta_shiftduration, "604800");
            put(m.x_duro_meta_streamname, "stream one");
            put(m.x_duro_meta_type, "2");
            // The optional map is recognised by "://", so in "copy A B close" the word close stays
            // the next operation.
            const bool with_map = i + 2 < argc && strstr(argv[i + 2], "://") != nullptr;
            if (with_map) put(m.x_duro_meta_ext_x_map, argv[i + 2]);
            rc = what == "copy"
                     ? duro_copy(&client, &p, &m, arg(0).c_str(), arg(1).c_str())
                     : duro_copy_checked(&client, &p, &m, arg(0).c_str(), arg(1).c_str(), g_last_etag);
            i += with_map ? 3 : 2;
        } else if (what == "delete") {
            rc = duro_delete(&p, arg(0).c_str());
            i += 1;
        } else if (what == "multipart") {
            rc = multipart(op, p, arg(0), ek_test::read_text(arg(1)), atoi(arg(2).c_str()));
            i += 3;
        } else if (what == "close") {
            nubra_http_client_close(&client);
            rc = 0;
        } else {
            fprintf(stderr, "unknown operation %s\n", what.c_str());
            return 2;
        }
        // file, delete and multipart are not given the shared client, so the open value after them
        // is the state an earlier operation left.
        printf("op%d=%d\nopen%d=%d\n", op, rc, op, client.network_stack.handle != 0 ? 1 : 0);
        // Lets a test reading through a pipe see each result as soon as its operation ends.
        fflush(stdout);
    }
    nubra_http_client_close(&client);
    // The exit status is 0 even when operations failed; their results are in the op lines.
    return 0;
}
