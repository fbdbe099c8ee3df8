// One virtual point of a Modbus device mapped to one to four 16-bit registers, and the rules
// that combine registers into the point's value and split a value into registers. Master and
// slave devices read their points alike from the device's "data".
//
// Values are exact: every rule computes in double (a 32-bit counter or a 64-bit value without
// scale and offset keeps every bit) and a floating value becomes its nearest integer only through
// the saturating conversion (NaN gives 0). "raw16", "raw16s" and the unsigned 32-bit rules then
// write the low 16 or 32 bits of that integer, two's complement (-5 writes 0xfffb); the other
// integer rules write the limit of their registers for a value beyond them, and the floating
// rules write the nearest value of their width.
#pragma once

#include <cstdint>
#include <jansson.h>

#include "Libs/ComValue.h"

struct VirtualDevice;
struct VirtualPoint;

#define MODBUS_POINT_REGISTERS 4
#define MODBUS_DEVICE_POINTS 64

// Combine rules; "be" puts the most significant 16 bits into register 0, "le" the least.
enum ModbusCombine {
  MODBUS_COMBINE_RAW16 = 0,
  MODBUS_COMBINE_RAW16S = 1,
  MODBUS_COMBINE_UINT32_BE = 10,
  MODBUS_COMBINE_UINT32_LE = 11,
  MODBUS_COMBINE_INT32_BE = 12,
  MODBUS_COMBINE_INT32_LE = 13,
  MODBUS_COMBINE_FLOAT32_BE = 20,
  MODBUS_COMBINE_FLOAT32_LE = 21,
  MODBUS_COMBINE_UINT64_BE = 30,
  MODBUS_COMBINE_UINT64_LE = 31,
  MODBUS_COMBINE_INT64_BE = 32,
  MODBUS_COMBINE_INT64_LE = 33,
  MODBUS_COMBINE_FLOAT64_BE = 40,
  MODBUS_COMBINE_FLOAT64_LE = 41,
};

struct ModbusRegister {
  uint8_t function;
  uint16_t address;
  uint16_t lastValue;
  uint8_t valid;  // a value arrived since the device was created
};

struct ModbusPoint {
  VirtualPoint* point;  // owned by the device's point list
  int32_t combine;      // ModbusCombine
  double scale;         // never 0
  double offset;
  int32_t pollInterval; // ms (master devices; 0 on slave devices)
  ModbusRegister registers[MODBUS_POINT_REGISTERS];
  int32_t registerCount;
  // The bus holds the point's value: for a read point since its last poll answered, for a write
  // point since the slave confirmed every register of its current value. Cleared whenever the
  // daemon or the slave is lost and by an error for one of its registers.
  uint8_t live;
  // Write points: the value was set through the controller (an outside write or a connection,
  // now or before a restart); only such a value is ever written to the bus.
  uint8_t held;
  uint8_t acked;       // write points: bit j set once register j of the current value was confirmed
  // Write points: a send is out and not every register of it has been answered (Written or
  // Error). Until then nothing more is sent for the point, so a slave that stalls or answers
  // late never gets a pile of writes; a newer value waits and replaces the one in flight.
  uint8_t awaiting;
  uint8_t answered;    // write points: bit j once register j of the send in flight was answered
  uint8_t superseded;  // write points: the value in flight is no longer the point's value
  uint8_t failures;    // write points: failed sends of the current value, for the retry's back-off
  uint64_t nextWrite;  // write points: monotonic ms of the next send; 0 a value not sent yet
};

// The kind of a "combine" text; unknown texts log and give raw16, none gives raw16.
int ModbusCombine_Parse(const char* text);
// 2 for the 32-bit kinds, 4 for the 64-bit kinds, 1 otherwise.
int ModbusCombine_RegisterCount(int kind);

// The registers (those the point lacks count as 0) combined into value, in the type of the
// point's current value; the 64-bit integer kinds give UI64 or I64, the 64-bit float kinds
// DOUBLE. 0; -1 no point or value.
int ModbusPoint_CombineToComValue(const ModbusPoint* point, ComValue* value);
// value split into four register values (those the rule does not use are 0). Scale and offset
// are removed for raw16, raw16s and the float kinds; the integer kinds write the value's
// integer (raw16, raw16s and uint32 its low bits). 0; -1 no point, value or registers.
int ModbusPoint_DecomposeFromComValue(const ModbusPoint* point, const ComValue* value, uint16_t registers[4]);

// The log texts of the device kind that reads the points (each with the arguments the master
// device's texts take).
struct ModbusPointTexts {
  const char* maxPoints;     // no arguments
  const char* createFailed;  // name, code
  const char* maxRegisters;  // name
  const char* mismatch;      // name, expected, got
};

// Reads the "points" array of data into points (at most MODBUS_DEVICE_POINTS), creating a
// virtual point on the device for each from a copy of its element. Elements without "name"
// and points whose virtual point was not created are skipped with their log lines. mapSizes,
// when given, are a slave's map sizes (coils, discrete inputs, holding and input registers): a
// point with a register beyond its map is not created (logged). pollIntervals 0 sets every
// poll interval to 0. The number of points read.
int ModbusPoint_LoadAll(VirtualDevice* device, json_t* data, ModbusPoint* points, bool pollIntervals,
                        const int32_t* mapSizes, const ModbusPointTexts& texts);
// Destroys the virtual points of the first count points.
void ModbusPoint_DestroyAll(VirtualDevice* device, ModbusPoint* points, int count);
// Stores the n register values of one frame (little-endian, from the function code's registers
// at address on, 16-bit address arithmetic; values beyond available bytes are not read) into
// every direction-1 point that holds them. touched[i] is set for each point that took a value,
// with lastAddress[i] the address of the last one. Registers of direction-0 points and
// registers no point holds are ignored.
void ModbusPoint_StoreValues(ModbusPoint* points, int count, uint8_t function, uint16_t address, uint16_t n,
                             const uint8_t* values, size_t available, bool* touched, uint16_t* lastAddress);
// True when every register of the point holds a value.
bool ModbusPoint_AllValid(const ModbusPoint* point);
// The index of the map that a register of this function code lies in (0 coils, 1 discrete
// inputs, 2 holding registers, 3 input registers), or -1 for a code of no map.
int ModbusPoint_MapOf(uint8_t function);
