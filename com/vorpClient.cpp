// The file-transfer client: see vorpClient.h. Entries advance in the client's task turn; the
// answer callback runs in the session's turn and the upload completion in the HTTP client's.
// The entry list is walked with the next node taken before the step, since a step may free the
// entry it works on (Timeout) and nothing else changes the list during the walk.
#include "com/vorpClient.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "Libs/Buffer.h"
#include "Libs/File.h"
#include "Libs/Hex.h"
#include "Libs/StringBuffer.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "Libs/yuarel.h"
#include "com/CloudClient.h"
#include "com/CloudClientNetwork.h"
#include "com/CloudClientSession.h"
#include "com/FileTransfer.h"
#include "com/SimpleHTTPClient.h"
#include "com/wComSession.h"

// Uploads local files to a transfer server and gives callers a URL for reading them. Opening a
// path creates or shares an entry in the global client's list; the task moves that entry from a
// hashed request over the encrypted cloud session, through the server's answer, to an HTTP PUT.
// Callbacks only record the outcome in the entry's state and wake the task, which takes the next
// step. Entries without handles are freed once their inactivity deadline passes. The state switch
// in vorpClientFile_Work and the due times in vorpClientFile_NextDue have to agree, or an entry
// sleeps through its own step.
vorpClient* g_VorpClient = nullptr;

const char* const vorpClientFile_State_PRI[vorpClientFile_State_COUNT] = {
    "Init",    "NoLocalFile", "Send",    "SendTimeout", "SendRequested", "SendAccepted", "SendRejected", "SendNotNeeded",
    "Sending", "Sent",        "Timeout", "Failed",      "Restart",       "Error",        "Done"};

namespace {

// Number of the next upload; 0 is kept free to mean that an entry has no upload running.
uint32_t s_nextTransfer = 1;

const char* StateName(uint32_t state) {
  return state < vorpClientFile_State_COUNT ? vorpClientFile_State_PRI[state] : "UNKNOWN";
}

// A URL handed on to the HTTP client or to the cloud: printable ASCII without spaces.
bool CleanURL(const char* text) {
  // Null and empty texts are refused too, so an accepted answer has a URL with at least one
  // character.
  if (!text || !*text) return false;
  for (const unsigned char* p = (const unsigned char*)text; *p; p++)
    if (*p <= 0x20 || *p >= 0x7f) return false;
  return true;
}

// Writes 16 bytes as 32 lower-case hex digits, 0x0a becoming "0a". The view points into one static
// buffer, so a second call overwrites the first key: use one before asking for the next.
std::string_view Key(const uint8_t key[16]) {
  static char text[33];
  for (int i = 0; i < 16; i++) snprintf(text + 2 * i, 3, "%02x", key[i]);
  return std::string_view(text, 32);
}

// Lets an upload refer to its entry by number instead of by pointer. A completion that arrives
// after the entry or the whole client was freed finds nothing here, where a pointer would dangle.
vorpClientFile* FindTransfer(uint32_t transfer) {
  if (!g_VorpClient || transfer == 0) return nullptr;
  for (LinkedListNode* n = g_VorpClient->files.first; n; n = n->next) {
    auto* f = (vorpClientFile*)n->item;
    if (f->transfer == transfer) return f;
  }
  return nullptr;
}

void UploadDone(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient*) {
  vorpClientFile* f = FindTransfer((uint32_t)(uintptr_t)user);
  if (!f || f->state != vorpClientFile_State_Sending) return;  // the entry went meanwhile
  f->transfer = 0;
  StateMachineWorker_MoreWork(nullptr);  // the next state is taken on the task's next turn
  if (event == SimpleHTTPClient_Event_Done) {
    f->progress = 100.0f;
    f->state = vorpClientFile_State_Sent;
  } else {
    f->state = vorpClientFile_State_Failed;
  }
}

int SessionEvent(EventHooks*, int32_t event, EventHook*, void*) {
  wrintf("vorpClient_SessionEvent: %s\r\n", wComSession_Event_ToString(event));
  if (event == wComSession_Event_Disposed && g_VorpClient) {
    // The session goes with its device; only the wrapper is left.
    vorpClient* c = g_VorpClient;
    // The hook belonged to the disposed session; clearing it keeps vorpClient_Stop from unhooking
    // it later.
    c->hook = nullptr;
    CloudClientNetwork_ForgetSession(c->network, &c->session);
    StateMachineWorker_MoreWork(c->task);  // without a session the task starts one again
  }
  return 0;
}

int Received(void*, ComMessage* m, uint64_t) {
  ComMessage_Print("vorpClient_MessageReceived", m);
  return 0;
}

int JSONReceived(void*, ComMessage* m, json_t*, json_t**, uint64_t) {
  ComMessage_Print("vorpClient_JSONMessageReceived", m);
  return 0;
}

// Requests are held back until this is true. The session pointer can be null between a lost
// session and the next start, so each level is checked.
bool Established(vorpClient* c) {
  return c->session && c->session->session &&
         c->session->session->encryptionState == wComSession_EncryptionState_Established;
}

// The "req" of one entry: the file is opened and hashed before any message exists.
void SendRequest(vorpClientFile* f) {
  vorpClient* c = f->client;
  // The entry stays in Send, which is due at once, so it asks again on each turn until encryption
  // stands.
  if (!Established(c)) return;
  FILE* file = nullptr;
  int rc = File_Open(&file, f->path, "rb");
  if (rc != 0 || !file) {
    wrintf("File_Open(\"%s\") failed! (%i)\r\n", f->path, rc);
    f->state = vorpClientFile_State_Error;
    return;
  }
  int64_t size = File_GetSize(file);
  uint8_t digest[16];
  rc = File_Hash(file, nullptr, digest);
  File_Close(file);
  if (rc != 0) {
    wrintf("File_Hash: %i\r\n", rc);
    f->state = vorpClientFile_State_Error;
    return;
  }
  // The check also makes the later casts to uint32_t and int32_t lossless.
  if (size < 0 || size > VORPCLIENT_MAX_FILE_SIZE) {
    wrintf("vorpClientFile: \"%s\" is larger than %i bytes\r\n", f->path, VORPCLIENT_MAX_FILE_SIZE);
    f->state = vorpClientFile_State_Error;
    return;
  }
  ComMessage* m = nullptr;
  // No message could be made, but the state is still Send, so the next turn tries again.
  if (CloudClientSession_CreateMessage(c->session, ComMessage_Type_Request, "req", -1, &m) != 0 || !m) return;
  // Body order: a byte 1, the size in 32 bits, a byte 1, the 16 digest bytes, the path. Any failed
  // append destroys the message here, because it has not been given to the session.
  if (Buffer_AddUInt8(&m->body, 1) != 0 || Buffer_AddUInt32(&m->body, (uint32_t)size) != 0 ||
      Buffer_AddUInt8(&m->body, 1) != 0 || Buffer_AddBuffer(&m->body, digest, 16) != 0 ||
      Buffer_AddString(&m->body, f->path) != 0) {
    wComSession_DestroyMessage(c->session->session, m);
    f->state = vorpClientFile_State_Error;
    return;
  }
  // The session now holds the raw entry pointer as callback context. That is why both
  // vorpClient_Stop and vorpClientFile_DisposePtr remove the callbacks for an entry.
  if (CloudClientSession_SendMessage(c->session, m, VORPCLIENT_REQ_TIMEOUT_MS, VORPCLIENT_REQ_RETRIES,
                                     vorpClientFile_req_callback, f) != 0) {
    wComSession_DestroyMessage(c->session->session, m);
    f->state = vorpClientFile_State_Error;
    return;
  }
  f->size = (int32_t)size;
  f->state = vorpClientFile_State_SendRequested;
}

void StartUpload(vorpClientFile* f) {
  // The extra 64 bytes cover what the upload URL adds: "?key=" and 32 digits make 37 characters,
  // and an explicit port a few more.
  char url[VORPCLIENT_TEXT_CAPACITY + 64];
  if (vorpClientFile_UploadURL(f, url, sizeof(url)) != 0) {
    f->state = vorpClientFile_State_Failed;
    return;
  }
  char shown[sizeof(url)];
  snprintf(shown, sizeof(shown), "%s", url);
  if (char* q = strchr(shown, '?')) *q = 0;  // the write key stays out of the log
  wrintf("vorpClientFile_PostCallback: Uploading file \"%s\" to URL: \"%s\"\r\n", f->path, shown);
  // Number and state are set before the PUT, since UploadDone ignores an entry that has no
  // matching number or is not in Sending.
  f->transfer = s_nextTransfer++;
  // After 4294967295 the counter wraps to 0, which FindTransfer treats as no transfer, so it skips
  // to 1.
  if (s_nextTransfer == 0) s_nextTransfer = 1;
  f->state = vorpClientFile_State_Sending;
  int rc = SimpleHTTPClient_PUT(url, f->path, VORPCLIENT_PUT_TIMEOUT_MS, UploadDone, (void*)(uintptr_t)f->transfer);
  if (rc != 0) {
    wrintf("SimpleHTTPClient_PUT: %i\r\n", rc);
    f->transfer = 0;
    f->state = vorpClientFile_State_Failed;
  }
}

// The FileTransfer operations.
int OpsOpen(const char* path, FileTransferFile** file) {
  // The cast passes on the caller's own variable, not a copy. Its address is what the entry
  // registers, so the caller's handle is cleared when the entry is disposed.
  return vorpClient_OpenFile(path, reinterpret_cast<vorpClientFile**>(file));
}
int OpsState(FileTransferFile* file) { return (int)vorpClientFile_GetState(reinterpret_cast<vorpClientFile*>(file)); }
float OpsProgress(FileTransferFile* file) { return reinterpret_cast<vorpClientFile*>(file)->progress; }
const char* OpsURL(FileTransferFile* file) { return vorpClientFile_GetURL(reinterpret_cast<vorpClientFile*>(file), 0); }
void OpsClose(FileTransferFile** file) { vorpClient_CloseFile(reinterpret_cast<vorpClientFile**>(file)); }

}  // namespace

void vorpClient_Register(void) {
  // Static, so the table stays valid after this function returns.
  static const FileTransfer_Ops ops = {OpsOpen, OpsState, OpsProgress, OpsURL, OpsClose};
  FileTransfer_SetOps(&ops);
}

// Creates the global client once; later calls return 0 at once. A failed start is not an error
// here: the client then exists without a session and vorpClient_Work tries again.
int vorpClient_Initialize(void) {
  if (g_VorpClient) return 0;
  auto* c = (vorpClient*)WAllocator_Calloc((uint32_t)sizeof(vorpClient));
  if (!c) return -1;
  ComValue_Parse(VORPCLIENT_NETWORK_ID_VALUE, &c->networkId);
  LinkedList_Initialize(&c->files);
  c->task = StateMachineWorker_CreateTask(c, vorpClient_Work, "vorpClient", "");
  g_VorpClient = c;
  vorpClient_Start(c);
  return 0;
}

int vorpClient_Start(vorpClient* c) {
  wrintf("vorpClient_Start()\r\n");
  // An existing network ends the call with 1, even when it has no session. A retry must therefore
  // remove the network first, as vorpClient_Work does.
  if (c->network) return 1;
  if (CloudClient_NewNetwork(g_CloudClient, &c->networkId, &c->network) != 0 || !c->network) {
    c->network = nullptr;
    return -1;
  }
  ComValue function, channel, remote;
  ComValue_Clear(&function);
  ComValue_Clear(&channel);
  ComValue_Clear(&remote);
  ComValue_Parse("STRING(Core)", &function);
  ComValue_Parse("STRING(Vorp)", &channel);
  ComValue_Parse(VORPCLIENT_SERVER_ID_VALUE, &remote);
  if (CloudClientNetwork_OpenSession(c->network, &function, &channel, &remote, &c->session) != 0) {
    c->session = nullptr;
    return -1;
  }
  c->hook = EventHooks_Hook(&c->session->session->hooks, c, SessionEvent);
  int rc = wComSession_Encrypt(c->session->session);
  // Only logged: the session stays in place, and entries wait in Send as long as encryption is not
  // established.
  if (rc != 0) wrintf("wComSession_Encrypt: %i\r\n", rc);
  c->session->session->funcOut.context = c;
  c->session->session->funcOut.next = nullptr;
  c->session->session->funcOut.received = Received;
  wComSession_SetJSONHandler(c->session->session, JSONReceived, c);
  return 0;
}

void vorpClient_Stop(vorpClient* c) {
  if (!c) return;
  if (c->session) {
    wComSession* s = c->session->session;
    // Unhooked before the session is closed, so that closing it here does not come back through
    // SessionEvent while this function is still using the pointers.
    if (s && c->hook) EventHooks_Unhook(&s->hooks, c->hook);
    for (LinkedListNode* n = c->files.first; n; n = n->next)
      if (s) wComSession_RemoveCallbacks(s, n->item);
    if (c->network) CloudClientNetwork_CloseSession(c->network, c->session);
  }
  c->session = nullptr;
  c->hook = nullptr;
  if (c->network && g_CloudClient) CloudClient_RemoveNetwork(g_CloudClient, &c->network);
  c->network = nullptr;
}

void vorpClient_Dispose(void) {
  vorpClient* c = g_VorpClient;
  if (!c) return;
  // The order matters: without the task no further step runs, and vorpClient_Stop needs the
  // entries still listed to remove their callbacks. Only then are the entries freed.
  if (c->task) StateMachineWorker_DeleteTask(c->task);
  vorpClient_Stop(c);
  while (c->files.count > 0) {
    auto* f = (vorpClientFile*)LinkedList_GetFirst(&c->files);
    // Disposing takes the entry out of the client's list, which is what ends this loop.
    vorpClientFile_DisposePtr(&f);
  }
  g_VorpClient = nullptr;
  WAllocator_Free(c);
}

// Returns 0 when found, 1 when no entry has the path, -1 without a client; out is written only on
// 0. A null path matches nothing, so opening without a path makes a new entry each time.
int vorpClient_GetFile(const char* path, vorpClientFile** out) {
  if (!g_VorpClient) return -1;
  for (LinkedListNode* n = g_VorpClient->files.first; n; n = n->next) {
    auto* f = (vorpClientFile*)n->item;
    if (!f->noPath && path && strcmp(f->path, path) == 0) {
      if (out) *out = f;
      return 0;
    }
  }
  return 1;
}

// Two handles on one path share one entry and its upload. An entry that is already listed is
// handed out in its present state, so a finished one is not sent again by opening it.
int vorpClient_OpenFile(const char* path, vorpClientFile** handle) {
  if (!handle || vorpClient_Initialize() != 0) return -1;
  vorpClientFile* f = nullptr;
  if (vorpClient_GetFile(path, &f) != 0) {
    int rc = vorpClientFile_InitializePtr(g_VorpClient, path, &f);
    if (rc != 0) {
      wrintf("vorpClientFile_InitializePtr: %i\r\n", rc);
      return -1;
    }
  }
  // The list keeps the address of the caller's variable, not its value. That variable must stay
  // where it is until vorpClient_CloseFile, because disposing the entry writes null through it.
  if (LinkedList_AddLast(&f->handles, handle) != 0) return -1;
  // 0 means not set: the next step starts a fresh inactivity period from its own time.
  f->deadline = 0;
  *handle = f;
  StateMachineWorker_MoreWork(nullptr);
  return 0;
}

void vorpClient_CloseFile(vorpClientFile** handle) {
  if (!handle || !*handle) return;
  // Must come before the handle is cleared, since the entry is reached through it. The entry
  // itself lives on until its deadline, so a quick reopen finds it again.
  LinkedList_Remove(&(*handle)->handles, handle);
  *handle = nullptr;
  StateMachineWorker_MoreWork(nullptr);  // without handles the entry's deadline holds again
}

char* vorpClientFile_GetURL(vorpClientFile* f, int which) {
  std::string_view key = Key(which == 1 ? f->writeKey : f->readKey);
  // A URL ending in "/a" gets "?key=...", one ending in "/a?x=1" gets "&key=...". The result lies
  // in the shared string buffer and lasts only until its next use.
  snprintf(g_StringBuffer, STRING_BUFFER_SIZE, "%s%ckey=%.*s", f->url, strchr(f->url, '?') ? '&' : '?',
           (int)key.size(), key.data());
  return g_StringBuffer;
}

// Rebuilds the address from scheme, host, port and path and appends the write key as the only
// query; user name, query and fragment of the server's URL are not carried over. Returns -1 for a
// scheme other than http or https, or when the result does not fit.
int vorpClientFile_UploadURL(vorpClientFile* f, char* out, uint32_t capacity) {
  yuarel url{};
  int rc = yuarel_init(&url, f->url);
  bool ok = rc == 0 && url.scheme && url.host && (strcmp(url.scheme, "http") == 0 || strcmp(url.scheme, "https") == 0);
  if (ok) {
    wrintf("----------yuarel-----------\r\n");
    wrintf("scheme: %s\r\n", url.scheme);
    wrintf("username: %s\r\n", url.username ? url.username : "NULL");
    wrintf("password: %s\r\n", url.password ? "******" : "NULL");
    wrintf("host: %s\r\n", url.host);
    wrintf("port: %i\r\n", (int)url.port);
    wrintf("path: %s\r\n", url.path ? url.path : "NULL");
    wrintf("query: %s\r\n", url.query ? url.query : "NULL");
    wrintf("fragment: %s\r\n", url.fragment ? url.fragment : "NULL");
    wrintf("---------------------------\r\n");
    std::string_view key = Key(f->writeKey);
    int n = snprintf(out, capacity, "%s://%s:%i/%s?key=%.*s", url.scheme, url.host, (int)url.port,
                     url.path ? url.path : "", (int)key.size(), key.data());
    // snprintf returns the length it needed, so a value equal to the capacity already means a cut
    // text.
    ok = n > 0 && (uint32_t)n < capacity;
  } else {
    wrintf("vorpClientFile: not an upload URL: \"%s\"\r\n", f->url);
  }
  yuarel_dispose(&url);
  return ok ? 0 : -1;
}

int vorpClientFile_Initialize(vorpClientFile* f, vorpClient* c, const char* path) {
  if (c->files.count > VORPCLIENT_MAX_FILES - 1) return -1;
  if (path && File_Size(path) > VORPCLIENT_MAX_FILE_SIZE) return -2;
  // A path of exactly the array's size is refused as well, as the terminator needs a byte; a
  // shortened path would name another file.
  if (path && strlen(path) >= sizeof(f->path)) return -2;
  memset(f, 0, sizeof(*f));
  f->client = c;
  if (path)
    snprintf(f->path, sizeof(f->path), "%s", path);
  else
    f->noPath = 1;
  f->size = path ? (int32_t)File_Size(path) : 0;
  LinkedList_Initialize(&f->handles);
  // The last step that may fail. vorpClientFile_InitializePtr frees the record on an error without
  // unlinking it, so a failure after this line would leave a freed entry in the list.
  if (LinkedList_AddLast(&c->files, f) != 0) return -1;
  f->state = (!path || !File_Exist(path)) ? vorpClientFile_State_NoLocalFile : vorpClientFile_State_Init;
  // The result is only logged: with no local file it is -2, and the entry stays listed to wait for
  // the file.
  int rc = vorpClientFile_Send(f);
  wrintf("vorpClientFile_Send: %i\r\n", rc);
  wrintf("vorpClientFile_Initialize(%p): \"%s\" > %s\r\n", (void*)f, f->path, StateName(f->state));
  return 0;
}

int vorpClientFile_InitializePtr(vorpClient* c, const char* path, vorpClientFile** out) {
  *out = nullptr;
  auto* f = (vorpClientFile*)WAllocator_Calloc((uint32_t)sizeof(vorpClientFile));
  if (!f) return -1;
  int rc = vorpClientFile_Initialize(f, c, path);
  if (rc != 0) {
    wrintf("vorpClientFile_Initialize: %i\r\n", rc);
    WAllocator_Free(f);
    return -2;
  }
  *out = f;
  return 0;
}

// Returns 1 while a request or upload is under way and -2 without a local file. From the other
// states the entry goes back to Send, which also restarts a finished or failed one.
int vorpClientFile_Send(vorpClientFile* f) {
  switch (f->state) {
    case vorpClientFile_State_Send:
    case vorpClientFile_State_SendRequested:
    case vorpClientFile_State_Sending:
      return 1;
    case vorpClientFile_State_NoLocalFile:
      return -2;
    default:
      f->state = vorpClientFile_State_Send;
      return 0;
  }
}

void vorpClient_Work(StateMachineTask* task, uint64_t nowMs) {
  auto* c = (vorpClient*)(task ? task->context : nullptr);
  if (!c) return;
  // A client made before the cloud was up gets its session as soon as the cloud client exists.
  if (!c->session && nowMs >= c->nextStart) {
    // Set before the attempt, so a failing start is repeated at this interval and not on every
    // turn.
    c->nextStart = nowMs + VORPCLIENT_START_RETRY_MS;
    if (!c->network || !c->session) {
      // A network left over from a failed or lost session would make vorpClient_Start return
      // early, so it is removed first.
      if (c->network && g_CloudClient) CloudClient_RemoveNetwork(g_CloudClient, &c->network);
      c->network = nullptr;
      vorpClient_Start(c);
    }
  }
  for (LinkedListNode* n = c->files.first; n;) {
    LinkedListNode* next = n->next;
    auto* f = (vorpClientFile*)n->item;
    vorpClientFile_Work(f, nowMs);
    // Timeout is reached only without handles, so no caller loses a handle here.
    if (f->state == vorpClientFile_State_Timeout) vorpClientFile_DisposePtr(&f);
    n = next;
  }
  StateMachineWorker_RunBy(task, vorpClient_NextDue(c, nowMs));
}

// How often an entry waiting for its local file looks for it.
#define VORPCLIENT_FILE_LOOK_MS 100u

// Mirrors vorpClientFile_Work. In Done at 12000 with a deadline of 15000, an entry without handles
// is due at 15000; with a handle it is never due by itself. A new state that has a step of its own
// falls under the default and runs at once.
uint64_t vorpClientFile_NextDue(const vorpClientFile* f, uint64_t nowMs) {
  if (f->deadline == 0) return nowMs;
  // The deadline is left out here because the step returns before checking it while a retry is
  // pending.
  if (f->retryAt != 0 && nowMs < f->retryAt) return f->retryAt;
  uint64_t due = f->handles.count == 0 ? f->deadline : STATEMACHINE_RUN_NEVER;
  uint64_t step;
  switch (f->state) {
    case vorpClientFile_State_NoLocalFile:
      step = nowMs + VORPCLIENT_FILE_LOOK_MS;
      break;
    case vorpClientFile_State_SendRequested:
    case vorpClientFile_State_Sending:
    case vorpClientFile_State_Error:
    case vorpClientFile_State_Done:
      step = STATEMACHINE_RUN_NEVER;  // an answer, an upload's end or the deadline moves it
      break;
    default:
      step = nowMs;
      break;
  }
  if (step < due) due = step;
  return due > nowMs ? due : nowMs;
}

uint64_t vorpClient_NextDue(const vorpClient* c, uint64_t nowMs) {
  if (!c) return STATEMACHINE_RUN_NEVER;
  // With a session the client itself has nothing timed to do; only its entries set the due time.
  uint64_t due = c->session ? STATEMACHINE_RUN_NEVER : c->nextStart;
  for (const vorpClientFile* f : LinkedList_Items<vorpClientFile>(c->files)) {
    uint64_t t = vorpClientFile_NextDue(f, nowMs);
    if (t < due) due = t;
  }
  return due > nowMs ? due : nowMs;
}

void vorpClientFile_Work(vorpClientFile* f, uint64_t nowMs) {
  if (f->deadline == 0) f->deadline = nowMs + VORPCLIENT_INACTIVITY_MS;
  if (f->retryAt != 0) {
    // Skips the deadline check as well, so an entry is not freed during its retry wait.
    if (nowMs < f->retryAt) return;
    f->retryAt = 0;
  }
  switch (f->state) {
    case vorpClientFile_State_Init:
      f->state = vorpClientFile_State_Send;
      break;
    case vorpClientFile_State_NoLocalFile:
      if (!f->noPath && File_Exist(f->path)) {
        // Checked again here, since the file did not exist when the entry was made and its size
        // was unknown.
        if (File_Size(f->path) > VORPCLIENT_MAX_FILE_SIZE) {
          f->state = vorpClientFile_State_Error;
        } else {
          f->state = vorpClientFile_State_Send;
        }
      }
      break;
    case vorpClientFile_State_Send:
      SendRequest(f);
      break;
    case vorpClientFile_State_SendTimeout:
      wrintf("vorpClient failed to send file! Timeout occured when requesting to send file!\r\n");
      f->state = vorpClientFile_State_Send;
      break;
    case vorpClientFile_State_SendAccepted:
      StartUpload(f);
      break;
    case vorpClientFile_State_SendRejected:
      f->state = vorpClientFile_State_Error;
      break;
    case vorpClientFile_State_SendNotNeeded:
    case vorpClientFile_State_Sent:
      f->state = vorpClientFile_State_Done;
      break;
    case vorpClientFile_State_Failed:
      // A failure waits VORPCLIENT_RETRY_MS in Restart and then requests again from the beginning,
      // with a new hash. Error has no such step: the entry stays there until it is freed or sent
      // again.
      f->retryAt = nowMs + VORPCLIENT_RETRY_MS;
      f->state = vorpClientFile_State_Restart;
      break;
    case vorpClientFile_State_Restart:
      f->state = vorpClientFile_State_Send;
      break;
    default:
      break;
  }
  // Tested after the switch, so it sees the state just entered: a request sent in this very turn
  // already counts as under way.
  if (f->handles.count == 0 && nowMs >= f->deadline) {
    if (f->state == vorpClientFile_State_SendRequested || f->state == vorpClientFile_State_Sending) {
      // An entry with an answer or upload outstanding is kept for another period instead of being
      // freed.
      f->deadline = nowMs + VORPCLIENT_INACTIVITY_MS;
      wrintf("Pushed vorpFile timeout 10 seconds forward!\r\n");
    } else {
      f->state = vorpClientFile_State_Timeout;
    }
  }
}

// Reads the fields in wire order and returns the state to enter next: version, code, URL, read key
// and, for code 0 only, write key. Code 0 leads to an upload and code 1 says none is needed;
// anything else gives Failed, which is retried.
uint32_t vorpClientFile_ReadAnswer(vorpClientFile* f, ComMessage* answer) {
  Buffer* b = &answer->body;
  uint8_t version = 0;
  int8_t code = -1;
  if (Buffer_ReadUInt8(b, &version) != 0 || version != 1) return vorpClientFile_State_Failed;
  // An unreadable code becomes -1 and takes the error branch below.
  if (Buffer_ReadInt8(b, &code) != 0) code = -1;
  if (code != 0 && code != 1) {
    wrintf("Failed to request a vorpTransfer! Server returned errorcode: %i\r\n", (int)code);
    return vorpClientFile_State_Failed;
  }
  // Cleared first, so that keys from an earlier answer do not survive when this one breaks off.
  memset(f->readKey, 0, 16);
  memset(f->writeKey, 0, 16);
  char url[VORPCLIENT_TEXT_CAPACITY];
  if (Buffer_ReadStringBuffer(b, url, sizeof(url)) != 0 || !CleanURL(url)) {
    wrintf("Failed to read url from vorpServer response!\r\n");
    return vorpClientFile_State_Failed;
  }
  wrintf("URL: \"%s\"\r\n", url);
  snprintf(f->url, sizeof(f->url), "%s", url);
  // Unlike the other reads, which return 0 on success, this one returns the number of bytes, so a
  // short read shows as less than 16.
  if (Buffer_ReadBuffer(b, f->readKey, 16) != 16) {
    wrintf("Failed to read readKey from vorpServer response!\r\n");
    return vorpClientFile_State_Failed;
  }
  if (code == 1) {
    wrintf("vorpTransfer not neccessary!\r\n");
    return vorpClientFile_State_SendNotNeeded;
  }
  if (Buffer_ReadBuffer(b, f->writeKey, 16) != 16) {
    wrintf("Failed to read writeKey from vorpServer response!\r\n");
    return vorpClientFile_State_Failed;
  }
  return vorpClientFile_State_SendAccepted;
}

int vorpClientFile_req_callback(void* user, ComMessage_Event event, ComMessage*, ComMessage* answer, uint64_t) {
  auto* f = (vorpClientFile*)user;
  if (!f) return 0;
  // An entry in SendRequested has no due time of its own, so without this wake-up the new state
  // could lie unnoticed.
  StateMachineWorker_MoreWork(nullptr);
  switch (event) {
    case ComMessage_Event_RESPONSE:
      if (answer) f->state = vorpClientFile_ReadAnswer(f, answer);
      return 1;
    case ComMessage_Event_TIMEOUT:
      f->state = vorpClientFile_State_SendTimeout;
      return 0;
    case ComMessage_Event_ERROR:
      f->state = vorpClientFile_State_Error;
      return 0;
    default:
      return 0;
  }
}

void vorpClientFile_DisposePtr(vorpClientFile** fp) {
  if (!fp || !*fp) return;
  vorpClientFile* f = *fp;
  *fp = nullptr;
  wrintf("vorpClientFile_Dispose(%p)\r\n", (void*)f);
  vorpClient* c = f->client;
  // Removed before the memory goes, since a late answer would otherwise be called with a freed
  // entry.
  if (c && c->session && c->session->session) wComSession_RemoveCallbacks(c->session->session, f);
  // Each registered item is the address of a caller's handle; setting it to null tells the holder
  // that the entry is gone.
  for (LinkedListNode* n = f->handles.first; n; n = n->next) *(vorpClientFile**)n->item = nullptr;
  LinkedList_Clear(&f->handles);
  if (c) LinkedList_Remove(&c->files, f);
  memset(f, 0, sizeof(*f));
  WAllocator_Free(f);
}
