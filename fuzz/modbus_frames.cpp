// Feeds arbitrary bytes, in reads of varying size, into the frame reassembly of a Modbus daemon
// supervisor, as its socket would deliver them. The first byte picks the receiver: a bare
// supervisor that reads every delivered frame whole, the line of a master device, or a slave
// device, so the Value, Error, Status and External-master handlers and the combine rules of
// points of every kind and direction get the frames.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jansson.h>

#include "Libs/LinkedList.h"
#include "Libs/uuid.h"
#include "core/StateMachineWorker.h"
#include "devices/ModbusDaemon.h"
#include "devices/ModbusMaster.h"
#include "devices/ModbusMasterDevice.h"
#include "devices/ModbusSlaveDevice.h"
#include "devices/VirtualDevice.h"
#include "tests/support/FuzzWorker.h"

namespace {

void Consume(const uint8_t* header, const uint8_t* payload, void*) {
  volatile uint8_t sum = header[0];
  uint16_t n = ModbusProtocol_GetU16(header + 1);
  for (uint16_t i = 0; i < n; i++) sum = (uint8_t)(sum + payload[i]);
}

const char kPoints[] =
    R"j("points":[
      {"name":"a","direction":1,"type":2,"modbus_address":0},
      {"name":"b","direction":1,"type":7,"combine":"int32_le","registers":[{"address":1},{"address":2}]},
      {"name":"c","direction":1,"type":10,"combine":"float32_be","registers":[{"address":2},{"address":3}]},
      {"name":"d","direction":1,"type":4,"combine":"uint64_be","scale":3,
       "registers":[{"function":4,"address":0},{"function":4,"address":1},{"function":4,"address":2},{"function":4,"address":3}]},
      {"name":"e","direction":1,"type":11,"combine":"float64_le",
       "registers":[{"address":4},{"address":5},{"address":6},{"address":7}]},
      {"name":"f","direction":1,"type":9,"modbus_function":1,"modbus_address":1},
      {"name":"g","direction":1,"type":12,"combine":"raw16s","scale":0.5,"offset":-3,"modbus_address":5},
      {"name":"h","direction":0,"type":2,"modbus_address":0}])j";

struct Target {
  VirtualDevice device{};
  void Open(const char* id) {
    LinkedList_Initialize(&device.points);
    uuid_Parse(&device.id, id);
  }
};

Target g_master, g_slave;
ModbusMasterDevice* g_masterHandle = nullptr;
ModbusSlaveDevice* g_slaveHandle = nullptr;

int Create(Target& t, const char* id, const char* settings, bool master) {
  t.Open(id);
  char text[2048];
  snprintf(text, sizeof(text), "{%s,%s}", settings, kPoints);
  json_t* data = json_loads(text, 0, nullptr);
  int rc = master ? ModbusMasterDevice_Create(nullptr, nullptr, data, &t.device)
                  : ModbusSlaveDevice_Create(nullptr, nullptr, data, &t.device);
  json_decref(data);
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Bad frames make the supervisor and the devices log; keep the fuzzer's own output readable.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  StateMachineWorker_Initialize();
  ModbusMasterRegistry_InitializeGlobal("/nonexistent");
  if (Create(g_master, "66666666-0000-4000-8000-000000000001",
             R"j("type":"master","tcp_host":"fuzz","tcp_port":1,"slave_id":1)j", true) == 0)
    g_masterHandle = (ModbusMasterDevice*)g_master.device.handle;
  if (Create(g_slave, "66666666-0000-4000-8000-000000000002",
             R"j("type":"slave","tcp_bind":"fuzz","tcp_port":2,"nb_bits":4,"nb_input_bits":4)j", false) == 0)
    g_slaveHandle = (ModbusSlaveDevice*)g_slave.device.handle;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ModbusDaemon bare;
  ModbusDaemon* daemon = nullptr;
  switch (data[0] % 3) {
    case 0:
      if (ModbusDaemon_InitializeTCP(&bare, "fuzz", 3, "/nonexistent", Consume, nullptr, nullptr) != 0) return 0;
      daemon = &bare;
      break;
    case 1:
      if (g_masterHandle) daemon = &g_masterHandle->master->daemon;
      break;
    default:
      if (g_slaveHandle) daemon = &g_slaveHandle->daemon;
      break;
  }
  if (!daemon) return 0;
  // Each input starts with an empty buffer, as after a reconnect.
  daemon->recvLen = 0;
  size_t at = 1;
  while (at < size) {
    // The byte at the cursor decides how long this read is, so frames are cut anywhere.
    size_t n = (size_t)data[at] * 17 % 4099 + 1;
    if (n > size - at) n = size - at;
    if (_ModbusDaemon_Receive(daemon, data + at, n) != 0) break;
    at += n;
  }
  if (daemon == &bare) ModbusDaemon_Dispose(&bare);
  FuzzWorker_Sweep();
  return 0;
}
