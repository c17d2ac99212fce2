#ifndef EKORA_SAMPLES_EVENT_SCRIPT_H_
#define EKORA_SAMPLES_EVENT_SCRIPT_H_

/* One line of an event script: a keyword and up to four whole numbers, separated by commas:
 *   start,<event>,<channel>   stop,<event>,<channel>   event,<event>,<seconds>
 *   sleep,<seconds>   pre_event,<event>,<seconds>,<pre seconds>,<channel>   reset   end */

enum class script_cmd { skip, end, reset, start, stop, event, sleep, pre_event, unknown };

struct script_line_s {
    script_cmd cmd = script_cmd::skip;
    int arg[4] = {0, 0, 0, 0};
};

/* Lines that begin with a newline, a carriage return or "#" are skipped. A known keyword
 * whose numbers are missing or negative is unknown. */
script_line_s parse_script_line(const char *line);

#endif /* EKORA_SAMPLES_EVENT_SCRIPT_H_ */
