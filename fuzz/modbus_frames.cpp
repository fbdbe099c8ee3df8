// Feeds arbitrary bytes, in reads of varying size, into the frame reassembly of the Modbus
// daemon supervisor, as its socket would deliver them; every delivered frame is read whole.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/StateMachineWorker.h"
#include "devices/ModbusDaemon.h"

namespace {

void Consume(const uint8_t* header, const uint8_t* payload, void*) {
  volatile uint8_t sum = header[0];
  uint16_t n = ModbusProtocol_GetU16(header + 1);
  for (uint16_t i = 0; i < n; i++) sum = (uint8_t)(sum + payload[i]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A frame too large makes the supervisor log; keep the fuzzer's own output readable.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  StateMachineWorker_Initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ModbusDaemon daemon;
  if (ModbusDaemon_InitializeTCP(&daemon, "fuzz", 1, "/nonexistent", Consume, nullptr, nullptr) != 0) return 0;
  size_t at = 0;
  while (at < size) {
    // The byte at the cursor decides how long this read is, so frames are cut anywhere.
    size_t n = (size_t)data[at] * 17 % 4099 + 1;
    if (n > size - at) n = size - at;
    if (_ModbusDaemon_Receive(&daemon, data + at, n) != 0) break;
    at += n;
  }
  ModbusDaemon_Dispose(&daemon);
  // Deleted tasks are freed on the worker's next visit.
  uint64_t now = 0;
  StateMachineWorker_Work(&now);
  return 0;
}
