// The asynchronous HTTP/1.1 client. Every request is one heap object with its own round-robin
// task: it connects over TCP, or over TLS for an "https" URL, sends one request, reads the
// response (Content-Length, chunked, or until the server closes), keeps the body in memory or
// streams it into a file, checks a downloaded file against an expected MD5 digest, reports
// exactly once through its callback and frees itself on the next turn. Each task turn does one
// bounded step, so nothing blocks the worker.
//
// Only "http" and "https" URLs are taken (the scheme in any letter case). User information in a
// URL ("http://user:secret@host/") is sent as Basic authorization and never logged: every log
// line shows the URL without it and without its query.
//
// Every request ends by its inactivity time-out (no byte moved for that long) and by its
// deadline, counted from its start over everything: connecting, any redirects, the header
// block and the body. GET and DOWNLOAD follow up to 5 redirects (301, 302, 303, 307, 308 with a
// Location), never from https to http; credentials of the URL go along only to the same scheme,
// host and port. Interim responses (1xx other than 101) are skipped.
//
// What a server controls is bounded: the header block (16 KiB, any number of lines in it), a
// body (the caller's maxBytes; by default 1 MiB in memory, 64 MiB in a file, and a file never
// past the free space of its file system less 4 MiB), Content-Length (digits only, no overflow)
// and chunk sizes. Transfer-Encoding is read as a list of codings in any letter case: "chunked"
// (last) is decoded, "identity" is ignored, and any other coding is an error, never a success. A
// download is written to "<localPath>.part" and renamed into place only once it is complete and
// verified; a download that fails or stops removes its part file at once, so it never replaces
// or damages the file that was there.
#pragma once
#include <cstdint>
#include <cstdio>

#include "Libs/Buffer.h"
#include "Libs/FileSync.h"
#include "Libs/yuarel.h"
#include "core/StateMachineWorker.h"

#define SIMPLEHTTPCLIENT_URL_CAPACITY 1024
#define SIMPLEHTTPCLIENT_PATH_CAPACITY 1024
#define SIMPLEHTTPCLIENT_HEADER_PAIRS 32
#define SIMPLEHTTPCLIENT_DEFAULT_TIMEOUT_MS 10000u
#define SIMPLEHTTPCLIENT_DEFAULT_DEADLINE_MS 30000u
#define SIMPLEHTTPCLIENT_MAX_HEADER_BLOCK (16u * 1024u)
#define SIMPLEHTTPCLIENT_MAX_MEMORY_BODY (1024u * 1024u)          // memory body when maxBytes is 0
#define SIMPLEHTTPCLIENT_MEMORY_BODY_CAP (64u * 1024u * 1024u)    // the most a memory body may be given
#define SIMPLEHTTPCLIENT_DEFAULT_FILE_LIMIT (64ull * 1024u * 1024u)  // file body when maxBytes is 0
#define SIMPLEHTTPCLIENT_FREE_SPACE_RESERVE (4ull * 1024u * 1024u)   // left free by a download
#define SIMPLEHTTPCLIENT_SPACE_CHECK_EVERY (1024u * 1024u)        // written bytes between free-space checks
#define SIMPLEHTTPCLIENT_WRITE_OUT_EVERY (1024u * 1024u)          // written bytes between starts of their write-out
#define SIMPLEHTTPCLIENT_SYNC_POLL_MS 2u  // how often a sync running on the sync thread is looked at
#define SIMPLEHTTPCLIENT_MAX_REDIRECTS 5
#define SIMPLEHTTPCLIENT_MAX_INTERIM 8                            // interim responses before the final one
// PUT and UPLOAD have no deadline setting: 30 s plus 1 s for each 32 KiB of the file.
#define SIMPLEHTTPCLIENT_UPLOAD_BYTES_PER_SECOND (32u * 1024u)
#define SIMPLEHTTPCLIENT_MAX_CHUNK_SIZE 0x7FFFFFFFu
#define SIMPLEHTTPCLIENT_MAX_CHUNK_LINE 1024u  // a size line with its extensions
#define SIMPLEHTTPCLIENT_IO_BLOCK 10240u
#define SIMPLEHTTPCLIENT_SEND_BUDGET (256u * 1024u)  // request bytes sent in one turn at most
#define SIMPLEHTTPCLIENT_HEADER_READ 64u

typedef enum {
  SimpleHTTPClient_Event_Done = 0,
  SimpleHTTPClient_Event_Error = 1,
} SimpleHTTPClient_Event;

// Own result codes; every other code is an HTTP status.
#define SIMPLEHTTPCLIENT_CODE_TIMEOUT 1
#define SIMPLEHTTPCLIENT_CODE_CONNECTION_FAILED 2
#define SIMPLEHTTPCLIENT_CODE_WRITE_FAILED 3
#define SIMPLEHTTPCLIENT_CODE_READ_FAILED 4
#define SIMPLEHTTPCLIENT_CODE_OUT_OF_MEMORY 5
#define SIMPLEHTTPCLIENT_CODE_INVALID_CODE 6
#define SIMPLEHTTPCLIENT_CODE_INVALID_HEADER 7
#define SIMPLEHTTPCLIENT_CODE_INVALID_CONTENT_TYPE 9
#define SIMPLEHTTPCLIENT_CODE_INVALID_JSON 10
#define SIMPLEHTTPCLIENT_CODE_FAILED_ON_SAVE 11
#define SIMPLEHTTPCLIENT_CODE_LOCAL_FILE_NOT_EXISTS 12
#define SIMPLEHTTPCLIENT_CODE_DEADLINE 13            // the whole request took longer than its deadline
#define SIMPLEHTTPCLIENT_CODE_TOO_LARGE 14           // the body passed its limit
#define SIMPLEHTTPCLIENT_CODE_UNSUPPORTED_CODING 15  // a transfer coding other than chunked
#define SIMPLEHTTPCLIENT_CODE_TOO_MANY_REDIRECTS 16
#define SIMPLEHTTPCLIENT_CODE_BAD_REDIRECT 17        // https to http, another scheme, or no usable URL
#define SIMPLEHTTPCLIENT_CODE_NO_SPACE 18            // the file system has no room left above the reserve
#define SIMPLEHTTPCLIENT_CODE_CONTENT_CODING 19      // a success whose body has a content coding nobody asked for

typedef enum {
  SimpleHTTPClient_State_Init = 0,
  SimpleHTTPClient_State_Prepare,
  SimpleHTTPClient_State_Connect,
  SimpleHTTPClient_State_Connected,
  SimpleHTTPClient_State_Send,
  SimpleHTTPClient_State_ReceiveHeader,
  SimpleHTTPClient_State_ParseHeader,
  SimpleHTTPClient_State_OpenFile,
  SimpleHTTPClient_State_ReceiveBody,
  SimpleHTTPClient_State_ReceiveChunked,
  SimpleHTTPClient_State_Validate,
  SimpleHTTPClient_State_Done,
  SimpleHTTPClient_State_Error,
  SimpleHTTPClient_State_Dispose,
} SimpleHTTPClient_State;

struct SimpleHTTPClient;
typedef void (*SimpleHTTPClient_Callback)(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* client);

struct SimpleHTTPClient_HeaderPair {
  char* name;   // owned (WAllocator); none for a free pair
  char* value;  // owned
};

// The request description of GET, DOWNLOAD and POST: zeroed and filled by the caller, copied by
// the request function, not kept.
struct SimpleHTTPClient_Config {
  char url[SIMPLEHTTPCLIENT_URL_CAPACITY];
  void* user;
  SimpleHTTPClient_Callback callback;  // may be none
  uint64_t timeout;                    // inactivity time-out in ms; 0 means 10000
  char localPath[SIMPLEHTTPCLIENT_PATH_CAPACITY];  // DOWNLOAD: the file that receives the body
  uint8_t md5[16];                     // DOWNLOAD: expected digest; all zero for no check
  // The whole request in ms, from the call on: connecting, redirects, the header block and the
  // body together; past it the request ends with SIMPLEHTTPCLIENT_CODE_DEADLINE. 0 means 30000.
  uint64_t deadlineMs;
  // The most body bytes taken (after chunked decoding); a body that would pass it ends the
  // request with SIMPLEHTTPCLIENT_CODE_TOO_LARGE, before anything is written when the
  // Content-Length already says so. 0 means the default: 1 MiB for a body kept in memory, 64 MiB
  // for a DOWNLOAD. A memory body is never given more than 64 MiB; the error answer to a DOWNLOAD
  // (kept in memory) always has the 1 MiB default. A DOWNLOAD also stops (code
  // SIMPLEHTTPCLIENT_CODE_NO_SPACE) where its file system would keep less than 4 MiB free.
  uint64_t maxBytes;
  SimpleHTTPClient_HeaderPair headers[SIMPLEHTTPCLIENT_HEADER_PAIRS];  // POST only
};

struct SimpleHTTPClient_Header {
  char* name;  // lower-cased
  char* value;
};

// The parsed status line and header block of a response.
struct SimpleHTTPClient_Head {
  int32_t code;
  char* statusText;  // the status code's digits
  char* reason;      // the reason phrase (may be empty)
  SimpleHTTPClient_Header* headers;  // every header line, in order (WAllocator; see _Head_Dispose)
  uint32_t headerCount;
  uint8_t chunked;             // the last transfer coding is "chunked"
  uint8_t unsupportedCoding;   // a transfer coding other than chunked and identity
  uint8_t hasContentLength;    // a Content-Length and no Transfer-Encoding
  uint64_t contentLength;
  const char* location;        // the Location header, or none
  uint8_t contentCoded;        // a Content-Encoding other than identity
};

// Decodes a chunked body as it arrives, in pieces of any size.
struct SimpleHTTPClient_ChunkDecoder {
  uint32_t phase;  // 0 size line, 1 chunk data, 2 line end after the data, 3 finished
  uint64_t size;   // the current chunk's size
  uint64_t done;   // its bytes delivered so far
  uint32_t lineLength;
  char line[SIMPLEHTTPCLIENT_MAX_CHUNK_LINE + 1];
};

// Receives decoded body bytes; 0 to go on, a negative value below -1 stops decoding with it.
typedef int (*SimpleHTTPClient_BodySink)(void* context, const uint8_t* data, uint32_t length);

struct _SimpleHTTPClient_Transport {
  void* context;
  int (*Connect)(void* context);
  // Bytes read; 0 nothing now; SIMPLEHTTPCLIENT_READ_END the peer closed; other negative failed.
  int (*Read)(void* context, uint8_t* buffer, uint32_t size);
  int (*Write)(void* context, const uint8_t* data, uint32_t length);
  int (*Disconnect)(void* context);
  void (*DisposePtr)(void** context);
};
#define SIMPLEHTTPCLIENT_READ_END -2

struct SimpleHTTPClient {
  yuarel url;
  _SimpleHTTPClient_Transport transport;
  uint8_t useTLS;
  int32_t sendingKind;  // 0 GET and DOWNLOAD, 1 PUT, UPLOAD and POST
  SimpleHTTPClient_Callback callback;
  void* user;
  uint64_t lastActivity;  // monotonic ms
  uint64_t timeout;       // ms
  uint64_t startedAt;     // monotonic ms
  uint64_t deadline;      // monotonic ms: the end of the whole request
  uint64_t maxBytes;      // the caller's body limit; 0 for the defaults
  uint64_t bodyLimit;     // the limit of the current body
  uint64_t spaceCheckedAt;  // body bytes written when the free space was last looked at
  uint64_t writeOutStarted;  // body bytes of the file whose write-out to the disk was started
  uint64_t writeOutWaited;   // ... and covered by the last sync begun on the sync thread
  uint64_t room;            // the size the file may reach, by that look, above the reserve
  char* authorization;    // owned "Basic ..." from the URL's user information, or none
  char* origin;           // owned "scheme://host:port" the authorization belongs to
  char* currentUrl;       // owned: the URL now asked (after redirects)
  uint32_t redirects;
  uint32_t interim;       // interim responses skipped
  char detail[256];       // what the failure was, beyond its code (a TLS alert, a path); may be empty
  char* localPath;        // owned copy, or none
  char* partPath;         // owned "<localPath>.part" while a download is written
  char* statusText;
  char* reasonPhrase;
  int32_t code;
  uint32_t state;  // SimpleHTTPClient_State
  StateMachineTask* task;
  uint8_t md5[16];
  SimpleHTTPClient_Header* headers;  // owned array; the texts point into headerBlock
  uint32_t headerCount;
  char* headerBlock;  // owned copy of the received header block
  uint32_t requestLength;
  int64_t transferred;  // bytes of the current phase: request bytes sent, body bytes received
  Buffer request;
  Buffer response;  // the header block while it arrives, then only the body
  uint8_t chunked;
  SimpleHTTPClient_ChunkDecoder chunk;
  Buffer pending;  // body bytes that came with the header block, before the chunk decoder
  uint8_t hasContentLength;
  uint64_t contentLength;
  uint8_t untilClose;  // the body ends when the server closes the connection
  uint8_t toFile;      // the body goes into partPath
  uint8_t sentAny;     // a byte of the request went out
  uint8_t sendBlocked; // the last send step ended because the socket took no more
  FILE* file;
  FileSync sync;       // the file's sync on the sync thread, while one runs or its result waits
  uint8_t finalSync;   // the sync of the whole file was begun: it is closed once that succeeded
  uint8_t syncWait;    // the last step waits for the sync thread
  FILE* upload;        // PUT: the local file being sent
  uint8_t callbackDone;
  uint8_t cancelled;
};

// Result: 0 started; -1 the client cannot be created; -2 the request cannot be built (also when
// the URL's host, path or query holds a space or a control character, or its scheme is neither
// http nor https).
int SimpleHTTPClient_GET(const SimpleHTTPClient_Config* config);
int SimpleHTTPClient_DOWNLOAD(const SimpleHTTPClient_Config* config);
// DOWNLOAD that also hands out the started client (valid until its callback runs or it is
// cancelled), so its owner can cancel it.
int SimpleHTTPClient_StartDownload(const SimpleHTTPClient_Config* config, SimpleHTTPClient** started);
// Ends the request on its next turn without a callback; a part file is removed. The pointer must
// not be used afterwards.
void SimpleHTTPClient_Cancel(SimpleHTTPClient* client);
// A time-out of 0 means 10000 ms, as for GET; the deadline is 30 s plus 1 s for each 32 KiB of
// the file. 0 started (a file that cannot be opened ends the request on
// its first turn with code 4); -2 the client or the request cannot be created.
int SimpleHTTPClient_PUT(const char* url, const char* localPath, uint64_t timeoutMs,
                         SimpleHTTPClient_Callback callback, void* user);
// As PUT with the method POST; -1 when the client cannot be created.
int SimpleHTTPClient_UPLOAD(const char* url, const char* localPath, uint64_t timeoutMs,
                            SimpleHTTPClient_Callback callback, void* user);
// POST of length bytes with the config's header pairs plus "Host" and "Content-Length" (added to
// the config's pairs). 0; -1 the client cannot be created; -2 the request cannot be built.
int SimpleHTTPClient_POST(SimpleHTTPClient_Config* config, const uint8_t* body, uint32_t length);
// First free pair of the 32. 0; -1 no memory; -2 full.
int SimpleHTTPClient_Config_AddHeader(SimpleHTTPClient_Config* config, const char* name, const char* value);
// Frees the owned texts of the pairs.
void SimpleHTTPClient_Config_Dispose(SimpleHTTPClient_Config* config);

// The body of a memory response (NUL-terminated).
char* SimpleHTTPClient_GetResponse(SimpleHTTPClient* client);
// The body length of a memory response.
uint32_t SimpleHTTPClient_GetResponseLength(const SimpleHTTPClient* client);
// The text for the client's code, else "Unknown error".
const char* SimpleHTTPClient_GetErrorString(const SimpleHTTPClient* client);
// What the failure was beyond its code (a TLS verification result or alert, a refused
// redirect); "" when nothing more is known.
const char* SimpleHTTPClient_GetErrorDetail(const SimpleHTTPClient* client);
const char* SimpleHTTPClient_CodeText(int32_t code);
bool SimpleHTTPClient_HTTPStatusValidateCode(int32_t code);
// A response header by its name in any letter case, or none.
const char* SimpleHTTPClient_GetHeader(const SimpleHTTPClient* client, const char* name);

// ---- URL helpers ---------------------------------------------------------------------------
// True for a URL whose scheme is http or https, in any letter case.
bool SimpleHTTPClient_SchemeAllowed(const char* url);
// The URL as it may be logged: without user information and query. Writes at most size - 1
// characters and a NUL.
void SimpleHTTPClient_LoggableUrl(const char* url, char* out, size_t size);
// The target of a Location header against the URL that was asked (RFC 3986 reference
// resolution, fragment dropped, user information never carried). 0; -1 no usable URL (also
// too long for size).
int SimpleHTTPClient_ResolveLocation(const char* base, const char* location, char* out, size_t size);
// The free space of the file system that holds directory, in bytes; the tests put their own in.
// None restores the real one (statvfs).
typedef uint64_t (*SimpleHTTPClient_FreeSpaceProbe)(const char* directory);
void SimpleHTTPClient_SetFreeSpaceProbe(SimpleHTTPClient_FreeSpaceProbe probe);

SimpleHTTPClient* SimpleHTTPClient_Initiate(int32_t sendingKind, const char* url);
void SimpleHTTPClient_Dispose(SimpleHTTPClient* client);

// ---- the response parsers, used by the client and the fuzz targets ----------------------------
// The length of the header block at the start of data, its empty line included, or 0 while it
// is not complete. Lines may end in CR LF or in a bare LF.
uint32_t SimpleHTTPClient_HeadLength(const uint8_t* data, uint32_t length);
// Parses a header block in place: block holds length bytes ending with its empty line and a NUL
// after them; lines end in CR LF or in a bare LF, and the reason phrase may be missing. Header
// names are lower-cased; every line is kept, head->headers is allocated for them (free it with
// SimpleHTTPClient_Head_Dispose, whatever the result). Results: 0;
// SIMPLEHTTPCLIENT_CODE_INVALID_CODE for a status code that is neither among the 62 known ones
// nor a 2xx; SIMPLEHTTPCLIENT_CODE_INVALID_HEADER for a malformed status line, a NUL byte, or a
// Content-Length that is not digits, overflows 32 bits or is given twice with different values;
// SIMPLEHTTPCLIENT_CODE_OUT_OF_MEMORY.
int SimpleHTTPClient_ParseHead(char* block, uint32_t length, SimpleHTTPClient_Head* head);
void SimpleHTTPClient_Head_Dispose(SimpleHTTPClient_Head* head);
// Reads one Transfer-Encoding value (a list of codings, any letter case) into head's chunked
// and unsupportedCoding; each header line in turn. Used by ParseHead and wHTTPClient.
void SimpleHTTPClient_ReadTransferCodings(const char* value, SimpleHTTPClient_Head* head);
void SimpleHTTPClient_ChunkDecoder_Reset(SimpleHTTPClient_ChunkDecoder* decoder);
// Feeds length bytes. Results: 0 all consumed, more wanted; 1 the last chunk was read (*used
// tells how many bytes were taken); -1 malformed (a size line that is not hex, too long or
// too large, or a chunk not followed by its line end); a sink's negative result stops it
// unchanged. Line ends may be CR LF or a bare LF.
int SimpleHTTPClient_ChunkDecoder_Feed(SimpleHTTPClient_ChunkDecoder* decoder, const uint8_t* data,
                                       uint32_t length, uint32_t* used, SimpleHTTPClient_BodySink sink,
                                       void* context);
