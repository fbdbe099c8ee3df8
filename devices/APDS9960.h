// Driver of the APDS-9960 proximity, ambient-light, colour and gesture sensor over the software
// I2C master. Nothing in the controller calls it yet. The record keeps a shadow of each
// configuration register it changes; a setter changes one field of a shadow and writes the
// register byte composed from it. Register writes reach the bus only when the record's write
// handle is set, reads only when its read handle is; a read that does not reach the bus gives
// 0. Register names and addresses are those of the chip's datasheet.
#pragma once

#include <cstdint>

#include "devices/I2C.h"

// Registers.
#define APDS9960_ENABLE 0x80
#define APDS9960_ATIME 0x81
#define APDS9960_AILTL 0x84
#define APDS9960_AILTH 0x85
#define APDS9960_AIHTL 0x86
#define APDS9960_AIHTH 0x87
#define APDS9960_PILT 0x89
#define APDS9960_PIHT 0x8B
#define APDS9960_PERS 0x8C
#define APDS9960_CONFIG1 0x8D
#define APDS9960_PPULSE 0x8E
#define APDS9960_CONTROL 0x8F
#define APDS9960_CONFIG2 0x90
#define APDS9960_ID 0x92
#define APDS9960_STATUS 0x93
#define APDS9960_CDATAL 0x94
#define APDS9960_RDATAL 0x96
#define APDS9960_GDATAL 0x98
#define APDS9960_BDATAL 0x9A
#define APDS9960_PDATA 0x9C
#define APDS9960_CONFIG3 0x9F
#define APDS9960_GPENTH 0xA0
#define APDS9960_GCONF1 0xA2
#define APDS9960_GCONF2 0xA3
#define APDS9960_GOFFSET_U 0xA4
#define APDS9960_GOFFSET_D 0xA5
#define APDS9960_GPULSE 0xA6
#define APDS9960_GOFFSET_L 0xA7
#define APDS9960_GOFFSET_R 0xA9
#define APDS9960_GCONF3 0xAA
#define APDS9960_GCONF4 0xAB
#define APDS9960_GFLVL 0xAE
#define APDS9960_GSTATUS 0xAF
#define APDS9960_AICLEAR 0xE7
#define APDS9960_GFIFO_U 0xFC

#define APDS9960_ID_VALUE 0xAB
#define APDS9960_FIFO_CAPACITY 255
#define APDS9960_GESTURE_MAX_PASSES 100  // about 3 s at 30 ms a pass

// Gesture results.
#define APDS9960_GESTURE_NONE 0
#define APDS9960_GESTURE_UP 1
#define APDS9960_GESTURE_DOWN 2
#define APDS9960_GESTURE_LEFT 3
#define APDS9960_GESTURE_RIGHT 4

struct APDS9960 {
  I2C_Bus* bus;
  void* writeHandle;  // register writes reach the bus only when set
  void* readHandle;   // register reads reach the bus only when set
  uint8_t address;    // 8-bit bus address
  uint8_t gestureCount;
  // Readings counted by the gesture recognition, 255 at most.
  uint8_t upDownNegative, upDownPositive, leftRightNegative, leftRightPositive;
  // Shadows of the registers, in the field layout each composer documents.
  uint8_t enable;   // PON 0, AEN 1, PEN 2, WEN 3, AIEN 4, PIEN 5, GEN 6
  uint8_t pers;     // PPERS in bits 4-7
  uint8_t config1;
  uint8_t ppulse;   // count - 1 in bits 0-5, length in bits 6-7
  uint8_t control;  // AGAIN bits 0-1, PGAIN bits 2-3, LDRIVE bits 4-5
  uint8_t config2;  // LED_BOOST bits 0-1
  uint8_t status;   // AVALID 0, PVALID 1, GINT 2, AINT 3, PINT 4, PGSAT 5, CPSAT 6
  uint8_t config3;
  uint8_t gconf1;   // FIFO threshold in bits 6-7
  uint8_t gconf2;   // gesture gain in bits 5-6
  uint8_t gpulse;
  uint8_t gconf3;   // dimensions in bits 0-1
  uint8_t gconf4;   // GMODE in bit 0
  uint8_t gstatus;  // GVALID 0, GFOV 1
};

// Stores the address; counts 0; bus and handles none.
void APDS9960_Initialize(APDS9960* s, uint8_t address);
// Reads the ID and sets the sensor up. 0; 1 the ID is not 0xAB.
int APDS9960_Begin(APDS9960* s, uint16_t integrationMs, uint8_t adcGain);

void APDS9960_enable(APDS9960* s, bool on);
void APDS9960_setADCIntegrationTime(APDS9960* s, uint16_t ms);
float APDS9960_getADCIntegrationTime(APDS9960* s);
void APDS9960_setADCGain(APDS9960* s, uint8_t gain);
uint8_t APDS9960_getADCGain(APDS9960* s);
void APDS9960_setProxGain(APDS9960* s, uint8_t gain);
uint8_t APDS9960_getProxGain(APDS9960* s);  // CONTROL & 0x0C, not shifted
void APDS9960_setProxPulse(APDS9960* s, uint8_t length, uint8_t count);
void APDS9960_enableProximity(APDS9960* s, bool on);
void APDS9960_enableProximityInterrupt(APDS9960* s);
void APDS9960_disableProximityInterrupt(APDS9960* s);
void APDS9960_setProximityInterruptThreshold(APDS9960* s, uint8_t low, uint8_t high, uint8_t persistence);
bool APDS9960_getProximityInterrupt(APDS9960* s);
uint8_t APDS9960_readProximity(APDS9960* s);
bool APDS9960_gestureValid(APDS9960* s);
void APDS9960_setGestureDimensions(APDS9960* s, uint8_t dimensions);
void APDS9960_setGestureFIFOThreshold(APDS9960* s, uint8_t threshold);
void APDS9960_setGestureGain(APDS9960* s, uint8_t gain);
void APDS9960_setGestureProximityThreshold(APDS9960* s, uint8_t threshold);
void APDS9960_setGestureOffset(APDS9960* s, uint8_t up, uint8_t down, uint8_t left, uint8_t right);
void APDS9960_enableGesture(APDS9960* s, bool on);
void APDS9960_resetCounts(APDS9960* s);
// APDS9960_GESTURE_*; ends after APDS9960_GESTURE_MAX_PASSES passes at most.
uint8_t APDS9960_readGesture(APDS9960* s);
void APDS9960_setLED(APDS9960* s, uint8_t drive, uint8_t boost);
void APDS9960_enableColor(APDS9960* s, bool on);
bool APDS9960_colorDataReady(APDS9960* s);
void APDS9960_getColorData(APDS9960* s, uint16_t* r, uint16_t* g, uint16_t* b, uint16_t* c);
// 0 where the formula has no value (no light, a zero divisor, a result that is not finite).
uint16_t APDS9960_calculateColorTemperature(uint16_t r, uint16_t g, uint16_t b);
uint16_t APDS9960_calculateLux(uint16_t r, uint16_t g, uint16_t b);
void APDS9960_enableColorInterrupt(APDS9960* s);
void APDS9960_disableColorInterrupt(APDS9960* s);
void APDS9960_clearInterrupt(APDS9960* s);
void APDS9960_setIntLimits(APDS9960* s, uint16_t low, uint16_t high);

void APDS9960_write8(APDS9960* s, uint8_t reg, uint8_t value);
uint8_t APDS9960_read8(APDS9960* s, uint8_t reg);
uint16_t APDS9960_read16(APDS9960* s, uint8_t reg);   // most significant byte first
uint16_t APDS9960_read16R(APDS9960* s, uint8_t reg);  // low byte first
uint32_t APDS9960_read32(APDS9960* s, uint8_t reg);   // most significant byte first
// Without the read (write) handle: nothing, 0 (the buffer zeroed). Otherwise one transfer at the
// slow bit delay with a one-byte register, and I2C_ReadBuffer's (I2C_WriteBuffer's) result.
int APDS9960_read(APDS9960* s, uint8_t reg, uint8_t* buffer, uint8_t n);
int APDS9960_write(APDS9960* s, uint8_t reg, const uint8_t* data, uint8_t n);
// Busy-waits ms milliseconds on the monotonic clock.
void APDS9960_Delay(uint32_t ms);
