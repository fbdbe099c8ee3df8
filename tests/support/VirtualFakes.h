// Test doubles around virtual devices, header-only so that every test binary above the device
// layer can use them:
//   FakeModel       a VirtualModel whose callbacks are recorded, fail on demand and, on create,
//                   build the points listed in the data's "points" array.
//   RecordingRouter a VirtualRouter over a set of devices: it resolves addresses like the
//                   manager, records transmits and reports, can refuse reports and says whether
//                   the heartbeat is live.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <jansson.h>

#include "Libs/ComValue.h"
#include "Libs/JSON/JSON.h"
#include "devices/VirtualDevice.h"
#include "devices/VirtualModel.h"
#include "devices/VirtualPoint.h"

struct FakeModel {
  VirtualModel model{};
  std::string key;
  std::vector<std::string> calls;   // "create <id> <data>" / "destroy <id>" / "get"
  int createResult = 0;             // returned by every create while nonzero
  int failCreateAt = 0;             // the nth create (1-based) returns -7; 0 never
  int destroyResult = 0;
  int creates = 0;
  json_t* getReply = nullptr;       // handed out (a new reference) by get

  explicit FakeModel(const char* modelKey = "FAKE", const char* type = "device") : key(modelKey) {
    model.context = this;
    model.type = const_cast<char*>(type);
    model.key = const_cast<char*>(key.c_str());
    model.name = const_cast<char*>("Fake model");
    model.create = &FakeModel::Create;
    model.get = &FakeModel::Get;
    model.destroy = &FakeModel::Destroy;
  }
  ~FakeModel() { json_decref(getReply); }
  // Takes over a model record someone else owns (the manager's registration) as this fake.
  VirtualModel* Attach(VirtualModel* registered) {
    if (!registered) return nullptr;
    registered->context = this;
    registered->create = model.create;
    registered->get = model.get;
    registered->destroy = model.destroy;
    return registered;
  }
  FakeModel(const FakeModel&) = delete;
  FakeModel& operator=(const FakeModel&) = delete;

  // The devices the model built by id text; only the entry of the id being destroyed is
  // touched, so entries of devices freed since then are never read through.
  std::vector<std::pair<std::string, VirtualDevice*>> built;

  static int Create(VirtualModel*, void* context, json_t* data, VirtualDevice* device) {
    auto* self = (FakeModel*)context;
    self->creates++;
    JSONText text(data, JSON_COMPACT | JSON_SORT_KEYS);
    self->calls.push_back(std::string("create ") + device->id.text + " " + text.c_str());
    if (self->createResult != 0) return self->createResult;
    if (self->failCreateAt != 0 && self->creates == self->failCreateAt) return -7;
    json_t* points = json_object_get(data, "points");
    for (size_t i = 0; json_t* p = json_array_get(points, i); i++)
      VirtualDevice_CreatePoint(device, json_deep_copy(p), nullptr);
    std::erase_if(self->built, [&](auto& e) { return e.first == device->id.text; });
    self->built.emplace_back(device->id.text, device);
    return 0;
  }
  static json_t* Get(void* context) {
    auto* self = (FakeModel*)context;
    self->calls.push_back("get");
    return self->getReply ? json_incref(self->getReply) : nullptr;
  }
  static int Destroy(void* context, const char* idText) {
    auto* self = (FakeModel*)context;
    self->calls.push_back(std::string("destroy ") + idText);
    if (self->destroyResult != 0) return self->destroyResult;
    for (auto it = self->built.begin(); it != self->built.end(); ++it) {
      if (it->first != idText) continue;
      VirtualDevice* device = it->second;
      while (device->points.first) {
        auto* point = (VirtualPoint*)device->points.first->item;
        VirtualDevice_DestroyPoint(device, &point);
      }
      self->built.erase(it);
      break;
    }
    return 0;
  }
};

struct RecordingRouter {
  struct Report {
    std::string address;
    std::string value;
  };
  std::vector<VirtualDevice*> devices;
  std::vector<std::string> transmits;  // "<address> <value text> <result>"
  std::vector<Report> reports;
  bool live = false;
  int refuseReports = 0;  // the next n reports are refused

  RecordingRouter() {
    VirtualRouter router{this, &RecordingRouter::Transmit, &RecordingRouter::Receive, &RecordingRouter::Update,
                         &RecordingRouter::Live};
    VirtualDevice_SetRouter(&router);
  }
  ~RecordingRouter() { VirtualDevice_ClearRouter(this); }
  RecordingRouter(const RecordingRouter&) = delete;
  RecordingRouter& operator=(const RecordingRouter&) = delete;

  VirtualPoint* Find(const char* address) {
    const char* dot = address ? strchr(address, '.') : nullptr;
    if (!dot) return nullptr;
    std::string id(address, dot - address);
    for (VirtualDevice* device : devices) {
      VirtualPoint* point = nullptr;
      if (id == device->id.text && VirtualDevice_GetPoint(device, dot + 1, &point) == 0) return point;
    }
    return nullptr;
  }
  static int Transmit(void* context, VirtualPoint*, const char* address, const ComValue* value) {
    auto* self = (RecordingRouter*)context;
    VirtualPoint* target = self->Find(address);
    int r = target ? VirtualPoint_ReceivedValue(target, value) : -2;
    self->transmits.push_back(std::string(address) + " " + ComValue_ToString(value) + " " + std::to_string(r));
    return r < 0 ? -3 : 0;
  }
  static int Receive(void* context, const char* address, ComValue* out) {
    VirtualPoint* source = ((RecordingRouter*)context)->Find(address);
    if (!source) return -2;
    *out = source->value;
    return 0;
  }
  static int Update(void* context, VirtualPoint* point, int, const ComValue* value) {
    auto* self = (RecordingRouter*)context;
    if (self->refuseReports > 0) {
      self->refuseReports--;
      return 1;
    }
    char address[256];
    VirtualPoint_GetAddress(point, address, sizeof(address));
    self->reports.push_back({address, ComValue_ToString(value)});
    return 0;
  }
  static bool Live(void* context) { return ((RecordingRouter*)context)->live; }
};
