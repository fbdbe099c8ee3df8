// The file-transfer client hands local files to the cloud's file-transfer service. For each file
// it asks the service, over an encrypted cloud session, for an upload slot ("req"); the service
// answers with a URL and a read and a write key issued for this transfer, the client uploads the
// file with an HTTP PUT to that URL with the write key and offers its user the read URL. The
// service can also answer that it holds the file already; then only the read URL is given.
//
// One client (g_VorpClient) with up to 11 entries, one per local path. Users hold handles on
// entries; an entry without handles is freed once its inactivity deadline has passed, but never
// while its request or upload is in flight. The upload's completion finds its entry by a
// transfer number, so a completion that arrives after the entry went touches nothing.
#pragma once

#include <cstdint>

#include "Libs/ComValue.h"
#include "Libs/LinkedList.h"
#include "com/ComMessage.h"
#include "core/EventHooks.h"
#include "core/StateMachineWorker.h"

struct CloudClientNetwork;
struct CloudClientSession;
struct SimpleHTTPClient;

#define VORPCLIENT_NETWORK_ID_VALUE "UUID(506e99e1-aea1-4ad0-bc63-3a938a01d1ea)"
#define VORPCLIENT_SERVER_ID_VALUE "UUID(53455256-0000-0000-0000-564f52500a01)"
#define VORPCLIENT_MAX_FILES 11
#define VORPCLIENT_MAX_FILE_SIZE 10485760
#define VORPCLIENT_INACTIVITY_MS 10000u
#define VORPCLIENT_RETRY_MS 5000u
#define VORPCLIENT_REQ_TIMEOUT_MS 4000u
#define VORPCLIENT_REQ_RETRIES 4
#define VORPCLIENT_PUT_TIMEOUT_MS 10000u
#define VORPCLIENT_START_RETRY_MS 1000u
#define VORPCLIENT_TEXT_CAPACITY 1024

enum vorpClientFile_State : uint32_t {
  vorpClientFile_State_Init = 0,
  vorpClientFile_State_NoLocalFile = 1,
  vorpClientFile_State_Send = 2,
  vorpClientFile_State_SendTimeout = 3,
  vorpClientFile_State_SendRequested = 4,
  vorpClientFile_State_SendAccepted = 5,
  vorpClientFile_State_SendRejected = 6,
  vorpClientFile_State_SendNotNeeded = 7,
  vorpClientFile_State_Sending = 8,
  vorpClientFile_State_Sent = 9,
  vorpClientFile_State_Timeout = 10,
  vorpClientFile_State_Failed = 11,
  vorpClientFile_State_Restart = 12,
  vorpClientFile_State_Error = 13,
  vorpClientFile_State_Done = 14,
};
#define vorpClientFile_State_COUNT 15
extern const char* const vorpClientFile_State_PRI[vorpClientFile_State_COUNT];

struct vorpClient;

struct vorpClientFile {
  vorpClient* client;
  char path[VORPCLIENT_TEXT_CAPACITY];
  char url[VORPCLIENT_TEXT_CAPACITY];  // as the service returned it
  int32_t noPath;
  int32_t size;
  uint32_t state;
  uint64_t deadline;  // 0: armed on the next turn
  uint64_t retryAt;   // 0: none
  uint8_t writeKey[16];
  uint8_t readKey[16];
  float progress;
  LinkedList handles;  // vorpClientFile** of the users
  uint32_t transfer;   // number of the PUT in flight; its completion finds the entry by it
};

struct vorpClient {
  ComValue networkId;
  StateMachineTask* task;
  CloudClientNetwork* network;
  CloudClientSession* session;
  EventHook* hook;
  LinkedList files;  // vorpClientFile*, owned
  uint64_t nextStart;
};

extern vorpClient* g_VorpClient;

// Installs the client's operations behind com/FileTransfer.h.
void vorpClient_Register(void);

// Creates the client if needed, finds or creates the entry for the path and attaches the handle.
// 0; -1 the client or the entry cannot be created.
int vorpClient_OpenFile(const char* path, vorpClientFile** handle);
// Detaches and empties the handle; nothing for an empty one.
void vorpClient_CloseFile(vorpClientFile** handle);
inline vorpClientFile_State vorpClientFile_GetState(const vorpClientFile* file) {
  return (vorpClientFile_State)file->state;
}
// "%s?key=%s" (or "&key=" when the URL has a query) with the write key (which 1) or the read key,
// in g_StringBuffer.
char* vorpClientFile_GetURL(vorpClientFile* file, int which);

// 0; 1 exists.
int vorpClient_Initialize(void);
// 0 started; 1 a network exists; -1 failed (tried again later).
int vorpClient_Start(vorpClient* client);
void vorpClient_Stop(vorpClient* client);
void vorpClient_Dispose(void);
// The task function; it ends by declaring vorpClient_NextDue to the task worker.
void vorpClient_Work(StateMachineTask* task, uint64_t nowMs);
// The earliest monotonic time at which the task has something to do: the next start while the
// session is missing, and each entry's next step, retry or deadline. Answers, the end of an
// upload and handles opened or closed wake the task themselves.
uint64_t vorpClient_NextDue(const vorpClient* c, uint64_t nowMs);
uint64_t vorpClientFile_NextDue(const vorpClientFile* file, uint64_t nowMs);
// 0 found; 1 none; -1 no client.
int vorpClient_GetFile(const char* path, vorpClientFile** file);

// -1 the list is full; -2 the file is larger than 10 MiB.
int vorpClientFile_Initialize(vorpClientFile* file, vorpClient* client, const char* path);
// 0; -1 no memory; -2 refused (logged).
int vorpClientFile_InitializePtr(vorpClient* client, const char* path, vorpClientFile** out);
// 1 under way; -2 no local file; 0 set to Send.
int vorpClientFile_Send(vorpClientFile* file);
void vorpClientFile_Work(vorpClientFile* file, uint64_t nowMs);
void vorpClientFile_DisposePtr(vorpClientFile** file);
int vorpClientFile_req_callback(void* user, ComMessage_Event event, ComMessage* request, ComMessage* answer,
                                uint64_t nowMs);
// Reads the service's answer into the entry. The state it leads to.
uint32_t vorpClientFile_ReadAnswer(vorpClientFile* file, ComMessage* answer);
// The upload URL for the entry (scheme, host and port of the returned URL, its path, the write
// key). 0; -1 the URL is not an http or https URL.
int vorpClientFile_UploadURL(vorpClientFile* file, char* out, uint32_t capacity);
