// Shared plumbing of the simple block types: the io vocabulary of a type as a table of
// (type name, io name, offset into the state record), answered by one lookup for both
// GetInputPtr and GetOutputPtr, and the allocation of a state record that fills the block's
// four operations. A state record is a plain standard-layout struct whose first field is the
// owning LogicsBlock pointer; its slots are pointers that linking fills, its outputs the
// variables consumers read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "Libs/WAllocator.h"
#include "logics/LogicsBlock.h"
#include "logics/blocks/BlockTemplate.h"

// The rows and their lookup are the ones of BlockTemplate.h; this header adds the table-per-type
// form for blocks whose operations are written out by hand.
using LogicsIo = LogicsBlockPort;

#define LOGICS_IO(typeName, ioName, State, field) \
  LogicsIo { typeName, ioName, offsetof(State, field) }

inline uint8_t LogicsIo_Find(std::span<const LogicsIo> table, void* state, const char* typeName, const char* ioName,
                             void** address) {
  return LogicsBlockPort_Find(table, state, typeName, ioName, address);
}

// The GetInputPtr / GetOutputPtr of a type whose vocabulary is exactly one table.
template <const auto& kTable>
uint8_t LogicsIo_Lookup(void* state, const char* typeName, const char* ioName, void** address) {
  return LogicsIo_Find(kTable, state, typeName, ioName, address);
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

// A BOOL slot that reads as true only when linked and exactly 1.
inline bool LogicsIo_True(const uint8_t* slot) { return LogicsBlock_IsTrue(slot); }
