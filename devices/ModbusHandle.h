// The handles of Modbus virtual devices. The first field of both kinds of handle says which kind
// it is, so that destroy and work never depend on the device's document, which a commit may
// already have changed (its "data" and with it its "type") when the old handle is released.
#pragma once

#include <cstdint>

struct VirtualDevice;

#define MODBUS_HANDLE_MASTER 0x4d42534d  // "MBSM"
#define MODBUS_HANDLE_SLAVE 0x4d425353   // "MBSS"

// The kind of the device's handle; 0 when it has none.
int32_t ModbusHandle_Kind(const VirtualDevice* device);
// The device named by idText and its handle of this kind. 0 (*handle is none when the device has
// no handle); -1 no such device or a handle of another kind (logged "<who>: Device %s not found"
// or "... is not a <noun> device").
int ModbusHandle_Find(const char* idText, int32_t kind, const char* who, void** handle);
