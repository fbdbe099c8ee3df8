// Logic blocks: the record, constants, storage, the turn and the type table. See LogicsBlock.h.
#include "logics/LogicsBlock.h"

#include <cmath>
#include <cstring>

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Saturate.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "logics/LogicsApp.h"
#include "logics/blocks/AdvancedSchedule.h"
#include "logics/blocks/AlarmBlocks.h"
#include "logics/blocks/AnalogBlocks.h"
#include "logics/blocks/BooleanBlocks.h"
#include "logics/blocks/ClockBlocks.h"
#include "logics/blocks/HardwareIO.h"
#include "logics/blocks/PageBlocks.h"
#include "logics/blocks/Booking.h"
#include "logics/blocks/ComBlocks.h"
#include "logics/blocks/Solar.h"
#include "logics/blocks/SpotpriceBlocks.h"
#include "logics/blocks/StageBlocks.h"
#include "logics/blocks/TextBlocks.h"
#include "logics/blocks/TimerBlocks.h"
#include "logics/blocks/Weather.h"

namespace {

// The 76 block types. A row without Initialize is a type that is not built yet; the last column
// says when a type's blocks need turns (LogicsBlock.h).
const LogicsBlock_TypeInfo kTypes[] = {
    {0, "InlinePage", Logics_InlinePage_Initialize, LOGICS_WAKE_DECLARES},
    {2, "BooleanInput", Logics_BooleanInput_Initialize, LOGICS_WAKE_DECLARES},
    {3, "BooleanOutput", Logics_BooleanOutput_Initialize, LOGICS_WAKE_DECLARES},
    {4, "DecimalInput", Logics_DecimalInput_Initialize, LOGICS_WAKE_DECLARES},
    {5, "DecimalOutput", Logics_DecimalOutput_Initialize, LOGICS_WAKE_DECLARES},
    {6, "StringInput", Logics_StringInput_Initialize, LOGICS_WAKE_DECLARES},
    {7, "StringOutput", Logics_StringOutput_Initialize, LOGICS_WAKE_DECLARES},
    {101, "DigitalInput", Logics_DigitalInput_Initialize, LOGICS_WAKE_DECLARES},
    {102, "AnalogInput", Logics_AnalogInput_Initialize, LOGICS_WAKE_DECLARES},
    {103, "DigitalOutput", Logics_DigitalOutput_Initialize, LOGICS_WAKE_DECLARES},
    {104, "AnalogOutput", Logics_AnalogOutput_Initialize, LOGICS_WAKE_DECLARES},
    {105, "RGB", Logics_RGB_Initialize, LOGICS_WAKE_DECLARES},
    {106, "InternalDigtalOutput", Logics_InternalDigtalOutput_Initialize, LOGICS_WAKE_DECLARES},
    {201, "AND", Logics_AND_Initialize, LOGICS_WAKE_STEADY},
    {202, "OR", Logics_OR_Initialize, LOGICS_WAKE_STEADY},
    {203, "XOR", Logics_XOR_Initialize, LOGICS_WAKE_STEADY},
    {204, "NOT", Logics_NOT_Initialize, LOGICS_WAKE_STEADY},
    {301, "ToggleSwitch", Logics_ToggleSwitch_Initialize, LOGICS_WAKE_DECLARES},
    {302, "DecimalSelector", Logics_DecimalSelector_Initialize, LOGICS_WAKE_STEADY},
    {303, "StringSelector", Logics_StringSelector_Initialize, LOGICS_WAKE_STEADY},
    {304, "Inverter", Logics_Inverter_Initialize, LOGICS_WAKE_STEADY},
    {305, "BinaryAlarm", Logics_BinaryAlarm_Initialize, LOGICS_WAKE_DECLARES},
    {306, "BinarySequencer", Logics_BinarySequencer_Initialize, LOGICS_WAKE_DECLARES},
    {307, "Dimmer", Logics_Dimmer_Initialize, 0},
    {308, "OnOff", Logics_OnOff_Initialize, LOGICS_WAKE_DECLARES},
    {309, "16Bitstate", Logics_16Bitstate_Initialize, LOGICS_WAKE_DECLARES},
    {310, "Sequencer", Logics_Sequencer_Initialize, LOGICS_WAKE_DECLARES},
    {311, "Hand0Auto", Logics_Hand0Auto_Initialize, LOGICS_WAKE_DECLARES},
    {501, "SecondsToString", Logics_SecondsToString_Initialize, 0},
    {502, "Alarm", Logics_Alarm_Initialize, LOGICS_WAKE_DECLARES},
    {503, "Converter", Logics_Converter_Initialize, LOGICS_WAKE_DECLARES},
    {504, "TimeToString", Logics_TimeToString_Initialize, 0},
    {505, "Memory", Logics_Memory_Initialize, LOGICS_WAKE_DECLARES},
    {506, "StringConcat", Logics_StringConcat_Initialize, 0},
    {601, "Timer", Logics_Timer_Initialize, LOGICS_WAKE_DECLARES},
    {602, "Pulser", Logics_Pulser_Initialize, LOGICS_WAKE_DECLARES},
    {603, "SystemTime", Logics_SystemTime_Initialize, 0},
    {604, "SystemMonotonic", Logics_SystemMonotonic_Initialize, 0},
    {606, "PWM", Logics_PWM_Initialize, LOGICS_WAKE_DECLARES},
    {607, "IncreaseDecrease", Logics_IncreaseDecrease_Initialize, LOGICS_WAKE_DECLARES},
    {608, "JQWBokning", Logics_JQWBokning_Initialize, 0},
    {609, "Solar", Logics_Solar_Initialize, 0},
    {610, "MultiStage", Logics_MultiStage_Initialize, LOGICS_WAKE_DECLARES},
    {611, "TimeCounter", Logics_TimeCounter_Initialize, LOGICS_WAKE_DECLARES},
    {612, "TimeSinceBoot", Logics_TimeSinceBoot_Initialize, 0},
    {613, "TimeSinceStart", Logics_TimeSinceStart_Initialize, 0},
    {614, "MinOnMinOff", Logics_MinOnMinOff_Initialize, LOGICS_WAKE_DECLARES},
    {615, "PreheatPlanner", Logics_PreheatPlanner_Initialize, LOGICS_WAKE_DECLARES},
    {701, "Math", Logics_Math_Initialize, LOGICS_WAKE_STEADY},
    {702, "If", Logics_If_Initialize, LOGICS_WAKE_STEADY},
    {703, "Span", Logics_Span_Initialize, LOGICS_WAKE_STEADY},
    {704, "Min", Logics_Min_Initialize, LOGICS_WAKE_STEADY},
    {705, "Max", Logics_Max_Initialize, LOGICS_WAKE_STEADY},
    {706, "PulseCounter", Logics_PulseCounter_Initialize, LOGICS_WAKE_DECLARES},
    {707, "Dewpoint", Logics_Dewpoint_Initialize, LOGICS_WAKE_STEADY},
    {708, "Constant", Logics_Constant_Initialize, LOGICS_WAKE_STEADY},
    {709, "Damper", Logics_Damper_Initialize, 0},
    {710, "AnalogScaler", Logics_AnalogScaler_Initialize, LOGICS_WAKE_DECLARES},
    {711, "Average", Logics_Average_Initialize, LOGICS_WAKE_STEADY},
    {712, "InstantaneousCounter", Logics_InstantaneousCounter_Initialize, 0},
    {713, "SineWave", Logics_SineWave_Initialize, 0},
    {714, "AnalogFilter", Logics_AnalogFilter_Initialize, 0},
    {801, "AdvancedSchedule", Logics_AdvancedSchedule_Initialize, 0},
    {1001, "Thermostat", Logics_Thermostat_Initialize, LOGICS_WAKE_DECLARES},
    {1003, "PIDRegulator", Logics_PIDRegulator_Initialize, 0},
    {1101, "SerialCarrier", Logics_SerialCarrier_Initialize, 0},
    {1102, "TCPCarrier", Logics_TCPCarrier_Initialize, 0},
    {1112, "wComDataLink", Logics_wComDataLink_Initialize, 0},
    {1114, "UDPDataLink", Logics_UDPDataLink_Initialize, 0},
    {1121, "wComNetwork", Logics_wComNetwork_Initialize, 0},
    {1303, "AnalogAlarm", Logics_AnalogAlarm_Initialize, 0},
    {1304, "MoldRisk", Logics_MoldRisk_Initialize, 0},
    {1401, "Spotprice", Logics_Spotprice_Initialize, 0},
    {1402, "SpotpriceDisplacement", Logics_SpotpriceDisplacement_Initialize, 0},
    {1403, "SpotpriceSelector", Logics_SpotpriceSelector_Initialize, 0},
    {1601, "Weather", Logics_Weather_Initialize, 0},
};
// Adding or removing a row stops the build until this number is changed with it.
static_assert(sizeof(kTypes) / sizeof(kTypes[0]) == 76, "the type table holds 76 block types");

// Room for types registered at run time. Static storage starts zeroed, so all 16 slots begin with
// a null name, which marks a slot as free.
constexpr int kTestTypes = 16;
LogicsBlock_TypeInfo s_testTypes[kTestTypes];

// An unsigned 32-bit number from an integer or a real member (a real truncated); false else.
bool _ReadUInt(json_t* element, const char* key, uint32_t* out) {
  // A missing key gives a null value, which fails both type tests and so returns false. Integers
  // keep their low 32 bits: 4294967297 is read as 1.
  json_t* v = json_object_get(element, key);
  if (json_is_integer(v)) {
    *out = (uint32_t)(uint64_t)json_integer_value(v);
    return true;
  }
  if (json_is_real(v)) {
    *out = (uint32_t)(uint64_t)Saturate_Cast<int64_t>(json_real_value(v));
    return true;
  }
  return false;
}

// The flags are cleared only when the write succeeds, so a failed one stays pending. With saveNow
// set it is tried again on the block's next turn; with storageDirty alone it waits until
// nextStorageSave, which LogicsBlock_Work has already moved on by one interval.
void _WriteStorage(LogicsBlock* block) {
  if (LogicsApp_SetBlockStorage(block->app, block->id_uuid.text, block->storage) == 0) {
    block->storageDirty = 0;
    block->saveNow = 0;
  }
}

// Loads the storage file on first use and keeps the object for the block's life. While there is
// nothing to load, storage stays null and each call looks at the file again.
bool _LoadStorage(LogicsBlock* block) {
  if (!block->storage) block->storage = LogicsApp_GetBlockStorage(block->app, block->id_uuid.text);
  return block->storage != nullptr;
}

}  // namespace

// An id found in neither table counts as not steady, which makes LogicsApp_ConnectBlocks mark the
// whole application as not steady.
bool LogicsBlock_IsSteady(const LogicsBlock* block) {
  const LogicsBlock_TypeInfo* info = block ? LogicsBlock_GetTypeInfo(block->type) : nullptr;
  return info && info->steady == LOGICS_WAKE_STEADY;
}


// The built-in table is searched first, so its ids win. In the test slots the name decides whether
// a row is in use, not the id: a cleared slot has id 0, which is also the id of InlinePage.
const LogicsBlock_TypeInfo* LogicsBlock_GetTypeInfo(uint32_t id) {
  for (const auto& row : kTypes)
    if (row.id == id) return &row;
  for (const auto& row : s_testTypes)
    if (row.name && row.id == id) return &row;
  return nullptr;
}

// Adds, replaces or, with a null name, removes a test type. Returns -1 for a built-in id or when
// no slot is free.
int LogicsBlock_RegisterTestType(uint32_t id, const char* name, LogicsBlock_InitializeFn initialize, uint8_t wakes) {
  for (const auto& row : kTypes)
    if (row.id == id) return -1;
  // The whole array is searched for the id before a free slot is taken. If slot 0 was cleared and
  // the id sits in slot 1, slot 1 must be replaced; filling slot 0 first would leave the id
  // registered twice.
  for (auto& row : s_testTypes) {
    if (row.name && row.id == id) {
      if (!name) row = LogicsBlock_TypeInfo{};
      else row = LogicsBlock_TypeInfo{id, name, initialize, wakes};
      return 0;
    }
  }
  // Removing an id that is not registered is a success and uses no slot.
  if (!name) return 0;
  for (auto& row : s_testTypes) {
    if (!row.name) {
      row = LogicsBlock_TypeInfo{id, name, initialize, wakes};
      return 0;
    }
  }
  return -1;
}

// Builds one block from its document entry. Returns 0, -1 without memory, or -2 for every other
// failure; on failure *out stays null and the block is already released, so LogicsApp_ReadBlocks
// just goes on to the next entry.
int LogicsBlock_Initialize(LogicsApp* app, json_t* element, LogicsBlock** out) {
  *out = nullptr;
  auto* block = (LogicsBlock*)WAllocator_Calloc((uint32_t)sizeof(LogicsBlock));
  if (!block) return -1;
  block->app = app;
  // These JSON pointers are borrowed, no reference is taken. They hold as long as the
  // application's document does, which is why LogicsApp_Dispose disposes the blocks before it
  // releases the document.
  block->element = element;
  block->inputs = json_object_get(element, "input");
  block->constants = json_object_get(element, "constant");
  block->persistent = json_object_get(element, "persistent");
  uuid_Clear(&block->id_uuid);
  // Infinity means no turn is asked for.
  block->runBy = block->due = INFINITY;

  // LogicsBlock_Dispose copes with a half-built block because the record was allocated zeroed:
  // what has not been set yet is null and is passed over.
  auto fail = [&]() {
    LogicsBlock_Dispose(block);
    return -2;
  };
  if (!_ReadUInt(element, "id", &block->id) || !_ReadUInt(element, "type", &block->type)) return fail();
  if (app && app->templateImport) {
    // The new uuid goes into the document entry only. LogicsApp_InitializeQuiet saves the device
    // once after all blocks are read, so no save is made here for each block.
    uuid_Generate(&block->id_uuid);
    json_object_set_new(element, "uuid", json_string(block->id_uuid.text));
  } else {
    const char* text = json_string_value(json_object_get(element, "uuid"));
    // A missing uuid refuses the block, while one that is present but does not parse is replaced
    // below.
    if (!text) return fail();
    if (uuid_Parse(&block->id_uuid, text) != 0) {
      // Without a uuid of its own every such block would share the nil uuid's storage file.
      uuid_Generate(&block->id_uuid);
      // Logged before the member is replaced: text belongs to it.
      wrintf("LogicsBlock_Initialize: block #%u has the uuid \"%s\", which does not parse; it is now %s\r\n",
             block->id, text, block->id_uuid.text);
      json_object_set_new(element, "uuid", json_string(block->id_uuid.text));
      // Saved at once so that the next start reads this uuid and finds the same storage file
      // instead of generating another.
      if (app) LogicsApp_SaveDevice(app);
    }
  }
  // Looked up once the uuid is final, since the uuid is the search key, and before initialize,
  // because LogicsBlock_GetConstant takes persistent values from settings.
  block->settings = LogicsApp_GetBlockSettings(app, block->id_uuid.text);

  const LogicsBlock_TypeInfo* info = LogicsBlock_GetTypeInfo(block->type);
  // Stays -1 for an unknown or unbuilt type, so both take the same failure path as an initialize
  // that fails.
  int r = -1;
  if (!info) {
    wrintf("LogicsBlock_Initialize: block type #%u is unknown\r\n", block->type);
  } else if (!info->initialize) {
    wrintf("LogicsBlock_Initialize: block type #%u (%s) is not built\r\n", block->type, info->name);
  } else {
    // Despite its name, the steady column holds any of the LOGICS_WAKE values; LogicsBlock_Work
    // chooses the block's next due time by it.
    block->wakes = info->steady;
    r = info->initialize(block, &block->state);
  }
  wrintf("%s block type #%u as blockID #%u into %p\r\n", r == 0 ? "Loaded" : "Failed to load", block->type, block->id,
         (void*)block);
  if (r != 0) {
    // Clearing these keeps LogicsBlock_Dispose from calling the type's Dispose on a state that was
    // not completed. An initialize that fails must therefore release what it allocated itself.
    block->state = nullptr;
    block->Dispose = nullptr;
    return fail();
  }
  *out = block;
  return 0;
}

void LogicsBlock_Dispose(LogicsBlock* block) {
  if (!block) return;
  // A commit or a stop loses no counter or state: pending changes are written once.
  if (block->storage && (block->storageDirty || block->saveNow)) _WriteStorage(block);
  // The state record is not freed here, so releasing it is up to the type's Dispose. The storage
  // write above comes first, while the block and its application are still whole.
  if (block->state && block->Dispose) block->Dispose(block->state);
  json_decref(block->storage);
  WAllocator_Free(block);
}

// One turn: a pending storage write, then the type's Work, then the time the next turn is needed.
// As the write comes first, a value stored during this Work goes to the file on a later turn.
void LogicsBlock_Work(LogicsBlock* block, int pulse, double now) {
  if (block->storage && (block->saveNow || (block->storageDirty && now >= block->nextStorageSave))) {
    // Limits ordinary writes to one per storage interval. With 60 s, a write at 100 sets the next
    // to 160, so changes at 101 and 130 reach the file together at 160. nextStorageSave starts at
    // 0, so the first change does not wait; saveNow bypasses the limit.
    block->nextStorageSave = now + (block->app ? block->app->storageInterval : LOGICSAPP_DEFAULT_STORAGE_S);
    _WriteStorage(block);
  }
  double due = INFINITY;
  if (block->state && block->Work) {
    // A divider below 1 works on every turn. With a divider of 5 the block works on pulses 5, 10
    // and 15; the test for pulse >= 0 keeps out turns without a pulse, which pass -1.
    bool works = block->workDivider < 1 || (pulse >= 0 && pulse % block->workDivider == 0);
    if (works) {
      // Cleared before Work so that an old request cannot linger: a block that still needs a timed
      // turn has to call LogicsBlock_RunBy again each time it works.
      block->runBy = INFINITY;
      block->Work(block->state, pulse, now);
      // Set after Work, so that during Work LogicsBlock_PreviousTurn still sees the time of the
      // turn before.
      block->lastWork = now;
    }
    // A block that works only on pulses needs no turn between them.
    if (block->workDivider < 1) {
      // A due time of now means the next engine tick, since LogicsApp_Turn never returns less than
      // one tick ahead. Steady blocks match neither case and stay at infinity, leaving them to
      // pulses and wakes.
      if (block->wakes == LOGICS_WAKE_TICK) due = now;
      else if (block->wakes == LOGICS_WAKE_DECLARES) due = block->runBy;
    }
  }
  // A pending write comes on the first turn at or after its time, as it would on a tick.
  if (block->storage && block->saveNow) due = now;
  else if (block->storage && block->storageDirty && block->nextStorageSave < due) due = block->nextStorageSave;
  // LogicsApp_Work takes the earliest due of its blocks as the application's own.
  block->due = due;
}

// Requests only move the time earlier: after 12.0, asking for 15.0 changes nothing. A request
// counts when made during the block's own Work, because runBy is cleared just before it and read
// just after.
void LogicsBlock_RunBy(LogicsBlock* block, double at) {
  if (block && at < block->runBy) block->runBy = at;
}

// Gives the later of the last real turn and one tick ago, so a block whose turns were skipped
// measures time as if it had run on every tick. With a tick of 0.01, a last turn at 5.0 and now
// 8.0, the result is 7.99, not 5.0.
double LogicsBlock_PreviousTurn(const LogicsBlock* block, double now) {
  // Without an engine tick (a block driven by hand) the turns are exactly those it is given.
  double tick = block->app ? block->app->tick : 0;
  if (!(tick > 0)) return block->lastWork;
  return block->lastWork > now - tick ? block->lastWork : now - tick;
}

// Yields the address of the producer's variable. LogicsApp_ConnectBlocks stores it in the
// consumer's slot, so the link reads the producer's memory directly and the address must stay
// valid while the link stands.
uint8_t LogicsBlock_GetOutput(LogicsBlock* block, const char* typeName, const char* ioName, void** address) {
  if (!block || !block->state || !block->GetOutputPtr || !typeName || !ioName) return 0;
  return block->GetOutputPtr(block->state, typeName, ioName, address);
}

// Yields the place where the consumer keeps its pointer, not the value. LogicsApp_ConnectBlocks
// writes the producer's address there, or null when the output is not found.
uint8_t LogicsBlock_GetInput(LogicsBlock* block, const char* typeName, const char* ioName, void** slot) {
  if (!block || !block->state || !block->GetInputPtr || !typeName || !ioName) return 0;
  return block->GetInputPtr(block->state, typeName, ioName, slot);
}

// ---- Constants -------------------------------------------------------------------------------

int LogicsBlock_GetConstant(LogicsBlock* block, const char* key, json_t** value) {
  // The result tells the source: 1 the constants, 2 the default in persistent, 3 the settings'
  // data, 0 none.
  if (!block || !key) return 0;
  json_t* found = nullptr;
  int source = 0;
  // A key listed in persistent never falls back to the constants. With a default of 21 and no data
  // object the result is 21; with 19 in data it is 19; with a data object lacking the key it is 0,
  // not found, and the default is not used.
  if (json_object_get(block->persistent, key)) {
    json_t* data = json_object_get(block->settings, "data");
    if (json_is_object(data)) {
      found = json_object_get(data, key);
      source = found ? 3 : 0;
    } else {
      found = json_object_get(block->persistent, key);
      source = 2;
    }
  } else {
    found = json_object_get(block->constants, key);
    source = found ? 1 : 0;
  }
  // The value is borrowed from the document, so callers must not release it. When nothing is
  // found, *value is left as it was.
  if (source && value) *value = found;
  return source;
}

// Numbers count as true only above zero: 0.5 gives 1, while 0 and -1 give 0. As in the other typed
// getters, *out is untouched on a 0 result, so a caller can set its default beforehand.
int LogicsBlock_GetConstant_BOOL(LogicsBlock* block, const char* key, uint8_t* out) {
  json_t* v = nullptr;
  int r = LogicsBlock_GetConstant(block, key, &v);
  if (!r) return 0;
  if (json_is_boolean(v)) *out = json_is_true(v) ? 1 : 0;
  else if (json_is_integer(v)) *out = json_integer_value(v) > 0 ? 1 : 0;
  else if (json_is_real(v)) *out = json_real_value(v) > 0 ? 1 : 0;
  else return 0;
  return r;
}

int LogicsBlock_GetConstant_WLDEC(LogicsBlock* block, const char* key, double* out) {
  json_t* v = nullptr;
  int r = LogicsBlock_GetConstant(block, key, &v);
  if (!r) return 0;
  double d = 0;
  // Converted into a local first, so a failed conversion cannot disturb *out.
  if (jansson_extend_getDblValueByName(v, nullptr, &d) != 0) return 0;
  *out = d;
  return r;
}

// The text is not copied: it belongs to the JSON value and is valid only as long as that value is.
int LogicsBlock_GetConstant_STRING(LogicsBlock* block, const char* key, const char** out) {
  json_t* v = nullptr;
  int r = LogicsBlock_GetConstant(block, key, &v);
  if (!r || !json_is_string(v)) return 0;
  *out = json_string_value(v);
  return r;
}

// Accepts integers and reals only, so a number written as text gives 0.
int LogicsBlock_GetConstant_ENUM(LogicsBlock* block, const char* key, uint32_t* out) {
  json_t* v = nullptr;
  int r = LogicsBlock_GetConstant(block, key, &v);
  if (!r) return 0;
  // Integers wrap into 32 bits (-1 gives 4294967295); a real saturates into 64 bits first.
  if (json_is_integer(v)) *out = (uint32_t)(uint64_t)json_integer_value(v);
  else if (json_is_real(v)) *out = (uint32_t)(uint64_t)Saturate_Cast<int64_t>(json_real_value(v));
  else return 0;
  return r;
}

// ---- Storage ---------------------------------------------------------------------------------

int LogicsBlock_GetStorageValue(LogicsBlock* block, const char* key, json_t** value) {
  // -1 means there is no storage object, -2 that it lacks the key. The value returned is borrowed
  // and may go away when LogicsBlock_SetStorageValue replaces the same key.
  if (!_LoadStorage(block)) return -1;
  json_t* v = json_object_get(block->storage, key);
  if (!v) return -2;
  if (value) *value = v;
  return 0;
}

int LogicsBlock_SetStorageValue(LogicsBlock* block, const char* key, json_t* value, uint8_t saveNow) {
  // An existing file is loaded before the first change; starting from an empty object would drop
  // its other keys at the next write.
  if (!_LoadStorage(block)) block->storage = json_object();
  if (!block->storage || !key || json_object_set_new(block->storage, key, value) != 0) return -1;
  // Nothing is written here. The file follows on a later LogicsBlock_Work, or in
  // LogicsBlock_Dispose if the block goes first.
  block->storageDirty = 1;
  block->saveNow = saveNow;
  return 0;
}

// Stricter than the constant getter: a stored number is not taken as a boolean and gives -2. No
// storage and a missing key both give -1 and a log line.
int LogicsBlock_GetStorage_Bool(LogicsBlock* block, const char* key, uint8_t* out) {
  json_t* v = nullptr;
  int r = LogicsBlock_GetStorageValue(block, key, &v);
  if (r != 0) {
    wrintf("LogicsBlock_GetStorageValue: %i", r);
    return -1;
  }
  if (!json_is_boolean(v)) return -2;
  *out = json_is_true(v) ? 1 : 0;
  return 0;
}

int LogicsBlock_GetStorage_WLDEC(LogicsBlock* block, const char* key, double* out) {
  json_t* v = nullptr;
  int r = LogicsBlock_GetStorageValue(block, key, &v);
  if (r != 0) {
    wrintf("LogicsBlock_GetStorageValue: %i", r);
    return -1;
  }
  // Integers and reals both pass.
  if (!json_is_number(v)) return -2;
  *out = json_number_value(v);
  return 0;
}

// Marks the storage as changed even when the value is the same, unlike
// LogicsBlock_SetStorage_WLDEC.
int LogicsBlock_SetStorage_Bool(LogicsBlock* block, const char* key, bool value, uint8_t saveNow) {
  return LogicsBlock_SetStorageValue(block, key, json_boolean(value), saveNow);
}

int LogicsBlock_SetStorage_WLDEC(LogicsBlock* block, const char* key, double value, uint8_t saveNow) {
  // Only storage already in memory is compared. Before the first load, old is null and the value
  // is stored and marked even if the file holds the same number.
  json_t* old = block->storage ? json_object_get(block->storage, key) : nullptr;
  // An equal value returns 1 and schedules no write, whatever saveNow says, which spares the file
  // when a block stores the same number on every turn. A stored integer 5 equals 5.0 here.
  if (json_is_number(old) && json_number_value(old) == value) return 1;
  // Jansson makes no real from NaN or infinity, so such a value ends in -1 and the stored one is
  // kept.
  return LogicsBlock_SetStorageValue(block, key, json_real(value), saveNow);
}
