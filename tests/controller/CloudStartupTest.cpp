/*
 * Follows the cloud start-up through the globals it fills: g_CloudClient, g_CloudNetwork and the
 * coreSession of g_VexaCore. The fixture registers the start-up without starting it, so the same
 * spawn request can be seen refused, accepted after CloudStartup_Start and refused again after
 * CloudStartup_Stop.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "controller/CloudStartup.h"
#include "com/BridgeHandler.h"
#include "com/CloudClient.h"
#include "com/CloudClientNetwork.h"
#include "com/CloudClientSession.h"
#include "com/wComSession.h"
#include "core/StateMachineWorker.h"
#include "core/VexaCore.h"
#include "tests/support/FakeClock.h"

namespace {

class CloudStartupTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    StateMachineWorker_Initialize();
    memset(&g_VexaCore, 0, sizeof(g_VexaCore));
    CloudStartup_Register();
  }
  // Runs CloudStartup_Stop a second time when the test has already stopped. The worker that SetUp
  // initialized before registering is disposed of last.
  void TearDown() override {
    CloudStartup_Stop();
    VexaCore_SetComHooks(nullptr, nullptr);
    VexaCore_SetSessionSpawner(nullptr);
    VexaCore_SetCentralDataHook(nullptr);
    StateMachineWorker_Dispose();
  }
};

// Without the option `cloud` there is no host to connect to: the client is offline, yet the core
// session and its children exist for the modules that live on them.
TEST_F(CloudStartupTest, OfflineTheCoreSessionIsOpenedAndSpawnsChildrenWithItsFunction) {
  ComValue channel;
  ComValue_Clear(&channel);
  ComValue_SetString(&channel, "Services", 0);
  wComSession* child = nullptr;
  // Registered but not started: there is no core session yet to act as parent.
  EXPECT_EQ(VexaCore_SpawnSession(&channel, nullptr, &child), VEXACORE_SPAWN_NO_CORE_SESSION);

  ASSERT_EQ(CloudStartup_Start(), 0);
  ASSERT_NE(g_CloudClient, nullptr);
  EXPECT_EQ(g_CloudClient->offline, 1);
  EXPECT_EQ(g_CloudClient->tcp, nullptr);
  ASSERT_NE(g_CloudNetwork, nullptr);
  auto* core = (CloudClientSession*)g_VexaCore.coreSession;
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->network, g_CloudNetwork);
  EXPECT_STREQ(ComValue_ToString(&core->session->function), "STRING(Core)");

  // The caller supplies only the channel and an id; parent and function come from the core
  // session.
  ASSERT_EQ(VexaCore_SpawnSession(&channel, "53455256-0000-0000-0000-000000000001", &child), 0);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->parent, core->session);
  EXPECT_STREQ(ComValue_ToString(&child->function), "STRING(Core)");
  EXPECT_STREQ(ComValue_ToString(&child->channel), "STRING(Services)");
  ComValue none;
  ComValue_Clear(&none);
  wComSession* refused = nullptr;
  // The core session is open here, so -3 is about the channel, which holds no value.
  EXPECT_EQ(VexaCore_SpawnSession(&none, nullptr, &refused), -3);
  wComSession_Unspawn(core->session, child);  // children belong to whoever spawned them

  // Stopping forgets the session with everything under it.
  CloudStartup_Stop();
  EXPECT_EQ(g_VexaCore.coreSession, nullptr);
  EXPECT_EQ(g_CloudClient, nullptr);
  EXPECT_EQ(g_CloudNetwork, nullptr);
  EXPECT_EQ(g_BusHandler, nullptr);
  // Only the code counts now: child still holds the address of the session unspawned above.
  EXPECT_EQ(VexaCore_SpawnSession(&channel, nullptr, &child), VEXACORE_SPAWN_NO_CORE_SESSION);
}

}  // namespace
