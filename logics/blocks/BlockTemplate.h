// The plumbing every small block type shares: its inputs and outputs as a table of (type name,
// io name, field) rows looked up by exact names, and the Initialize/Dispose wrapper that
// allocates the state record, fills the block's four operations and frees the record again.
//
// A type is a standard-layout struct S whose first field is the owning LogicsBlock pointer,
// with its port tables from LOGICS_INPUTS/LOGICS_OUTPUTS (or LOGICS_NO_INPUTS), an
// `int Init(LogicsBlock*)` that reads constants and storage (0, else the block fails to load),
// a `void Work(int pulse, double now)` unless S::kNoWork is set, and a `void Free()` that
// releases what the record holds (it is also called after a failed Init, so it must cope with
// a half-filled record).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>

#include "Libs/WAllocator.h"
#include "logics/LogicsBlock.h"

struct LogicsBlockPort {
  const char* type;  // "BOOL", "DEC" or "STRING"
  const char* name;
  size_t offset;     // of the slot (inputs) or the variable (outputs) in the state record
};

#define LOGICS_PORT(S, type, name, field) LogicsBlockPort{type, name, offsetof(S, field)}
// The tables live in member functions: offsetof needs the complete record.
#define LOGICS_INPUTS(...)                                       \
  static std::span<const LogicsBlockPort> Inputs() {             \
    static constexpr LogicsBlockPort kPorts[] = {__VA_ARGS__};   \
    return kPorts;                                               \
  }
#define LOGICS_OUTPUTS(...)                                      \
  static std::span<const LogicsBlockPort> Outputs() {            \
    static constexpr LogicsBlockPort kPorts[] = {__VA_ARGS__};   \
    return kPorts;                                               \
  }
#define LOGICS_NO_INPUTS \
  static std::span<const LogicsBlockPort> Inputs() { return {}; }

// 1 with the address of the port's field when a row matches both names, else 0.
inline uint8_t LogicsBlockPort_Find(std::span<const LogicsBlockPort> ports, void* state, const char* typeName,
                                    const char* ioName, void** address) {
  if (!state || !typeName || !ioName) return 0;
  for (const LogicsBlockPort& p : ports) {
    if (strcmp(p.type, typeName) == 0 && strcmp(p.name, ioName) == 0) {
      *address = (char*)state + p.offset;
      return 1;
    }
  }
  return 0;
}

template <typename S>
struct LogicsBlockType {
  static uint8_t GetOutput(void* state, const char* typeName, const char* ioName, void** address) {
    return LogicsBlockPort_Find(S::Outputs(), state, typeName, ioName, address);
  }
  static uint8_t GetInput(void* state, const char* typeName, const char* ioName, void** slot) {
    return LogicsBlockPort_Find(S::Inputs(), state, typeName, ioName, slot);
  }
  static void Work(void* state, int pulse, double now) { ((S*)state)->Work(pulse, now); }
  static void Dispose(void* state) {
    if (!state) return;
    ((S*)state)->Free();
    WAllocator_Free(state);
  }
  // 0 and the state record; -1 no memory; Init's own failure code otherwise.
  static int Initialize(LogicsBlock* block, void** state) {
    void* memory = WAllocator_Calloc((uint32_t)sizeof(S));
    if (!memory) return -1;
    S* s = new (memory) S{};
    s->block = block;
    int r = s->Init(block);
    if (r != 0) {
      Dispose(s);
      return r;
    }
    block->GetOutputPtr = GetOutput;
    block->GetInputPtr = GetInput;
    if constexpr (!HasNoWork()) block->Work = Work;
    block->Dispose = Dispose;
    *state = s;
    return 0;
  }

 private:
  static constexpr bool HasNoWork() {
    if constexpr (requires { S::kNoWork; }) return S::kNoWork;
    return false;
  }
};

// Reads a linked BOOL as the blocks do: true only when the byte is exactly 1.
inline bool LogicsBlock_IsTrue(const uint8_t* slot) { return slot && *slot == 1; }

// A linked input whose name is also a constant replaces the constant's working value (for good:
// the last linked value stays after the link is gone).
inline void LogicsBlock_Take(double& working, const double* slot) {
  if (slot) working = *slot;
}
