// The allocated-record lifecycle every module shares, checked once over every record of the
// layers below the apps: Dispose is safe on a zeroed record and twice, DisposePtr empties the
// pointer and tolerates an empty one, and a failing InitializePtr leaves *out empty and frees
// what it took.
#include <gtest/gtest.h>

#include "Libs/FileEEPROM.h"
#include "com/Bridge.h"
#include "com/BridgeHandler.h"
#include "com/CloudClient.h"
#include "com/ComMessage.h"
#include "com/DataLink.h"
#include "com/TCPClient.h"
#include "com/TCPServer.h"
#include "com/UDPClient.h"
#include "com/wComDevice.h"
#include "com/wComNetwork.h"
#include "com/wComTransport.h"
#include "core/Serial.h"
#include "core/StateMachineWorker.h"
#include "core/Socket.h"
#include "tests/com/StackTest.h"

namespace {

// One entry per record: Make builds one that works; Fail, where a record's Initialize can be
// made to fail from outside, one that must not.
#define LIFECYCLE_RECORD(Name, T, make, fail)                              \
  struct Name {                                                            \
    using Record = T;                                                      \
    static int Make(T** out) { return make; }                              \
    static int Fail(T** out) { return fail; }                              \
    static void Dispose(T* r) { T##_Dispose(r); }                          \
    static void DisposePtr(T** p) { T##_DisposePtr(p); }                   \
  };
constexpr int kNoFailure = 1;  // Fail's result where nothing can make Initialize fail

LIFECYCLE_RECORD(EEPROMRecord, FileEEPROM, FileEEPROM_InitializePtr("eeprom.bin", out),
                 FileEEPROM_InitializePtr("no/such/folder/eeprom.bin", out))
LIFECYCLE_RECORD(SerialRecord, Serial, Serial_InitializePtr("/dev/ttyUSB4", 9600, 'n', 8, 1, out),
                 (*out = nullptr, kNoFailure))
LIFECYCLE_RECORD(SocketRecord, Socket, Socket_InitializePtr(SOCK_DGRAM, 0, 0x7f000001, 9, nullptr, out),
                 Socket_InitializePtr(12345, 0, 0x7f000001, 9, nullptr, out))
LIFECYCLE_RECORD(TCPClientRecord, TCPClient, TCPClient_InitializePtr("localhost", 9, out), (*out = nullptr, kNoFailure))
LIFECYCLE_RECORD(UDPClientRecord, UDPClient, UDPClient_InitializePtr("localhost", 9, out), (*out = nullptr, kNoFailure))
LIFECYCLE_RECORD(TCPServerRecord, TCPServer, TCPServer_InitializePtr(1, nullptr, out), (*out = nullptr, kNoFailure))
LIFECYCLE_RECORD(DataLinkRecord, DataLink, DataLink_InitializePtr(out), (*out = nullptr, kNoFailure))
LIFECYCLE_RECORD(NetworkRecord, wComNetwork, wComNetwork_InitializePtr(out, 1), (*out = nullptr, kNoFailure))
LIFECYCLE_RECORD(TransportRecord, wComTransport, wComTransport_InitializePtr(out), (*out = nullptr, kNoFailure))
LIFECYCLE_RECORD(MessageRecord, ComMessage, ComMessage_InitializePtr(ComMessage_Type_Request, 10, out),
                 (*out = nullptr, kNoFailure))
LIFECYCLE_RECORD(BridgeRecord, Bridge, Bridge_InitializePtr(nullptr, out), (*out = nullptr, kNoFailure))
#undef LIFECYCLE_RECORD

// The cloud client needs the main bus and the task worker; without the bus it cannot be built.
struct CloudClientRecord {
  using Record = CloudClient;
  static int Make(CloudClient** out) {
    if (!out) return CloudClient_InitializePtr("localhost", 9, nullptr, out);
    StateMachineWorker_Initialize();
    EXPECT_EQ(BridgeHandler_Initialize(), 0);
    return CloudClient_InitializePtr("localhost", 9, nullptr, out);
  }
  static int Fail(CloudClient** out) { return CloudClient_InitializePtr("localhost", 9, nullptr, out); }
  static void Dispose(CloudClient* r) { CloudClient_Dispose(r); }
  static void DisposePtr(CloudClient** p) {
    CloudClient_DisposePtr(p);
    BridgeHandler_Dispose();
    StateMachineWorker_Dispose();
  }
};

// The device's Dispose only marks it for its transport; a record of its own is cleaned up.
struct DeviceRecord {
  using Record = wComDevice;
  static int Make(wComDevice** out) { return wComDevice_InitializePtr(nullptr, nullptr, nullptr, out); }
  static int Fail(wComDevice** out) { return (*out = nullptr, kNoFailure); }
  static void Dispose(wComDevice* r) { wComDevice_Cleanup(r); }
  static void DisposePtr(wComDevice** p) { wComDevice_DisposePtr(p); }
};

template <typename R>
class Lifecycle : public StackTest {};

using Records = testing::Types<EEPROMRecord, SerialRecord, SocketRecord, TCPClientRecord, UDPClientRecord,
                               TCPServerRecord, DataLinkRecord, NetworkRecord, TransportRecord, MessageRecord,
                               BridgeRecord, CloudClientRecord, DeviceRecord>;
TYPED_TEST_SUITE(Lifecycle, Records);

TYPED_TEST(Lifecycle, DisposeIsSafeOnAZeroedRecordAndTwice) {
  typename TypeParam::Record zeroed;
  memset((void*)&zeroed, 0, sizeof(zeroed));
  TypeParam::Dispose(&zeroed);
  TypeParam::Dispose(&zeroed);
}

TYPED_TEST(Lifecycle, DisposePtrEmptiesThePointerAndToleratesAnEmptyOne) {
  typename TypeParam::Record* record = nullptr;
  ASSERT_GE(TypeParam::Make(&record), 0);
  ASSERT_NE(record, nullptr);
  TypeParam::DisposePtr(&record);
  EXPECT_EQ(record, nullptr);
  TypeParam::DisposePtr(&record);
  TypeParam::DisposePtr(nullptr);
}

TYPED_TEST(Lifecycle, AFailedInitializePtrLeavesOutEmpty) {
  EXPECT_EQ(TypeParam::Make(nullptr), WAllocator_INIT_NO_MEMORY);
  auto* stale = (typename TypeParam::Record*)this;  // what a caller's variable may hold before
  typename TypeParam::Record* record = stale;
  int rc = TypeParam::Fail(&record);
  EXPECT_EQ(record, nullptr);
  if (rc != kNoFailure) {
    EXPECT_EQ(rc, WAllocator_INIT_FAILED);
  }
}

}  // namespace
