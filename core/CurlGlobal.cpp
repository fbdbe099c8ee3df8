// libcurl driver. A callback may stop or dispose its own handle, so the handle walk reads the
// next node before it calls out and checks, after each callback, that the list is still the
// one it walked (the list's changed flag); a changed list ends the walk until the next turn.
// Every finished transfer libcurl reports in a turn is handed out in that turn, with its result:
// only CURLE_OK is done.
#include "core/CurlGlobal.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

CurlGlobal g_CurlGlobal;

namespace {

bool g_Initialized = false;

// The scheme's length when the URL is http:// or https:// (any letter case), else 0.
size_t HttpSchemeLength(const char* url) {
  if (!url) return 0;
  if (strncasecmp(url, "http://", 7) == 0) return 4;
  if (strncasecmp(url, "https://", 8) == 0) return 5;
  return 0;
}

// The URL without its user information and query, for a log line.
void Loggable(const char* url, char* out, size_t size) {
  const char* marker = url ? strstr(url, "://") : nullptr;
  const char* rest = url ? url : "";
  size_t prefix = 0;
  if (marker) {
    const char* authority = marker + 3;
    const char* end = authority + strcspn(authority, "/");
    for (const char* p = authority; p < end; ++p)
      if (*p == '@') rest = p + 1;
    if (rest == url) rest = authority;
    prefix = (size_t)(authority - url);
  }
  snprintf(out, size, "%.*s%.*s", (int)prefix, url ? url : "", (int)strcspn(rest, "?#"), rest);
}

void Report(CurlGlobal_Handle* h, int result) {
  CurlGlobal_StopHandle(h);
  if (h->callback) h->callback(h->user, result);
}

// A finished transfer's result from libcurl's code; a failure is logged with its reason.
int ResultOf(CurlGlobal_Handle* h, CURLcode code) {
  h->curlResult = (int32_t)code;
  if (code == CURLE_OK) return CURLGLOBAL_RESULT_DONE;
  wrintf("CurlGlobal: transfer failed: %s%s%s\r\n", curl_easy_strerror(code), h->error[0] ? ": " : "", h->error);
  return code == CURLE_OPERATION_TIMEDOUT ? CURLGLOBAL_RESULT_TIMEOUT : CURLGLOBAL_RESULT_FAILED;
}

CurlGlobal_Handle* Find(CURL* easy) {
  for (LinkedListNode* node = g_CurlGlobal.handles.first; node; node = node->next)
    if (((CurlGlobal_Handle*)node->item)->easy == easy) return (CurlGlobal_Handle*)node->item;
  return nullptr;
}

void Work(StateMachineTask* task, uint64_t now) {
  CurlGlobal* g = &g_CurlGlobal;
  if (!g->multi) return;
  curl_multi_perform(g->multi, &g->running);
  // Every transfer that ended; a callback may remove other handles, whose messages go with them.
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(g->multi, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURLcode code = message->data.result;
    CurlGlobal_Handle* h = Find(message->easy_handle);
    if (h) Report(h, ResultOf(h, code));
  }
  g->handles.changed = 0;
  for (LinkedListNode* node = g->handles.first; node;) {
    LinkedListNode* next = node->next;
    auto* h = (CurlGlobal_Handle*)node->item;
    if (now >= h->deadline || now >= h->transferDeadline) {
      wrintf("CurlGlobal: transfer %s\r\n", now >= h->transferDeadline ? "passed its deadline" : "timed out");
      h->curlResult = (int32_t)CURLE_OPERATION_TIMEDOUT;
      Report(h, CURLGLOBAL_RESULT_TIMEOUT);
      if (g->handles.changed) break;
    }
    node = next;
  }
  if (g->handles.count == 0 && g->running == 0) StateMachineWorker_SuspendTask(task, 0);
}

}  // namespace

int CurlGlobal_Initialize(void) {
  memset(&g_CurlGlobal, 0, sizeof(g_CurlGlobal));
  LinkedList_Initialize(&g_CurlGlobal.handles);
  g_CurlGlobal.task = StateMachineWorker_CreateTask(&g_CurlGlobal, Work, "CurlGlobal", "");
  if (!g_CurlGlobal.task) return -1;
  g_Initialized = true;
  curl_global_init(CURL_GLOBAL_ALL);
  g_CurlGlobal.multi = curl_multi_init();
  if (!g_CurlGlobal.multi) return -2;
  return 0;
}

void CurlGlobal_Dispose(void) {
  if (!g_Initialized) return;
  while (g_CurlGlobal.handles.count > 0) {
    auto* h = (CurlGlobal_Handle*)LinkedList_RemoveFirst(&g_CurlGlobal.handles);
    if (h && g_CurlGlobal.multi) curl_multi_remove_handle(g_CurlGlobal.multi, h->easy);
  }
  LinkedList_Dispose(&g_CurlGlobal.handles);
  if (g_CurlGlobal.multi) curl_multi_cleanup(g_CurlGlobal.multi);
  if (g_CurlGlobal.task) StateMachineWorker_DeleteTask(g_CurlGlobal.task);
  curl_global_cleanup();
  memset(&g_CurlGlobal, 0, sizeof(g_CurlGlobal));
  g_Initialized = false;
}

CurlGlobal_Handle* CurlGlobal_NewHandle(void) {
  auto* h = (CurlGlobal_Handle*)WAllocator_Calloc(sizeof(CurlGlobal_Handle));
  if (!h) return nullptr;
  h->easy = curl_easy_init();
  if (!h->easy) {
    WAllocator_Free(h);
    return nullptr;
  }
  curl_easy_setopt(h->easy, CURLOPT_ERRORBUFFER, h->error);
  curl_easy_setopt(h->easy, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h->easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h->easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(h->easy, CURLOPT_PROTOCOLS, (long)(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curl_easy_setopt(h->easy, CURLOPT_REDIR_PROTOCOLS, (long)(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  return h;
}

int CurlGlobal_SetUrl(CurlGlobal_Handle* handle, const char* url) {
  if (!handle) return -1;
  size_t scheme = HttpSchemeLength(url);
  if (!scheme) {
    char shown[512];
    Loggable(url, shown, sizeof(shown));
    wrintf("CurlGlobal: refusing a URL that is neither http nor https: %s\r\n", shown);
    return -1;
  }
  // From https, a redirect may only stay on https.
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(handle->easy, CURLOPT_REDIR_PROTOCOLS_STR, scheme == 5 ? "https" : "http,https");
#else
  curl_easy_setopt(handle->easy, CURLOPT_REDIR_PROTOCOLS,
                   (long)(scheme == 5 ? CURLPROTO_HTTPS : (CURLPROTO_HTTP | CURLPROTO_HTTPS)));
#endif
  return curl_easy_setopt(handle->easy, CURLOPT_URL, url) == CURLE_OK ? 0 : -2;
}

int CurlGlobal_StartHandle(CurlGlobal_Handle* handle, uint64_t timeoutMs, CurlGlobal_HandleCallback callback,
                           void* user) {
  if (!handle || !g_CurlGlobal.multi) return -1;
  uint64_t deadlineMs = handle->deadlineMs ? handle->deadlineMs : CURLGLOBAL_DEFAULT_DEADLINE_MS;
  curl_easy_setopt(handle->easy, CURLOPT_TIMEOUT_MS, (long)(deadlineMs > 0x7FFFFFFF ? 0x7FFFFFFF : deadlineMs));
  handle->error[0] = '\0';
  handle->curlResult = (int32_t)CURLE_OK;
  CURLMcode rc = curl_multi_add_handle(g_CurlGlobal.multi, handle->easy);
  if (rc != CURLM_OK) {
    wrintf("curl_multi_add_handle: %i\r\n", (int)rc);
    return -2;
  }
  if (LinkedList_AddLast(&g_CurlGlobal.handles, handle) != 0) {
    curl_multi_remove_handle(g_CurlGlobal.multi, handle->easy);
    return -3;
  }
  handle->timeoutMs = timeoutMs;
  handle->callback = callback;
  handle->user = user;
  uint64_t now = SystemMonotonicMS(nullptr);
  handle->transferDeadline = deadlineMs > UINT64_MAX - now ? UINT64_MAX : now + deadlineMs;
  CurlGlobal_ResetHandleTimeout(handle);
  StateMachineWorker_ResumeTask(g_CurlGlobal.task);
  return 0;
}

void CurlGlobal_ResetHandleTimeout(CurlGlobal_Handle* handle) {
  if (!handle) return;
  uint64_t now = SystemMonotonicMS(nullptr);
  handle->deadline = handle->timeoutMs > UINT64_MAX - now ? UINT64_MAX : now + handle->timeoutMs;
}

void CurlGlobal_StopHandle(CurlGlobal_Handle* handle) {
  if (!handle) return;
  if (LinkedList_Remove(&g_CurlGlobal.handles, handle) && g_CurlGlobal.multi)
    curl_multi_remove_handle(g_CurlGlobal.multi, handle->easy);
}

void CurlGlobal_DisposeHandle(CurlGlobal_Handle** handle) {
  if (!handle || !*handle) return;
  CurlGlobal_StopHandle(*handle);
  curl_easy_cleanup((*handle)->easy);
  WAllocator_Free(*handle);
  *handle = nullptr;
}
