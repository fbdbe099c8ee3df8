// Leak tracker: WAllocator reports every block it hands out and takes back, and the tracker
// keeps, per allocation site, how many blocks and bytes are outstanding, plus a table of every
// live block. A site is named by the hash of its backtrace; this build captures no frames, so
// all blocks share the site of the empty backtrace and the site figures are heap totals.
// Everything lives in fixed static tables: tracking a block never allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#define LEAKTRACKER_MAX_STACKS 2048
#define LEAKTRACKER_PTR_TABLE 16384
// The pointer table takes at most this many blocks; beyond that a block counts as a pointer
// table overflow, so that probe runs stay short.
#define LEAKTRACKER_PTR_LIMIT (LEAKTRACKER_PTR_TABLE - LEAKTRACKER_PTR_TABLE / 8)
#define LEAKTRACKER_BT_DEPTH 16
#define LEAKTRACKER_TASKNAME 20
// The FNV-1a hash of the empty backtrace: the one site of this build.
#define LEAKTRACKER_EMPTY_HASH 0x811C9DC5u

// One allocation site. hash 0 marks a free entry.
struct LeakTracker_Stack {
  uint32_t hash;
  int32_t totalAllocs;
  int32_t totalFrees;
  int32_t outstanding;        // blocks not yet released
  uint64_t outstandingBytes;
  uint64_t peakBytes;         // the largest outstandingBytes seen
  uint32_t frames[LEAKTRACKER_BT_DEPTH];
  uint32_t frameInfo[LEAKTRACKER_BT_DEPTH];
  int32_t depth;              // frames stored
  char taskName[LEAKTRACKER_TASKNAME];
};

// The counters of the statistics report.
struct LeakTracker_Counters {
  int32_t stackOverflows;
  int32_t ptrOverflows;
  int32_t backtraceFailures;
  int32_t totalAllocCalls;
  int32_t totalFreeCalls;
  int32_t unmatchedFrees;
  int32_t sitesRecycled;
};

// Records a new block; an empty address and re-entrant calls are ignored. The first call
// initialises the tracker. A site counts the block only once its pointer is stored.
void LeakTracker_OnAlloc(void* p, uint64_t size);
// Forgets a block before it is released; ignored for an empty address, re-entrant calls and
// before initialisation. An unknown address counts as an unmatched free.
void LeakTracker_OnFree(void* p);
// The same by address, for a block that the heap has already moved or released (a resize):
// only the number is looked up, the old block is never touched.
void LeakTracker_OnFreeAddress(uintptr_t address);

// Zeroes both tables and all counters and marks the tracker initialised (logs one line).
void LeakTracker_Init(void);
// The statistics report (console key t).
void LeakTracker_DumpStats(void);
// The count sites with the most outstanding blocks; nothing for count <= 0.
void LeakTracker_DumpTop(int count);
// Final report (statistics and top 20), then the tracker is no longer initialised.
void LeakTracker_Dispose(void);
// The site table (LEAKTRACKER_MAX_STACKS entries), read by the leak monitor.
const LeakTracker_Stack* LeakTracker_GetStacks(void);
const LeakTracker_Counters* LeakTracker_GetCounters(void);
bool LeakTracker_IsInitialized(void);
// One thread: these do nothing.
void LeakTracker_Lock(void);
void LeakTracker_Unlock(void);

// C-library allocation with tracking, for diagnostics.
void* lt_malloc(size_t size);
void lt_free(void* p);
void* lt_calloc(size_t count, size_t size);
// The old block is unregistered only once the reallocation has succeeded.
void* lt_realloc(void* p, size_t size);
