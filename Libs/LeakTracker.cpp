// Leak tracker. Two static tables: the site table (one entry per backtrace hash, in order of
// first use) and the pointer table (open addressing with linear probing, one slot per live
// block). The pointer table is never filled beyond LEAKTRACKER_PTR_LIMIT so that a lookup
// always meets an empty slot soon; removal shifts the following entries of a probe run back,
// so every other block stays findable without tombstones.
#include "Libs/LeakTracker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Libs/wrintf.h"

namespace {

struct PtrSlot {
  uint64_t pointer;  // 0: empty slot
  uint32_t hash;     // the block's site; 0 when it was registered without a site
  uint64_t size;
};

LeakTracker_Stack s_stacks[LEAKTRACKER_MAX_STACKS];
PtrSlot s_ptrs[LEAKTRACKER_PTR_TABLE];
int32_t s_ptrCount = 0;
int32_t s_stackHighWater = 0;  // entries at and beyond this index have never been used
LeakTracker_Counters s_counters;
bool s_initialized = false;
bool s_busy = false;  // re-entrancy guard

constexpr uint32_t kPtrMask = LEAKTRACKER_PTR_TABLE - 1;
static_assert((LEAKTRACKER_PTR_TABLE & kPtrMask) == 0, "pointer table size must be a power of two");

// RAII form of the re-entrancy guard.
struct BusyGuard {
  BusyGuard() { s_busy = true; }
  ~BusyGuard() { s_busy = false; }
};

}  // namespace

// The capture hook: this build stores no frames.
static int lt_capture_backtrace(uint32_t* frames, uint32_t* frameInfo, int maxDepth) {
  (void)frames;
  (void)frameInfo;
  (void)maxDepth;
  return 0;
}

// 32-bit FNV-1a over the frame words, each fed lowest byte first; 0 becomes 1.
static uint32_t lt_hash_backtrace(const uint32_t* frames, int depth) {
  uint32_t h = 0x811C9DC5u;
  for (int i = 0; i < depth; i++) {
    for (int b = 0; b < 4; b++) {
      h ^= (frames[i] >> (8 * b)) & 0xFFu;
      h *= 0x01000193u;
    }
  }
  return h ? h : 1u;
}

static uint32_t lt_ptr_index(uint64_t pointer) {
  return (((uint32_t)pointer >> 3) * 0x9E3779B1u) & kPtrMask;
}

// The site entry of hash: an existing one, else (when claim) the first free entry, which is
// then claimed. A match is searched over every used entry before a free entry is claimed, so
// one hash never owns two entries. -1 when there is none.
static int lt_get_stack(uint32_t hash, bool claim, const uint32_t* frames, const uint32_t* info, int depth) {
  int freeIndex = -1;
  for (int i = 0; i < s_stackHighWater; i++) {
    if (s_stacks[i].hash == hash) return i;
    if (s_stacks[i].hash == 0 && freeIndex < 0) freeIndex = i;
  }
  if (!claim) return -1;
  if (freeIndex < 0) {
    if (s_stackHighWater >= LEAKTRACKER_MAX_STACKS) return -1;
    freeIndex = s_stackHighWater++;
  }
  LeakTracker_Stack& s = s_stacks[freeIndex];
  memset(&s, 0, sizeof(s));
  s.hash = hash;
  s.depth = depth;
  if (depth > 0) {
    memcpy(s.frames, frames, sizeof(uint32_t) * (size_t)depth);
    memcpy(s.frameInfo, info, sizeof(uint32_t) * (size_t)depth);
  }
  return freeIndex;
}

// Takes one block off its site; a site left without blocks is freed for reuse.
static void lt_site_release(uint32_t hash, uint64_t size) {
  if (hash == 0) return;
  int i = lt_get_stack(hash, false, nullptr, nullptr, 0);
  if (i < 0) return;
  LeakTracker_Stack& s = s_stacks[i];
  s.totalFrees++;
  s.outstanding--;
  s.outstandingBytes = s.outstandingBytes >= size ? s.outstandingBytes - size : 0;
  if (s.outstanding < 1 && s.outstandingBytes == 0) {
    memset(&s, 0, sizeof(s));
    s_counters.sitesRecycled++;
  }
}

// Stores a block. Returns its slot, or -1 when the table is at its limit. A pointer that is
// already present (its release never reached the tracker) is taken off its site and replaced.
static int lt_ptr_register(uint64_t pointer, uint32_t hash, uint64_t size) {
  uint32_t i = lt_ptr_index(pointer);
  for (uint32_t n = 0; n < LEAKTRACKER_PTR_TABLE; n++, i = (i + 1) & kPtrMask) {
    PtrSlot& slot = s_ptrs[i];
    if (slot.pointer == pointer) {
      lt_site_release(slot.hash, slot.size);
      slot.hash = hash;
      slot.size = size;
      return (int)i;
    }
    if (slot.pointer == 0) {
      if (s_ptrCount >= LEAKTRACKER_PTR_LIMIT) return -1;
      slot.pointer = pointer;
      slot.hash = hash;
      slot.size = size;
      s_ptrCount++;
      return (int)i;
    }
  }
  return -1;
}

// Removes a block; false when it is not in the table.
static bool lt_ptr_unregister(uint64_t pointer, PtrSlot* removed) {
  uint32_t i = lt_ptr_index(pointer);
  uint32_t n = 0;
  for (; n < LEAKTRACKER_PTR_TABLE; n++, i = (i + 1) & kPtrMask) {
    if (s_ptrs[i].pointer == pointer) break;
    if (s_ptrs[i].pointer == 0) return false;
  }
  if (n == LEAKTRACKER_PTR_TABLE) return false;
  *removed = s_ptrs[i];
  // Backward shift: an entry further along the run moves into the hole unless its home slot
  // lies cyclically after the hole and not after the entry itself.
  uint32_t hole = i;
  uint32_t j = i;
  for (;;) {
    j = (j + 1) & kPtrMask;
    if (s_ptrs[j].pointer == 0) break;
    uint32_t home = lt_ptr_index(s_ptrs[j].pointer);
    bool stays = (hole <= j) ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    s_ptrs[hole] = s_ptrs[j];
    hole = j;
  }
  s_ptrs[hole] = PtrSlot{0, 0, 0};
  s_ptrCount--;
  return true;
}

void LeakTracker_Init(void) {
  memset(s_stacks, 0, sizeof(s_stacks));
  memset(s_ptrs, 0, sizeof(s_ptrs));
  memset(&s_counters, 0, sizeof(s_counters));
  s_ptrCount = 0;
  s_stackHighWater = 0;
  s_initialized = true;
  wrintf("[LeakTracker] Initialized (stacks=%d, ptr_table=%d, bt_depth=%d, %s)\n", LEAKTRACKER_MAX_STACKS,
         LEAKTRACKER_PTR_TABLE, LEAKTRACKER_BT_DEPTH, "static");
}

void LeakTracker_OnAlloc(void* p, uint64_t size) {
  if (!p || s_busy) return;
  BusyGuard guard;
  if (!s_initialized) LeakTracker_Init();

  uint32_t frames[LEAKTRACKER_BT_DEPTH];
  uint32_t info[LEAKTRACKER_BT_DEPTH];
  int depth = lt_capture_backtrace(frames, info, LEAKTRACKER_BT_DEPTH);
  if (depth <= 0) {
    depth = 0;
    s_counters.backtraceFailures++;
  }
  uint32_t hash = lt_hash_backtrace(frames, depth);
  s_counters.totalAllocCalls++;

  int slot = lt_ptr_register((uint64_t)(uintptr_t)p, hash, size);
  if (slot < 0) {
    s_counters.ptrOverflows++;
    return;
  }
  int site = lt_get_stack(hash, true, frames, info, depth);
  if (site < 0) {
    s_counters.stackOverflows++;
    s_ptrs[slot].hash = 0;
    return;
  }
  LeakTracker_Stack& s = s_stacks[site];
  s.totalAllocs++;
  s.outstanding++;
  s.outstandingBytes += size;
  if (s.outstandingBytes > s.peakBytes) s.peakBytes = s.outstandingBytes;
}

void LeakTracker_OnFree(void* p) { LeakTracker_OnFreeAddress((uintptr_t)p); }

void LeakTracker_OnFreeAddress(uintptr_t address) {
  if (!address || s_busy || !s_initialized) return;
  BusyGuard guard;
  s_counters.totalFreeCalls++;
  PtrSlot removed;
  if (!lt_ptr_unregister((uint64_t)address, &removed)) {
    s_counters.unmatchedFrees++;
    return;
  }
  lt_site_release(removed.hash, removed.size);
}

static unsigned _LeakTracker_U32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : (unsigned)v; }

void LeakTracker_DumpStats(void) {
  int used = 0;
  uint64_t leaked = 0;
  for (int i = 0; i < LEAKTRACKER_MAX_STACKS; i++) {
    if (s_stacks[i].hash == 0) continue;
    used++;
    if (s_stacks[i].outstanding > 0) leaked += s_stacks[i].outstandingBytes;
  }
  wrintf("\n[LeakTracker] ── Statistics ──\n");
  wrintf("  Total alloc calls:    %d\n", s_counters.totalAllocCalls);
  wrintf("  Total free calls:     %d\n", s_counters.totalFreeCalls);
  wrintf("  Unmatched frees:      %d\n", s_counters.unmatchedFrees);
  wrintf("  Stack table overflows: %d / %d\n", s_counters.stackOverflows, LEAKTRACKER_MAX_STACKS);
  wrintf("  Ptr table overflows:  %d / %d\n", s_counters.ptrOverflows, LEAKTRACKER_PTR_TABLE);
  wrintf("  Backtrace failures:   %d\n", s_counters.backtraceFailures);
  wrintf("  Stacks recycled:      %d\n", s_counters.sitesRecycled);
  wrintf("  Active stack entries: %d / %d\n", used, LEAKTRACKER_MAX_STACKS);
  wrintf("  Estimated leaked:     %u bytes\n", _LeakTracker_U32(leaked));
}

// The masked program-counter word printed and handed out for a frame.
static uint32_t _LeakTracker_MaskPC(uint32_t word) { return (word & 0x3FFFFFFFu) | 0x40000000u; }

void LeakTracker_DumpTop(int count) {
  if (count <= 0) return;
  static bool printed[LEAKTRACKER_MAX_STACKS];
  memset(printed, 0, sizeof(printed));
  wrintf("\n[LeakTracker] ── Top %d leak candidates (by outstanding count) ──\n", count);
  for (int rank = 1; rank <= count; rank++) {
    int best = -1;
    for (int i = 0; i < LEAKTRACKER_MAX_STACKS; i++) {
      const LeakTracker_Stack& s = s_stacks[i];
      if (s.hash == 0 || printed[i] || s.outstanding <= 0) continue;
      if (best < 0 || s.outstanding > s_stacks[best].outstanding) best = i;
    }
    if (best < 0) break;
    printed[best] = true;
    const LeakTracker_Stack& s = s_stacks[best];
    wrintf("\n── Leak #%d ─────────────────────────────────\n", rank);
    wrintf("  Hash:         0x%08x\n", s.hash);
    wrintf("  Outstanding:  %d allocations, %u bytes\n", s.outstanding, _LeakTracker_U32(s.outstandingBytes));
    wrintf("  Peak bytes:   %u\n", _LeakTracker_U32(s.peakBytes));
    wrintf("  Total alloc:  %d    Total free: %d\n", s.totalAllocs, s.totalFrees);
    if (s.depth <= 0) {
      wrintf("  Backtrace:    (not available)\n");
      continue;
    }
    char line[32 + LEAKTRACKER_BT_DEPTH * 24];
    int len = snprintf(line, sizeof(line), "  Backtrace:");
    for (int f = 0; f < s.depth && f < LEAKTRACKER_BT_DEPTH; f++) {
      len += snprintf(line + len, sizeof(line) - (size_t)len, " 0x%08x:0x%08x", _LeakTracker_MaskPC(s.frames[f]),
                      s.frameInfo[f]);
    }
    wrintf("%s\n", line);
  }
}

void LeakTracker_Dispose(void) {
  if (!s_initialized) return;
  wrintf("\n[LeakTracker] ═══════════════════════════════════\n");
  wrintf("[LeakTracker] FINAL LEAK REPORT\n");
  wrintf("[LeakTracker] ═══════════════════════════════════\n");
  LeakTracker_DumpStats();
  LeakTracker_DumpTop(20);
  wrintf("\n[LeakTracker] ═══════════════════════════════════\n");
  s_initialized = false;
}

const LeakTracker_Stack* LeakTracker_GetStacks(void) { return s_stacks; }
const LeakTracker_Counters* LeakTracker_GetCounters(void) { return &s_counters; }
bool LeakTracker_IsInitialized(void) { return s_initialized; }
void LeakTracker_Lock(void) {}
void LeakTracker_Unlock(void) {}

void* lt_malloc(size_t size) {
  void* p = malloc(size ? size : 1);
  LeakTracker_OnAlloc(p, size);
  return p;
}

void lt_free(void* p) {
  if (!p) return;
  LeakTracker_OnFree(p);
  free(p);
}

void* lt_calloc(size_t count, size_t size) {
  void* p = calloc(count ? count : 1, size ? size : 1);
  LeakTracker_OnAlloc(p, (uint64_t)count * size);
  return p;
}

void* lt_realloc(void* p, size_t size) {
  uintptr_t old = (uintptr_t)p;  // only the address is handed on, never the block
  void* n = realloc(p, size ? size : 1);
  if (!n) return nullptr;  // the old block is still live and still registered
  LeakTracker_OnFreeAddress(old);
  LeakTracker_OnAlloc(n, size);
  return n;
}
