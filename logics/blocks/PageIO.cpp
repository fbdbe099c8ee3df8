// The six page input and output blocks: one template per family over the three value types.
// See PageBlocks.h.
#include <cmath>
#include <cstring>

#include "Libs/ComValue.h"
#include "Libs/JSON/JSON.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "devices/VirtualDevice.h"
#include "devices/VirtualPoint.h"
#include "logics/LogicsApp.h"
#include "logics/LogicsBlock.h"
#include "logics/blocks/PageBlocks.h"

namespace {

// The three Kind structs give the Input and Output templates the same set of operations on
// different value types. kType is the type name used in linking, kComType the type of the virtual
// point, and kOutputBlock the block type a scope-1 link must lead to. A new value type needs every
// one of these members.
struct BoolKind {
  using V = uint8_t;
  static constexpr const char* kType = LOGICS_TYPE_BOOL;
  static constexpr const char* kInput = "Logics_BooleanInput";
  static constexpr uint8_t kComType = ComValue_Type_BOOL;
  static constexpr uint32_t kOutputBlock = LOGICS_TYPE_BOOLEANOUTPUT;
  // The comma expression sets the value and then returns 0, the success code _NewState tests for.
  static int Init(V& v) { return v = 0, 0; }
  static void Free(V&) {}
  // Stores strictly 0 or 1, so a source byte of 5 becomes 1. Differs compares against a normalised
  // 0 or 1 and would report a stored 5 as a change.
  static void Copy(V& dst, const V& src) { dst = src ? 1 : 0; }
  static void ToCom(const V& v, ComValue* out) {
    ComValue_Clear(out);
    out->type = ComValue_Type_BOOL;
    out->payload.BOOL = v ? 1 : 0;
    ComValue_GetSize(out);
  }
  static void FromCom(V& v, const ComValue* in) { v = ComValue_ToBool(in) ? 1 : 0; }
  // Reads the payload member without converting it, so the caller must have checked the type
  // first, as Input::Work does.
  static bool Differs(const V& v, const ComValue* in) { return (in->payload.BOOL ? 1 : 0) != v; }
  static void ReadConstant(LogicsBlock* block, V& v) { LogicsBlock_GetConstant_BOOL(block, "Value", &v); }
};

struct DecKind {
  using V = double;
  static constexpr const char* kType = LOGICS_TYPE_DEC;
  static constexpr const char* kInput = "Logics_DecimalInput";
  static constexpr uint8_t kComType = ComValue_Type_DOUBLE;
  static constexpr uint32_t kOutputBlock = LOGICS_TYPE_DECIMALOUTPUT;
  static int Init(V& v) { return v = 0, 0; }
  static void Free(V&) {}
  static void Copy(V& dst, const V& src) { dst = src; }
  static void ToCom(const V& v, ComValue* out) {
    ComValue_Clear(out);
    out->type = ComValue_Type_DOUBLE;
    out->payload.DOUBLE = v;
    ComValue_GetSize(out);
  }
  static void FromCom(V& v, const ComValue* in) { v = ComValue_ToDouble(in); }
  // A NaN on either side counts as different.
  static bool Differs(const V& v, const ComValue* in) {
    return std::isnan(v) || std::isnan(in->payload.DOUBLE) || v != in->payload.DOUBLE;
  }
  static void ReadConstant(LogicsBlock* block, V& v) { LogicsBlock_GetConstant_WLDEC(block, "Value", &v); }
};

// Unlike the other two kinds this value owns memory: Init can fail, and Free must run once before
// the record is released.
struct StringKind {
  using V = wString;
  static constexpr const char* kType = LOGICS_TYPE_STRING;
  static constexpr const char* kInput = "Logics_StringInput";
  static constexpr uint8_t kComType = ComValue_Type_STRING;
  static constexpr uint32_t kOutputBlock = LOGICS_TYPE_STRINGOUTPUT;
  static int Init(V& v) { return wString_Initialize(&v, 16); }
  static void Free(V& v) { wString_Dispose(&v); }
  static void Copy(V& dst, const V& src) {
    // Copying a string onto itself is skipped, as the source text would be the very buffer being
    // rewritten.
    if (&dst != &src) wString_Set(&dst, src.str ? src.str : "");
  }
  // A point carries at most the first 128 characters; the block keeps the whole text.
  static void ToCom(const V& v, ComValue* out) {
    ComValue_Clear(out);
    out->type = ComValue_Type_STRING;
    ComValue_SetString(out, v.str ? v.str : "", 1);
    ComValue_GetSize(out);
  }
  static void FromCom(V& v, const ComValue* in) { wString_Set(&v, ComValue_ToString_ex(in)); }
  static bool Differs(const V& v, const ComValue* in) { return strcmp(v.str ? v.str : "", in->payload.STRING) != 0; }
  static void ReadConstant(LogicsBlock* block, V& v) {
    const char* text = nullptr;
    if (LogicsBlock_GetConstant_STRING(block, "Value", &text)) wString_Set(&v, text);
  }
};

// A number outside the known range counts as 0, so 7 behaves as 0 while 5 stays 5.
uint32_t _Scope(LogicsBlock* block) {
  uint32_t scope = 0;
  LogicsBlock_GetConstant_ENUM(block, "Scope", &scope);
  return scope > 5 ? 0 : scope;
}

const char* _Text(LogicsBlock* block, const char* key, const char* fallback) {
  const char* text = fallback;
  LogicsBlock_GetConstant_STRING(block, key, &text);
  return text;
}

// The block's point on its application's device: a description of the given members. None when
// the application has no device or the device holds a point of that name already (two such
// points would share one stored value, and only the first is addressable).
VirtualPoint* _CreatePoint(LogicsBlock* block, json_t* description, bool logMissingDevice) {
  // Takes over the description: both early exits release it, and otherwise it is handed to the
  // device call, so callers must not touch it afterwards.
  VirtualDevice* device = block->app ? block->app->device : nullptr;
  // The name points into the description, so it has to be used before json_decref. If json_pack
  // failed, the description is null, Jansson's getters return null for it, and the duplicate check
  // is skipped.
  const char* name = json_string_value(json_object_get(description, "name"));
  if (!device) {
    if (logMissingDevice) wrintf("VirtualDevice not initialized!");
    json_decref(description);
    return nullptr;
  }
  if (name && VirtualDevice_GetPoint(device, name, nullptr) == 0) {
    wrintf("Logics block #%u: the device has a point \"%s\" already; this block makes none", block->id, name);
    json_decref(description);
    return nullptr;
  }
  VirtualPoint* point = nullptr;
  VirtualDevice_CreatePoint(device, description, &point);
  return point;
}

// The owner is the block registered with the hook in Input::Initialize. Only the application is
// woken here; the value itself is fetched by the block's Work.
void _PointWritten(void* owner, VirtualPoint*) { LogicsApp_Wake(((LogicsBlock*)owner)->app); }

void _DestroyPoint(LogicsBlock* block, VirtualPoint** point) {
  if (*point && block->app && block->app->device) VirtualDevice_DestroyPoint(block->app->device, point);
  *point = nullptr;
}

// The state record of an input or output block with its value, operations and scope; none when
// memory runs out (nothing is left allocated).
template <typename K, typename Ops>
typename Ops::S* _NewState(LogicsBlock* block) {
  using S = typename Ops::S;
  // Zeroed memory matters: link, linked, input and point start as null and error as 0, and the
  // Work methods test these before using them.
  auto* s = (S*)WAllocator_Calloc((uint32_t)sizeof(S));
  if (!s) return nullptr;
  // The value is set up before any handler is installed, so on failure the block holds no pointer
  // to the freed record.
  if (K::Init(s->value) != 0) {
    WAllocator_Free(s);
    return nullptr;
  }
  s->block = block;
  block->GetOutputPtr = Ops::GetOutput;
  block->GetInputPtr = Ops::GetInput;
  block->Work = Ops::Work;
  block->Dispose = Ops::Dispose;
  s->scope = _Scope(block);
  return s;
}

template <typename K, typename S>
void _FreeState(S* s) {
  // The point goes first, because the device can still reach the block through it; the record goes
  // last, because it holds both the point pointer and the value.
  _DestroyPoint(s->block, &s->point);
  K::Free(s->value);
  WAllocator_Free(s);
}

// ---- Input blocks ----------------------------------------------------------------------------

template <typename K>
struct Input {
  using S = LogicsPageInput<typename K::V>;

  // Finding "Value" is also what establishes a scope-1 link. On success the reader gets the
  // address of the followed output's own value and bypasses this block; on failure it gets this
  // block's value, with "Error" set. Both cases return 1, so the reader is connected either way.
  static uint8_t GetOutput(void* state, const char* typeName, const char* ioName, void** address) {
    auto* s = (S*)state;
    if (strcmp(typeName, LOGICS_TYPE_BOOL) == 0 && strcmp(ioName, "Error") == 0) {
      *address = &s->error;
      return 1;
    }
    if (strcmp(typeName, K::kType) != 0 || strcmp(ioName, "Value") != 0) return 0;
    *address = &s->value;
    if (s->scope != 1) return 1;
    // Looked up by id until found and then kept; a failed search is repeated the next time
    // somebody links to this value.
    if (!s->linked) s->linked = LogicsApp_GetBlockByUUID(s->block->app, s->linkId.text);
    const char* failure = nullptr;
    void* linked = nullptr;
    // The checks run in this order because each needs the one before. A decimal input whose link
    // leads to a boolean output stops at the second: type 3 is not the expected 5.
    if (!s->linked) {
      failure = "Failed to find linked block!";
    } else if (s->linked->type != K::kOutputBlock) {
      failure = K::kComType == ComValue_Type_BOOL     ? "Linked block is not a BOOL!"
                : K::kComType == ComValue_Type_DOUBLE ? "Linked block is not a DEC!"
                                                      : "Linked block is not a STRING!";
    } else if (!LogicsBlock_GetOutput(s->linked, K::kType, "Value", &linked)) {
      failure = "Failed to get output from linked block!";
    }
    if (failure) {
      wrintf("%s: %s", K::kInput, failure);
      // From now on Work returns at once, so the value stays as it was until a later linking
      // clears the flag.
      s->error = 1;
      return 1;
    }
    // Set here and not in Initialize, so Work has nothing to copy until some reader has asked for
    // "Value".
    s->link = (typename K::V*)linked;
    s->error = 0;  // a later linking that succeeds clears an earlier failure
    wrintf("%s: Connected to linked block!", K::kInput);
    *address = linked;
    return 1;
  }
  // Offers no inputs by name; an enclosing inline page reaches the link slot through the state
  // record instead.
  static uint8_t GetInput(void*, const char*, const char*, void**) { return 0; }

  static void Work(void* state, int, double now) {
    auto* s = (S*)state;
    if (s->error) return;
    if (s->link) K::Copy(s->value, *s->link);
    // A followed output block may come later in the list: its value reaches the blocks that
    // read this one on the next turn, so such a block needs every tick.
    if (s->link && s->scope == 1) LogicsBlock_RunBy(s->block, now);
    if (!s->point) return;
    ComValue current;
    // Preloads the variable with the block's own value. Should the read below fail and leave it
    // untouched, a boolean 1 is compared with 1, no difference is found and the value stays.
    K::ToCom(s->value, &current);
    int r = VirtualPoint_GetValue(s->point, &current);
    if (r == 0) {
      K::FromCom(s->value, &current);
    } else if (s->point->connected && current.type == K::kComType && K::Differs(s->value, &current)) {
      K::FromCom(s->value, &current);
    }
  }

  static void Dispose(void* state) { _FreeState<K>((S*)state); }

  // Each kind has its own specialisation below. C++ requires them to be declared before Initialize
  // is instantiated, so they must stay above the exported functions at the end.
  static json_t* PointDescription(LogicsBlock* block, S* s);

  static int Initialize(LogicsBlock* block, void** state) {
    S* s = _NewState<K, Input>(block);
    if (!s) return -1;
    uuid_Clear(&s->linkId);
    const char* link = json_string_value(json_object_get(block->element, "link"));
    if (link) uuid_Parse(&s->linkId, link);
    if (s->scope >= 3) {
      // The constant must be read before PointDescription runs, which writes it out as the point's
      // starting value. For scopes 0 to 2 "Value" is not read and the block starts at 0 or empty
      // text.
      K::ReadConstant(block, s->value);
      s->point = _CreatePoint(block, PointDescription(block, s), K::kComType == ComValue_Type_BOOL);
      // What others write to the point is taken up on the application's next turn.
      VirtualPoint_SetOwnerHook(s->point, _PointWritten, block);
    }
    *state = s;
    return 0;
  }
};

// With "Pulse" true and "Value" false, the members are pulse BOOL(True), default BOOL(False) and
// value BOOL(False); without "Pulse" the first two are both NONE(). Direction is 0 for the input
// blocks and 1 for the output blocks.
template <>
json_t* Input<BoolKind>::PointDescription(LogicsBlock* block, S* s) {
  uint8_t pulse = 0;
  LogicsBlock_GetConstant_BOOL(block, "Pulse", &pulse);
  return json_pack("{s:s,s:i,s:i,s:s,s:s,s:s,s:s}", "name", _Text(block, "Name", "NoName"), "direction", 0, "type",
                   ComValue_Type_BOOL, "pulse", pulse ? "BOOL(True)" : "NONE()", "default",
                   pulse ? "BOOL(False)" : "NONE()", "value", s->value ? "BOOL(True)" : "BOOL(False)", "description",
                   _Text(block, "Description", ""));
}

template <>
json_t* Input<DecKind>::PointDescription(LogicsBlock* block, S* s) {
  ComValue v;
  DecKind::ToCom(s->value, &v);
  // json_pack copies its strings, so the text made from the local value need not outlive this
  // call.
  return json_pack("{s:s,s:i,s:i,s:s,s:s,s:s}", "name", _Text(block, "Name", "NoName"), "direction", 0, "type",
                   ComValue_Type_DOUBLE, "value", ComValue_ToString(&v), "unit", _Text(block, "Unit", ""),
                   "description", _Text(block, "Description", ""));
}

template <>
json_t* Input<StringKind>::PointDescription(LogicsBlock* block, S* s) {
  ComValue v;
  // The conversion shortens long text, so the point starts with the cut form while the block still
  // holds the full constant.
  StringKind::ToCom(s->value, &v);
  return json_pack("{s:s,s:i,s:i,s:s,s:s}", "name", _Text(block, "Name", "NoName"), "direction", 0, "type",
                   ComValue_Type_STRING, "value", ComValue_ToString(&v), "description", _Text(block, "Description", ""));
}

// ---- Output blocks ---------------------------------------------------------------------------

template <typename K>
struct Output {
  using S = LogicsPageOutput<typename K::V>;

  // The address of the block's own value is what scope-1 inputs follow, so it must stay fixed for
  // the life of the record.
  static uint8_t GetOutput(void* state, const char* typeName, const char* ioName, void** address) {
    auto* s = (S*)state;
    if (strcmp(typeName, LOGICS_TYPE_BOOL) == 0 && strcmp(ioName, "Online") == 0) return *address = &s->online, 1;
    if (strcmp(typeName, LOGICS_TYPE_BOOL) == 0 && strcmp(ioName, "Error") == 0) return *address = &s->error, 1;
    if (strcmp(typeName, K::kType) == 0 && strcmp(ioName, "Value") == 0) return *address = &s->value, 1;
    return 0;
  }
  static uint8_t GetInput(void* state, const char* typeName, const char* ioName, void** slot) {
    auto* s = (S*)state;
    if (strcmp(typeName, K::kType) != 0 || strcmp(ioName, "Value") != 0) return 0;
    *slot = &s->input;
    return 1;
  }
  static void Work(void* state, int, double) {
    auto* s = (S*)state;
    // With nothing linked, the last value is kept and the point is not written.
    if (!s->input) return;
    K::Copy(s->value, *s->input);
    if (!s->point) return;
    ComValue v;
    K::ToCom(s->value, &v);
    // Written on every turn with a linked input, even when the value has not changed.
    VirtualPoint_SetValue(s->point, &v);
  }
  static void Dispose(void* state) { _FreeState<K>((S*)state); }
  static int Initialize(LogicsBlock* block, void** state) {
    S* s = _NewState<K, Output>(block);
    if (!s) return -1;
    if (s->scope >= 3) {
      json_t* d = json_pack("{s:s,s:i,s:i,s:s}", "name", _Text(block, "Name", "NoName"), "direction", 1, "type",
                            K::kComType, "description", _Text(block, "Description", ""));
      // Only decimal points carry a unit. The check on d covers a failed json_pack, and
      // json_object_set_new takes over the new string, so it is not released here.
      if (d && K::kComType == ComValue_Type_DOUBLE) json_object_set_new(d, "unit", json_string(_Text(block, "Unit", "")));
      // Unlike the input blocks, no owner hook is set, so this block does not ask to be woken when
      // somebody else writes to its point. A missing device is not logged either.
      s->point = _CreatePoint(block, d, false);
    }
    *state = s;
    return 0;
  }
};

}  // namespace

// In all six functions -1 means that the state could not be allocated. A point that could not be
// made still returns 0, and the block then works through its links alone.
int Logics_BooleanInput_Initialize(LogicsBlock* block, void** state) { return Input<BoolKind>::Initialize(block, state); }
int Logics_DecimalInput_Initialize(LogicsBlock* block, void** state) { return Input<DecKind>::Initialize(block, state); }
int Logics_StringInput_Initialize(LogicsBlock* block, void** state) { return Input<StringKind>::Initialize(block, state); }
int Logics_BooleanOutput_Initialize(LogicsBlock* block, void** state) { return Output<BoolKind>::Initialize(block, state); }
int Logics_DecimalOutput_Initialize(LogicsBlock* block, void** state) { return Output<DecKind>::Initialize(block, state); }
int Logics_StringOutput_Initialize(LogicsBlock* block, void** state) {
  return Output<StringKind>::Initialize(block, state);
}
