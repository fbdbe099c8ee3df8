// Test support for logic blocks, header-only and without gtest:
//   TestTypes::Register()  test-only producer and consumer types for "BOOL", "DEC" and "STRING":
//                          a source (ids 9001-9003) offers "Out" (its value from the constant
//                          "Value", changeable through its state) and a sink (ids 9011-9013)
//                          takes "In" and records the pulses it worked on.
//   BlockBench             one block made from an element text in a bare application whose
//                          document holds the given settings entries; its input slots can be
//                          pointed at test variables, it is stepped through (pulse, now) turns,
//                          and its outputs and storage file are read back.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <jansson.h>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"
#include "logics/LogicsApp.h"
#include "logics/LogicsBlock.h"

namespace TestTypes {

inline constexpr uint32_t kBoolSource = 9001, kDecSource = 9002, kStringSource = 9003;
inline constexpr uint32_t kBoolSink = 9011, kDecSink = 9012, kStringSink = 9013;

template <typename V>
struct Value;
template <>
struct Value<uint8_t> {
  static constexpr const char* kType = "BOOL";
  static void Init(uint8_t& v) { v = 0; }
  static void Free(uint8_t&) {}
  static void Read(LogicsBlock* b, uint8_t& v) { LogicsBlock_GetConstant_BOOL(b, "Value", &v); }
};
template <>
struct Value<double> {
  static constexpr const char* kType = "DEC";
  static void Init(double& v) { v = 0; }
  static void Free(double&) {}
  static void Read(LogicsBlock* b, double& v) { LogicsBlock_GetConstant_WLDEC(b, "Value", &v); }
};
template <>
struct Value<wString> {
  static constexpr const char* kType = "STRING";
  static void Init(wString& v) { wString_Initialize(&v, 8); }
  static void Free(wString& v) { wString_Dispose(&v); }
  static void Read(LogicsBlock* b, wString& v) {
    const char* t = nullptr;
    if (LogicsBlock_GetConstant_STRING(b, "Value", &t)) wString_Set(&v, t);
  }
};

template <typename V>
struct Source {
  V out;
  int works = 0;
  static uint8_t GetOutput(void* s, const char* type, const char* io, void** a) {
    if (strcmp(type, Value<V>::kType) != 0 || strcmp(io, "Out") != 0) return 0;
    *a = &((Source*)s)->out;
    return 1;
  }
  static uint8_t GetInput(void*, const char*, const char*, void**) { return 0; }
  static void Work(void* s, int, double) { ((Source*)s)->works++; }
  static void Dispose(void* s) {
    Value<V>::Free(((Source*)s)->out);
    ((Source*)s)->~Source();
    WAllocator_Free(s);
  }
  static int Initialize(LogicsBlock* block, void** state) {
    auto* s = new (WAllocator_Calloc(sizeof(Source))) Source();
    Value<V>::Init(s->out);
    Value<V>::Read(block, s->out);
    block->GetOutputPtr = GetOutput;
    block->GetInputPtr = GetInput;
    block->Work = Work;
    block->Dispose = Dispose;
    *state = s;
    return 0;
  }
};

template <typename V>
struct Sink {
  V* in = nullptr;
  std::vector<int> pulses;  // the pulse argument of every Work
  static uint8_t GetOutput(void*, const char*, const char*, void**) { return 0; }
  static uint8_t GetInput(void* s, const char* type, const char* io, void** slot) {
    if (strcmp(type, Value<V>::kType) != 0 || strcmp(io, "In") != 0) return 0;
    *slot = &((Sink*)s)->in;
    return 1;
  }
  static void Work(void* s, int pulse, double) { ((Sink*)s)->pulses.push_back(pulse); }
  static void Dispose(void* s) {
    ((Sink*)s)->~Sink();
    WAllocator_Free(s);
  }
  static int Initialize(LogicsBlock* block, void** state) {
    auto* s = new (WAllocator_Calloc(sizeof(Sink))) Sink();
    uint32_t divider = 0;
    if (LogicsBlock_GetConstant_ENUM(block, "Divider", &divider)) block->workDivider = (int32_t)divider;
    block->GetOutputPtr = GetOutput;
    block->GetInputPtr = GetInput;
    block->Work = Work;
    block->Dispose = Dispose;
    *state = s;
    return 0;
  }
};

inline void Register() {
  LogicsBlock_RegisterTestType(kBoolSource, "TestBoolSource", Source<uint8_t>::Initialize);
  LogicsBlock_RegisterTestType(kDecSource, "TestDecSource", Source<double>::Initialize);
  LogicsBlock_RegisterTestType(kStringSource, "TestStringSource", Source<wString>::Initialize);
  LogicsBlock_RegisterTestType(kBoolSink, "TestBoolSink", Sink<uint8_t>::Initialize);
  LogicsBlock_RegisterTestType(kDecSink, "TestDecSink", Sink<double>::Initialize);
  LogicsBlock_RegisterTestType(kStringSink, "TestStringSink", Sink<wString>::Initialize);
}

}  // namespace TestTypes

// One block in a bare application (no engine, no device, no task); storage goes to
// "Logics/storage" of the working directory.
class BlockBench {
 public:
  // settings: the "settings/block" array text, or none.
  explicit BlockBench(const char* settings = nullptr, double storageInterval = 60) {
    Folder_CreateRecursive(LOGICSAPP_STORAGE_FOLDER);
    app_.document = json_pack("{s:i}", "version", 4);
    if (settings) json_object_set_new(app_.document, "settings", json_pack("{s:o}", "block", json_loads(settings, 0, nullptr)));
    app_.storageInterval = storageInterval;
    app_.pulseInterval = 1;
    LinkedList_Initialize(&app_.blocks);
  }
  ~BlockBench() {
    LogicsBlock_Dispose(block_);
    LinkedList_Dispose(&app_.blocks);
    json_decref(element_);
    json_decref(app_.document);
  }
  BlockBench(const BlockBench&) = delete;
  BlockBench& operator=(const BlockBench&) = delete;

  // LogicsBlock_Initialize's result for the element text.
  int Make(const char* element) {
    element_ = json_loads(element, 0, nullptr);
    return LogicsBlock_Initialize(&app_, element_, &block_);
  }
  LogicsBlock* block() const { return block_; }
  json_t* element() const { return element_; }
  LogicsApp* app() { return &app_; }
  // Points the input slot (type, name) at the variable; false when the block has no such input.
  template <typename V>
  bool Feed(const char* type, const char* name, V* variable) {
    void* slot = nullptr;
    if (!LogicsBlock_GetInput(block_, type, name, &slot)) return false;
    *(void**)slot = variable;
    return true;
  }
  // The output's address, or none.
  template <typename V>
  V* Out(const char* type, const char* name) {
    void* address = nullptr;
    return LogicsBlock_GetOutput(block_, type, name, &address) ? (V*)address : nullptr;
  }
  struct Turn {
    int pulse;
    double now;
  };
  void Step(const std::vector<Turn>& turns) {
    for (const Turn& t : turns) LogicsBlock_Work(block_, t.pulse, t.now);
  }
  // The block's storage file text, "" when there is none.
  std::string StorageFile() const {
    char* text = File_LoadString((std::string(LOGICSAPP_STORAGE_FOLDER "/") + block_->id_uuid.text + ".json").c_str());
    std::string s = text ? text : "";
    WAllocator_Free(text);
    return s;
  }

 private:
  LogicsApp app_{};
  json_t* element_ = nullptr;
  LogicsBlock* block_ = nullptr;
};
