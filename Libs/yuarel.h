// URL parser: splits a URL text into scheme, user information, host, port, path, query and
// fragment. The record owns one private copy of the text; every part points into that copy, whose
// separators are overwritten with NUL, so parsing allocates nothing else. The HTTP client uses it
// for every request URL, the file-transfer client for the upload URL it is given.
#pragma once
#include <cstddef>
#include <cstdint>

struct yuarel {
  char* scheme;    // text before "://"; none for a relative URL
  char* username;  // user information before ':' (the part before '@'), else none
  char* password;  // user information after ':', else none
  char* host;      // host name or address
  int32_t port;    // the port of the URL, or the default filled by yuarel_init
  char* path;      // path without its leading '/', none when absent
  char* query;     // text after '?', none when absent
  char* fragment;  // text after '#', none when absent
  char* copy;      // the owned copy the other fields point into
};

struct yuarel_param {
  char* key;
  char* val;  // none when the pair has no '='
};

// Zeroes the record, copies text (WAllocator), parses the copy and fills the default port (443
// for the scheme "https", else 80) when the URL gives none.
// Results: 0; -1 text is none; -2 text has 8 characters or fewer; -3 no memory for the copy;
// -4 not a valid URL (the copy is held; yuarel_dispose releases it).
int yuarel_init(yuarel* url, const char* text);
// Frees the copy. Safe after every result of yuarel_init, on a zeroed record and twice.
void yuarel_dispose(yuarel* url);
// Parses text in place. A port must be 1 to 65535 written in decimal digits only.
// Results: 0; -1 not a valid URL (or no record or text).
int yuarel_parse(yuarel* url, char* text);
// A port text: 1 to 65535 in decimal digits only. Results: the port; -1 anything else (none too).
int32_t yuarel_parse_port(const char* text);
// Splits a path in place at '/' into at most maximum non-empty parts, skipping empty ones.
// Results: the number of parts; -1 for an empty path or none.
int yuarel_split_path(char* path, char** parts, int maximum);
// Splits a query in place at delimiter into at most maximum pairs, each key cut at its first '='.
// Results: the number of pairs; -1 for an empty query or none.
int yuarel_parse_query(char* query, char delimiter, yuarel_param* parameters, int maximum);
