// The console logger. Every line starts with the UTC time "%Y-%m-%d %H:%M:%S: " and ends in
// one line end: a format that ends in one ("\n" or "\r\n") is written as it is, any other is
// completed with CR LF, so no text ends in a second line end (and no format of the controller
// ends in two; a test reads the sources for it). Text from outside goes in as a "%s" argument,
// never as the format.
#pragma once

#include <cstddef>
#include <cstdint>

#define WRINTF_BUFFER_SIZE 2048

extern char g_wrintf_buffer[WRINTF_BUFFER_SIZE];

void wrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What wrintf does to every line before it is written or held, so that no line carries a
// secret wherever the text came from (a device document, a request, an answer, an error): the
// userinfo of a URL ("http://user:pass@host" becomes "http://***@host"), the value of a query
// or fragment parameter whose name speaks of a token, key, secret, password, signature or
// authorisation ("?token=***"), of a JSON member with such a name ("\"password\":\"***\"")
// and a "Bearer" or "Basic" credential. In place; the new length of the text.
size_t wrintf_Redact(char* text);

// The text with control characters (and DEL, and the backslash) written as escapes ("\r",
// "\n", "\t", "\\", "\xHH"), for a text from outside inside a log line, so that it cannot
// forge lines of its own. Cut to WRINTF_QUOTE_SIZE - 1 characters ("..." marks a cut). The
// result lives in one of WRINTF_QUOTE_SLOTS rotating buffers: up to that many may be used in
// one wrintf call. None gives "(null)".
#define WRINTF_QUOTE_SIZE 512
#define WRINTF_QUOTE_SLOTS 4
const char* wrintf_Quote(const char* text);

// Lines caused by outside input are limited per call site: the first WRINTF_LIMIT_PER_SECOND
// of each second are written, the rest counted, and the next line of that site after the
// second is preceded by one line saying how many were suppressed.
#define WRINTF_LIMIT_PER_SECOND 5
struct wrintf_Limit {
  uint64_t second;
  uint32_t written;
  uint32_t suppressed;
};
// True when the site may write its line now (and notes it); writes the "suppressed" line first
// when one is due.
bool wrintf_LimitAllows(wrintf_Limit* limit, const char* site);
#define wrintf_Limited(site, ...)                               \
  do {                                                          \
    static wrintf_Limit wrintf_limit_;                          \
    if (wrintf_LimitAllows(&wrintf_limit_, site)) wrintf(__VA_ARGS__); \
  } while (0)

// A handler of outside input whose work logs many lines, its own and other modules' (a board
// message that is parsed, saved and turned into points): the whole call counts as one line of
// its site. While the site is over its limit, every line logged during the call is dropped, and
// the call counts as one suppressed line. Scopes nest; an inner one never brings back what an
// outer one drops.
class wrintf_LimitedScope {
 public:
  wrintf_LimitedScope(wrintf_Limit* limit, const char* site);
  ~wrintf_LimitedScope();
  wrintf_LimitedScope(const wrintf_LimitedScope&) = delete;
  wrintf_LimitedScope& operator=(const wrintf_LimitedScope&) = delete;
  bool allowed() const { return allowed_; }

 private:
  bool allowed_;
};
#define wrintf_LIMIT_SCOPE(site)            \
  static wrintf_Limit wrintf_scope_limit_; \
  wrintf_LimitedScope wrintf_scope_(&wrintf_scope_limit_, site)

// Holding lines back: while a record is held, every line goes into it instead of standard
// output, and a digest of the lines (without their time) is kept, so that a step that is tried
// again and again (a registration every 10 s) can write what it logged only when that differs
// from its last try. Lines past the record's room are counted in the digest but not kept.
#define WRINTF_HELD_SIZE 4096
struct wrintf_Held {
  char text[WRINTF_HELD_SIZE];
  uint32_t length;
  uint32_t digest;  // FNV-1a over the held lines without their time; 2166136261 none yet
  uint32_t lines;
};
// Lines go into held from now on (it is emptied first); none writes them to standard output
// again. Holds do not nest: a new one replaces the last.
void wrintf_Hold(wrintf_Held* held);
// Ends the hold; with write the held lines go to standard output now, as they were logged.
void wrintf_Release(wrintf_Held* held, bool write);

// Outcomes that repeat: a step tried again and again (a port that stays absent, a key that has
// not come, settings offered unchanged) writes its line when the outcome differs from the one
// last written at its site, not on every try. The repeats are counted, and the count is written
// as one line once the outcome changes (to another line, or to success). A zeroed record is a
// site that has written nothing.
#define WRINTF_REPEAT_HEAD 96
struct wrintf_Repeat {
  uint32_t digest;   // FNV-1a of the outcome last written; 0 none
  uint32_t repeats;  // times it came again since
  char head[WRINTF_REPEAT_HEAD];  // its first characters, for the count line
};
// True when outcome (the text that stands for it, usually the line itself) is news at this site:
// the caller writes its line(s). Before that, the repeats of the former outcome are counted in a
// line. False, with the repeat counted, when it is the outcome last written.
bool wrintf_Changed(wrintf_Repeat* site, const char* outcome);
// The step succeeded, an outcome without a line: the count of the repeats so far is written and
// the next failure is news again.
void wrintf_Settled(wrintf_Repeat* site);
// wrintf_Changed with the line as the outcome, and the line written when it is news.
void wrintf_Repeated(wrintf_Repeat* site, const char* format, ...) __attribute__((format(printf, 2, 3)));
