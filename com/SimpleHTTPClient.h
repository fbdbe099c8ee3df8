// The asynchronous HTTP/1.1 client. Every request is one heap object with its own round-robin
// task: it connects over TCP, or over TLS for an "https" URL, sends one request, reads the
// response (Content-Length, chunked, or until the server closes), keeps the body in memory or
// streams it into a file, checks a downloaded file against an expected MD5 digest, reports
// exactly once through its callback and frees itself on the next turn. Each task turn does one
// bounded step, so nothing blocks the worker.
//
// What a server controls is bounded: the header block (16 KiB), a body kept in memory (1 MiB),
// Content-Length (digits only, no overflow) and chunk sizes. A download is written to
// "<localPath>.part" and renamed into place only once it is complete and verified, so a failed
// download never replaces or damages the file that was there.
#pragma once
#include <cstdint>
#include <cstdio>

#include "Libs/Buffer.h"
#include "Libs/yuarel.h"
#include "core/StateMachineWorker.h"

#define SIMPLEHTTPCLIENT_URL_CAPACITY 1024
#define SIMPLEHTTPCLIENT_PATH_CAPACITY 1024
#define SIMPLEHTTPCLIENT_HEADER_PAIRS 32
#define SIMPLEHTTPCLIENT_RESPONSE_HEADERS 32
#define SIMPLEHTTPCLIENT_DEFAULT_TIMEOUT_MS 10000u
#define SIMPLEHTTPCLIENT_MAX_HEADER_BLOCK (16u * 1024u)
#define SIMPLEHTTPCLIENT_MAX_MEMORY_BODY (1024u * 1024u)
#define SIMPLEHTTPCLIENT_MAX_CHUNK_SIZE 0x7FFFFFFFu
#define SIMPLEHTTPCLIENT_MAX_CHUNK_LINE 1024u  // a size line with its extensions
#define SIMPLEHTTPCLIENT_IO_BLOCK 10240u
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
  uint64_t deadlineMs;                 // whole request (connect, headers, body); 0 means 30000
  uint64_t maxBytes;                   // body limit; 0 means the default of memory or file bodies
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
  SimpleHTTPClient_Header headers[SIMPLEHTTPCLIENT_RESPONSE_HEADERS];
  uint32_t headerCount;
  uint32_t ignoredHeaders;  // headers past the first 32, logged and not looked at
  uint8_t chunked;          // "transfer-encoding: chunked"
  uint8_t hasContentLength;
  uint64_t contentLength;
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
  char* localPath;        // owned copy, or none
  char* partPath;         // owned "<localPath>.part" while a download is written
  char* statusText;
  char* reasonPhrase;
  int32_t code;
  uint32_t state;  // SimpleHTTPClient_State
  StateMachineTask* task;
  uint8_t md5[16];
  SimpleHTTPClient_Header headers[SIMPLEHTTPCLIENT_RESPONSE_HEADERS];  // point into headerBlock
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
  FILE* file;
  FILE* upload;        // PUT: the local file being sent
  uint8_t callbackDone;
  uint8_t cancelled;
};

// Result: 0 started; -1 the client cannot be created; -2 the request cannot be built (also when
// the URL's host, path or query holds a space or a control character).
int SimpleHTTPClient_GET(const SimpleHTTPClient_Config* config);
int SimpleHTTPClient_DOWNLOAD(const SimpleHTTPClient_Config* config);
// DOWNLOAD that also hands out the started client (valid until its callback runs or it is
// cancelled), so its owner can cancel it.
int SimpleHTTPClient_StartDownload(const SimpleHTTPClient_Config* config, SimpleHTTPClient** started);
// Ends the request on its next turn without a callback; a part file is removed. The pointer must
// not be used afterwards.
void SimpleHTTPClient_Cancel(SimpleHTTPClient* client);
// A time-out of 0 means 10000 ms, as for GET. 0 started (a file that cannot be opened ends the request on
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
const char* SimpleHTTPClient_CodeText(int32_t code);
bool SimpleHTTPClient_HTTPStatusValidateCode(int32_t code);
// A response header by its name in any letter case, or none.
const char* SimpleHTTPClient_GetHeader(const SimpleHTTPClient* client, const char* name);

SimpleHTTPClient* SimpleHTTPClient_Initiate(int32_t sendingKind, const char* url);
void SimpleHTTPClient_Dispose(SimpleHTTPClient* client);

// ---- the response parsers, used by the client and the fuzz targets ----------------------------
// Parses a header block in place: block holds length bytes ending with "\r\n\r\n" and a NUL
// after them. Header names are lower-cased. Results: 0; SIMPLEHTTPCLIENT_CODE_INVALID_CODE for a
// status code not among the 62 known ones; SIMPLEHTTPCLIENT_CODE_INVALID_HEADER for a malformed
// status line, a NUL byte, or a Content-Length that is not digits, overflows 32 bits or is given
// twice with different values.
int SimpleHTTPClient_ParseHead(char* block, uint32_t length, SimpleHTTPClient_Head* head);
void SimpleHTTPClient_ChunkDecoder_Reset(SimpleHTTPClient_ChunkDecoder* decoder);
// Feeds length bytes. Results: 0 all consumed, more wanted; 1 the last chunk was read (*used
// tells how many bytes were taken); -1 malformed (a size line that is not hex, too long or
// too large, or a chunk not followed by "\r\n"); a sink's negative result stops it unchanged.
int SimpleHTTPClient_ChunkDecoder_Feed(SimpleHTTPClient_ChunkDecoder* decoder, const uint8_t* data,
                                       uint32_t length, uint32_t* used, SimpleHTTPClient_BodySink sink,
                                       void* context);
