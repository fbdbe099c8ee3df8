// APDS-9960 driver. Each configuration register is changed through its shadow: the setter
// changes the field, the composer turns the shadow into the register byte (several registers
// keep their fields at other bit positions than the shadow), and the byte is written. The
// chip's own register is never read back for a setter, so a sensor that does not answer
// leaves the shadows as the driver meant them.
//
// Gesture recognition busy-waits 30 ms a pass on the monotonic clock and reads the gesture
// FIFO; it is bounded to APDS9960_GESTURE_MAX_PASSES passes, so a sensor that keeps reporting
// activity cannot hold the controller's one loop.
#include "devices/APDS9960.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Libs/BitHelper.h"
#include "Libs/Saturate.h"
#include "Libs/SystemTime.h"
#include "Libs/wrintf.h"

namespace {

// ---- composers: shadow -> register byte ----------------------------------------------------
uint8_t ComposeEnable(uint8_t s) { return s & 0x7F; }
uint8_t ComposeControl(uint8_t s) { return (uint8_t)((s & 0x0F) | (((s >> 4) & 3) << 6)); }
uint8_t ComposeConfig2(uint8_t s) {
  return (uint8_t)(((s & 3) << 4) | (((s >> 2) & 1) << 6) | (((s >> 3) & 1) << 7) | 1);
}
uint8_t ComposeGconf2(uint8_t s) { return s & 0x7F; }
uint8_t ComposeGconf3(uint8_t s) { return s & 0x03; }
uint8_t ComposeGconf4(uint8_t s) { return s & 0x07; }
// STATUS keeps register bits 0-2 and 4-7 in shadow bits 0-6.
uint8_t StatusShadow(uint8_t reg) { return (uint8_t)((reg & 0x07) | ((reg >> 1) & 0x78)); }

void Count(uint8_t* counter) {
  if (*counter < 255) (*counter)++;
}

void WriteEnable(APDS9960* s) { APDS9960_write8(s, APDS9960_ENABLE, ComposeEnable(s->enable)); }
void WriteControl(APDS9960* s) { APDS9960_write8(s, APDS9960_CONTROL, ComposeControl(s->control)); }
void SetEnableBit(APDS9960* s, uint8_t bit, bool on) {
  BitHelper_SetBit(&s->enable, bit, on ? 1 : 0);
  WriteEnable(s);
}
void ReadStatus(APDS9960* s) { s->status = StatusShadow(APDS9960_read8(s, APDS9960_STATUS)); }

}  // namespace

// ---- register access -----------------------------------------------------------------------

// The sensor's transfers run at the slow bit delay; the setting is restored afterwards.
template <typename Transfer>
static int _APDS9960_Slow(Transfer&& transfer) {
  uint8_t fast = g_I2C_SpeedFast;
  g_I2C_SpeedFast = 0;
  int rc = transfer();
  g_I2C_SpeedFast = fast;
  return rc;
}

int APDS9960_read(APDS9960* s, uint8_t reg, uint8_t* buffer, uint8_t n) {
  memset(buffer, 0, n);
  if (!s->readHandle) return 0;
  return _APDS9960_Slow([&] { return I2C_ReadBuffer(s->bus, s->address, reg, 1, buffer, n); });
}

int APDS9960_write(APDS9960* s, uint8_t reg, const uint8_t* data, uint8_t n) {
  if (!s->writeHandle) return 0;
  return _APDS9960_Slow([&] { return I2C_WriteBuffer(s->bus, s->address, reg, 1, data, n); });
}

void APDS9960_write8(APDS9960* s, uint8_t reg, uint8_t value) { APDS9960_write(s, reg, &value, 1); }

uint8_t APDS9960_read8(APDS9960* s, uint8_t reg) {
  uint8_t b = 0;
  APDS9960_read(s, reg, &b, 1);
  return b;
}

uint16_t APDS9960_read16(APDS9960* s, uint8_t reg) {
  uint8_t b[2];
  APDS9960_read(s, reg, b, 2);
  return (uint16_t)((b[0] << 8) | b[1]);
}

uint16_t APDS9960_read16R(APDS9960* s, uint8_t reg) {
  uint8_t b[2];
  APDS9960_read(s, reg, b, 2);
  return (uint16_t)((b[1] << 8) | b[0]);
}

uint32_t APDS9960_read32(APDS9960* s, uint8_t reg) {
  uint8_t b[4];
  APDS9960_read(s, reg, b, 4);
  return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

void APDS9960_Delay(uint32_t ms) {
  uint64_t end = SystemMonotonicMS(nullptr) + ms;
  while (SystemMonotonicMS(nullptr) < end) {
  }
}

// ---- set-up and configuration --------------------------------------------------------------

void APDS9960_Initialize(APDS9960* s, uint8_t address) {
  memset(s, 0, sizeof(*s));
  s->address = address;
}

void APDS9960_resetCounts(APDS9960* s) {
  s->gestureCount = 0;
  s->upDownNegative = s->upDownPositive = s->leftRightNegative = s->leftRightPositive = 0;
}

int APDS9960_Begin(APDS9960* s, uint16_t integrationMs, uint8_t adcGain) {
  uint8_t id = APDS9960_read8(s, APDS9960_ID);
  wrintf("APDS9960 ID = %u\r\n", (unsigned)id);
  if (id != APDS9960_ID_VALUE) return 1;
  APDS9960_resetCounts(s);
  APDS9960_setADCIntegrationTime(s, integrationMs);
  APDS9960_setADCGain(s, adcGain);
  APDS9960_enableGesture(s, false);
  APDS9960_enableProximity(s, false);
  APDS9960_enableColor(s, false);
  APDS9960_disableColorInterrupt(s);
  APDS9960_disableProximityInterrupt(s);
  APDS9960_clearInterrupt(s);
  APDS9960_enable(s, false);
  APDS9960_Delay(10);
  APDS9960_enable(s, true);
  APDS9960_Delay(10);
  APDS9960_setGestureDimensions(s, 0);
  APDS9960_setGestureFIFOThreshold(s, 1);
  APDS9960_setGestureGain(s, 2);
  APDS9960_setGestureProximityThreshold(s, 50);
  APDS9960_setProxGain(s, 0);
  APDS9960_resetCounts(s);
  s->gpulse = 0xC9;  // pulse length 3 (32 us), 10 pulses
  APDS9960_write8(s, APDS9960_GPULSE, s->gpulse);
  return 0;
}

void APDS9960_enable(APDS9960* s, bool on) { SetEnableBit(s, 0, on); }
void APDS9960_enableColor(APDS9960* s, bool on) { SetEnableBit(s, 1, on); }
void APDS9960_enableProximity(APDS9960* s, bool on) { SetEnableBit(s, 2, on); }
void APDS9960_enableColorInterrupt(APDS9960* s) { SetEnableBit(s, 4, true); }
void APDS9960_disableColorInterrupt(APDS9960* s) { SetEnableBit(s, 4, false); }

void APDS9960_enableProximityInterrupt(APDS9960* s) {
  SetEnableBit(s, 5, true);
  APDS9960_clearInterrupt(s);
}
void APDS9960_disableProximityInterrupt(APDS9960* s) { SetEnableBit(s, 5, false); }

void APDS9960_enableGesture(APDS9960* s, bool on) {
  if (!on) {
    s->gconf4 = (uint8_t)(s->gconf4 & ~1u);  // GMODE
    APDS9960_write8(s, APDS9960_GCONF4, ComposeGconf4(s->gconf4));
  }
  SetEnableBit(s, 6, on);
  APDS9960_resetCounts(s);
}

void APDS9960_setADCIntegrationTime(APDS9960* s, uint16_t ms) {
  float atime = 256.0f - (float)ms / 2.78f;
  APDS9960_write8(s, APDS9960_ATIME, Saturate_Cast<uint8_t>(atime));
}

float APDS9960_getADCIntegrationTime(APDS9960* s) {
  return (float)(256 - APDS9960_read8(s, APDS9960_ATIME)) * 2.78f;
}

void APDS9960_setADCGain(APDS9960* s, uint8_t gain) {
  s->control = (uint8_t)((s->control & ~0x03u) | (gain & 3u));
  WriteControl(s);
}
uint8_t APDS9960_getADCGain(APDS9960* s) { return APDS9960_read8(s, APDS9960_CONTROL) & 0x03; }

void APDS9960_setProxGain(APDS9960* s, uint8_t gain) {
  s->control = (uint8_t)((s->control & ~0x0Cu) | ((gain & 3u) << 2));
  WriteControl(s);
}
uint8_t APDS9960_getProxGain(APDS9960* s) { return APDS9960_read8(s, APDS9960_CONTROL) & 0x0C; }

void APDS9960_setLED(APDS9960* s, uint8_t drive, uint8_t boost) {
  s->config2 = (uint8_t)((s->config2 & ~0x03u) | (boost & 3u));
  APDS9960_write8(s, APDS9960_CONFIG2, ComposeConfig2(s->config2));
  s->control = (uint8_t)((s->control & ~0x30u) | ((drive & 3u) << 4));
  WriteControl(s);
}

void APDS9960_setProxPulse(APDS9960* s, uint8_t length, uint8_t count) {
  if (count == 0) count = 1;
  if (count > 64) count = 64;
  s->ppulse = (uint8_t)(((length & 3u) << 6) | (uint8_t)(count - 1));
  APDS9960_write8(s, APDS9960_PPULSE, s->ppulse);
}

void APDS9960_setProximityInterruptThreshold(APDS9960* s, uint8_t low, uint8_t high, uint8_t persistence) {
  APDS9960_write8(s, APDS9960_PILT, low);
  APDS9960_write8(s, APDS9960_PIHT, high);
  if (persistence > 7) persistence = 7;
  s->pers = (uint8_t)((s->pers & 0x0Fu) | (uint8_t)(persistence << 4));
  APDS9960_write8(s, APDS9960_PERS, s->pers);
}

bool APDS9960_getProximityInterrupt(APDS9960* s) {
  ReadStatus(s);
  return BitHelper_GetBit(s->status, 4) == 1;
}

uint8_t APDS9960_readProximity(APDS9960* s) { return APDS9960_read8(s, APDS9960_PDATA); }

bool APDS9960_gestureValid(APDS9960* s) {
  s->gstatus = APDS9960_read8(s, APDS9960_GSTATUS) & 0x03;
  return BitHelper_GetBit(s->gstatus, 0) == 1;
}

void APDS9960_setGestureDimensions(APDS9960* s, uint8_t dimensions) {
  s->gconf3 = dimensions & 3u;
  APDS9960_write8(s, APDS9960_GCONF3, ComposeGconf3(s->gconf3));
}

void APDS9960_setGestureFIFOThreshold(APDS9960* s, uint8_t threshold) {
  s->gconf1 = (uint8_t)((s->gconf1 & 0x3Fu) | ((threshold & 3u) << 6));
  APDS9960_write8(s, APDS9960_GCONF1, s->gconf1);
}

void APDS9960_setGestureGain(APDS9960* s, uint8_t gain) {
  s->gconf2 = (uint8_t)((s->gconf2 & ~0x60u) | ((gain & 3u) << 5));
  APDS9960_write8(s, APDS9960_GCONF2, ComposeGconf2(s->gconf2));
}

void APDS9960_setGestureProximityThreshold(APDS9960* s, uint8_t threshold) {
  APDS9960_write8(s, APDS9960_GPENTH, threshold);
}

void APDS9960_setGestureOffset(APDS9960* s, uint8_t up, uint8_t down, uint8_t left, uint8_t right) {
  APDS9960_write8(s, APDS9960_GOFFSET_U, up);
  APDS9960_write8(s, APDS9960_GOFFSET_D, down);
  APDS9960_write8(s, APDS9960_GOFFSET_L, left);
  APDS9960_write8(s, APDS9960_GOFFSET_R, right);
}

// ---- gestures ------------------------------------------------------------------------------

uint8_t APDS9960_readGesture(APDS9960* s) {
  uint64_t lastActivity = 0;
  uint8_t result = APDS9960_GESTURE_NONE;
  uint8_t fifo[APDS9960_FIFO_CAPACITY];
  for (int pass = 0; pass < APDS9960_GESTURE_MAX_PASSES; pass++) {
    int upDown = 0, leftRight = 0;
    result = APDS9960_GESTURE_NONE;
    if (!APDS9960_gestureValid(s)) return APDS9960_GESTURE_NONE;  // the counts stay
    APDS9960_Delay(30);
    uint8_t level = APDS9960_read8(s, APDS9960_GFLVL);
    // Cleared on every pass: a level below 4 evaluates zeros, not the bytes of an earlier pass.
    memset(fifo, 0, sizeof(fifo));
    if (level) APDS9960_read(s, APDS9960_GFIFO_U, fifo, level);  // a read of no bytes is no transfer
    int up = fifo[0], down = fifo[1], left = fifo[2], right = fifo[3];
    if (abs(up - down) > 13) upDown = up - down;
    if (abs(left - right) > 13) leftRight = left - right;

    if (upDown < 0) {
      if (s->upDownPositive) result = APDS9960_GESTURE_UP;
      else Count(&s->upDownNegative);
    } else if (upDown > 0) {
      if (s->upDownNegative) result = APDS9960_GESTURE_DOWN;
      else Count(&s->upDownPositive);
    }
    if (leftRight < 0) {
      if (s->leftRightPositive) result = APDS9960_GESTURE_LEFT;
      else Count(&s->leftRightNegative);
    } else if (leftRight > 0) {
      if (s->leftRightNegative) result = APDS9960_GESTURE_RIGHT;
      else Count(&s->leftRightPositive);
    }

    uint64_t t = SystemMonotonicMS(nullptr);
    if (upDown || leftRight) lastActivity = t;
    if (result != APDS9960_GESTURE_NONE || t - lastActivity > 300) break;
  }
  APDS9960_resetCounts(s);
  return result;
}

// ---- colour --------------------------------------------------------------------------------

namespace {

struct XYZ {
  float X, Y, Z;
};

XYZ ToXYZ(uint16_t r, uint16_t g, uint16_t b) {
  float R = r, G = g, B = b;
  return {-0.14282f * R + 1.54924f * G - 0.95641f * B, -0.32466f * R + 1.57837f * G - 0.73191f * B,
          -0.68202f * R + 0.77073f * G + 0.56332f * B};
}

}  // namespace

uint16_t APDS9960_calculateColorTemperature(uint16_t r, uint16_t g, uint16_t b) {
  XYZ c = ToXYZ(r, g, b);
  float sum = c.X + c.Y + c.Z;
  if (sum == 0.0f) return 0;  // no light: 0/0
  float xc = c.X / sum;
  float yc = c.Y / sum;
  float divisor = 0.1858f - yc;
  if (divisor == 0.0f) return 0;
  float n = (xc - 0.332f) / divisor;
  float cct = 449.0f * n * n * n + 3525.0f * n * n + 6823.3f * n + 5520.33f;
  if (!std::isfinite(cct)) return 0;
  return Saturate_Cast<uint16_t>(cct);
}

uint16_t APDS9960_calculateLux(uint16_t r, uint16_t g, uint16_t b) {
  float y = ToXYZ(r, g, b).Y;
  if (!std::isfinite(y)) return 0;
  return Saturate_Cast<uint16_t>(y);
}

// ---- colour channels and interrupts --------------------------------------------------------

bool APDS9960_colorDataReady(APDS9960* s) {
  ReadStatus(s);
  return BitHelper_GetBit(s->status, 0) == 1;
}

void APDS9960_getColorData(APDS9960* s, uint16_t* r, uint16_t* g, uint16_t* b, uint16_t* c) {
  *c = APDS9960_read16R(s, APDS9960_CDATAL);
  *r = APDS9960_read16R(s, APDS9960_RDATAL);
  *g = APDS9960_read16R(s, APDS9960_GDATAL);
  *b = APDS9960_read16R(s, APDS9960_BDATAL);
}

void APDS9960_clearInterrupt(APDS9960* s) { APDS9960_write(s, APDS9960_AICLEAR, nullptr, 0); }

void APDS9960_setIntLimits(APDS9960* s, uint16_t low, uint16_t high) {
  APDS9960_write8(s, APDS9960_AILTL, (uint8_t)(low & 0xFF));
  APDS9960_write8(s, APDS9960_AILTH, (uint8_t)(low >> 8));
  APDS9960_write8(s, APDS9960_AIHTL, (uint8_t)(high & 0xFF));
  APDS9960_write8(s, APDS9960_AIHTH, (uint8_t)(high >> 8));
}
