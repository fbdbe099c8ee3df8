// The manager on a test stack: a transport with the cloud device and a "Core" session from which
// the "VirtualDevice" session is spawned, the task worker and the scheduler on the driven clock,
// and a call helper for the service with the three kinds of sender.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/File.h"
#include "Libs/JSON/JSON.h"
#include "apps/App.h"
#include "com/CloudClientNetwork.h"
#include "com/ComMessage.h"
#include "com/wComSession.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "core/VexaCore.h"
#include "devices/VirtualManager.h"
#include "tests/support/FakeClock.h"
#include "tests/support/PeerStack.h"
#include "tests/support/VirtualCloud.h"
#include "tests/support/TestFiles.h"
#include "tests/support/VirtualFakes.h"

inline constexpr char kControllerId[] = "50469327-0000-0000-0000-c5d8fd31c66c";

// Who sent a request: in the clear, encrypted on a session whose remote was not validated, or on
// the trusted session. The registered check stands in for the session layer's.
enum class Sender { Plain, Unsigned, Trusted };

inline bool TrustedOnArrival(const ComMessage* m) {
  return m->cryptography.AES_Decrypted && m->cryptography.RSA_Decrypted;
}

struct ServiceResult {
  int code;
  std::string reply;  // compact with sorted keys; "" when no reply was made
};

class VirtualManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    StateMachineWorker_Initialize();
    ASSERT_EQ(Scheduler_Initialize(), 0);
    File_SetDeviceIdText(kControllerId);
    memset(&g_VexaCore, 0, sizeof(g_VexaCore));
    ASSERT_TRUE(cloud_.Open());
    s_core = cloud_.core;
    cloudDevice_ = cloud_.device;
    App_SetEncryptedCheck(TrustedOnArrival);
    ASSERT_EQ(VirtualManager_Initialize(), 0);
  }
  void TearDown() override {
    VirtualManager_Dispose();
    App_SetEncryptedCheck(nullptr);
    cloud_.Close();
    memset(&g_VexaCore, 0, sizeof(g_VexaCore));
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    File_SetDeviceIdText(nullptr);
  }
  // Moves the clock and runs the scheduler (the delayed loads) and the manager once.
  void Turn(uint64_t ms = 0) {
    FakeClock::Advance(ms);
    uint64_t now = FakeClock::Monotonic();
    Scheduler_Work(g_Scheduler->task, now);
    VirtualManager_Work(now);
  }
  // The "value" reports queued since the last call, as "src=value"; the queue is emptied.
  std::vector<std::string> TakeReports() {
    std::vector<std::string> out;
    for (LinkedListNode* n = cloud_.transport.queue.first; n; n = n->next) {
      auto* m = (ComMessage*)n->item;
      if (m->method.type == ComValue_Type_STRING && strcmp(m->method.payload.STRING, "value") == 0 &&
          m->type == ComMessage_Type_UnAck) {
        JSONRef body(json_loadb((const char*)m->body.data, m->body.length, JSON_DISABLE_EOF_CHECK, nullptr));
        out.push_back(std::string(json_string_value(json_object_get(body.get(), "src"))) + "=" +
                      json_string_value(json_object_get(body.get(), "value")));
      }
    }
    cloud_.Drain(FakeClock::Monotonic());
    return out;
  }
  // One request to the service; a method of none sends a UI8 method value.
  ServiceResult Call(const char* method, const char* request, Sender sender = Sender::Trusted) {
    ComMessage m;
    ComMessage_Clear(&m);
    m.type = ComMessage_Type_Request;
    if (method) {
      ComMessage_SetMethodString(&m, method);
    } else {
      ComValue_SetUInt8(&m.method, 7);
    }
    m.cryptography.AES_Decrypted = sender != Sender::Plain;
    m.cryptography.RSA_Decrypted = sender == Sender::Trusted;
    JSONRef body(request ? json_loads(request, 0, nullptr) : nullptr);
    EXPECT_TRUE(!request || body) << request;
    json_t* reply = nullptr;
    int code = VirtualManager_JSON_Received(g_VirtualManager, &m, body.get(), &reply, FakeClock::Monotonic());
    JSONText text(reply, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
    json_decref(reply);
    return {code, text ? text.get() : ""};
  }
  // A model of the manager driven by a fake.
  VirtualModel* Register(FakeModel& fake, const char* type = "device") {
    return fake.Attach(VirtualManager_RegisterModel(nullptr, type, fake.key.c_str(), "Fake model"));
  }
  VirtualDevice* Create(const char* key, const std::string& document, int expect = 0) {
    JSONRef doc(json_loads(document.c_str(), 0, nullptr));
    EXPECT_TRUE(doc) << document;
    VirtualDevice* device = nullptr;
    EXPECT_EQ(VirtualManager_CreateDevice(key, doc.get(), &device), expect) << document;
    return device;
  }
  static int Devices() { return g_VirtualManager->devices.count; }

  VirtualCloud cloud_;
  wComDevice* cloudDevice_ = nullptr;
  static inline wComSession* s_core = nullptr;
};
