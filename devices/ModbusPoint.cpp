// Modbus points: the combine rules between a point's value and its registers, and the reading
// of a device's point list. Reading computes in double, which holds every 32-bit register pair
// exactly; a 64-bit integer without scale and offset is stored as the integer itself. Writing
// rounds a floating value to the nearest integer and converts it only through Saturate_Cast
// ((21.7 - 0) / 0.1 is 216.99999999999997 in double: truncated, a setpoint would land one count
// low); "raw16", "raw16s" and the unsigned 32-bit rules keep the low bits of that integer, the
// other integer rules its limit.
#include "devices/ModbusPoint.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "Libs/JSON/JSON.h"
#include "Libs/Saturate.h"
#include "Libs/wrintf.h"
#include "devices/VirtualDevice.h"
#include "devices/VirtualPoint.h"

namespace {

struct CombineName {
  const char* text;
  int kind;
};

constexpr CombineName kCombines[] = {
    {"raw16", MODBUS_COMBINE_RAW16},          {"raw16s", MODBUS_COMBINE_RAW16S},
    {"uint32_be", MODBUS_COMBINE_UINT32_BE},  {"uint32_le", MODBUS_COMBINE_UINT32_LE},
    {"int32_be", MODBUS_COMBINE_INT32_BE},    {"int32_le", MODBUS_COMBINE_INT32_LE},
    {"float32_be", MODBUS_COMBINE_FLOAT32_BE}, {"float32_le", MODBUS_COMBINE_FLOAT32_LE},
    {"uint64_be", MODBUS_COMBINE_UINT64_BE},  {"uint64_le", MODBUS_COMBINE_UINT64_LE},
    {"int64_be", MODBUS_COMBINE_INT64_BE},    {"int64_le", MODBUS_COMBINE_INT64_LE},
    {"float64_be", MODBUS_COMBINE_FLOAT64_BE}, {"float64_le", MODBUS_COMBINE_FLOAT64_LE},
};

bool LittleEndian(int kind) { return kind % 2 == 1 && kind >= 10; }

// The 32 bits of r0 and r1 in the kind's word order.
uint32_t Bits32(int kind, const uint16_t r[4]) {
  return LittleEndian(kind) ? ((uint32_t)r[1] << 16) | r[0] : ((uint32_t)r[0] << 16) | r[1];
}

uint64_t Bits64(int kind, const uint16_t r[4]) {
  uint64_t v = 0;
  for (int i = 0; i < 4; i++) v = (v << 16) | r[LittleEndian(kind) ? 3 - i : i];
  return v;
}

void Split32(int kind, uint32_t bits, uint16_t r[4]) {
  uint16_t high = (uint16_t)(bits >> 16), low = (uint16_t)(bits & 0xffff);
  r[0] = LittleEndian(kind) ? low : high;
  r[1] = LittleEndian(kind) ? high : low;
}

void Split64(int kind, uint64_t bits, uint16_t r[4]) {
  for (int i = 0; i < 4; i++) {
    uint16_t word = (uint16_t)(bits >> (48 - 16 * i));
    r[LittleEndian(kind) ? 3 - i : i] = word;
  }
}

bool IsSignedInteger(uint8_t type) { return type >= ComValue_Type_I8 && type <= ComValue_Type_I64; }
bool IsUnsignedInteger(uint8_t type) { return type >= ComValue_Type_UI8 && type <= ComValue_Type_UI64; }

// The value as an integer of type T, saturated to its range; integers stay exact.
template <typename T>
T ToInteger(const ComValue* value) {
  using L = std::numeric_limits<T>;
  if (IsUnsignedInteger(value->type)) {
    uint64_t u = ComValue_ToUInt64(value);
    return u > (uint64_t)L::max() ? L::max() : (T)u;
  }
  if (IsSignedInteger(value->type)) {
    int64_t i = ComValue_ToInt64(value);
    if (i < 0 && !L::is_signed) return 0;
    if (L::is_signed && i < (int64_t)L::min()) return L::min();
    if (i > 0 && (uint64_t)i > (uint64_t)L::max()) return L::max();
    return (T)i;
  }
  return Saturate_Cast<T>(std::round(ComValue_ToDouble(value)));
}

// A floating value's nearest integer as 64 bits of two's complement, through the saturating
// conversion (into the unsigned range from 0 on, so that no bit of a large positive value is
// lost). Halves round away from zero.
uint64_t IntegerBits(double x) {
  x = std::round(x);
  return x < 0 ? (uint64_t)Saturate_Cast<int64_t>(x) : Saturate_Cast<uint64_t>(x);
}

// The value's integer as 64 bits: integers exactly, floating values as above.
uint64_t IntegerBits(const ComValue* value) {
  if (IsUnsignedInteger(value->type)) return ComValue_ToUInt64(value);
  if (IsSignedInteger(value->type)) return (uint64_t)ComValue_ToInt64(value);
  return IntegerBits(ComValue_ToDouble(value));
}

// A double as the nearest float; beyond the float range the infinity of its sign.
float ToFloat(double x) {
  if (std::isnan(x)) return std::numeric_limits<float>::quiet_NaN();
  if (x > FLT_MAX) return std::numeric_limits<float>::infinity();
  if (x < -FLT_MAX) return -std::numeric_limits<float>::infinity();
  return (float)x;
}

// (value - offset) / scale in double.
double Unscaled(const ModbusPoint* p, const ComValue* value) { return (ComValue_ToDouble(value) - p->offset) / p->scale; }

}  // namespace

int ModbusCombine_Parse(const char* text) {
  if (!text) return MODBUS_COMBINE_RAW16;
  for (const CombineName& c : kCombines)
    if (strcmp(c.text, text) == 0) return c.kind;
  wrintf("ModbusCombine_Parse: Unknown combine mode '%s', defaulting to raw16", text);
  return MODBUS_COMBINE_RAW16;
}

int ModbusCombine_RegisterCount(int kind) {
  if ((kind >= 10 && kind <= 13) || kind == 20 || kind == 21) return 2;
  if ((kind >= 30 && kind <= 33) || kind == 40 || kind == 41) return 4;
  return 1;
}

int ModbusPoint_CombineToComValue(const ModbusPoint* p, ComValue* value) {
  if (!p || !value) return -1;
  uint16_t r[4] = {0, 0, 0, 0};
  for (int i = 0; i < p->registerCount && i < MODBUS_POINT_REGISTERS; i++) r[i] = p->registers[i].lastValue;
  ComValue_Clear(value);
  value->type = p->point ? p->point->value.type : (uint8_t)ComValue_Type_DOUBLE;
  const int kind = p->combine;
  double raw = 0;
  switch (kind) {
    case MODBUS_COMBINE_RAW16S: raw = (int16_t)r[0]; break;
    case MODBUS_COMBINE_UINT32_BE:
    case MODBUS_COMBINE_UINT32_LE: raw = Bits32(kind, r); break;
    case MODBUS_COMBINE_INT32_BE:
    case MODBUS_COMBINE_INT32_LE: raw = (int32_t)Bits32(kind, r); break;
    case MODBUS_COMBINE_FLOAT32_BE:
    case MODBUS_COMBINE_FLOAT32_LE: {
      uint32_t bits = Bits32(kind, r);
      float f;
      memcpy(&f, &bits, sizeof(f));
      raw = f;
      break;
    }
    case MODBUS_COMBINE_UINT64_BE:
    case MODBUS_COMBINE_UINT64_LE:
    case MODBUS_COMBINE_INT64_BE:
    case MODBUS_COMBINE_INT64_LE: {
      uint64_t bits = Bits64(kind, r);
      bool isSigned = kind == MODBUS_COMBINE_INT64_BE || kind == MODBUS_COMBINE_INT64_LE;
      value->type = isSigned ? ComValue_Type_I64 : ComValue_Type_UI64;
      ComValue_GetSize(value);
      if (p->scale == 1 && p->offset == 0) {
        if (isSigned) value->payload.I64 = (int64_t)bits;
        else value->payload.UI64 = bits;
      } else {
        double assembled = isSigned ? (double)(int64_t)bits : (double)bits;
        ComValue_SetDouble(value, 0, p->offset + p->scale * assembled);
      }
      return 0;
    }
    case MODBUS_COMBINE_FLOAT64_BE:
    case MODBUS_COMBINE_FLOAT64_LE: {
      uint64_t bits = Bits64(kind, r);
      double d;
      memcpy(&d, &bits, sizeof(d));
      value->type = ComValue_Type_DOUBLE;
      ComValue_GetSize(value);
      value->payload.DOUBLE = p->offset + p->scale * d;
      return 0;
    }
    default: raw = r[0]; break;
  }
  ComValue_GetSize(value);
  ComValue_SetDouble(value, 0, p->offset + p->scale * raw);
  return 0;
}

int ModbusPoint_DecomposeFromComValue(const ModbusPoint* p, const ComValue* value, uint16_t registers[4]) {
  if (!p || !value || !registers) return -1;
  uint16_t r[4] = {0, 0, 0, 0};
  const int kind = p->combine;
  switch (kind) {
    case MODBUS_COMBINE_UINT32_BE:
    case MODBUS_COMBINE_UINT32_LE: Split32(kind, (uint32_t)IntegerBits(value), r); break;
    case MODBUS_COMBINE_INT32_BE:
    case MODBUS_COMBINE_INT32_LE: Split32(kind, (uint32_t)ToInteger<int32_t>(value), r); break;
    case MODBUS_COMBINE_FLOAT32_BE:
    case MODBUS_COMBINE_FLOAT32_LE: {
      float f = ToFloat(Unscaled(p, value));
      uint32_t bits;
      memcpy(&bits, &f, sizeof(bits));
      Split32(kind, bits, r);
      break;
    }
    case MODBUS_COMBINE_UINT64_BE:
    case MODBUS_COMBINE_UINT64_LE: Split64(kind, ToInteger<uint64_t>(value), r); break;
    case MODBUS_COMBINE_INT64_BE:
    case MODBUS_COMBINE_INT64_LE: Split64(kind, (uint64_t)ToInteger<int64_t>(value), r); break;
    case MODBUS_COMBINE_FLOAT64_BE:
    case MODBUS_COMBINE_FLOAT64_LE: {
      double d = Unscaled(p, value);
      uint64_t bits;
      memcpy(&bits, &d, sizeof(bits));
      Split64(kind, bits, r);
      break;
    }
    default: r[0] = (uint16_t)IntegerBits(Unscaled(p, value)); break;  // raw16, raw16s
  }
  memcpy(registers, r, sizeof(r));
  return 0;
}

void ModbusPoint_StoreValues(ModbusPoint* points, int count, uint8_t function, uint16_t address, uint16_t n,
                             const uint8_t* values, size_t available, bool* touched, uint16_t* lastAddress) {
  for (size_t i = 0; i < n && 2 * i + 2 <= available; i++) {
    uint16_t at = (uint16_t)(address + i);
    uint16_t v = (uint16_t)(values[2 * i] | (values[2 * i + 1] << 8));
    for (int k = 0; k < count; k++) {
      ModbusPoint& p = points[k];
      if (!p.point || p.point->direction != VIRTUALPOINT_OUTPUT) continue;
      for (int j = 0; j < p.registerCount; j++) {
        ModbusRegister& reg = p.registers[j];
        if (reg.function != function || reg.address != at) continue;
        reg.lastValue = v;
        reg.valid = 1;
        touched[k] = true;
        lastAddress[k] = at;
      }
    }
  }
}

bool ModbusPoint_AllValid(const ModbusPoint* p) {
  for (int j = 0; j < p->registerCount; j++)
    if (!p->registers[j].valid) return false;
  return p->registerCount > 0;
}

int ModbusPoint_MapOf(uint8_t function) {
  switch (function) {
    case 1:
    case 5:
    case 15: return 0;
    case 2: return 1;
    case 3:
    case 6:
    case 16: return 2;
    case 4: return 3;
  }
  return -1;
}

namespace {

// The point's settings from its element; false (logged) when a register lies beyond its map.
bool ReadSettings(json_t* element, const char* name, ModbusPoint* p, bool pollIntervals, const int32_t* mapSizes,
                  const ModbusPointTexts& texts) {
  memset(p, 0, sizeof(*p));
  p->pollInterval = pollIntervals ? JSON_getInt(element, "poll_interval", 1000, nullptr) : 0;
  p->combine = ModbusCombine_Parse(JSON_getString(element, "combine", nullptr, nullptr));
  p->scale = JSON_getDouble(element, "scale", nullptr, 1);
  if (p->scale == 0 || !std::isfinite(p->scale)) p->scale = 1;
  p->offset = JSON_getDouble(element, "offset", nullptr, 0);
  if (!std::isfinite(p->offset)) p->offset = 0;
  json_t* registers = JSON_getArray(element, "registers", nullptr, nullptr);
  size_t n = registers ? json_array_size(registers) : 0;
  for (size_t i = 0; i < n; i++) {
    if (p->registerCount == MODBUS_POINT_REGISTERS) {
      wrintf(texts.maxRegisters, name);
      break;
    }
    json_t* r = json_array_get(registers, i);
    ModbusRegister& reg = p->registers[p->registerCount++];
    reg.function = (uint8_t)JSON_getInt(r, "function", 3, nullptr);
    reg.address = (uint16_t)JSON_getInt(r, "address", 0, nullptr);
  }
  if (p->registerCount == 0) {
    p->registers[0].function = (uint8_t)JSON_getInt(element, "modbus_function", 3, nullptr);
    p->registers[0].address = (uint16_t)JSON_getInt(element, "modbus_address", 0, nullptr);
    p->registerCount = 1;
  }
  int expected = ModbusCombine_RegisterCount(p->combine);
  if (p->registerCount != expected) wrintf(texts.mismatch, name, expected, p->registerCount);
  if (!mapSizes) return true;
  for (int i = 0; i < p->registerCount; i++) {
    const ModbusRegister& reg = p->registers[i];
    int map = ModbusPoint_MapOf(reg.function);
    if (map >= 0 && reg.address >= mapSizes[map]) {
      wrintf("ModbusSlaveDevice: Point '%s' register fc=%d addr=%d lies beyond its map of %d, not created", name,
             (int)reg.function, (int)reg.address, (int)mapSizes[map]);
      return false;
    }
  }
  return true;
}

}  // namespace

int ModbusPoint_LoadAll(VirtualDevice* device, json_t* data, ModbusPoint* points, bool pollIntervals,
                        const int32_t* mapSizes, const ModbusPointTexts& texts) {
  json_t* list = JSON_getArray(data, "points", nullptr, nullptr);
  size_t n = list ? json_array_size(list) : 0;
  int count = 0;
  for (size_t i = 0; i < n; i++) {
    if (count == MODBUS_DEVICE_POINTS) {
      wrintf("%s", texts.maxPoints);
      break;
    }
    json_t* element = json_array_get(list, i);
    const char* name = JSON_getString(element, "name", nullptr, nullptr);
    if (!name) continue;
    ModbusPoint* p = &points[count];
    if (!ReadSettings(element, name, p, pollIntervals, mapSizes, texts)) continue;
    VirtualPoint* point = nullptr;
    int rc = VirtualDevice_CreatePoint(device, json_deep_copy(element), &point);
    if (rc != 0 || !point) {
      wrintf(texts.createFailed, name, rc);
      continue;
    }
    p->point = point;
    count++;
  }
  return count;
}

void ModbusPoint_DestroyAll(VirtualDevice* device, ModbusPoint* points, int count) {
  for (int i = 0; i < count; i++)
    if (points[i].point) VirtualDevice_DestroyPoint(device, &points[i].point);
}
