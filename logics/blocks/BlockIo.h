// The io tables of block types whose inputs and outputs are plain fields of their state record:
// one row per io name with the field's offset, looked up by name once the type name has picked
// the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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
