/*
 * Checks the gesture sensor driver and the I2C master under it by the line signals and register
 * writes they produce, with no hardware attached. The fixture binds the master's line callbacks to
 * an emulated slave, which holds registers and records a trace, the line levels and the writes. A
 * fake clock advances as it is read, so time limits run out by counting readings. The bus tests
 * compare whole traces with strings built by small protocol helpers; the sensor tests preset
 * registers or script FIFO passes, then look at results and the sensor record. Bindings, slave and
 * clock are global, so they are set up again for each test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Libs/PinPlaceholder.h"
#include "Libs/SystemTime.h"
#include "devices/APDS9960.h"
#include "devices/I2C.h"
#include "tests/support/Capture.h"
#include "tests/support/I2CSlave.h"

namespace {

// A read transfer sets the low bit on top of this: 0x72 | 1 = 0x73.
constexpr uint8_t kAddress = 0x72;  // the sensor's 7-bit address 0x39, shifted

// The lines of the master bound to the emulated slave.
void SlaveSda(uint8_t level) { I2CSlave::Instance().MasterSda(level); }
void SlaveScl(uint8_t level) { I2CSlave::Instance().MasterScl(level); }
uint8_t SlaveRead() { return I2CSlave::Instance().MasterRead(); }
void SlaveHook() { I2CSlave::Instance().Hook(); }
const I2C_Bindings kSlaveLines = {SlaveSda, SlaveScl, SlaveRead, SlaveHook};

// The placeholder lines, with every call recorded on the way.
std::string g_placeholderTrace;
// Upper case stands for a high level and lower case for a low one: D and d for SDA, C and c for
// SCL.
void TracedSda(uint8_t level) {
  g_placeholderTrace += level ? 'D' : 'd';
  I2C_PlaceholderBindings()->setSDA(level);
}
void TracedScl(uint8_t level) {
  g_placeholderTrace += level ? 'C' : 'c';
  I2C_PlaceholderBindings()->setSCL(level);
}
// The read comes before the recording here, because the letters depend on the level: r1 or r0.
uint8_t TracedRead() {
  uint8_t v = I2C_PlaceholderBindings()->readSDA();
  g_placeholderTrace += v ? "r1" : "r0";
  return v;
}
void TracedHook() {
  g_placeholderTrace += 'H';
  I2C_PlaceholderBindings()->hook();
}
const I2C_Bindings kTracedPlaceholders = {TracedSda, TracedScl, TracedRead, TracedHook};

// A monotonic clock that moves 1 ms on every reading, so that the driver's busy waits end
// without real time passing.
uint64_t g_ticks = 0;
// Returns the count before the step, so two readings in a row differ by exactly 1.
uint64_t Tick() { return g_ticks++; }
// Follows g_ticks without advancing it, so only readings of the monotonic clock make time pass.
uint64_t Wall() { return 1767225600000ull + g_ticks; }

// The line sequences as the bus protocol gives them, in the trace's letters.
std::string Start() { return "DCdc"; }
// The same letters as a start, but it begins with SCL low after a clock pulse. SDA is raised under
// that low SCL, so no stop appears before SDA falls again.
std::string Restart() { return "DCdc"; }
// SCL goes low first, because lowering SDA under a high SCL would be a start. SDA then rises while
// SCL is high.
std::string Stop() { return "cdCD"; }
std::string Clock() { return "Cc"; }
// Sends the highest bit first, with SDA set before its clock pulse. 0x72 is 01110010 and begins
// "dCcDCcDCcDCc". The closing D lets go of SDA so that the slave can pull it low for its
// acknowledge.
std::string Byte(uint8_t b) {
  std::string s;
  for (int bit = 7; bit >= 0; bit--) s += std::string((b >> bit) & 1 ? "D" : "d") + Clock();
  return s + "D";
}
// The master raises SDA once more and samples it; 0 means the slave holds it low. The clock pulse
// follows the sample.
std::string Ack() { return "Dr0" + Clock(); }
// No clock pulse follows a refused byte: the c that comes next in a trace belongs to the stop.
std::string Nack() { return "Dr1"; }
// SDA is released once for the whole byte, then each bit is sampled and clocked, highest first.
std::string ReadByte(uint8_t b) {
  std::string s = "D";
  for (int bit = 7; bit >= 0; bit--) s += std::string((b >> bit) & 1 ? "r1" : "r0") + Clock();
  return s;
}
// SDA stays high through the ninth clock, which tells the slave that no further byte is wanted.
// The final d leaves SDA low for the stop.
std::string MasterNack() { return "D" + Clock() + "d"; }

// One sensor on one bus, with the emulated slave answering at kAddress. Tests that need another
// wiring replace the bindings or handles after SetUp.
class GestureSensorTest : public testing::Test {
 protected:
  void SetUp() override {
    // Restarting the clock here keeps the times a test sees independent of the tests run before
    // it.
    g_ticks = 1000000;
    SystemTime_SetSources(Tick, Wall);
    I2CSlave::Instance().Reset(kAddress);
    I2C_SetBindings(&kSlaveLines);
    g_I2C_SpeedFast = 1;
    I2C_Initialize(&bus_);
    APDS9960_Initialize(&sensor_, kAddress);
    // The wiring follows APDS9960_Initialize, here and wherever a test initializes the sensor
    // again. The two handles are separate switches: tests take one away to cut off reads or
    // writes.
    sensor_.bus = &bus_;
    sensor_.readHandle = &bus_;
    sensor_.writeHandle = &bus_;
  }
  // The bindings and clock sources outlive the fixture, so they are taken back here; otherwise
  // later tests in the same program would run on this slave and this clock.
  void TearDown() override {
    I2C_SetBindings(nullptr);
    SystemTime_SetSources(nullptr, nullptr);
    SystemTime_ResetState();
  }
  I2CSlave& Slave() { return I2CSlave::Instance(); }

  I2C_Bus bus_;
  APDS9960 sensor_;
};

// A placeholder line reads back the level last written to it. The master has just released SDA to
// 1 when it samples the acknowledge, so it sees a refusal and gives up after the address.
TEST_F(GestureSensorTest, WithThePlaceholderLinesEveryTransactionEndsUnacknowledgedAfterAStartAndAStop) {
  I2C_SetBindings(&kTracedPlaceholders);
  uint8_t data[2] = {1, 2};
  uint8_t buffer[2] = {9, 9};
  // One trace fits all five calls, because none gets beyond the address byte. The hook runs once
  // before the start and once after the stop.
  const std::string addressed = "H" + Start() + Byte(kAddress) + Nack() + Stop() + "H";
  const struct {
    const char* what;
    std::function<int()> call;
    std::string trace;
  } cases[] = {
      {"I2C_Write", [&] { return I2C_Write(&bus_, kAddress, data, 2); }, addressed},
      {"I2C_ReadBuffer", [&] { return I2C_ReadBuffer(&bus_, kAddress, 0x92, 1, buffer, 2); }, addressed},
      {"I2C_WriteBuffer", [&] { return I2C_WriteBuffer(&bus_, kAddress, 0x80, 1, data, 1); }, addressed},
      {"I2C_Read", [&] { return I2C_Read(&bus_, kAddress, buffer, 1); }, addressed},
      {"I2C_BeginTransmission", [&] { return I2C_BeginTransmission(&bus_, kAddress, 0); }, addressed},
  };
  for (const auto& c : cases) {
    g_placeholderTrace.clear();
    EXPECT_EQ(c.call(), 1) << c.what;
    EXPECT_EQ(g_placeholderTrace, c.trace) << c.what;
    // Even I2C_BeginTransmission, which holds the bus when it succeeds, must give it back after a
    // refused address.
    EXPECT_EQ(bus_.state, 0) << c.what;
  }
  // The last level written stays in the placeholder: SDA high after the stop.
  EXPECT_EQ(g_VC_PlaceHolder_Value_INT, 1);
}

// I2C_Read names no register, yet it first addresses the slave for writing (0x72) and then
// restarts for reading (0x73). The value comes from register 0 of the freshly reset slave.
TEST_F(GestureSensorTest, AReadIsAStartTheAddressWithItsAcknowledgeARestartAndAStop) {
  Slave().regs[0] = 0x5A;
  uint8_t b = 0;
  ASSERT_EQ(I2C_Read(&bus_, kAddress, &b, 1), 0);
  EXPECT_EQ(b, 0x5A);
  EXPECT_EQ(Slave().trace, "H" + Start() + Byte(kAddress) + Ack() + Restart() + Byte(kAddress | 1) + Ack() +
                               ReadByte(0x5A) + MasterNack() + Stop() + "H");
  // On the lines: SDA falls while SCL is high (start), and at the end rises while SCL is high
  // (stop); the restart is a second start without a stop between.
  const auto& l = Slave().levels;
  // Must stop the test here: with fewer entries the fixed indexes below would run outside the
  // vector, and size() - 2 could wrap around.
  ASSERT_GE(l.size(), 4u);
  using Level = std::pair<uint8_t, uint8_t>;
  EXPECT_EQ(l[0], Level(1, 1));  // idle
  EXPECT_EQ(l[1], Level(0, 1));
  EXPECT_EQ(l[2], Level(0, 0));
  EXPECT_EQ(l[l.size() - 2], Level(0, 1));
  EXPECT_EQ(l.back(), Level(1, 1));
  int starts = 0, stops = 0;
  // Counts edges between neighbouring (SDA, SCL) pairs. Only a change of SDA while SCL stays high
  // counts, so data bits, which change under a low SCL, add nothing.
  for (size_t i = 1; i < l.size(); i++) {
    starts += l[i - 1] == Level(1, 1) && l[i] == Level(0, 1);
    stops += l[i - 1] == Level(0, 1) && l[i] == Level(1, 1);
  }
  EXPECT_EQ(starts, 2);  // the start and the restart
  EXPECT_EQ(stops, 1);
}

// Bytes are refused at different points of a transfer. Whatever the result, the bus must be idle
// again afterwards, or the next case could not start.
TEST_F(GestureSensorTest, EachUnacknowledgedByteHasItsResult) {
  uint8_t data[2] = {1, 2};
  uint8_t buffer[2];
  const struct {
    const char* what;
    // Number of bytes after the address that the slave accepts, with -1 for no limit. With 1,
    // I2C_Write fails on its second data byte, while I2C_WriteBuffer gets its register through and
    // fails on the first data byte.
    int ackBytes;
    bool ackRead;
    uint8_t address;
    std::function<int()> call;
    // The same number means different things by function: 2 is a refused data byte for I2C_Write
    // but a refused register byte for the buffer calls, whose 3 is a later failure.
    int expected;
  } cases[] = {
      {"write: another address", -1, true, 0x74, [&] { return I2C_Write(&bus_, kAddress, data, 2); }, 1},
      {"write: data byte", 1, true, kAddress, [&] { return I2C_Write(&bus_, kAddress, data, 2); }, 2},
      {"write: all", -1, true, kAddress, [&] { return I2C_Write(&bus_, kAddress, data, 2); }, 0},
      {"write buffer: register", 0, true, kAddress, [&] { return I2C_WriteBuffer(&bus_, kAddress, 0x80, 1, data, 2); }, 2},
      {"write buffer: data", 1, true, kAddress, [&] { return I2C_WriteBuffer(&bus_, kAddress, 0x80, 1, data, 2); }, 3},
      {"read buffer: register", 0, true, kAddress, [&] { return I2C_ReadBuffer(&bus_, kAddress, 0x92, 1, buffer, 2); }, 2},
      {"read buffer: read address", -1, false, kAddress, [&] { return I2C_ReadBuffer(&bus_, kAddress, 0x92, 1, buffer, 2); }, 3},
      {"read: read address", -1, false, kAddress, [&] { return I2C_Read(&bus_, kAddress, buffer, 2); }, 3},
      {"read from register", -1, false, kAddress, [&] { return I2C_ReadFromReg(&bus_, kAddress, 0x92, buffer, 2); }, 3},
  };
  for (const auto& c : cases) {
    Slave().Reset(c.address);
    Slave().ackBytes = c.ackBytes;
    Slave().ackReadAddress = c.ackRead;
    EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_EQ(bus_.state, 0) << c.what;
  }
  // A transmission keeps the bus until it is ended.
  Slave().Reset(kAddress);
  EXPECT_EQ(I2C_BeginTransmission(&bus_, kAddress, 0), 0);
  // Here 2 reports that the first call still holds the bus, not a refused byte.
  EXPECT_EQ(I2C_BeginTransmission(&bus_, kAddress, 0), 2);
  EXPECT_EQ(I2C_EndTransmission(&bus_), 0);
  EXPECT_EQ(bus_.state, 0);
}

// The empty trace shows that the ID check comes before the first register write: the write handle
// is still set, yet nothing goes out.
TEST_F(GestureSensorTest, SetupWithoutAReadHandleReadsId0AndFails) {
  sensor_.readHandle = nullptr;
  CaptureStdout();
  EXPECT_EQ(APDS9960_Begin(&sensor_, 10, 1), 1);
  std::string out = CapturedStdout();
  EXPECT_NE(out.find("APDS9960 ID = 0\r\n"), std::string::npos) << out;
  EXPECT_TRUE(Slave().trace.empty());
}

TEST_F(GestureSensorTest, SetupWritesTheComposedRegisterBytes) {
  Slave().regs[APDS9960_ID] = APDS9960_ID_VALUE;
  CaptureStdout();
  ASSERT_EQ(APDS9960_Begin(&sensor_, 10, 1), 0);
  std::string out = CapturedStdout();
  EXPECT_NE(out.find("APDS9960 ID = 171\r\n"), std::string::npos) << out;
  using W = I2CSlave::Write;
  // Compared as a whole, so order and repetition count too: each switch writes ENABLE even when
  // the byte stays 0x00. AICLEAR has no data because addressing the register is enough. Fields are
  // shifted into place, as in gain 2 << 5 = 0x40 for GCONF2.
  const std::vector<W> expected = {
      {APDS9960_ATIME, {252}},     // 256 - 10 / 2.78
      {APDS9960_CONTROL, {0x01}},  // AGAIN 1
      {APDS9960_GCONF4, {0x00}},   // GMODE off
      {APDS9960_ENABLE, {0x00}},   // gestures off
      {APDS9960_ENABLE, {0x00}},   // proximity off
      {APDS9960_ENABLE, {0x00}},   // colour off
      {APDS9960_ENABLE, {0x00}},   // colour interrupt off
      {APDS9960_ENABLE, {0x00}},   // proximity interrupt off
      {APDS9960_AICLEAR, {}},      // interrupts cleared
      {APDS9960_ENABLE, {0x00}},   // power off
      {APDS9960_ENABLE, {0x01}},   // power on
      {APDS9960_GCONF3, {0x00}},   // dimensions 0
      {APDS9960_GCONF1, {0x40}},   // FIFO threshold 1
      {APDS9960_GCONF2, {0x40}},   // gesture gain 2
      {APDS9960_GPENTH, {50}},
      {APDS9960_CONTROL, {0x01}},  // proximity gain 0, AGAIN kept
      {APDS9960_GPULSE, {0xC9}},
  };
  EXPECT_EQ(Slave().writes, expected);
}

// Out-of-range values are handled in two ways. Some are limited: persistence 9 becomes 7, giving 7
// << 4 = 0x70, where masking would give 0x10. Others are cut to the field width: gesture gain 7
// becomes 3, giving 3 << 5 = 0x60. Pulse counts are stored less one, so length 2 with 8 pulses is
// 2 << 6 | 7 = 0x87.
TEST_F(GestureSensorTest, SettersWriteTheFieldsAtTheirRegisterPositions) {
  const struct {
    const char* what;
    std::function<void()> set;
    uint8_t reg;
    uint8_t value;
  } cases[] = {
      {"pulse count 0 is one pulse", [&] { APDS9960_setProxPulse(&sensor_, 0, 0); }, APDS9960_PPULSE, 0},
      {"pulse count 100 is 64", [&] { APDS9960_setProxPulse(&sensor_, 0, 100); }, APDS9960_PPULSE, 63},
      {"pulse length", [&] { APDS9960_setProxPulse(&sensor_, 2, 8); }, APDS9960_PPULSE, 0x87},
      {"integration 1000 ms", [&] { APDS9960_setADCIntegrationTime(&sensor_, 1000); }, APDS9960_ATIME, 0},
      {"integration 2 ms", [&] { APDS9960_setADCIntegrationTime(&sensor_, 2); }, APDS9960_ATIME, 255},
      {"LED boost", [&] { APDS9960_setLED(&sensor_, 0, 3); }, APDS9960_CONFIG2, 0x31},
      {"LED drive", [&] { APDS9960_setLED(&sensor_, 3, 0); }, APDS9960_CONTROL, 0xC0},
      {"persistence at most 7", [&] { APDS9960_setProximityInterruptThreshold(&sensor_, 1, 2, 9); }, APDS9960_PERS, 0x70},
      {"gesture gain", [&] { APDS9960_setGestureGain(&sensor_, 7); }, APDS9960_GCONF2, 0x60},
      {"gesture dimensions", [&] { APDS9960_setGestureDimensions(&sensor_, 6); }, APDS9960_GCONF3, 0x02},
      {"gesture on", [&] { APDS9960_enableGesture(&sensor_, true); }, APDS9960_ENABLE, 0x40},
      {"proximity interrupt", [&] { APDS9960_enableProximityInterrupt(&sensor_); }, APDS9960_ENABLE, 0x20},
  };
  for (const auto& c : cases) {
    // The driver composes register bytes from fields kept in the record, so each case needs a new
    // one. Otherwise "proximity interrupt" would still carry the gesture bit of the case before it
    // and write 0x60 instead of 0x20.
    APDS9960_Initialize(&sensor_, kAddress);
    sensor_.bus = &bus_;
    sensor_.writeHandle = &bus_;
    Slave().Reset(kAddress);
    c.set();
    // A setter may write several registers, as APDS9960_setLED does with CONTROL and CONFIG2, so
    // one matching write among them is enough.
    bool found = false;
    for (const auto& w : Slave().writes)
      if (w.reg == c.reg && w.data == std::vector<uint8_t>{c.value}) found = true;
    EXPECT_TRUE(found) << c.what;
  }
  // Without the write handle nothing reaches the bus.
  sensor_.writeHandle = nullptr;
  Slave().Reset(kAddress);
  APDS9960_setProxPulse(&sensor_, 0, 8);
  EXPECT_TRUE(Slave().trace.empty());
}

TEST_F(GestureSensorTest, ColourChannelsAndStatusAreReadFromTheirRegisters) {
  // Low byte first, in the order clear, red, green, blue: 0x34, 0x12 is clear = 0x1234.
  const uint8_t channels[8] = {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0xF0, 0xDE};
  for (int i = 0; i < 8; i++) Slave().regs[APDS9960_CDATAL + i] = channels[i];
  Slave().regs[APDS9960_STATUS] = 0x21;  // AVALID, PINT
  uint16_t r, g, b, c;
  APDS9960_getColorData(&sensor_, &r, &g, &b, &c);
  EXPECT_EQ(c, 0x1234);
  EXPECT_EQ(r, 0x5678);
  EXPECT_EQ(g, 0x9ABC);
  EXPECT_EQ(b, 0xDEF0);
  EXPECT_TRUE(APDS9960_colorDataReady(&sensor_));
  EXPECT_TRUE(APDS9960_getProximityInterrupt(&sensor_));
  // The record keeps the flags in a layout of its own: the register held 0x21, the record holds
  // 0x11.
  EXPECT_EQ(sensor_.status, 0x11);
  // The general reads take the first byte as the highest, opposite to the colour channels, so the
  // same two bytes give 0x3412 here.
  EXPECT_EQ(APDS9960_read16(&sensor_, APDS9960_CDATAL), 0x3412);
  EXPECT_EQ(APDS9960_read32(&sensor_, APDS9960_CDATAL), 0x34127856u);
}

TEST_F(GestureSensorTest, ColourFormulasGiveZeroWhereTheyHaveNoValue) {
  const struct {
    uint16_t r, g, b;
    int cct, lux;
  } cases[] = {
      {0, 0, 0, 0, 0},             // no light: 0/0
      {1000, 1000, 1000, 8890, 521},
      {100, 200, 50, 3579, 246},
      {65535, 0, 0, 40943, 0},     // a negative Y saturates to 0
      {0, 3, 5, 0, 1},             // a far negative temperature saturates to 0
      {0, 5, 8, 65535, 2},         // a temperature beyond 16 bits saturates to the limit
  };
  for (const auto& c : cases) {
    // The temperature may be off by 2, while the lux value must match exactly.
    EXPECT_NEAR(APDS9960_calculateColorTemperature(c.r, c.g, c.b), c.cct, 2) << c.r << " " << c.g << " " << c.b;
    EXPECT_EQ(APDS9960_calculateLux(c.r, c.g, c.b), c.lux) << c.r << " " << c.g << " " << c.b;
  }
}

// One scripted pass: data is available, four bytes are in the FIFO, and they come in the order up,
// down, left, right.
I2CSlave::Pass Reading(uint8_t up, uint8_t down, uint8_t left = 0, uint8_t right = 0) {
  return {true, 4, {up, down, left, right}};
}
const I2CSlave::Pass kNoData = {false, 0, {}};

// A difference above 13 counts as a reading for its direction. In the first case 40 - 10 = 30 is
// counted as positive, then 10 - 40 = -30 meets that count and completes an upward gesture. With
// 23 - 10 = 13 nothing is counted.
TEST_F(GestureSensorTest, AGestureIsAReadingOneWayAfterReadingsTheOtherWay) {
  const struct {
    const char* what;
    std::vector<I2CSlave::Pass> passes;
    uint8_t expected;
  } cases[] = {
      {"up 40 down 10, then up 10 down 40", {Reading(40, 10), Reading(10, 40)}, APDS9960_GESTURE_UP},
      {"up 10 down 40, then up 40 down 10", {Reading(10, 40), Reading(40, 10)}, APDS9960_GESTURE_DOWN},
      {"left 40 right 10, then the reverse", {Reading(0, 0, 40, 10), Reading(0, 0, 10, 40)}, APDS9960_GESTURE_LEFT},
      {"left 10 right 40, then the reverse", {Reading(0, 0, 10, 40), Reading(0, 0, 40, 10)}, APDS9960_GESTURE_RIGHT},
      {"differences of 13 are no reading", {Reading(23, 10), Reading(10, 23), kNoData}, APDS9960_GESTURE_NONE},
      {"one way only", {Reading(40, 10), Reading(40, 10), kNoData}, APDS9960_GESTURE_NONE},
      {"no data", {kNoData}, APDS9960_GESTURE_NONE},
  };
  for (const auto& c : cases) {
    // The counts stay in the sensor record between calls, so readings of one case would otherwise
    // help to complete a gesture in the next.
    APDS9960_resetCounts(&sensor_);
    Slave().Script(c.passes);
    EXPECT_EQ(APDS9960_readGesture(&sensor_), c.expected) << c.what;
  }
}

TEST_F(GestureSensorTest, ReadingsFartherApartThan300MsEndTheRecognition) {
  // The first pass has no reading, so nothing was active within 300 ms: one pass only.
  Slave().Script({Reading(0, 0), Reading(40, 10), Reading(10, 40)});
  EXPECT_EQ(APDS9960_readGesture(&sensor_), APDS9960_GESTURE_NONE);
  // The two later passes would make an upward gesture; a single status read proves they were not
  // reached.
  EXPECT_EQ(Slave().gstatusReads, 1);
}

TEST_F(GestureSensorTest, ASensorReportingActivityForTenSecondsIsLeftAfter100Passes) {
  Slave().Script(std::vector<I2CSlave::Pass>(334, Reading(40, 10)));  // 30 ms a pass
  uint64_t before = g_ticks;
  EXPECT_EQ(APDS9960_readGesture(&sensor_), APDS9960_GESTURE_NONE);
  EXPECT_EQ(Slave().gstatusReads, APDS9960_GESTURE_MAX_PASSES);
  // 100 passes of about 30 ms take some 3000 ms, well short of the 10020 ms that the script would
  // last.
  EXPECT_LT(g_ticks - before, 3500u);
  EXPECT_EQ(sensor_.upDownPositive, 0);  // cleared at the end
}

TEST_F(GestureSensorTest, AShortFifoLevelEvaluatesZerosNotTheBytesOfAnEarlierPass) {
  // A left-right reading, then a pass whose FIFO holds only two bytes (up and down): its left
  // and right are zeros, not the 40 and 10 of the pass before. The script ends with a pass
  // without data, which leaves the counts as they were.
  Slave().Script({Reading(0, 0, 40, 10), {true, 2, {0, 0}}, kNoData});
  EXPECT_EQ(APDS9960_readGesture(&sensor_), APDS9960_GESTURE_NONE);
  EXPECT_EQ(Slave().gstatusReads, 3);
  // Stale bytes in the second pass would have counted 40 - 10 again and made this 2.
  EXPECT_EQ(sensor_.leftRightPositive, 1);
}

// Every call adds one reading on both axes, and the pass without data keeps the counts for the
// next call. After 300 calls an eight-bit count that wrapped would show 300 - 256 = 44.
TEST_F(GestureSensorTest, DirectionCountsStopAt255) {
  for (int i = 0; i < 300; i++) {
    Slave().Script({Reading(40, 10, 10, 40), kNoData});
    APDS9960_readGesture(&sensor_);
  }
  EXPECT_EQ(sensor_.upDownPositive, 255);
  EXPECT_EQ(sensor_.leftRightNegative, 255);
  EXPECT_EQ(sensor_.upDownNegative, 0);
}

}  // namespace
