// A software (bit-banged) I2C master. It drives SDA and SCL through line bindings and reads SDA
// back, with a short busy wait between the steps. On this system no pins are bound: every
// line operation goes to the placeholder integer g_VC_PlaceHolder_Value_INT and the bus hook
// to g_VC_PlaceHolder_Function_VOID, so every address byte reads back unacknowledged and every
// transaction ends with 1. Binding real pins later means handing I2C_SetBindings the pin
// operations; the master itself does not change.
//
// Addresses are 8-bit write addresses (the 7-bit device address shifted left); reads send the
// address with bit 0 set. Results: 0 success, 1 the address byte was not acknowledged, further
// codes per operation.
#pragma once

#include <cstdint>

struct I2C_Bus {
  uint8_t state;  // 1 while a transmission opened by I2C_BeginTransmission is in progress
};

// The line operations of the master. A level is 0 or 1; readSDA gives the level on the line.
struct I2C_Bindings {
  void (*setSDA)(uint8_t level);
  void (*setSCL)(uint8_t level);
  uint8_t (*readSDA)(void);
  void (*hook)(void);  // called before and after every transaction
};

// 1 selects the short bit delay, 0 the long one; 1 at start.
extern uint8_t g_I2C_SpeedFast;

// The bindings of this system: every level goes to g_VC_PlaceHolder_Value_INT, SDA reads back
// the last level written, the hook does nothing.
const I2C_Bindings* I2C_PlaceholderBindings(void);
// Binds the line operations (copied); nullptr binds the placeholders again.
void I2C_SetBindings(const I2C_Bindings* bindings);

// One bit delay: a busy wait of 17 idle steps (fast) or 65 (slow) that the compiler keeps.
void I2C_Delay(void);

// Bus state 0. Result 0.
int I2C_Initialize(I2C_Bus* bus);
// Claims the bus for a transmission to address (bit 0 := read). 0 acknowledged (the bus stays
// claimed); 1 not acknowledged (stop sent); 2 a transmission is in progress already.
int I2C_BeginTransmission(I2C_Bus* bus, uint8_t address, uint8_t read);
// Stop; bus state 0. Result 0.
int I2C_EndTransmission(I2C_Bus* bus);
// Address, then n data bytes. 0; 1 address not acknowledged; 2 a data byte was not.
int I2C_Write(I2C_Bus* bus, uint8_t address, const uint8_t* data, uint32_t n);
// Address, the low registerLength bytes of reg (most significant first), n data bytes.
// 0; 1 address; 2 a register byte; 3 a data byte not acknowledged.
int I2C_WriteBuffer(I2C_Bus* bus, uint8_t address, uint32_t reg, uint8_t registerLength, const uint8_t* data,
                    uint32_t n);
// Address, restart, the read address, n bytes (every byte acknowledged but the last).
// 0; 1 address; 3 read address not acknowledged.
int I2C_Read(I2C_Bus* bus, uint8_t address, uint8_t* buffer, uint8_t n);
// Address and register bytes as I2C_WriteBuffer, restart, the read address, n bytes.
// 0; 1 address; 2 a register byte; 3 read address not acknowledged.
int I2C_ReadBuffer(I2C_Bus* bus, uint8_t address, uint32_t reg, uint8_t registerLength, uint8_t* buffer, uint8_t n);
// Writes the register byte in a transmission of its own, then reads with I2C_Read; the result
// is I2C_Read's.
int I2C_ReadFromReg(I2C_Bus* bus, uint8_t address, uint8_t reg, uint8_t* buffer, uint8_t n);
// Nothing to release.
void I2C_Dispose(I2C_Bus* bus);
