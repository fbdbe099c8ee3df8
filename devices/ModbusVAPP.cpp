// The Modbus module and its model "MBS". The module's work selects its devices by the model
// they were created in and each device's kind by the tag at the start of its handle, never by
// the document: a commit replaces the document's "data" (its "type" included) before the old
// handle is released.
//
// The model and its devices stand whether or not the daemon can run: a missing daemon is a
// failure of each line's supervisor, which keeps the devices' points not live and tries again
// on its back-off, so the devices, their points and their connections never vanish.
#include "devices/ModbusVAPP.h"

#include <cstdio>
#include <cstring>

#include "Libs/JSON/JSON.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "apps/AppModule.h"
#include "apps/Apps.h"
#include "core/StateMachineWorker.h"
#include "devices/ModbusMaster.h"
#include "devices/ModbusMasterDevice.h"
#include "devices/ModbusSlaveDevice.h"
#include "devices/VirtualManager.h"

ModbusVAPP* g_ModbusVAPP = nullptr;

namespace {

void ReleaseHandle(VirtualDevice* device) {
  int32_t kind = ModbusHandle_Kind(device);
  if (kind == MODBUS_HANDLE_MASTER) ModbusMasterDevice_Release((ModbusMasterDevice*)device->handle);
  else if (kind == MODBUS_HANDLE_SLAVE) ModbusSlaveDevice_Release((ModbusSlaveDevice*)device->handle);
}

// Values taken up since the device's last save would go with its points.
void SaveIfChanged(VirtualDevice* device) {
  for (LinkedListNode* n = device->points.first; n; n = n->next) {
    if (((VirtualPoint*)n->item)->changed) {
      int rc = VirtualDevice_SaveFile(device);
      if (rc != 0) wrintf("ModbusVAPP: Saving %s failed: %d", device->id.text, rc);
      return;
    }
  }
}

}  // namespace

int ModbusVAPP_Initialize(void) {
  return AppModule_Register(&g_ModbusVAPP, MODBUSVAPP_UUID, MODBUSVAPP_NAME, MODBUSVAPP_ICON,
                            {ModbusVAPP_Start, ModbusVAPP_Stop, ModbusVAPP_SetConfig, ModbusVAPP_Work,
                             "ModbusVAPP: Apps_Register failed: %d"},
                            [](ModbusVAPP* module) {
                              snprintf(module->daemonPath, sizeof(module->daemonPath), "%s",
                                       MODBUS_DAEMON_PATH_DEFAULT);
                              return 0;
                            });
}

int ModbusVAPP_Start(void* context) {
  auto* module = (ModbusVAPP*)context;
  if (!module) return -1;
  wrintf("ModbusVAPP: Starting (daemon_path=%s)", module->daemonPath);
  if (!ModbusDaemon_IsExecutable(module->daemonPath))
    wrintf(
        "ModbusVAPP: daemon_path %s is not the absolute path of an executable file: the Modbus devices stay "
        "not live until it is",
        module->daemonPath);
  int rc = ModbusMasterRegistry_InitializeGlobal(module->daemonPath);
  if (rc != 0 && rc != 1) {
    wrintf("ModbusVAPP: ModbusMasterRegistry_InitializeGlobal failed: %d", rc);
    return -1;
  }
  if (MBS_Register() != 0) {
    ModbusMasterRegistry_DisposeGlobal();
    return -3;
  }
  wrintf("ModbusVAPP: Started");
  return 0;
}

json_t* ModbusVAPP_SetConfig(void* context, json_t* config) {
  auto* module = (ModbusVAPP*)context;
  if (!module) return nullptr;
  const char* path = JSON_getString(config, "daemon_path", MODBUS_DAEMON_PATH_DEFAULT, nullptr);
  // A cut path would name another file: the setting is refused whole and the path in force stays.
  size_t length = strlen(path);
  if (length >= sizeof(module->daemonPath)) {
    wrintf("ModbusVAPP: daemon_path of %zu characters refused (at most %zu)", length, sizeof(module->daemonPath) - 1);
    return nullptr;
  }
  memcpy(module->daemonPath, path, length + 1);
  wrintf("ModbusVAPP: Configure daemon_path=%s", module->daemonPath);
  return json_pack("{s:s}", "daemon_path", path);
}

void ModbusVAPP_Work(void* context, uint64_t nowMs) {
  auto* module = (ModbusVAPP*)context;
  if (!module) return;
  // Everything else that gives a device work wakes the loop itself: an outside write or a
  // connection (the point's own wake), a daemon that becomes ready or a slave that is lost (the
  // devices report work), a new device (its create). Only the retries of unconfirmed writes are
  // timed, on their points' poll intervals.
  uint64_t due = STATEMACHINE_RUN_NEVER;
  for (LinkedListNode* n = g_VirtualManager && module->model ? g_VirtualManager->devices.first : nullptr; n;
       n = n->next) {
    auto* device = (VirtualDevice*)n->item;
    if (device->model != module->model) continue;
    int32_t kind = ModbusHandle_Kind(device);
    if (kind == MODBUS_HANDLE_MASTER) {
      uint64_t next = ModbusMasterDevice_Work((ModbusMasterDevice*)device->handle, nowMs);
      if (next < due) due = next;
    } else if (kind == MODBUS_HANDLE_SLAVE) {
      ModbusSlaveDevice_Work((ModbusSlaveDevice*)device->handle, nowMs);
    }
  }
  if (module->app) App_RunBy(module->app, due);
}

int ModbusVAPP_Stop(void* context) {
  auto* module = (ModbusVAPP*)context;
  wrintf("ModbusVAPP: Stopping");
  if (module && module->model && g_VirtualManager) {
    for (LinkedListNode* n = g_VirtualManager->devices.first; n; n = n->next) {
      auto* device = (VirtualDevice*)n->item;
      if (device->model != module->model) continue;
      SaveIfChanged(device);
      ReleaseHandle(device);
    }
    VirtualManager_UnregisterModel(module->model);
  }
  if (module) module->model = nullptr;
  ModbusMasterRegistry_DisposeGlobal();
  wrintf("ModbusVAPP: Stopped");
  return 0;
}

void ModbusVAPP_Dispose(void) { AppModule_Dispose(&g_ModbusVAPP, MODBUSVAPP_UUID); }

int MBS_Register(void) {
  VirtualModel* model = VirtualManager_RegisterModel(nullptr, "device", MODBUS_MODEL_KEY, "Modbus Device");
  if (!model) {
    wrintf("MBS_Register: VirtualManager_RegisterModel failed");
    return -1;
  }
  model->create = MBS_Create;
  model->destroy = MBS_Destroy;
  if (g_ModbusVAPP) g_ModbusVAPP->model = model;
  return 0;
}

int MBS_Create(VirtualModel* model, void* context, json_t* data, VirtualDevice* device) {
  const char* type = JSON_getString(data, "type", nullptr, nullptr);
  if (!type) {
    wrintf("MBS_Create: missing required 'type' field in data (expected 'master' or 'slave')");
    return -1;
  }
  // The app's turn polls the new device: it must not wait for the time it declared without it.
  StateMachineWorker_MoreWork(nullptr);
  if (strcmp(type, "master") == 0) return ModbusMasterDevice_Create(model, context, data, device);
  if (strcmp(type, "slave") == 0) return ModbusSlaveDevice_Create(model, context, data, device);
  wrintf("MBS_Create: unknown type '%s' (expected 'master' or 'slave')", type);
  return -2;
}

int MBS_Destroy(void* context, const char* idText) {
  VirtualDevice* device = nullptr;
  if (!idText || VirtualManager_GetDeviceByID(idText, &device) != 0 || !device) {
    wrintf("MBS_Destroy: Device %s not found", idText ? idText : "");
    return -1;
  }
  if (!device->handle) return 0;
  if (ModbusHandle_Kind(device) == MODBUS_HANDLE_SLAVE) return ModbusSlaveDevice_Destroy(context, idText);
  return ModbusMasterDevice_Destroy(context, idText);
}
