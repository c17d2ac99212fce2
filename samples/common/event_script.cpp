/*
 * Turns one text line of an event script into a command and its numbers. The text up to the first
 * comma or line end must equal a keyword of the table in full, and the table also says how many
 * numbers must follow; the result is returned by value and nothing is kept between calls.
 */
#include "event_script.h"

#include <cstdlib>
#include <cstring>

script_line_s parse_script_line(const char *line) {
    script_line_s out;
    if (!line || line[0] == '\n' || line[0] == '\r' || line[0] == '#' || line[0] == '\0') return out;
    struct {
        const char *word;
        script_cmd cmd;
        int args;
    } const kWords[] = {{"end", script_cmd::end, 0},
                        {"reset", script_cmd::reset, 0},
                        {"start", script_cmd::start, 2},
                        {"stop", script_cmd::stop, 2},
                        {"event", script_cmd::event, 2},
                        {"sleep", script_cmd::sleep, 1},
                        {"pre_event", script_cmd::pre_event, 4}};
    // From here each early return means unknown; the real command is set once its last number has
    // passed. "start,7" ends as unknown with 7 left in arg[0].
    out.cmd = script_cmd::unknown;
    const size_t word_len = strcspn(line, ",\r\n");
    for (const auto &w : kWords) {
        if (word_len != strlen(w.word) || strncmp(line, w.word, word_len) != 0) continue;
        const char *p = line + word_len;
        for (int i = 0; i < w.args; i++) {
            if (*p != ',') return out;
            char *end = nullptr;
            const long v = strtol(p + 1, &end, 10);
            /* Whole non-negative seconds and ids only: a negative wait would never end. */
            if (end == p + 1 || v < 0 || v > 1000000) return out;
            out.arg[i] = int(v);
            p = end;
        }
        out.cmd = w.cmd;
        return out;
    }
    return out;
}
