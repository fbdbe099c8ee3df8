// Plumbing for block types written as free functions over a plain state record (rather than
// the member-function form of BlockTemplate.h): the port table of a type as its GetInputPtr or
// GetOutputPtr, and the allocation of a zeroed state record that fills the block's four
// operations. A state record is a standard-layout struct whose first field is the owning
// LogicsBlock pointer; its slots are pointers that linking fills, its outputs the variables
// consumers read. Port tables and their lookup are those of BlockTemplate.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "Libs/WAllocator.h"
#include "logics/LogicsBlock.h"
#include "logics/blocks/BlockTemplate.h"

// The GetInputPtr / GetOutputPtr of a type whose vocabulary is exactly one table.
template <const auto& kTable>
uint8_t LogicsIo_Lookup(void* state, const char* typeName, const char* ioName, void** address) {
  return LogicsBlockPort_Find(kTable, state, typeName, ioName, address);
}

// The same for a timing block whose DEC outputs count down on every turn while it times: it
// notes in the state's flag that one was handed out, so the block then asks for every tick
// (LogicsBlock_RunBy) rather than only for its switch times.
template <const auto& kTable, typename S, uint8_t S::*kCountdownLinked>
uint8_t LogicsIo_LookupCountdown(void* state, const char* typeName, const char* ioName, void** address) {
  uint8_t r = LogicsBlockPort_Find(kTable, state, typeName, ioName, address);
  if (r && strcmp(typeName, LOGICS_TYPE_DEC) == 0) ((S*)state)->*kCountdownLinked = 1;
  return r;
}

// Frees a state record that owns nothing else.
inline void LogicsIo_Free(void* state) {
  WAllocator_Free(state);
}

// Allocates a zeroed state record, stores the block in it and fills the block's operations;
// none when memory is exhausted (the caller answers -1).
template <typename S>
S* LogicsIo_Create(LogicsBlock* block, void** state, LogicsBlock_GetPtrFn outputs, LogicsBlock_GetPtrFn inputs,
                   LogicsBlock_WorkFn work, LogicsBlock_DisposeFn dispose = LogicsIo_Free) {
  static_assert(std::is_standard_layout_v<S> && std::is_trivially_copyable_v<S>);
  auto* s = (S*)WAllocator_Calloc((uint32_t)sizeof(S));
  if (!s) return nullptr;
  s->block = block;
  block->GetOutputPtr = outputs;
  block->GetInputPtr = inputs;
  block->Work = work;
  block->Dispose = dispose;
  *state = s;
  return s;
}

// The io table of one type name: rows of io name and field offset, for types whose type name
// has already picked the table.
struct LogicsBlockIo {
  const char* name;
  size_t offset;
};

// 1 with *address the field of ioName inside state; else 0.
template <size_t N>
uint8_t LogicsBlockIo_Find(const LogicsBlockIo (&table)[N], void* state, const char* ioName, void** address) {
  for (const LogicsBlockIo& io : table) {
    if (strcmp(io.name, ioName) != 0) continue;
    *address = (uint8_t*)state + io.offset;
    return 1;
  }
  return 0;
}
