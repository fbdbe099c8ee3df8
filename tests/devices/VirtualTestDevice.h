// A bare device record for point tests: an id and a point list, no model, no document file.
#pragma once

#include <cstring>
#include <string>

#include <jansson.h>

#include "Libs/ComValue.h"
#include "Libs/uuid.h"
#include "devices/VirtualDevice.h"
#include "devices/VirtualPoint.h"

struct BareDevice {
  VirtualDevice device{};
  explicit BareDevice(const char* idText) {
    LinkedList_Initialize(&device.points);
    uuid_Parse(&device.id, idText);
  }
  ~BareDevice() { VirtualDevice_Dispose(&device); }
  BareDevice(const BareDevice&) = delete;
  BareDevice& operator=(const BareDevice&) = delete;

  // A point from a description text; fails the test when it is not created.
  VirtualPoint* Point(const char* description) {
    VirtualPoint* point = nullptr;
    json_t* d = json_loads(description, 0, nullptr);
    EXPECT_NE(d, nullptr) << description;
    EXPECT_EQ(VirtualDevice_CreatePoint(&device, d, &point), 0) << description;
    return point;
  }
  std::string Address(const char* name) const { return std::string(device.id.text) + "." + name; }
};

inline ComValue Value(const char* text) {
  ComValue v;
  ComValue_Clear(&v);
  EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
  return v;
}

inline std::string Text(const ComValue& v) { return ComValue_ToString(&v); }
