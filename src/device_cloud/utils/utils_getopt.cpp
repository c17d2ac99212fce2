// Short-option scanner over argv, one option per call.
#include "utils_getopt.h"

#include <string.h>

#include "nubra_iot_import.h"

namespace {

char kEmpty[] = "";
// An empty string here makes the next call move on to the argument at utils_optind.
const char *g_place = kEmpty;  // scan position inside the current argument

// Rewinds all the scan state before reporting the end, so a later call can go through an argument
// list from its start.
int end_of_options() {
    utils_optind = 1;
    utils_optreset = 1;
    g_place = kEmpty;
    return -1;
}

}  // namespace

extern "C" {

int utils_optind = 1;
char *utils_optarg = nullptr;
int utils_optopt = 0;
int utils_optreset = 1;

int utils_getopt(int nargc, char *const *nargv, const char *options) {
    if (!options || !nargv) return -1;
    const bool silent = options[0] == ':';

    if (utils_optreset || !*g_place) {
        utils_optreset = 0;
        if (utils_optind >= nargc || !nargv[utils_optind] || nargv[utils_optind][0] != '-' ||
            nargv[utils_optind][1] == '\0')  // a lone dash ends the options too
            return end_of_options();
        g_place = nargv[utils_optind] + 1;
    }

    utils_optopt = static_cast<unsigned char>(*g_place++);
    // A colon is only a marker in the option string, so it must not match as an option itself.
    const char *spec = utils_optopt == ':' ? nullptr : strchr(options, utils_optopt);
    if (!spec) {
        if (utils_optopt == '-') return end_of_options();
        // The index moves on only after the last letter of an argument, so "-ab" gives 'a' and
        // then 'b' from the same one.
        if (!*g_place) ++utils_optind;
        if (!silent) HAL_Printf("illegal option - %c\n", utils_optopt);
        return '?';
    }

    if (spec[1] != ':') {
        utils_optarg = nullptr;
        if (!*g_place) ++utils_optind;
        return utils_optopt;
    }

    // An option's value is the rest of its argument, as in "-p80", or else the whole next
    // argument, as in "-p 80". Either way the index ends up past the value.
    if (*g_place) {
        utils_optarg = const_cast<char *>(g_place);  // "-cvalue"
    } else if (utils_optind + 1 < nargc) {
        utils_optarg = nargv[++utils_optind];  // "-c value"
    } else {
        g_place = kEmpty;
        ++utils_optind;
        utils_optarg = nullptr;
        if (silent) return ':';
        HAL_Printf("option requires an argument - %c\n", utils_optopt);
        return '?';
    }
    g_place = kEmpty;
    ++utils_optind;
    return utils_optopt;
}

}  // extern "C"
