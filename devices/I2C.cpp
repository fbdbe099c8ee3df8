// Bit-banged I2C master. Each sequence below is the fixed list of line steps of the bus
// protocol; a "wait" is one I2C_Delay. Data is changed only while SCL is low, so that a slave
// sees a start (SDA falling) or a stop (SDA rising) only where the master means one. A read
// samples SDA before it raises SCL: the slave puts each bit on the line after the falling
// clock edge of the bit before.
#include "devices/I2C.h"

#include "Libs/BitHelper.h"
#include "Libs/PinPlaceholder.h"
#include "Libs/SystemTime.h"

uint8_t g_I2C_SpeedFast = 1;

namespace {

void PlaceholderWrite(uint8_t level) { g_VC_PlaceHolder_Value_INT = level ? 1 : 0; }
uint8_t PlaceholderRead(void) { return g_VC_PlaceHolder_Value_INT ? 1 : 0; }

constexpr I2C_Bindings kPlaceholders = {PlaceholderWrite, PlaceholderWrite, PlaceholderRead,
                                        g_VC_PlaceHolder_Function_VOID};
I2C_Bindings g_Lines = kPlaceholders;

void SDA(uint8_t level) { g_Lines.setSDA(level); }
void SCL(uint8_t level) { g_Lines.setSCL(level); }
uint8_t ReadSDA() { return g_Lines.readSDA() ? 1 : 0; }
void Hook() { g_Lines.hook(); }

}  // namespace

const I2C_Bindings* I2C_PlaceholderBindings(void) { return &kPlaceholders; }

void I2C_SetBindings(const I2C_Bindings* bindings) {
  if (bindings && bindings->setSDA && bindings->setSCL && bindings->readSDA && bindings->hook) g_Lines = *bindings;
  else g_Lines = kPlaceholders;
}

void I2C_Delay(void) {
  // volatile: each step is a load and a store the optimiser may not fold away.
  volatile uint32_t steps = g_I2C_SpeedFast ? 17u : 65u;
  while (steps != 0) steps = steps - 1;
}

// ---- line sequences ------------------------------------------------------------------------

static void I2C_StartCondition() {
  SDA(1);
  SCL(1);
  I2C_Delay();
  SDA(0);
  I2C_Delay();
  SCL(0);
}

static void I2C_RestartCondition() {
  SDA(1);
  I2C_Delay();
  SCL(1);
  I2C_Delay();
  I2C_Delay();
  SDA(0);
  I2C_Delay();
  SCL(0);
}

static void I2C_StopCondition() {
  SCL(0);
  SDA(0);
  I2C_Delay();
  SCL(1);
  I2C_Delay();
  SDA(1);
}

static void I2C_Clock() {
  I2C_Delay();
  SCL(1);
  I2C_Delay();
  I2C_Delay();
  SCL(0);
  I2C_Delay();
}

static int I2C_WriteByte(uint8_t byte) {
  for (int bit = 7; bit >= 0; bit--) {
    SDA(BitHelper_GetBit(byte, (uint8_t)bit));
    I2C_Delay();
    I2C_Clock();
  }
  SDA(1);
  return 0;
}

static uint8_t I2C_ReadByte() {
  SDA(1);
  uint8_t byte = 0;
  for (int bit = 0; bit < 8; bit++) {
    byte = (uint8_t)((byte << 1) | ReadSDA());
    I2C_Delay();
    I2C_Clock();
  }
  return byte;
}

// 0 acknowledged; 1 not (the ninth clock is not given then).
static int I2C_GetACK() {
  SDA(1);
  I2C_Delay();
  if (ReadSDA()) return 1;
  I2C_Clock();
  I2C_Delay();
  return 0;
}

static void I2C_SendACK() {
  SDA(0);
  I2C_Delay();
  I2C_Clock();
  SDA(1);
  I2C_Delay();
}

static void I2C_NACK() {
  SDA(1);
  I2C_Delay();
  I2C_Clock();
  SDA(0);
  I2C_Delay();
}

static int I2C_SendByte(uint8_t byte) {
  I2C_WriteByte(byte);
  return I2C_GetACK();
}

// Ends a transaction: stop, hook, and the result.
static int I2C_Finish(int result) {
  I2C_StopCondition();
  Hook();
  return result;
}

// The low `length` bytes of reg, most significant first. False when one is not acknowledged.
static bool I2C_SendRegister(uint32_t reg, uint8_t length) {
  if (length > 4) length = 4;
  for (int i = length - 1; i >= 0; i--)
    if (I2C_SendByte((uint8_t)(reg >> (8 * i))) != 0) return false;
  return true;
}

static void I2C_ReadBytes(uint8_t* buffer, uint8_t n) {
  for (uint8_t i = 0; i < n; i++) {
    buffer[i] = I2C_ReadByte();
    if (i + 1 < n) I2C_SendACK();
    else I2C_NACK();
  }
}

// ---- transactions --------------------------------------------------------------------------

int I2C_Initialize(I2C_Bus* bus) {
  bus->state = 0;
  return 0;
}

int I2C_BeginTransmission(I2C_Bus* bus, uint8_t address, uint8_t read) {
  if (bus->state) return 2;
  BitHelper_SetBit(&address, 0, read ? 1 : 0);
  Hook();
  I2C_StartCondition();
  if (I2C_SendByte(address) != 0) return I2C_Finish(1);
  bus->state = 1;
  Hook();
  return 0;
}

int I2C_EndTransmission(I2C_Bus* bus) {
  I2C_StopCondition();
  bus->state = 0;
  return 0;
}

int I2C_Write(I2C_Bus* /*bus*/, uint8_t address, const uint8_t* data, uint32_t n) {
  Hook();
  I2C_StartCondition();
  if (I2C_SendByte(address) != 0) return I2C_Finish(1);
  for (uint32_t i = 0; i < n; i++)
    if (I2C_SendByte(data[i]) != 0) return I2C_Finish(2);
  return I2C_Finish(0);
}

int I2C_WriteBuffer(I2C_Bus* /*bus*/, uint8_t address, uint32_t reg, uint8_t registerLength, const uint8_t* data,
                    uint32_t n) {
  Hook();
  I2C_StartCondition();
  if (I2C_SendByte(address) != 0) return I2C_Finish(1);
  if (!I2C_SendRegister(reg, registerLength)) return I2C_Finish(2);
  for (uint32_t i = 0; i < n; i++)
    if (I2C_SendByte(data[i]) != 0) return I2C_Finish(3);
  return I2C_Finish(0);
}

int I2C_Read(I2C_Bus* /*bus*/, uint8_t address, uint8_t* buffer, uint8_t n) {
  Hook();
  I2C_StartCondition();
  if (I2C_SendByte(address) != 0) return I2C_Finish(1);
  I2C_RestartCondition();
  uint8_t readAddress = address;
  BitHelper_SetBit(&readAddress, 0, 1);
  if (I2C_SendByte(readAddress) != 0) return I2C_Finish(3);
  I2C_ReadBytes(buffer, n);
  return I2C_Finish(0);
}

int I2C_ReadBuffer(I2C_Bus* /*bus*/, uint8_t address, uint32_t reg, uint8_t registerLength, uint8_t* buffer, uint8_t n) {
  Hook();
  I2C_StartCondition();
  if (I2C_SendByte(address) != 0) return I2C_Finish(1);
  if (!I2C_SendRegister(reg, registerLength)) return I2C_Finish(2);
  I2C_RestartCondition();
  I2C_Delay();
  I2C_Delay();
  uint8_t readAddress = address;
  BitHelper_SetBit(&readAddress, 0, 1);
  if (I2C_SendByte(readAddress) != 0) return I2C_Finish(3);
  I2C_Delay();
  I2C_Delay();
  I2C_Delay();
  I2C_ReadBytes(buffer, n);
  return I2C_Finish(0);
}

int I2C_ReadFromReg(I2C_Bus* bus, uint8_t address, uint8_t reg, uint8_t* buffer, uint8_t n) {
  if (I2C_BeginTransmission(bus, address, 0) == 0) {
    // Acknowledged or not, the transmission ends here and the read below decides the result.
    I2C_SendByte(reg);
    I2C_EndTransmission(bus);
  }
  return I2C_Read(bus, address, buffer, n);
}

void I2C_Dispose(I2C_Bus* /*bus*/) {}
