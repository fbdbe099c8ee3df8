// Peripheral ids for the device-network tests: a BOOL peripheral of a field device with the
// given index, writable or not.
#pragma once

#include "Libs/ComID.h"
#include "Libs/ComValue.h"

inline ComID PeripheralId(uint16_t index, bool writable) {
  ComID id;
  ComID_Clear(&id);
  id.deviceType[0] = 0x4b;
  id.Index = index;
  id.Type = 1;
  id.ValueType = ComValue_Type_BOOL;
  id.S1 = writable ? 3 : 2;
  for (int i = 0; i < 6; i++) id.DeviceID[i] = (uint8_t)(0x10 + i);
  return id;
}
