#include "controller/CloudStartup.h"

#include "com/AuthClient.h"
#include "com/vorpClient.h"

#include "controller/VexaCoreService.h"

#include "Libs/ComID.h"
#include "Libs/wrintf.h"
#include "com/BridgeHandler.h"
#include "com/CloudClient.h"
#include "com/CloudClientNetwork.h"
#include "com/CloudClientSession.h"
#include "com/CloudEndpoint.h"
#include "com/VexaCoreKeys.h"
#include "com/wComDevice.h"
#include "com/wComSession.h"
#include "core/Args.h"
#include "core/VexaCore.h"

// Children of the "Core" session keep its function and remote; only the channel and name differ.
static int _SpawnFromCore(void* coreSession, const ComValue* channel, const char* name, wComSession** out) {
  auto* core = (CloudClientSession*)coreSession;
  if (!core->session) return VEXACORE_SPAWN_NO_CORE_SESSION;
  return wComSession_Spawn(core->session, name, nullptr, channel, nullptr, out);
}

void CloudStartup_Register(void) {
  VexaCore_SetComHooks(CloudStartup_Start, CloudStartup_Stop);
  VexaCore_SetSessionSpawner(_SpawnFromCore);
  VexaCore_SetCentralDataHook(VexaCore_UpdateCloudClientData);
}

static int _OpenCoreSession(void) {
  ComValue function;
  ComValue_Clear(&function);
  ComValue_SetString(&function, "Core", 0);
  CloudClientSession* core = nullptr;
  int rc = CloudClientNetwork_OpenSession(g_CloudNetwork, &function, nullptr, nullptr, &core);
  if (rc != 0) {
    wrintf("CloudClientNetwork_OpenSession(Core): %i", rc);
    return rc;
  }
  g_VexaCore.coreSession = core;
  wComSession* session = core->session;
  wComSession_SetJSONHandler(session, VexaCore_JSONMessageReceived, &g_VexaCore);
  if (!EventHooks_Hook(&session->hooks, &g_VexaCore, VexaCore_SessionEvent))
    wrintf("CloudClientNetwork_OpenSession(Core): no event hook\r\n");
  wrintf("CloudClientNetwork_OpenSession(Core): Success");
  return 0;
}

int CloudStartup_Start(void) {
  vorpClient_Register();
  int rc = BridgeHandler_Initialize();
  if (rc < 0) wrintf("BridgeHandler_Initialize: %i", rc);

  const char* option = Args_Read("cloud");
  CloudEndpoint endpoint;
  rc = CloudEndpoint_Parse(option, &endpoint);
  // There is no built-in cloud host. Without one the cloud client is built offline, so that the
  // modules and logic that live on its sessions run as they would online.
  if (rc == CloudEndpoint_NOT_CONFIGURED)
    wrintf("Cloud: not configured (option cloud=host[:port]), running offline\r\n");
  else if (rc != 0)
    wrintf("Invalid cloud option \"%s\" (%i), running offline\r\n", wrintf_Quote(option), rc);

  ComValue id;
  ComID_ToComValue(&g_VexaCore.device, &id);
  rc = CloudClient_InitializeGlobalEndpoint(&endpoint, &id);
  if (rc < 0) {
    wrintf("CloudClient_InitializeGlobal: %i", rc);
    return rc;
  }
  if (endpoint.host[0])
    wrintf("Cloud endpoint: %s%s:%u", endpoint.tls ? CloudEndpoint_TLS_PREFIX : "", endpoint.host,
           (unsigned)endpoint.port);

  rc = CloudClientNetwork_InitializeGlobal(&g_VexaCore.network);
  if (rc < 0) {
    wrintf("CloudClientNetwork_InitializeGlobal: %i", rc);
  } else {
    // The cloud device signs with the device's own key pair ("Sign", signed "Encrypt" requests).
    wComDevice_SetKey(g_CloudNetwork->device, VexaCore_DevicePrivateKey(), VexaCore_DevicePublicKey());
    _OpenCoreSession();
  }
  VexaCore_UpdateCloudClientData();
  return 0;
}

void CloudStartup_Stop(void) {
  g_VexaCore.coreSession = nullptr;
  // The auth and file-transfer clients' networks live on the cloud client, so they go first.
  Auth_Client_DisposeGlobal();
  vorpClient_Dispose();
  CloudClient_DisposeGlobal();
  // The registry is disposed here only, after the cloud client's interface has left its bus.
  BridgeHandler_Dispose();
}
