// One on/off channel (a peripheral) of a field device on the serial device network. Both sides
// hold their own value (local) and their copy of the other side's (remote) and exchange both in
// "Peripheral" messages until the copies agree; the device sends a peripheral again every
// 1000 ms while they differ and refreshes it every 60000 ms.
//
// Every peripheral of a device with a virtual device has a BOOL point of its own: "Output" for
// index 0 of its id, "Output<index>" for the others (the next free number when that name is
// taken), so names stay stable across restarts. A writable peripheral follows its point; the
// point of any other peripheral carries the field device's value.
#pragma once

#include <cstdint>

#include "Libs/ComID.h"
#include "Libs/ComValue.h"

struct ComMessage;
struct KestrixDevice;
struct VirtualPoint;

#define KESTRIXPERIPHERAL_RESEND_MS 1000u
#define KESTRIXPERIPHERAL_REFRESH_MS 60000u

struct KestrixPeripheral {
  ComID id;               // bit 0 of S1: writable
  KestrixDevice* device;  // none until registered
  VirtualPoint* point;    // its point, none when the device has no virtual device
  ComValue local;         // the controller's value; NONE until known
  ComValue remote;        // the field device's value as last reported; NONE until then
  uint64_t resendInterval;
  uint64_t refreshInterval;
  uint64_t lastSent;      // monotonic ms; 0 at creation
  uint8_t resend;         // 1 at creation
};

// 0; -1 out of memory; -2 initialisation failed.
int KestrixPeripheral_InitializePtr(const ComID* id, KestrixPeripheral** out);
// 0; -1 no record or id.
int KestrixPeripheral_Initialize(KestrixPeripheral* peripheral, const ComID* id);
// Sets the device and creates the point when the device has a virtual device.
void KestrixPeripheral_SetDevice(KestrixPeripheral* peripheral, KestrixDevice* device);
// The rest of a "Peripheral" message (the body's read position after the version byte and the
// id). 0.
int KestrixPeripheral_MessageReceived(KestrixPeripheral* peripheral, ComMessage* message, uint64_t nowMs);
// 0 changed (the device is asked to save); 1 equal, nothing done.
int KestrixPeripheral_SetLocalValue(KestrixPeripheral* peripheral, const ComValue* value);
int KestrixPeripheral_SetRemoteValue(KestrixPeripheral* peripheral, const ComValue* value);
bool KestrixPeripheral_IsWritable(const KestrixPeripheral* peripheral);
// Raises resend while the values differ or one is unknown; takes up the point's value.
void KestrixPeripheral_Work(KestrixPeripheral* peripheral, uint64_t nowMs);
// Destroys its point.
void KestrixPeripheral_Dispose(KestrixPeripheral* peripheral);
void KestrixPeripheral_DisposePtr(KestrixPeripheral** peripheral);
