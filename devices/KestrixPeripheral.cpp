// Peripherals of field devices: the two values of each side, the resend rule, and the point
// through which the rest of the system sees (and, for a writable peripheral, commands) it.
#include "devices/KestrixPeripheral.h"

#include <cstdio>
#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "com/ComMessage.h"
#include "devices/KestrixDevice.h"
#include "devices/VirtualDevice.h"
#include "devices/VirtualPoint.h"

namespace {

bool IsNone(const ComValue& v) { return v.type == ComValue_Type_NONE; }

// The point shows the local value of a writable peripheral and the field device's value of any
// other. A writable point's pending outside value is set too: otherwise the owner's next read
// would take the stale one back, and a later outside write of that same value would look like
// no change at all.
void Mirror(KestrixPeripheral* p) {
  if (!p->point) return;
  bool writable = KestrixPeripheral_IsWritable(p);
  const ComValue& v = writable ? p->local : p->remote;
  if (v.type != ComValue_Type_BOOL) return;
  if (writable) p->point->received = v;
  VirtualPoint_SetValue(p->point, &v);
}

// "Output" for index 0, "Output<n>" for the others; the next free number when it is taken.
void PointName(VirtualDevice* vd, uint16_t index, char* out, size_t size) {
  for (uint32_t n = index;; n++) {
    if (n == 0) snprintf(out, size, "Output");
    else snprintf(out, size, "Output%u", (unsigned)n);
    VirtualPoint* existing = nullptr;
    if (VirtualDevice_GetPoint(vd, out, &existing) != 0) return;
  }
}

}  // namespace

int KestrixPeripheral_InitializePtr(const ComID* id, KestrixPeripheral** out) {
  return WAllocator_InitializePtr(out, [&](KestrixPeripheral* p) { return KestrixPeripheral_Initialize(p, id); });
}

int KestrixPeripheral_Initialize(KestrixPeripheral* p, const ComID* id) {
  if (!p || !id) return -1;
  memset(p, 0, sizeof(*p));
  ComID_Copy(id, &p->id);
  wrintf("KestrixPeripheral_Initialize: %s\r\n", ComID_ToString(&p->id));
  ComValue_Clear(&p->local);
  ComValue_Clear(&p->remote);
  p->resendInterval = KESTRIXPERIPHERAL_RESEND_MS;
  p->refreshInterval = KESTRIXPERIPHERAL_REFRESH_MS;
  p->resend = 1;
  return 0;
}

bool KestrixPeripheral_IsWritable(const KestrixPeripheral* p) { return (p->id.S1 & 1) != 0; }

void KestrixPeripheral_SetDevice(KestrixPeripheral* p, KestrixDevice* device) {
  p->device = device;
  if (!device || !device->virtualDevice || p->point) return;
  char name[32];
  PointName(device->virtualDevice, p->id.Index, name, sizeof(name));
  json_t* description = json_pack("{s:i,s:i,s:s}", "direction", KestrixPeripheral_IsWritable(p) ? 0 : 1, "type",
                                  (int)ComValue_Type_BOOL, "name", name);
  int rc = VirtualDevice_CreatePoint(device->virtualDevice, description, &p->point);
  if (rc != 0) {
    wrintf("VirtualDevice_CreatePoint failed: %i\r\n", rc);
    p->point = nullptr;
    return;
  }
  // The first read of a new point would take its default (off) as a command to the field device.
  VirtualPoint_GetValue(p->point, nullptr);
  Mirror(p);
}

int KestrixPeripheral_MessageReceived(KestrixPeripheral* p, ComMessage* message, uint64_t nowMs) {
  (void)nowMs;
  uint8_t a = 0, b = 0;
  ComValue hisLocal, hisRemote;
  ComValue_Clear(&hisLocal);
  ComValue_Clear(&hisRemote);
  if (Buffer_ReadUInt8(&message->body, &a) != 0 || Buffer_ReadUInt8(&message->body, &b) != 0 || a != 1 || b != 1)
    return 0;
  if (Buffer_ReadComValue(&message->body, &hisLocal) != 0 || Buffer_ReadComValue(&message->body, &hisRemote) != 0)
    return 0;
  wrintf("------------------\r\nRX (%s)\r\n", ComID_ToString(&p->id));
  wrintf("His Local: %s\r\n", ComValue_ToString(&hisLocal));
  wrintf("His Remote: %s\r\n", ComValue_ToString(&hisRemote));
  wrintf("My Local: %s\r\n", ComValue_ToString(&p->local));
  wrintf("My Remote: %s\r\n----------------\r\n", ComValue_ToString(&p->remote));
  if (!p->device) return 0;
  KestrixPeripheral_SetRemoteValue(p, &hisLocal);
  if (p->device->mode == KESTRIXDEVICE_MODE_MASTER && IsNone(p->local)) {
    KestrixPeripheral_SetLocalValue(p, &hisLocal);
    p->resend = 1;
    return 0;
  }
  if (ComValue_Compare(&hisRemote, &p->local) != 0) p->resend = 1;
  return 0;
}

namespace {

// Stores a changed value, shows it on the point and has the device save its file.
int Store(KestrixPeripheral* p, ComValue* slot, const ComValue* value, const char* logFormat) {
  if (ComValue_Compare(value, slot) == 0) return 1;
  wrintf(logFormat, ComValue_ToString(value));
  *slot = *value;
  Mirror(p);
  if (p->device) KestrixDevice_Save(p->device, 0);
  return 0;
}

}  // namespace

int KestrixPeripheral_SetLocalValue(KestrixPeripheral* p, const ComValue* value) {
  return Store(p, &p->local, value, "KestrixPeripheral_SetLocalValue: %s\r\n");
}

int KestrixPeripheral_SetRemoteValue(KestrixPeripheral* p, const ComValue* value) {
  return Store(p, &p->remote, value, "KestrixPeripheral_SetRemoteValue: %s\r\n");
}

void KestrixPeripheral_Work(KestrixPeripheral* p, uint64_t nowMs) {
  (void)nowMs;
  if (IsNone(p->local) || IsNone(p->remote) || ComValue_Compare(&p->local, &p->remote) != 0) p->resend = 1;
  if (!p->point || p->point->direction != VIRTUALPOINT_INPUT) return;
  ComValue value;
  int adopted = VirtualPoint_GetValue(p->point, &value);
  if ((adopted == 0 || p->point->connected) && value.type == ComValue_Type_BOOL) KestrixPeripheral_SetLocalValue(p, &value);
}

void KestrixPeripheral_Dispose(KestrixPeripheral* p) {
  if (!p) return;
  // A stop and start makes the points anew: the old one must not stay behind.
  if (p->point && p->device && p->device->virtualDevice) VirtualDevice_DestroyPoint(p->device->virtualDevice, &p->point);
  p->point = nullptr;
}

void KestrixPeripheral_DisposePtr(KestrixPeripheral** p) { WAllocator_DisposePtr(p, KestrixPeripheral_Dispose); }
