#ifndef HX_ESCAPE_H_
#define HX_ESCAPE_H_

// Caller texts made safe for where the client puts them. Each frees the text *p held before
// and stores a new one from the OS table there (null when allocation fails); a null src is
// taken as empty.

// The body of a JSON string: '"', '\\' and control characters escaped.
char *hx_json_escape(char **p, const char *src);

// For a query: with pairs false, src is one value and everything but the unreserved
// characters is percent-encoded; with pairs true, src is a run of key=value pairs and keeps
// the characters a query may hold (its '&' and '=' and well-formed %XX escapes among them).
char *hx_query_escape(char **p, const char *src, bool pairs);

#endif  // HX_ESCAPE_H_
