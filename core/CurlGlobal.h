// The process-wide libcurl state: libcurl's global initialisation and one multi handle with an
// idle worker task. The system's own HTTP goes through SimpleHTTPClient and wHTTPClient; the
// transfer-handle API below is the way in for a transfer that needs libcurl, and the task
// sleeps while no transfer is registered.
#pragma once
#include <cstdint>
#include <curl/curl.h>

#include "Libs/LinkedList.h"
#include "core/StateMachineWorker.h"

// 0 the transfer is done; 1 it passed its deadline.
typedef void (*CurlGlobal_HandleCallback)(void* user, int result);

struct CurlGlobal_Handle {
  CURL* easy;
  uint64_t deadline;  // monotonic ms
  uint64_t timeoutMs;
  CurlGlobal_HandleCallback callback;
  void* user;
};

struct CurlGlobal {
  CURLM* multi;
  int32_t running;
  LinkedList handles;  // registered CurlGlobal_Handle records, not owned
  StateMachineTask* task;
};

extern CurlGlobal g_CurlGlobal;

// Zeroes g_CurlGlobal, creates the task "CurlGlobal", initialises libcurl and the multi handle.
// Results: 0; -1 the task cannot be created; -2 no multi handle.
int CurlGlobal_Initialize(void);
// Releases the handle list, the multi handle, the task and libcurl. Safe when not initialised.
void CurlGlobal_Dispose(void);

// A new handle with its easy handle, or none (WAllocator).
CurlGlobal_Handle* CurlGlobal_NewHandle(void);
// Adds the transfer to the multi handle with a deadline of now + timeoutMs and wakes the task.
// Results: 0; -1 no handle or not initialised; -2 libcurl refused it (logged); -3 no memory.
int CurlGlobal_StartHandle(CurlGlobal_Handle* handle, uint64_t timeoutMs, CurlGlobal_HandleCallback callback,
                           void* user);
// Moves the deadline to now + the handle's time-out.
void CurlGlobal_ResetHandleTimeout(CurlGlobal_Handle* handle);
// Removes the transfer from the multi handle and unregisters it.
void CurlGlobal_StopHandle(CurlGlobal_Handle* handle);
// Stops the transfer, cleans up the easy handle and frees the record; *handle becomes none.
void CurlGlobal_DisposeHandle(CurlGlobal_Handle** handle);
