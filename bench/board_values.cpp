// Value messages per second from the I/O-board link object to a board over a line of 115200 baud,
// against what the line can carry. The two ends are the controller's whole board stack (link
// object, transport, network layer, bus link) and a board's bus link, network layer and
// transport, joined by an in-memory line that moves at most 11520 bytes per second (8N1) with a
// 64-byte transmit FIFO. Every peripheral's commanded value changes on every millisecond, faster
// than the line, so the figure is how much of the line the value traffic fills.
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>

#include "Libs/Buffer.h"
#include "Libs/SystemTime.h"
#include "com/wComLink.h"
#include "com/wComNetwork.h"
#include "com/wComTransport.h"
#include "devices/HWFS.h"
#include "devices/Hardware.h"
#include "devices/HardwareMemory.h"
#include "devices/Peripheral.h"

namespace {

constexpr uint32_t kImage = 32768;
uint8_t g_image[kImage];
uint64_t g_now = 1000000;
uint64_t Clock() { return g_now; }

int ImageRead(void*, uint32_t offset, uint8_t* d, uint32_t n) {
  memcpy(d, g_image + offset, n);
  return offset + n <= kImage ? 0 : -1;
}
int ImageWrite(void*, uint32_t offset, const uint8_t* s, uint32_t n) {
  memcpy(g_image + offset, s, n);
  return offset + n <= kImage ? 0 : -1;
}

// One direction of the serial line: the writer's budget grows with the line rate.
struct Line {
  std::deque<uint8_t> bytes;
  double budget = 0;
  uint64_t carried = 0;
};
struct End {
  Line* out;
  Line* in;
};

int LineRead(void* context, uint8_t* buffer, uint32_t capacity) {
  Line* in = ((End*)context)->in;
  uint32_t n = 0;
  while (n < capacity && !in->bytes.empty()) {
    buffer[n++] = in->bytes.front();
    in->bytes.pop_front();
  }
  return (int)n;
}
int LineWrite(void* context, const uint8_t* bytes, uint32_t count) {
  Line* out = ((End*)context)->out;
  uint32_t n = count < (uint32_t)out->budget ? count : (uint32_t)out->budget;
  for (uint32_t i = 0; i < n; i++) out->bytes.push_back(bytes[i]);
  out->budget -= n;
  out->carried += n;
  return (int)n;
}

uint64_t g_values = 0;
int CountValue(void*, ComMessage* m, uint64_t) {
  if (m->method.type == ComValue_Type_NONE) g_values++;
  return 1;
}

void BM_BoardValueMessages(benchmark::State& state) {
  SystemTime_SetSources(Clock, Clock);
  memset(g_image, 0, sizeof(g_image));
  HardwareMemory memory{};
  HardwareMemory_Initialize(&memory, nullptr, kImage, ImageRead, ImageWrite);
  HWFS fs{};
  HWFS_Initialize(&fs, &memory);
  Line toBoard, toController;
  End controllerEnd{&toBoard, &toController}, boardEnd{&toController, &toBoard};
  wComLink link{};
  wComLink_Initialize(&link, &controllerEnd, nullptr, LineRead, LineWrite, nullptr);
  Hardware hw;
  Hardware_Initialize(&hw, Hardware_ROLE_MASTER, &link, &fs);
  hw.settings.peripherals = (uint16_t)state.range(0);
  Hardware_ConfigurePeripherals(&hw);
  hw.deviceSync.state = 1;
  hw.deviceSync.synced = 1;
  for (LinkedListNode* n = hw.peripherals.first; n; n = n->next) ((Peripheral*)n->item)->syncState = Peripheral_SYNC_DONE;

  wComLink board{};
  wComNetwork boardNet{};
  wComTransport boardTransport{};
  wComLink_Initialize(&board, &boardEnd, nullptr, LineRead, LineWrite, nullptr);
  wComNetwork_Initialize(&boardNet, 0);
  wComTransport_Initialize(&boardTransport);
  ComMessage_FuncOut_Set(&board.funcOut, &boardNet, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr);
  ComMessage_FuncIn_Set(&boardNet.funcIn, &board, wComLink_GetMaxSize);
  ComMessage_FuncOut_Set(&boardNet.funcOut, &boardTransport, wComTransport_NextMessage, wComTransport_MessageReceived,
                         nullptr);
  ComMessage_FuncOut_Set(&boardTransport.funcOut, nullptr, nullptr, CountValue, nullptr);

  constexpr double kBytesPerMs = 115200.0 / 10 / 1000;  // 8N1: ten bits a byte
  uint64_t simulatedMs = 0;
  g_values = 0;
  float x = 0;
  for (auto _ : state) {
    // One simulated second per iteration, in steps of 1 ms.
    for (int ms = 0; ms < 1000; ms++) {
      g_now++;
      simulatedMs++;
      for (Line* l : {&toBoard, &toController}) l->budget = std::min(l->budget + kBytesPerMs, 64.0);
      x += 1;
      for (LinkedListNode* n = hw.peripherals.first; n; n = n->next) {
        ComValue v;
        ComValue_Clear(&v);
        ComValue_SetFloat(&v, 1, x);
        Peripheral_SetValue((Peripheral*)n->item, &v);
      }
      wComLink_Work(&link, g_now);
      Hardware_Work(&hw, g_now);
      wComLink_Work(&board, g_now);
      wComTransport_Work(&boardTransport, g_now);
    }
  }
  double seconds = simulatedMs / 1000.0;
  state.counters["values/s"] = g_values / seconds;
  state.counters["line_use_%"] = 100.0 * toBoard.carried / (seconds * 11520.0);
  Hardware_Dispose(&hw);
  wComTransport_Dispose(&boardTransport);
  HWFS_Dispose(&fs);
  HardwareMemory_Dispose(&memory);
}
BENCHMARK(BM_BoardValueMessages)->Arg(4)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace
