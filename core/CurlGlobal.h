// The process-wide libcurl state: libcurl's global initialisation and one multi handle with an
// idle worker task. The system's own HTTP goes through SimpleHTTPClient and wHTTPClient; the
// transfer-handle API below is the way in for a transfer that needs libcurl, and the task
// sleeps while no transfer is registered.
//
// Every transfer is held to the rules of the system's other HTTP clients: only http and https
// (libcurl refuses any other scheme, and never follows a redirect from https to http when the
// URL is set with CurlGlobal_SetUrl), an inactivity time-out and a deadline for the whole
// transfer (30 s unless the handle's deadlineMs says otherwise). A transfer that did not
// complete is reported as failed with libcurl's reason, never as done.
#pragma once
#include <cstdint>
#include <curl/curl.h>

#include "Libs/LinkedList.h"
#include "core/StateMachineWorker.h"

#define CURLGLOBAL_DEFAULT_DEADLINE_MS 30000u

// The results of a transfer.
#define CURLGLOBAL_RESULT_DONE 0     // complete (whatever the HTTP status; ask CURLINFO_RESPONSE_CODE)
#define CURLGLOBAL_RESULT_TIMEOUT 1  // its inactivity time-out or its deadline passed
#define CURLGLOBAL_RESULT_FAILED 2   // it did not complete: refused, TLS failed, a refused scheme...
typedef void (*CurlGlobal_HandleCallback)(void* user, int result);

struct CurlGlobal_Handle {
  CURL* easy;
  uint64_t deadline;  // monotonic ms: the inactivity time-out's end
  uint64_t timeoutMs;
  CurlGlobal_HandleCallback callback;
  void* user;
  uint64_t deadlineMs;        // the whole transfer, set before the start; 0 means 30000
  uint64_t transferDeadline;  // monotonic ms: the end of the whole transfer
  int32_t curlResult;         // CURLcode of the ended transfer (CURLE_OK while none)
  char error[CURL_ERROR_SIZE];  // libcurl's own words for it, may be empty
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

// A new handle with its easy handle, or none (WAllocator). The easy handle takes only http and
// https and keeps its error text in the handle's error.
CurlGlobal_Handle* CurlGlobal_NewHandle(void);
// Sets the transfer's URL: only http and https (any letter case); an https URL is never
// redirected to http. 0; -1 no handle, or another scheme (logged without the URL's query and
// user information); -2 libcurl refused it.
int CurlGlobal_SetUrl(CurlGlobal_Handle* handle, const char* url);
// Adds the transfer to the multi handle with an inactivity time-out of now + timeoutMs and a
// deadline of now + the handle's deadlineMs (also given to libcurl), and wakes the task.
// Results: 0; -1 no handle or not initialised; -2 libcurl refused it (logged); -3 no memory.
int CurlGlobal_StartHandle(CurlGlobal_Handle* handle, uint64_t timeoutMs, CurlGlobal_HandleCallback callback,
                           void* user);
// Moves the inactivity time-out to now + the handle's time-out; the deadline stays.
void CurlGlobal_ResetHandleTimeout(CurlGlobal_Handle* handle);
// Removes the transfer from the multi handle and unregisters it.
void CurlGlobal_StopHandle(CurlGlobal_Handle* handle);
// Stops the transfer, cleans up the easy handle and frees the record; *handle becomes none.
void CurlGlobal_DisposeHandle(CurlGlobal_Handle** handle);
