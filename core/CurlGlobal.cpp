// libcurl driver. A callback may stop or dispose its own handle, so the handle walk reads the
// next node before it calls out and checks, after each callback, that the list is still the
// one it walked (the list's changed flag); a changed list ends the walk until the next turn.
#include "core/CurlGlobal.h"

#include <cstring>

#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

CurlGlobal g_CurlGlobal;

namespace {

bool g_Initialized = false;

void Work(StateMachineTask* task, uint64_t now) {
  CurlGlobal* g = &g_CurlGlobal;
  if (!g->multi) return;
  curl_multi_perform(g->multi, &g->running);
  int queued = 0;
  CURLMsg* message = curl_multi_info_read(g->multi, &queued);
  CURL* finished = (message && message->msg == CURLMSG_DONE) ? message->easy_handle : nullptr;
  g->handles.changed = 0;
  for (LinkedListNode* node = g->handles.first; node;) {
    LinkedListNode* next = node->next;
    auto* h = (CurlGlobal_Handle*)node->item;
    int result = -1;
    if (now >= h->deadline) result = 1;
    else if (finished && h->easy == finished) result = 0;
    if (result >= 0) {
      CurlGlobal_StopHandle(h);
      if (h->callback) h->callback(h->user, result);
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
  return h;
}

int CurlGlobal_StartHandle(CurlGlobal_Handle* handle, uint64_t timeoutMs, CurlGlobal_HandleCallback callback,
                           void* user) {
  if (!handle || !g_CurlGlobal.multi) return -1;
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
