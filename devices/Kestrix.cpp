// The serial device network's stack and its field devices. Every worker round runs one step of
// the link (which delivers received messages synchronously up to the devices), one step of the
// transport and every device's turn. The network layer is the plain one: time messages on this
// line never set the wall clock.
#include "devices/Kestrix.h"

#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/Folder.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "Libs/wrintf.h"
#include "com/ComMessage.h"
#include "com/wComDevice.h"
#include "com/wComSession.h"
#include "core/Args.h"
#include "core/StateMachineWorker.h"
#include "core/VexaCore.h"
#include "devices/KestrixDevice.h"
#include "devices/KestrixPeripheral.h"

namespace {

int SerialConnect(void* port) { return Serial_Open((Serial*)port) == 0 ? ComCarrier_State_Connected : ComCarrier_State_Failed; }
int SerialRead(void* port, uint8_t* buffer, uint32_t size) { return Serial_Read((Serial*)port, buffer, size); }
int SerialWrite(void* port, const uint8_t* bytes, uint32_t n) { return Serial_Write((Serial*)port, bytes, n); }
int SerialClose(void* port) { return Serial_Close((Serial*)port); }

bool SameDevice(const ComID& a, const ComID& b) {
  ComID x = a, y = b;
  x.Index = y.Index = 0;
  x.Type = y.Type = 0;
  x.ValueType = y.ValueType = 0;
  x.S1 = y.S1 = x.S2 = y.S2 = 0;
  return ComID_Compare(&x, &y);
}

bool MethodIs(const ComMessage* m, const char* name) {
  return m->method.type == ComValue_Type_STRING && strcmp((const char*)m->method.payload.STRING, name) == 0;
}

void LoadFolder(Kestrix* k, const char* folder, int depth) {
  tinydir_cursor dir{};
  if (depth > 16 || Folder_Open(&dir, folder) != 0) return;
  for (; Folder_HasNext(&dir); Folder_Next(&dir)) {
    FolderItem item;
    if (Folder_ReadItem(&dir, &item) != 0) continue;
    const char* name = item.entry.name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (item.isFolder) {
      LoadFolder(k, item.entry.path, depth + 1);
      continue;
    }
    size_t n = strlen(name);
    if (n < 5 || strcmp(name + n - 5, ".json") != 0) continue;
    wrintf("Kestrix: \"%s\"", item.entry.path);
    KestrixDevice_Description d = {};
    d.mode = KESTRIXDEVICE_MODE_MASTER;
    if (!Kestrix_CreateDevice(k, item.entry.path, &d)) wrintf("Kestrix_CreateDevice failed!");
  }
  Folder_Close(&dir);
}

int OnBind(Kestrix* k, ComMessage* m) {
  uint8_t ignored = 0;
  ComValue function, channel;
  ComValue_Clear(&function);
  ComValue_Clear(&channel);
  if (Buffer_ReadUInt8(&m->body, &ignored) != 0 || Buffer_ReadComValue(&m->body, &function) != 0 ||
      Buffer_ReadComValue(&m->body, &channel) != 0)
    return 0;
  ComID id;
  uuid remote;
  // The file is named by the UUID's own text; a source that is no UUID gets nothing.
  if (ComID_FromComValue(&id, &m->src) != 0 || ComValue_ToUUID(&m->src, &remote) != 0) {
    wrintf("Kestrix: Bind from %s refused, the source is not a UUID value\r\n", ComValue_ToString(&m->src));
    return 0;
  }
  int8_t known = 1;
  KestrixDevice* device = Kestrix_GetDevice(k, &id);
  if (!device) {
    KestrixDevice_Description d = {};
    d.mode = KESTRIXDEVICE_MODE_MASTER;
    d.networkId = g_VexaCore.network;
    d.function = function;
    d.channel = channel;
    d.remote = m->src;
    char path[512];
    if (Folder_JoinChecked(path, sizeof(path), k->folder.buffer, remote.text, ".json") != 0) return 0;
    device = Kestrix_CreateDevice(k, path, &d);
    known = 0;
  }
  if (!device) return 0;
  ComMessage* response = nullptr;
  if (wComSession_CreateResponseMessage(k->session, -1, m, &response) != 0 || !response) return 0;
  Buffer_AddUInt8(&response->body, 1);
  Buffer_AddInt8(&response->body, known);
  Buffer_AddComValue(&response->body, &g_VexaCore.network);
  if (wComSession_SendMessage(k->session, response, 1000, 1, nullptr, nullptr) != 0)
    wComSession_DestroyMessage(k->session, response);
  return 1;
}

}  // namespace

int Kestrix_InitializePtr(const char* folder, const char* port, Kestrix** out) {
  return WAllocator_InitializePtr(out, [&](Kestrix* k) {
    int rc = Kestrix_Initialize(k, folder, port);
    if (rc != 0) Kestrix_Dispose(k);
    return rc;
  });
}

int Kestrix_Initialize(Kestrix* k, const char* folder, const char* port) {
  memset(k, 0, sizeof(*k));
  LinkedList_Initialize(&k->devices);
  if (Folder_Create(folder) < 0) return -1;
  if (wString_Initialize(&k->folder, 16) != 0 || wString_Set(&k->folder, folder) != 0) return -1;
  const char* option = Args_Read("port");
  const char* path = option && *option ? option : port;
  if (Serial_Initialize(&k->serial, path, KESTRIX_BAUD, 'n', 8, 1) != 0) return -3;
  DataLink_Initialize(&k->link);
  ComCarrier carrier = {};
  carrier.context = &k->serial;
  carrier.Connect = SerialConnect;
  carrier.Read = SerialRead;
  carrier.Write = SerialWrite;
  carrier.Disconnect = SerialClose;
  DataLink_Setup(&k->link, &carrier);
  if (wComNetwork_InitializePtr(&k->network) != 0) return -3;
  wComTransport_Initialize(&k->transport);
  ComMessage_FuncOut_Set(&k->link.funcOut, k->network, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr);
  ComMessage_FuncIn_Set(&k->network->funcIn, &k->link, DataLink_GetMaxSize);
  ComMessage_FuncOut_Set(&k->network->funcOut, &k->transport, wComTransport_NextMessage, wComTransport_MessageReceived,
                         nullptr);
  ComMessage_FuncIn_Set(&k->transport.funcIn, k->network, wComNetwork_GetMaxSize);
  ComValue id;
  ComID_ToComValue(&g_VexaCore.device, &id);
  if (wComTransport_CreateDevice(&k->transport, &id, &g_VexaCore.network, &k->device) != 0 || !k->device) return -3;
  if (wComDevice_CreateSession(k->device, KESTRIX_SESSION_NAME, nullptr, nullptr, nullptr, &k->session) != 0) return -3;
  ComMessage_FuncOut_Set(&k->session->funcOut, k, nullptr, Kestrix_MessageReceived, nullptr);
  // A "Bind" carries the new device's own function and channel, which no session has yet.
  ComMessage_FuncOut_Set(&k->device->funcOut, k, nullptr, Kestrix_MessageReceived, nullptr);
  Kestrix_Load(k, folder);
  k->listenUntil = 0;
  k->task = StateMachineWorker_CreatePrio(k, Kestrix_Work);
  return k->task ? 0 : -2;
}

void Kestrix_Load(Kestrix* k, const char* folder) {
  wrintf("Kestrix_Load: \"%s\"", folder);
  LoadFolder(k, folder, 0);
}

KestrixDevice* Kestrix_CreateDevice(Kestrix* k, const char* path, const KestrixDevice_Description* description) {
  KestrixDevice* device = nullptr;
  int rc = KestrixDevice_InitializePtr(k->session, path, description, &device);
  if (rc != 0) {
    wrintf("KestrixDevice_InitializePtr failed: %i", rc);
    return nullptr;
  }
  // Two files of one field device: only the first is used.
  if (KestrixDevice* existing = Kestrix_GetDevice(k, &device->id)) {
    wrintf("Kestrix: \"%s\" names the device of \"%s\" again, not created\r\n", path, existing->path.buffer);
    KestrixDevice_DisposePtr(&device);
    return nullptr;
  }
  device->network = k;
  if (LinkedList_AddLast(&k->devices, device) != 0) {
    KestrixDevice_DisposePtr(&device);
    return nullptr;
  }
  return device;
}

KestrixDevice* Kestrix_GetDevice(Kestrix* k, const ComID* id) {
  if (!k || !id) return nullptr;
  for (LinkedListNode* n = k->devices.first; n; n = n->next) {
    auto* d = (KestrixDevice*)n->item;
    if (SameDevice(d->id, *id)) return d;
  }
  return nullptr;
}

KestrixPeripheral* Kestrix_GetPeripheral(Kestrix* k, const ComID* id) {
  KestrixDevice* d = Kestrix_GetDevice(k, id);
  return d ? KestrixDevice_GetPeripheral(d, id) : nullptr;
}

void Kestrix_ListenForDevices(Kestrix* k, uint64_t ms) { k->listenUntil = SystemMonotonicMS(nullptr) + ms; }

void Kestrix_StopListeningForDevices(Kestrix* k) { k->listenUntil = 0; }

int Kestrix_MessageReceived(void* context, ComMessage* m, uint64_t nowMs) {
  auto* k = (Kestrix*)context;
  if (!k || !m) return 0;
  // What a field device's message makes the controller log shares one limit.
  wrintf_LIMIT_SCOPE("Kestrix messages");
  ComMessage_Print("Kestrix_MessageReceived", m);
  if (!MethodIs(m, "Bind") || nowMs > k->listenUntil) return 0;
  return OnBind(k, m);
}

void Kestrix_Work(StateMachineTask* task, uint64_t nowMs) {
  auto* k = (Kestrix*)task->context;
  DataLink_Work(&k->link, nowMs);
  wComTransport_Work(&k->transport, nowMs);
  for (LinkedListNode* n = k->devices.first; n; n = n->next) KestrixDevice_Work((KestrixDevice*)n->item, nowMs);
  Kestrix_Declare(k, task, nowMs);
}

// A priority task runs every round, so without a declaration the network alone would wake the
// loop 100 times a second, also while its port is missing and only the reconnect is due. The
// field devices keep the safety interval: their polls and time-outs are their own. Without them
// the line's own next step is declared: a step that moves the link on (opening the port, say)
// follows at once, a wait for the port or a connected line's keep-alive and watchdog are
// declared with what the transport has queued (the line's reads are watched).
void Kestrix_Declare(Kestrix* k, StateMachineTask* task, uint64_t nowMs) {
  const DataLink& link = k->link;
  if (k->devices.count) return;
  uint64_t due = DataLink_NextDue(&link, nowMs);
  if (due > nowMs) {
    uint64_t queued = wComTransport_NextDue(&k->transport, nowMs, link.state == DataLink_State_Connected ? 1 : 0);
    if (queued < due) due = queued;
  }
  if (due <= nowMs) {
    StateMachineWorker_MoreWork(task);  // the link's next step is due: no wait before it
    return;
  }
  StateMachineWorker_RunBy(task, due);
}

void Kestrix_Dispose(Kestrix* k) {
  if (!k) return;
  wrintf("Kestrix_Dispose(%p): %i\r\n", (void*)k, (int)k->devices.count);
  while (auto* d = (KestrixDevice*)LinkedList_RemoveFirst(&k->devices)) KestrixDevice_DisposePtr(&d);
  LinkedList_Dispose(&k->devices);
  if (k->device && k->session) wComDevice_DestroySession(k->device, k->session);
  k->session = nullptr;
  if (k->device) wComTransport_RemoveDevice(&k->transport, &k->device);
  wComTransport_Dispose(&k->transport);
  wComNetwork_DisposePtr(&k->network);
  DataLink_Dispose(&k->link);
  Serial_Dispose(&k->serial);
  if (k->task) StateMachineWorker_DeleteTask(k->task);
  k->task = nullptr;
  wString_Dispose(&k->folder);
}

void Kestrix_DisposePtr(Kestrix** k) { WAllocator_DisposePtr(k, Kestrix_Dispose); }
