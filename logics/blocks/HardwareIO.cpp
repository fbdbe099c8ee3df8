// The hardware I/O blocks. See HardwareIO.h.
//
// A block remembers the hardware object and its generation along with the peripheral it owns.
// The hardware module disposes peripherals when the board's count shrinks and when it stops;
// a generation that changed makes the block check that its peripheral is still in the list and
// still its own before touching it, and a different (or no) g_Hardware makes it forget the
// peripheral without releasing it. Generations are unique across hardware objects, so a new
// object at the address of an old one is never mistaken for it.
#include "logics/blocks/HardwareIO.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>

#include "Libs/ComValue.h"
#include "Libs/Saturate.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"
#include "devices/Hardware.h"
#include "devices/Peripheral.h"
#include "devices/VirtualPoint.h"
#include "logics/LogicsApp.h"
#include "logics/LogicsBlock.h"

const float Logics_AnalogInput_PT1000_LookupTable[170] = {
    803.1f,  807.0f,  811.0f,  815.0f,  818.9f,  822.9f,  826.9f,  830.8f,  834.8f,  838.7f,  842.9f,  846.7f,
    850.6f,  854.6f,  858.5f,  862.5f,  866.4f,  870.4f,  874.3f,  878.3f,  882.2f,  886.2f,  890.1f,  894.0f,
    898.0f,  901.9f,  905.9f,  909.8f,  913.7f,  917.7f,  921.6f,  925.5f,  929.5f,  933.4f,  937.3f,  941.2f,
    945.2f,  949.1f,  953.0f,  956.9f,  960.9f,  964.8f,  968.7f,  972.6f,  976.5f,  980.4f,  984.4f,  988.3f,
    992.2f,  996.1f,  1000.0f, 1003.9f, 1007.8f, 1011.7f, 1015.6f, 1019.5f, 1023.4f, 1027.3f, 1031.2f, 1035.1f,
    1039.0f, 1042.9f, 1046.8f, 1050.7f, 1054.6f, 1058.5f, 1062.4f, 1066.3f, 1070.2f, 1074.0f, 1077.9f, 1081.8f,
    1085.7f, 1089.6f, 1093.5f, 1097.3f, 1101.2f, 1105.1f, 1109.0f, 1112.9f, 1116.7f, 1120.6f, 1124.5f, 1128.3f,
    1132.2f, 1136.1f, 1140.0f, 1143.8f, 1147.7f, 1151.5f, 1155.4f, 1159.3f, 1163.1f, 1167.0f, 1170.8f, 1174.7f,
    1178.6f, 1182.4f, 1186.3f, 1190.1f, 1194.0f, 1197.8f, 1201.7f, 1205.5f, 1209.4f, 1213.2f, 1217.1f, 1220.9f,
    1224.7f, 1228.6f, 1232.4f, 1236.3f, 1240.1f, 1243.9f, 1247.8f, 1251.6f, 1255.4f, 1259.3f, 1263.1f, 1266.9f,
    1270.8f, 1274.6f, 1278.4f, 1282.2f, 1286.1f, 1289.9f, 1293.7f, 1297.5f, 1301.3f, 1305.2f, 1309.0f, 1312.8f,
    1316.6f, 1320.4f, 1324.2f, 1328.0f, 1331.8f, 1335.7f, 1339.5f, 1343.3f, 1347.1f, 1350.9f, 1354.7f, 1358.5f,
    1362.3f, 1366.1f, 1369.9f, 1373.7f, 1377.5f, 1381.3f, 1385.0f, 1388.8f, 1392.6f, 1396.4f, 1400.2f, 1404.0f,
    1407.8f, 1411.6f, 1415.4f, 1419.1f, 1422.9f, 1426.7f, 1430.5f, 1434.3f, 1438.0f, 1441.8f, 1445.6f, 1449.4f,
    1453.1f, 1456.8f,
};

const uint16_t Logics_AnalogInput_NI_1000_LG_LookupTable[35] = {
    791,  811,  831,  851,  872,  893,  914,  935,  956,  978,  1000, 1022, 1045, 1068, 1091, 1114, 1138, 1162,
    1186, 1210, 1235, 1260, 1285, 1311, 1337, 1364, 1390, 1417, 1444, 1472, 1500, 1528, 1557, 1586, 1615,
};

namespace {

template <typename T, size_t N>
float _Lookup(const T (&table)[N], float step, float x) {
  const float top = -50.0f + step * (float)(N - 1);
  if (x <= (float)table[0]) return -50.0f;
  if (x >= (float)table[N - 1]) return top;
  for (size_t i = 0; i + 1 < N; i++) {
    const float lo = (float)table[i], hi = (float)table[i + 1];
    if (lo <= x && x <= hi) return -50.0f + step * (float)i + step * (x - lo) / (hi - lo);
  }
  return top;  // NaN lands here
}

}  // namespace

float Logics_AnalogInput_PT1000_Lookup(float resistance) {
  return _Lookup(Logics_AnalogInput_PT1000_LookupTable, 1.0f, resistance);
}
float Logics_AnalogInput_NI_1000_LG_Lookup(float resistance) {
  return _Lookup(Logics_AnalogInput_NI_1000_LG_LookupTable, 5.0f, resistance);
}

float mapf(float x, float inMin, float inMax, float outMin, float outMax) {
  return (outMax - outMin) * (x - inMin) / (inMax - inMin) + outMin;
}

namespace {

int _Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int Logics_RGB_SetColor(uint8_t* destination, const char* linkedText, const char* constantText) {
  const char* text = linkedText ? linkedText : constantText;
  memset(destination, 0, 3);
  if (!text || text[0] != '#' || strnlen(text, 7) <= 6) return 3;
  for (int i = 0; i < 3; i++) {
    int high = _Hex(text[1 + 2 * i]), low = _Hex(text[2 + 2 * i]);
    if (high < 0 || low < 0) break;
    destination[i] = (uint8_t)(high * 16 + low);
  }
  return 3;
}

namespace {

// ---- Owning a peripheral -------------------------------------------------------------------------

enum class Claim { NoHardware, NotFound, Refused, Owned };

struct Hold {
  Peripheral* peripheral;  // owned by the block, or none
  void* object;            // its per-type object as last seen
  Hardware* hardware;      // where it was found
  uint32_t generation;     // the hardware object's generation when last checked
  bool taken;              // ownership was taken on this turn
};

// The block no longer listens to the channel's point.
void _Unwatch(Peripheral* p, void* owner) {
  if (p && p->point && p->point->watcher == owner) VirtualPoint_SetWatch(p->point, nullptr, nullptr);
}

// True when the held peripheral may still be used; otherwise the hold is emptied.
bool _Present(Hold& h, void* owner) {
  if (!h.peripheral) return false;
  Hardware* hw = g_Hardware;
  if (hw != h.hardware) {
    h = Hold{};
    return false;
  }
  if (hw->generation != h.generation) {
    bool listed = false;
    for (LinkedListNode* n = hw->peripherals.first; n && !listed; n = n->next) listed = n->item == h.peripheral;
    if (!listed || h.peripheral->owner != owner) {
      if (listed) _Unwatch(h.peripheral, owner);
      h = Hold{};
      return false;
    }
    h.generation = hw->generation;
  }
  // An adopted definition recreates the per-type object; never keep a stale one.
  h.object = h.peripheral->object;
  return true;
}

template <typename Find>
Claim _Claim(Hold& h, void* owner, Find find) {
  h.taken = false;
  if (!g_Hardware) {
    h = Hold{};
    return Claim::NoHardware;
  }
  if (_Present(h, owner)) return Claim::Owned;
  Peripheral* p = find(g_Hardware);
  if (!p) return Claim::NotFound;
  void* object = nullptr;
  int rc = Peripheral_TakeOwnership(p, &object, owner);
  if (rc < 0) return Claim::Refused;
  h = Hold{p, rc == 0 ? object : p->object, g_Hardware, g_Hardware->generation, true};
  return Claim::Owned;
}

void _Release(Hold& h, void* owner) {
  if (_Present(h, owner)) {
    _Unwatch(h.peripheral, owner);
    Peripheral_ReleaseOwnership(h.peripheral, &h.object, owner);
  }
  h = Hold{};
}

// ---- Turns ---------------------------------------------------------------------------------------

// owner is the block's state record, whose first field is its block.
void _ChannelMoved(void* owner, VirtualPoint*) { LogicsApp_Wake((*(LogicsBlock**)owner)->app); }

// The turns a block needs after its Work. On the master an owned channel's point mirrors what
// the board reports, and goes with the channel: the block listens to it and, when quiet (its
// outputs settled on a reported value, or none of them read), needs no turn of its own. In every
// other case (no board, no channel, another owner, nothing reported yet) it needs every tick to
// notice what comes.
void _Turns(LogicsBlock* block, void* owner, const Hold& h, Claim c, bool quiet, double now) {
  Peripheral* p = c == Claim::Owned ? h.peripheral : nullptr;
  if (p && p->point && g_Hardware && g_Hardware->role == Hardware_ROLE_MASTER) {
    VirtualPoint_SetWatch(p->point, _ChannelMoved, owner);
    if (quiet) return;
  }
  LogicsBlock_RunBy(block, now);
}

// ---- Inputs and outputs by name ------------------------------------------------------------------

struct Io {
  const char* name;
  const char* type;
  size_t offset;  // of the output variable or the input slot in the state record
};

uint8_t _Find(void* state, std::span<const Io> table, const char* typeName, const char* ioName, void** address) {
  if (!typeName || !ioName) return 0;
  for (const Io& io : table) {
    if (strcmp(io.name, ioName) != 0 || strcmp(io.type, typeName) != 0) continue;
    *address = (char*)state + io.offset;
    return 1;
  }
  return 0;
}

uint8_t _None(void*, const char*, const char*, void**) { return 0; }

uint8_t _Channel(LogicsBlock* block, uint32_t fallback) {
  uint32_t channel = fallback;
  LogicsBlock_GetConstant_ENUM(block, "Channel", &channel);
  return (uint8_t)channel;
}

// The Work of a type with a Step (its turn, giving the claim) and Quiet (no turns of its own
// needed while the channel is owned and listened to).
template <typename S>
void _Work(void* state, int, double now) {
  auto* s = (S*)state;
  Claim c = s->Step();
  _Turns(s->block, s, s->hold, c, s->Quiet(), now);
}

template <typename S>
S* _New(LogicsBlock* block, void** state) {
  auto* s = (S*)WAllocator_Calloc((uint32_t)sizeof(S));
  if (!s) return nullptr;
  s->block = block;
  block->GetOutputPtr = S::GetOutput;
  block->GetInputPtr = S::GetInput;
  if constexpr (requires(S& x) { x.Step(); }) block->Work = _Work<S>;
  else block->Work = S::Work;
  block->Dispose = S::Dispose;
  *state = s;
  return s;
}

template <typename S>
void _Dispose(void* state) {
  auto* s = (S*)state;
  if (!s) return;
  _Release(s->hold, s);
  WAllocator_Free(s);
}

Peripheral* _ByAddress(Hardware* hw, uint8_t type, uint8_t channel, uint8_t direction) {
  return Hardware_SearchPeripheral(hw, type, channel, direction);
}

// The start of an input's turn: its outputs show an error until the channel's value is read.
Claim _ClaimInput(Hold& hold, void* owner, uint8_t type, uint8_t channel, uint8_t& overriden, uint8_t& error) {
  overriden = 0;
  error = 1;
  return _Claim(hold, owner, [&](Hardware* hw) { return _ByAddress(hw, type, channel, Peripheral_DIRECTION_INPUT); });
}

// ---- DigitalInput --------------------------------------------------------------------------------

struct DigitalInput {
  LogicsBlock* block;
  uint8_t output, overriden, error;
  uint8_t channel;
  Hold hold;

  static uint8_t GetOutput(void* s, const char* t, const char* n, void** a) {
    static constexpr Io kOutputs[] = {
        {"Output", LOGICS_TYPE_BOOL, offsetof(DigitalInput, output)},
        {"Overriden", LOGICS_TYPE_BOOL, offsetof(DigitalInput, overriden)},
        {"Error", LOGICS_TYPE_BOOL, offsetof(DigitalInput, error)},
    };
    return _Find(s, kOutputs, t, n, a);
  }
  static constexpr auto GetInput = _None;
  static void Dispose(void* s) { _Dispose<DigitalInput>(s); }
  Claim Step() {
    Claim c = _ClaimInput(hold, this, Peripheral_Type_DigitalInput, channel, overriden, error);
    if (c == Claim::Refused) return c;
    output = 0;
    if (c != Claim::Owned || hold.peripheral->received.type != ComValue_Type_BOOL) return c;
    output = hold.peripheral->received.payload.BOOL ? 1 : 0;
    error = 0;
    return c;
  }
  bool Quiet() const { return error == 0; }
};

// ---- AnalogInput ---------------------------------------------------------------------------------

// The measurement type each SensorType writes into the board's analog-input definition.
constexpr uint8_t kMeasurement[LOGICS_ANALOGINPUT_SENSORTYPE_MAX + 1] = {0, 1, 2, 1, 1, 0, 0, 1, 0, 0, 0,
                                                                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

float _Convert(uint32_t sensorType, float raw) {
  switch (sensorType) {
    case 3: return Logics_AnalogInput_PT1000_Lookup(raw);
    case 5: return mapf(raw, 0, 10, 0, 50);
    case 6: return mapf(raw, 0, 10, 0, 100);
    case 7: return Logics_AnalogInput_NI_1000_LG_Lookup(raw);
    default: return raw;
  }
}

struct AnalogInput {
  LogicsBlock* block;
  double output, raw;
  uint8_t overriden, error;
  uint8_t channel;
  uint32_t sensorType;
  uint8_t measurement;
  Hold hold;

  static uint8_t GetOutput(void* s, const char* t, const char* n, void** a) {
    static constexpr Io kOutputs[] = {
        {"Output", LOGICS_TYPE_DEC, offsetof(AnalogInput, output)},
        {"Raw", LOGICS_TYPE_DEC, offsetof(AnalogInput, raw)},
        {"Overriden", LOGICS_TYPE_BOOL, offsetof(AnalogInput, overriden)},
        {"Error", LOGICS_TYPE_BOOL, offsetof(AnalogInput, error)},
    };
    return _Find(s, kOutputs, t, n, a);
  }
  static constexpr auto GetInput = _None;
  static void Dispose(void* s) { _Dispose<AnalogInput>(s); }

  // Writes the block's measurement type into the channel's definition when it differs there,
  // stamps and saves the definition and marks it for sending to the board.
  void Configure() {
    Peripheral* p = hold.peripheral;
    if (!hold.object || p->type != Peripheral_Type_AnalogInput) return;
    auto* settings = (Peripheral_AnalogInput*)hold.object;
    if (settings->sensorType == measurement) return;
    settings->sensorType = measurement;
    p->saveTime = SystemTimeMS(nullptr);
    Peripheral_Save(p);
    p->syncState = Peripheral_SYNC_SEND;
  }

  Claim Step() {
    Claim c = _ClaimInput(hold, this, Peripheral_Type_AnalogInput, channel, overriden, error);
    if (c == Claim::Refused) return c;
    output = raw = 0;
    if (c != Claim::Owned || (hold.taken && !hold.object)) return c;
    Configure();
    const ComValue& received = hold.peripheral->received;
    if (!ComValue_IsNumber(&received)) return c;
    raw = ComValue_ToDouble(&received);
    output = (double)_Convert(sensorType, (float)raw);
    error = 0;
    return c;
  }
  bool Quiet() const { return error == 0; }
};

// ---- DigitalOutput, AnalogOutput, InternalDigtalOutput --------------------------------------------

struct DigitalKind {
  using V = uint8_t;
  static constexpr const char* kType = LOGICS_TYPE_BOOL;
  static constexpr uint8_t kComType = ComValue_Type_BOOL;
  static void Command(const V* input, ComValue* out) {
    out->type = ComValue_Type_BOOL;
    out->payload.BOOL = input && *input ? 1 : 0;
  }
  static V Feedback(const ComValue& v) { return v.payload.BOOL ? 1 : 0; }
};

struct AnalogKind {
  using V = double;
  static constexpr const char* kType = LOGICS_TYPE_DEC;
  static constexpr uint8_t kComType = ComValue_Type_FLOAT;
  static void Command(const V* input, ComValue* out) {
    out->type = ComValue_Type_FLOAT;
    out->payload.FLOAT = input ? (float)*input : 0.0f;
  }
  static V Feedback(const ComValue& v) { return (double)v.payload.FLOAT; }
};

// Where each output block finds its peripheral and what its failure rows keep: a board output
// by type and channel keeps its feedback without hardware and clears it when refused.
template <typename Kind, uint8_t kPeripheralType>
struct ChannelOutputPlace {
  using K = Kind;
  static constexpr uint32_t kDefaultChannel = 0;
  static constexpr bool kNoHardwareKeeps = true;
  static constexpr bool kRefusedKeeps = false;
  static Peripheral* Search(Hardware* hw, uint8_t channel) {
    return _ByAddress(hw, kPeripheralType, channel, Peripheral_DIRECTION_OUTPUT);
  }
};
using DigitalOutputPlace = ChannelOutputPlace<DigitalKind, Peripheral_Type_DigitalOutput>;
using AnalogOutputPlace = ChannelOutputPlace<AnalogKind, Peripheral_Type_AnalogOutput>;
struct InternalOutputPlace {
  using K = DigitalKind;
  static constexpr uint32_t kDefaultChannel = 1;
  static constexpr bool kNoHardwareKeeps = false;
  static constexpr bool kRefusedKeeps = true;
  static Peripheral* Search(Hardware* hw, uint8_t channel) {
    return channel == 1 ? Hardware_SearchPeripheralByName(hw, "INT/A5V_OUT_ENABLE") : nullptr;
  }
};

template <typename P>
struct Output {
  using K = typename P::K;
  using V = typename K::V;
  LogicsBlock* block;
  V* input;
  V feedback;
  uint8_t overriden, error;
  uint8_t channel;
  Hold hold;
  uint8_t outputsLinked;  // some block reads Feedback, Overriden or Error

  static uint8_t GetOutput(void* s, const char* t, const char* n, void** a) {
    static constexpr Io kOutputs[] = {
        {"Feedback", K::kType, offsetof(Output, feedback)},
        {"Overriden", LOGICS_TYPE_BOOL, offsetof(Output, overriden)},
        {"Error", LOGICS_TYPE_BOOL, offsetof(Output, error)},
    };
    uint8_t r = _Find(s, kOutputs, t, n, a);
    if (r) ((Output*)s)->outputsLinked = 1;
    return r;
  }
  static uint8_t GetInput(void* s, const char* t, const char* n, void** a) {
    static constexpr Io kInputs[] = {{"Input", K::kType, offsetof(Output, input)}};
    return _Find(s, kInputs, t, n, a);
  }
  static void Dispose(void* s) { _Dispose<Output>(s); }
  Claim Step() {
    overriden = 0;
    Claim c = _Claim(hold, this, [&](Hardware* hw) { return P::Search(hw, channel); });
    if (c == Claim::Refused && P::kRefusedKeeps) return c;
    error = 1;
    if (c == Claim::NoHardware && P::kNoHardwareKeeps) return c;
    feedback = 0;
    if (c != Claim::Owned) return c;
    Peripheral* p = hold.peripheral;
    ComValue command;
    ComValue_Clear(&command);
    K::Command(input, &command);
    ComValue_GetSize(&command);
    Peripheral_SetValue(p, &command);
    if (p->received.type != K::kComType) return c;
    feedback = K::Feedback(p->received);
    error = 0;
    return c;
  }
  // The board's feedback does not reach the point of an owned output: a block whose outputs
  // are read needs every tick.
  bool Quiet() const { return !outputsLinked; }
  static int Initialize(LogicsBlock* block, void** state) {
    auto* s = _New<Output>(block, state);
    if (!s) return -1;
    s->channel = _Channel(block, P::kDefaultChannel);
    return 0;
  }
};

// ---- RGB -----------------------------------------------------------------------------------------

// The first seven characters of a colour text are all that matter ("#" and three hex pairs; a
// shorter text gives black), so a truncated copy behaves like the whole text.
using ColorText = char[8];

struct RGB {
  LogicsBlock* block;
  uint8_t* activate;
  double *effect, *speed, *brightness;
  wString* color[4];
  uint8_t channel;
  int32_t effectValue;
  double speedValue, brightnessValue;
  ColorText colorText[4];
  Hold hold;

  static constexpr auto GetOutput = _None;
  static uint8_t GetInput(void* s, const char* t, const char* n, void** a) {
    static constexpr Io kInputs[] = {
        {"Activate", LOGICS_TYPE_BOOL, offsetof(RGB, activate)},
        {"Effect", LOGICS_TYPE_DEC, offsetof(RGB, effect)},
        {"Speed", LOGICS_TYPE_DEC, offsetof(RGB, speed)},
        {"Brightness", LOGICS_TYPE_DEC, offsetof(RGB, brightness)},
        {"Color_LED1", LOGICS_TYPE_STRING, offsetof(RGB, color) + 0 * sizeof(wString*)},
        {"Color_LED2", LOGICS_TYPE_STRING, offsetof(RGB, color) + 1 * sizeof(wString*)},
        {"Color_LED3", LOGICS_TYPE_STRING, offsetof(RGB, color) + 2 * sizeof(wString*)},
        {"Color_LED4", LOGICS_TYPE_STRING, offsetof(RGB, color) + 3 * sizeof(wString*)},
    };
    return _Find(s, kInputs, t, n, a);
  }
  static void Dispose(void* s) { _Dispose<RGB>(s); }

  // NaN counts as the lower limit.
  static double Clamp(double v, double high) { return v >= 0 ? (v <= high ? v : high) : 0; }

  void Build(uint8_t* command) {
    memset(command, 0, LOGICS_RGB_COMMAND_SIZE);
    if (effect) effectValue = Saturate_Cast<int32_t>(*effect);
    if (speed) speedValue = *speed;
    if (brightness) brightnessValue = *brightness;
    speedValue = Clamp(speedValue, 60);
    brightnessValue = Clamp(brightnessValue, 100);
    if (activate && !*activate) return;
    uint16_t ms = Saturate_Cast<uint16_t>(speedValue * 1000);
    command[0] = (uint8_t)effectValue;
    command[1] = (uint8_t)(ms >> 8);
    command[2] = (uint8_t)ms;
    command[3] = Saturate_Cast<uint8_t>(brightnessValue / 100 * 255);
    for (int i = 0; i < 4; i++) {
      const char* linked = color[i] ? (color[i]->str ? color[i]->str : "") : nullptr;
      Logics_RGB_SetColor(command + 4 + 3 * i, linked, colorText[i]);
    }
  }

  static void Work(void* state, int, double now) {
    auto* s = (RGB*)state;
    Claim c = _Claim(s->hold, s, [&](Hardware* hw) -> Peripheral* {
      if (s->channel > 1) return nullptr;
      return Hardware_SearchPeripheralByName(hw, s->channel == 0 ? "INT/Logo" : "INT/Knob");
    });
    _Turns(s->block, s, s->hold, c, true, now);
    if (c != Claim::Owned) return;
    ComValue command;
    ComValue_Clear(&command);
    command.type = ComValue_Type_BUFFER;
    command.size = LOGICS_RGB_COMMAND_SIZE;
    s->Build(command.payload.BUFFER);
    Peripheral_SetValue(s->hold.peripheral, &command);
  }
};

}  // namespace

int Logics_DigitalInput_Initialize(LogicsBlock* block, void** state) {
  auto* s = _New<DigitalInput>(block, state);
  if (!s) return -1;
  s->channel = _Channel(block, 0);
  return 0;
}

int Logics_AnalogInput_Initialize(LogicsBlock* block, void** state) {
  auto* s = _New<AnalogInput>(block, state);
  if (!s) return -1;
  s->channel = _Channel(block, 0);
  LogicsBlock_GetConstant_ENUM(block, "SensorType", &s->sensorType);
  if (s->sensorType > LOGICS_ANALOGINPUT_SENSORTYPE_MAX) s->sensorType = 0;
  s->measurement = kMeasurement[s->sensorType];
  return 0;
}

int Logics_DigitalOutput_Initialize(LogicsBlock* block, void** state) {
  return Output<DigitalOutputPlace>::Initialize(block, state);
}
int Logics_AnalogOutput_Initialize(LogicsBlock* block, void** state) {
  return Output<AnalogOutputPlace>::Initialize(block, state);
}
int Logics_InternalDigtalOutput_Initialize(LogicsBlock* block, void** state) {
  return Output<InternalOutputPlace>::Initialize(block, state);
}

int Logics_RGB_Initialize(LogicsBlock* block, void** state) {
  auto* s = _New<RGB>(block, state);
  if (!s) return -1;
  s->channel = _Channel(block, 0);
  uint32_t effect = 1;
  LogicsBlock_GetConstant_ENUM(block, "Effect", &effect);
  s->effectValue = (int32_t)effect;
  s->speedValue = 1;
  s->brightnessValue = 100;
  LogicsBlock_GetConstant_WLDEC(block, "Speed", &s->speedValue);
  LogicsBlock_GetConstant_WLDEC(block, "Brightness", &s->brightnessValue);
  static constexpr const char* kKeys[4] = {"Color_LED1", "Color_LED2", "Color_LED3", "Color_LED4"};
  for (int i = 0; i < 4; i++) {
    const char* text = "";
    LogicsBlock_GetConstant_STRING(block, kKeys[i], &text);
    snprintf(s->colorText[i], sizeof(ColorText), "%s", text ? text : "");
  }
  return 0;
}
