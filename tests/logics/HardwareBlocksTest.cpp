// The hardware I/O blocks against a real link object (slave role, no bus) on a settings image:
// the test adds peripherals, plays the board by writing their received values and reads what
// the blocks commanded.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/HWFS.h"
#include "devices/Hardware.h"
#include "devices/Peripheral.h"
#include "logics/blocks/HardwareIO.h"
#include "tests/devices/SettingsImage.h"
#include "tests/devices/VirtualTestDevice.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogicsFixture.h"

namespace {

// The constants are a complete JSON object, with braces. The uuid is the same for every block, so
// blocks here are told apart by type and channel only.
std::string Element(uint32_t type, const std::string& constants = "{}") {
  return R"({"id":1,"type":)" + std::to_string(type) + R"(,"uuid":"5d1c7a3e-2b4f-4e6a-9c8d-1f2e3a4b5c6d","constant":)" +
         constants + "}";
}

// A received or commanded value of that type.
template <typename T>
ComValue Of(uint8_t type, T v) {
  // The type tag and the C++ type of v are given separately and must agree, since memcpy copies
  // sizeof(v) raw bytes into the payload. That is why Bool names uint8_t explicitly.
  ComValue c;
  ComValue_Clear(&c);
  c.type = type;
  memcpy(c.payload.data, &v, sizeof(v));
  ComValue_GetSize(&c);
  return c;
}
ComValue Bool(bool v) { return Of<uint8_t>(ComValue_Type_BOOL, v ? 1 : 0); }
ComValue Float(float v) { return Of(ComValue_Type_FLOAT, v); }
ComValue Double(double v) { return Of(ComValue_Type_DOUBLE, v); }
ComValue UI16(uint16_t v) { return Of(ComValue_Type_UI16, v); }

class HardwareBlocksTest : public ::testing::Test {
 protected:
  // The order matters: the file system is laid over the image's memory first, and the hardware
  // object is then given that file system.
  void SetUp() override {
    FakeClock::Install();
    ASSERT_EQ(HWFS_Initialize(&fs, image.memory()), 0);
    StartHardware();
  }
  // Taken down in reverse of its use: the blocks go first, while the peripherals they own still
  // exist, then the hardware, and last the file system it was given.
  void TearDown() override {
    benches.clear();
    Hardware_DisposeGlobal();
    HWFS_Dispose(&fs);
    FakeClock::Uninstall();
  }
  // Kept apart from SetUp because tests dispose the global object and start it again in the middle
  // of a run.
  void StartHardware() { ASSERT_EQ(Hardware_InitializeGlobal(0, nullptr, &fs), 0); }
  // The current count serves as the new index, so a peripheral is appended after the existing
  // ones. The index is not the channel: blocks look for type and channel, or in some cases for the
  // name.
  Peripheral* Add(uint8_t type, uint8_t channel, uint8_t direction, const char* name = "") {
    Peripheral* p = nullptr;
    EXPECT_GE(Peripheral_InitializePtr(g_Hardware, (uint16_t)g_Hardware->peripherals.count, &p), 0);
    EXPECT_EQ(Peripheral_Setup(p, channel, type, direction, name), 0);
    return p;
  }
  // Takes the peripheral away as a shrinking board count does.
  void Remove(Peripheral* p) {
    // Unregistering comes before disposal, so that the list never holds a freed record. The
    // pointer is passed by value, so the caller's own copy is stale afterwards and must not be
    // used.
    ASSERT_EQ(Hardware_UnregisterPeripheral(g_Hardware, p), 0);
    Peripheral_DisposePtr(&p);
  }
  // Each bench is held by a unique_ptr, so the returned reference stays good when the vector
  // grows. It ends with benches.clear(). A block that fails to load is recorded as a test failure
  // here.
  BlockBench& Block(uint32_t type, const std::string& constants = "{}") {
    benches.push_back(std::make_unique<BlockBench>());
    EXPECT_EQ(benches.back()->Make(Element(type, constants).c_str()), 0);
    return *benches.back();
  }
  // The pulse and the time are the same on each call, so repeated turns show that a result does
  // not depend on time passing.
  void Turn(BlockBench& b) { b.Step({{1, 100}}); }

  SettingsImage image;
  HWFS fs{};
  // Declared last and so destroyed first, before the file system and the image.
  std::vector<std::unique_ptr<BlockBench>> benches;
};

// The PT1000 table starts at 803.1 ohm for -50 degrees and ends at 1456.8 ohm for 119. Values
// outside are clamped, so 500 ohm gives -50 and 3000 ohm gives 119.
TEST(HardwareBlockLookup, TablesClampAndInterpolateInSinglePrecision) {
  struct {
    float (*lookup)(float);
    float resistance, celsius;
  } cases[] = {
      {Logics_AnalogInput_PT1000_Lookup, 1000.0f, 0.0f},   {Logics_AnalogInput_PT1000_Lookup, 803.1f, -50.0f},
      {Logics_AnalogInput_PT1000_Lookup, 500.0f, -50.0f},  {Logics_AnalogInput_PT1000_Lookup, 1456.8f, 119.0f},
      {Logics_AnalogInput_PT1000_Lookup, 3000.0f, 119.0f}, {Logics_AnalogInput_PT1000_Lookup, 1097.3f, 25.0f},
      {Logics_AnalogInput_NI_1000_LG_Lookup, 1500, 100},   {Logics_AnalogInput_NI_1000_LG_Lookup, 1616, 120},
      {Logics_AnalogInput_NI_1000_LG_Lookup, 791, -50},    {Logics_AnalogInput_NI_1000_LG_Lookup, 1011, 2.5f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(c.lookup(c.resistance), c.celsius) << c.resistance;
  // Every PT1000 entry lies on the platinum curve within 0.2 ohm.
  for (int i = 0; i < 170; i++) {
    // Entry i stands for i - 50 degrees, so 170 entries cover -50 to 119. The last term applies
    // only below zero. At 25 degrees the formula gives about 1097.35 ohm, close to the 1097.3
    // looked up above.
    double t = i - 50.0, r = 1000 * (1 + 3.9083e-3 * t - 5.775e-7 * t * t + (t < 0 ? -4.183e-12 * (t - 100) * t * t * t : 0));
    EXPECT_NEAR(Logics_AnalogInput_PT1000_LookupTable[i], r, 0.2) << t;
  }
  EXPECT_FLOAT_EQ(mapf(4.2f, 0, 10, 0, 50), 21.0f);
}

TEST_F(HardwareBlocksTest, AnalogInputConvertsByItsSensorType) {
  // Types 3 and 7 go through the PT1000 and NI1000 tables. Type 5 maps 0..10 to 0..50 without
  // clamping, so 12 gives 60, and type 6 turns 2.5 into 25. Raw keeps the number as received. A
  // boolean is not a measurement and gives zeros with Error set.
  struct {
    uint32_t sensorType;
    ComValue received;
    double output, raw;
    uint8_t error;
  } cases[] = {
      {3, Double(1000.0), 0, 1000, 0},         {3, Float(803.1f), -50, (double)803.1f, 0},
      {3, Double(1500), 119, 1500, 0},         {7, UI16(1500), 100, 1500, 0},
      {7, Double(1616), 120, 1616, 0},         {5, Double(4.2), (double)mapf(4.2f, 0, 10, 0, 50), 4.2, 0},
      {5, Double(12), 60, 12, 0},              {6, Float(2.5f), 25, 2.5, 0},
      {0, UI16(7), 7, 7, 0},                   {99, Double(1000.0), 1000, 1000, 0},  // above 21 counts as 0
      {3, Bool(true), 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sensorType);
    Peripheral* p = Add(Peripheral_Type_AnalogInput, 4, Peripheral_DIRECTION_INPUT);
    BlockBench& b = Block(LOGICS_TYPE_ANALOGINPUT, R"({"Channel":4,"SensorType":)" + std::to_string(c.sensorType) + "}");
    p->received = c.received;
    Turn(b);
    // The lookup runs in single precision while the output is a double, so the expected values are
    // computed with the same float functions where rounding would show.
    EXPECT_DOUBLE_EQ(*b.Out<double>("DEC", "Output"), c.output);
    EXPECT_DOUBLE_EQ(*b.Out<double>("DEC", "Raw"), c.raw);
    EXPECT_EQ(*b.Out<uint8_t>("BOOL", "Error"), c.error);
    EXPECT_EQ(*b.Out<uint8_t>("BOOL", "Overriden"), 0);
    // The block is disposed before its peripheral, so it can still release it. Removing the
    // peripheral also frees channel 4 for the next row.
    benches.clear();
    Remove(p);
  }
}

TEST_F(HardwareBlocksTest, ANewSensorTypeIsWrittenIntoTheDefinitionOnce) {
  Peripheral* p = Add(Peripheral_Type_AnalogInput, 0, Peripheral_DIRECTION_INPUT);
  auto* settings = (Peripheral_AnalogInput*)p->object;
  ASSERT_NE(settings, nullptr);
  {
    BlockBench& b = Block(LOGICS_TYPE_ANALOGINPUT, R"({"SensorType":0})");
    uint64_t saved = p->saveTime;
    // Preset to a settled state, so that a write to the definition would show as a change of
    // syncState or saveTime.
    p->syncState = Peripheral_SYNC_DONE;
    Turn(b);
    EXPECT_EQ(settings->sensorType, 0);
    EXPECT_EQ(p->saveTime, saved);  // already measurement type 0: nothing written
    EXPECT_EQ(p->syncState, Peripheral_SYNC_DONE);
    benches.clear();
  }
  EXPECT_EQ(p->owner, nullptr);
  BlockBench& b = Block(LOGICS_TYPE_ANALOGINPUT, R"({"SensorType":3})");
  // Moves the wall clock away from the time of the setup, so that the new saveTime can only come
  // from this turn.
  FakeClock::Advance(5000);
  Turn(b);
  // The block's sensor type and the board's measurement type are numbered differently: SensorType
  // 3 is stored as 1, while 0 stays 0.
  EXPECT_EQ(settings->sensorType, 1);
  EXPECT_EQ(p->saveTime, FakeClock::Wall());
  EXPECT_EQ(p->syncState, Peripheral_SYNC_SEND);
  // The stored definition carries it.
  Peripheral stored{};
  // Link and index are all that is filled in before the load, so the sensor type checked below
  // comes from the stored definition and not from the live object.
  stored.link = g_Hardware;
  stored.index = p->index;
  ASSERT_EQ(Peripheral_Load(&stored), 0);
  EXPECT_EQ(((Peripheral_AnalogInput*)stored.object)->sensorType, 1);
  Peripheral_Dispose(&stored);
  // Once: later turns leave the definition alone.
  p->syncState = Peripheral_SYNC_DONE;
  uint64_t saved = p->saveTime;
  FakeClock::Advance(5000);
  // Later turns with other pulses and times must not save again. The clock was advanced once more,
  // so another save would change saveTime.
  b.Step({{2, 101}, {3, 102}});
  EXPECT_EQ(p->saveTime, saved);
  EXPECT_EQ(p->syncState, Peripheral_SYNC_DONE);
}

TEST_F(HardwareBlocksTest, OutputsCommandTheirInputAndReportTheReceivedValue) {
  Peripheral* digital = Add(Peripheral_Type_DigitalOutput, 2, Peripheral_DIRECTION_OUTPUT);
  Peripheral* analog = Add(Peripheral_Type_AnalogOutput, 2, Peripheral_DIRECTION_OUTPUT);
  // The internal output block below gets no Channel constant and still drives this peripheral on
  // channel 9, so it is not found by a plain channel match.
  Peripheral* enable = Add(Peripheral_Type_DigitalOutput, 9, Peripheral_DIRECTION_OUTPUT, "INT/A5V_OUT_ENABLE");
  Peripheral* input = Add(Peripheral_Type_DigitalInput, 2, Peripheral_DIRECTION_INPUT);

  BlockBench& d = Block(LOGICS_TYPE_DIGITALOUTPUT, R"({"Channel":258})");  // low 8 bits: 2
  BlockBench& a = Block(LOGICS_TYPE_ANALOGOUTPUT, R"({"Channel":2})");
  BlockBench& e = Block(LOGICS_TYPE_INTERNALDIGITALOUTPUT);
  BlockBench& i = Block(LOGICS_TYPE_DIGITALINPUT, R"({"Channel":2})");
  EXPECT_EQ(i.Out<uint8_t>("BOOL", "Input"), nullptr);

  // Unconnected inputs command false and 0.
  for (BlockBench* b : {&d, &a, &e}) Turn(*b);
  EXPECT_EQ(digital->commanded.type, ComValue_Type_BOOL);
  EXPECT_EQ(digital->commanded.payload.BOOL, 0);
  // The input is a double, but the command goes out as a FLOAT.
  EXPECT_EQ(analog->commanded.type, ComValue_Type_FLOAT);
  EXPECT_EQ(analog->commanded.payload.FLOAT, 0.0f);
  EXPECT_EQ(enable->commanded.type, ComValue_Type_BOOL);
  // Commands are sent even before anything is received. Error speaks only of the missing reading,
  // not of the command.
  EXPECT_EQ(*d.Out<uint8_t>("BOOL", "Error"), 1);  // nothing received yet

  uint8_t on = 1;
  double level = 2.25;
  ASSERT_TRUE(d.Feed("BOOL", "Input", &on));
  ASSERT_TRUE(a.Feed("DEC", "Input", &level));
  ASSERT_TRUE(e.Feed("BOOL", "Input", &on));
  digital->received = Bool(true);
  // Differs on purpose from the commanded 2.25, so Feedback can be seen to come from the board and
  // not from the block's own input. Both numbers are exact in single precision, which allows plain
  // equality.
  analog->received = Float(7.5f);
  enable->received = Bool(true);
  input->received = Bool(true);
  for (BlockBench* b : {&d, &a, &e, &i}) Turn(*b);
  EXPECT_EQ(digital->commanded.payload.BOOL, 1);
  EXPECT_EQ(analog->commanded.payload.FLOAT, 2.25f);
  EXPECT_EQ(enable->commanded.payload.BOOL, 1);
  EXPECT_EQ(*d.Out<uint8_t>("BOOL", "Feedback"), 1);
  EXPECT_EQ(*a.Out<double>("DEC", "Feedback"), 7.5);
  EXPECT_EQ(*e.Out<uint8_t>("BOOL", "Feedback"), 1);
  EXPECT_EQ(*i.Out<uint8_t>("BOOL", "Output"), 1);
  for (BlockBench* b : {&d, &a, &e, &i}) EXPECT_EQ(*b->Out<uint8_t>("BOOL", "Error"), 0);

  // A received value of another type is an error with a zero output.
  digital->received = Float(1);
  // An analog output accepts only FLOAT as its feedback, so even a double of the right value is an
  // error. The analog input block does take a double.
  analog->received = Double(7.5);
  input->received = UI16(1);
  for (BlockBench* b : {&d, &a, &i}) Turn(*b);
  EXPECT_EQ(*d.Out<uint8_t>("BOOL", "Feedback"), 0);
  EXPECT_EQ(*a.Out<double>("DEC", "Feedback"), 0);
  EXPECT_EQ(*i.Out<uint8_t>("BOOL", "Output"), 0);
  for (BlockBench* b : {&d, &a, &i}) EXPECT_EQ(*b->Out<uint8_t>("BOOL", "Error"), 1);

  // Disposing a block releases its peripheral.
  benches.clear();
  // The peripherals outlive the blocks here, so a cleared owner shows that disposal gave them back
  // and another block could take them.
  for (Peripheral* p : {digital, analog, enable, input}) EXPECT_EQ(p->owner, nullptr);
}

// Ownership goes to the block that takes its turn first, not to the one with the better claim. The
// loser asks again on each turn, and is refused each time while the owner lives.
TEST_F(HardwareBlocksTest, TheSecondBlockOnAChannelIsRefusedEveryTurn) {
  Peripheral* p = Add(Peripheral_Type_DigitalOutput, 1, Peripheral_DIRECTION_OUTPUT);
  BlockBench& first = Block(LOGICS_TYPE_DIGITALOUTPUT, R"({"Channel":1})");
  BlockBench& second = Block(LOGICS_TYPE_DIGITALOUTPUT, R"({"Channel":1})");
  uint8_t on = 1, off = 0;
  first.Feed("BOOL", "Input", &on);
  // The opposite value to the first block's: if the second block could command the channel,
  // commanded would fall to 0.
  second.Feed("BOOL", "Input", &off);
  p->received = Bool(true);
  for (int pulse = 1; pulse <= 3; pulse++) {
    first.Step({{pulse, (double)pulse}});
    second.Step({{pulse, (double)pulse}});
    EXPECT_EQ(p->commanded.payload.BOOL, 1);
    EXPECT_EQ(*first.Out<uint8_t>("BOOL", "Feedback"), 1);
    EXPECT_EQ(*first.Out<uint8_t>("BOOL", "Error"), 0);
    EXPECT_EQ(*second.Out<uint8_t>("BOOL", "Feedback"), 0);
    EXPECT_EQ(*second.Out<uint8_t>("BOOL", "Error"), 1);
  }
}

// What each block shows when it has no peripheral, with its outputs at 1 before the turn.
TEST_F(HardwareBlocksTest, FailureRowsKeepOrClearTheOutputsPerBlock) {
  // Three ways to have no peripheral: the global hardware object is gone, it exists but nothing
  // matches the type and channel, or the match is found but has another owner.
  enum Why { kNoHardware, kNotFound, kRefused };
  // The rows differ per block on purpose. A refused digital input keeps its output at 1 while a
  // refused digital output clears its Feedback to 0, so a shared failure path for all blocks would
  // break some rows.
  struct {
    uint32_t type;
    const char* constants;
    Why why;
    const char* outputType;
    const char* output;  // Output or Feedback
    double expected;     // its value after the turn (1 kept)
    uint8_t error;
  } cases[] = {
      {LOGICS_TYPE_DIGITALINPUT, "{}", kNoHardware, "BOOL", "Output", 0, 1},
      {LOGICS_TYPE_DIGITALINPUT, R"({"Channel":3})", kNotFound, "BOOL", "Output", 0, 1},
      {LOGICS_TYPE_DIGITALINPUT, "{}", kRefused, "BOOL", "Output", 1, 1},
      {LOGICS_TYPE_ANALOGINPUT, "{}", kNoHardware, "DEC", "Raw", 0, 1},
      {LOGICS_TYPE_ANALOGINPUT, R"({"Channel":3})", kNotFound, "DEC", "Output", 0, 1},
      {LOGICS_TYPE_ANALOGINPUT, "{}", kRefused, "DEC", "Raw", 1, 1},
      {LOGICS_TYPE_DIGITALOUTPUT, "{}", kNoHardware, "BOOL", "Feedback", 1, 1},
      {LOGICS_TYPE_DIGITALOUTPUT, R"({"Channel":3})", kNotFound, "BOOL", "Feedback", 0, 1},
      {LOGICS_TYPE_DIGITALOUTPUT, "{}", kRefused, "BOOL", "Feedback", 0, 1},
      {LOGICS_TYPE_ANALOGOUTPUT, "{}", kNoHardware, "DEC", "Feedback", 1, 1},
      {LOGICS_TYPE_ANALOGOUTPUT, R"({"Channel":3})", kNotFound, "DEC", "Feedback", 0, 1},
      {LOGICS_TYPE_ANALOGOUTPUT, "{}", kRefused, "DEC", "Feedback", 0, 1},
      {LOGICS_TYPE_INTERNALDIGITALOUTPUT, "{}", kNoHardware, "BOOL", "Feedback", 0, 1},
      {LOGICS_TYPE_INTERNALDIGITALOUTPUT, R"({"Channel":0})", kNotFound, "BOOL", "Feedback", 0, 1},
      {LOGICS_TYPE_INTERNALDIGITALOUTPUT, "{}", kRefused, "BOOL", "Feedback", 1, 1 /* kept */},
  };
  // Only the address is used, as an owner that is none of the blocks.
  int stranger = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.constants + " " + std::to_string(c.why));
    // Each row ends by disposing the hardware, so every row after the first has to start it again.
    // The first uses the object from SetUp.
    if (!g_Hardware) StartHardware();
    Peripheral* peripherals[] = {
        Add(Peripheral_Type_DigitalInput, 0, Peripheral_DIRECTION_INPUT),
        Add(Peripheral_Type_AnalogInput, 0, Peripheral_DIRECTION_INPUT),
        Add(Peripheral_Type_DigitalOutput, 0, Peripheral_DIRECTION_OUTPUT),
        Add(Peripheral_Type_AnalogOutput, 0, Peripheral_DIRECTION_OUTPUT),
        Add(Peripheral_Type_DigitalOutput, 7, Peripheral_DIRECTION_OUTPUT, "INT/A5V_OUT_ENABLE"),
    };
    for (Peripheral* p : peripherals) {
      // Taken before the block's first turn, so that the block meets a foreign owner from the
      // start.
      if (c.why == kRefused) Peripheral_TakeOwnership(p, nullptr, &stranger);
      // The reading is a good one for the row's output type, so a 0 afterwards comes from the
      // missing peripheral and not from a reading of the wrong type.
      p->received = c.outputType[0] == 'B' ? Bool(true) : Float(1);
    }
    // The peripherals go with the hardware object, so the pointers in the array are not used from
    // here on.
    if (c.why == kNoHardware) Hardware_DisposeGlobal();
    BlockBench& b = Block(c.type, c.constants);
    // Error starts at 0, so a 1 after the turn was set by the block. The refused internal output
    // is the exception: it starts at 1, because that block leaves both Error and Feedback as they
    // were.
    uint8_t* error = b.Out<uint8_t>("BOOL", "Error");
    ASSERT_NE(error, nullptr);
    *error = c.why == kRefused && c.type == LOGICS_TYPE_INTERNALDIGITALOUTPUT;
    // The output is seeded with 1 so that a kept value and a cleared one can be told apart.
    if (c.outputType[0] == 'B')
      *b.Out<uint8_t>("BOOL", c.output) = 1;
    else
      *b.Out<double>("DEC", c.output) = 1;
    Turn(b);
    double after = c.outputType[0] == 'B' ? *b.Out<uint8_t>("BOOL", c.output) : *b.Out<double>("DEC", c.output);
    EXPECT_EQ(after, c.expected);
    EXPECT_EQ(*error, c.error);
    EXPECT_EQ(*b.Out<uint8_t>("BOOL", "Overriden"), 0);
    // The block goes before the hardware, so it can still release a peripheral that it owns.
    benches.clear();
    Hardware_DisposeGlobal();
  }
}

TEST_F(HardwareBlocksTest, RgbSendsTheSixteenByteCommand) {
  Peripheral* logo = Add(Peripheral_Type_RGB, 0, Peripheral_DIRECTION_OUTPUT, "INT/Logo");
  BlockBench& b = Block(LOGICS_TYPE_RGB, R"({"Channel":0,"Effect":259,"Speed":75,"Brightness":50,
      "Color_LED1":"#FF8000","Color_LED2":"FF8000","Color_LED3":"#FFF","Color_LED4":"#12zz56"})");
  EXPECT_EQ(b.Out<uint8_t>("BOOL", "Error"), nullptr);
  Turn(b);
  ASSERT_EQ(logo->commanded.type, ComValue_Type_BUFFER);
  ASSERT_EQ(logo->commanded.size, 16);
  // Byte 0 is the effect, low 8 bits only: 259 gives 3. Bytes 1 and 2 hold the speed, byte 3 the
  // brightness, 50 percent of 255 cut to 127. Then come three bytes per LED. LED1 is 255, 128, 0.
  // A colour without '#' and a short one both give black, and "#12zz56" keeps its 0x12 and has
  // zeros from the first bad digit on.
  const std::vector<uint8_t> full = {3, 0xEA, 0x60, 127, 255, 128, 0, 0, 0, 0, 0, 0, 0, 0x12, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(logo->commanded.payload.BUFFER, logo->commanded.payload.BUFFER + 16), full);

  // Linked inputs win over the constants; a linked colour replaces its constant.
  uint8_t activate = 0;
  // Values out of range or with a fraction: 2.9 is cut to effect 2, speed -4 is held at 0, and
  // brightness 100 becomes 255.
  double effect = 2.9, speed = -4, brightness = 100;
  wString color{};
  wString_Initialize(&color, 8);
  wString_Set(&color, "#0000ff");
  ASSERT_TRUE(b.Feed("BOOL", "Activate", &activate));
  ASSERT_TRUE(b.Feed("DEC", "Effect", &effect));
  ASSERT_TRUE(b.Feed("DEC", "Speed", &speed));
  ASSERT_TRUE(b.Feed("DEC", "Brightness", &brightness));
  ASSERT_TRUE(b.Feed("STRING", "Color_LED2", &color));
  Turn(b);
  // Activate at 0 sends sixteen zero bytes whatever the other inputs say. The command is still
  // sent, since sending nothing would leave the light as it was.
  EXPECT_EQ(std::vector<uint8_t>(logo->commanded.payload.BUFFER, logo->commanded.payload.BUFFER + 16),
            std::vector<uint8_t>(16, 0));
  activate = 1;
  Turn(b);
  // Only the linked LED2 changes, to 0, 0, 255, so lowercase hex digits are accepted. The other
  // three colours still come from the constants.
  const std::vector<uint8_t> linked = {2, 0, 0, 255, 255, 128, 0, 0, 0, 255, 0, 0, 0, 0x12, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(logo->commanded.payload.BUFFER, logo->commanded.payload.BUFFER + 16), linked);
  // The block was fed the address of color, so it has to be gone before the string is disposed.
  benches.clear();
  wString_Dispose(&color);
}

// The knob is registered on channel 0 but answers to the constant 1, while the logo in the test
// before answered to 0. The constant therefore picks a light and is not compared with the
// peripheral's channel.
TEST_F(HardwareBlocksTest, RgbChannelSelectsTheLightAndOthersDoNothing) {
  Peripheral* knob = Add(Peripheral_Type_RGB, 0, Peripheral_DIRECTION_OUTPUT, "INT/Knob");
  BlockBench& wrong = Block(LOGICS_TYPE_RGB, R"({"Channel":2})");
  Turn(wrong);
  // A block that matches no light neither commands nor takes ownership, so the knob stays free for
  // another block.
  EXPECT_EQ(knob->commanded.type, ComValue_Type_NONE);
  EXPECT_EQ(knob->owner, nullptr);
  BlockBench& right = Block(LOGICS_TYPE_RGB, R"({"Channel":1})");
  Turn(right);
  EXPECT_EQ(knob->commanded.type, ComValue_Type_BUFFER);
  // With no Effect or Brightness given, the block sends effect 1 at the full 255.
  EXPECT_EQ(knob->commanded.payload.BUFFER[0], 1);  // the default effect
  EXPECT_EQ(knob->commanded.payload.BUFFER[3], 255);
}

TEST_F(HardwareBlocksTest, APeripheralThatGoesAwayIsForgottenAndFoundAnew) {
  Peripheral* p = Add(Peripheral_Type_DigitalOutput, 0, Peripheral_DIRECTION_OUTPUT);
  BlockBench& b = Block(LOGICS_TYPE_DIGITALOUTPUT);
  uint8_t on = 1;
  b.Feed("BOOL", "Input", &on);
  Turn(b);
  ASSERT_EQ(p->owner, b.block()->state);

  // The board's count shrinks: the block neither uses nor releases the disposed record.
  Remove(p);
  Turn(b);
  EXPECT_EQ(*b.Out<uint8_t>("BOOL", "Error"), 1);

  // It grows again: the new record is found and driven.
  p = Add(Peripheral_Type_DigitalOutput, 0, Peripheral_DIRECTION_OUTPUT);
  p->received = Bool(true);
  Turn(b);
  // The ownership check on the new record shows that the block searched again and did not merely
  // keep its old state.
  EXPECT_EQ(p->owner, b.block()->state);
  EXPECT_EQ(p->commanded.payload.BOOL, 1);
  EXPECT_EQ(*b.Out<uint8_t>("BOOL", "Error"), 0);

  // The hardware module stops and starts again: a new object with new peripherals.
  Hardware_DisposeGlobal();
  Turn(b);
  EXPECT_EQ(*b.Out<uint8_t>("BOOL", "Error"), 1);
  StartHardware();
  p = Hardware_GetPeripheral(g_Hardware, 0);
  ASSERT_EQ(p, nullptr);  // a slave does not recreate them from the image by itself
  p = Add(Peripheral_Type_DigitalOutput, 0, Peripheral_DIRECTION_OUTPUT);
  p->received = Bool(true);
  Turn(b);
  EXPECT_EQ(p->owner, b.block()->state);
  EXPECT_EQ(*b.Out<uint8_t>("BOOL", "Error"), 0);

  // Disposed after the hardware module went: nothing is touched.
  Hardware_DisposeGlobal();
  // With no hardware object left, the block has to be disposed without trying to release the
  // peripheral it owned.
  benches.clear();
}

// Loading must not depend on the hardware: Block expects Make to return 0, and the lack of
// hardware shows only when the block takes a turn.
TEST_F(HardwareBlocksTest, WithoutTheHardwareModuleEveryBlockLoadsAndShowsAnError) {
  Hardware_DisposeGlobal();
  for (uint32_t type : {LOGICS_TYPE_DIGITALINPUT, LOGICS_TYPE_ANALOGINPUT, LOGICS_TYPE_DIGITALOUTPUT,
                        LOGICS_TYPE_ANALOGOUTPUT, LOGICS_TYPE_RGB, LOGICS_TYPE_INTERNALDIGITALOUTPUT}) {
    BlockBench& b = Block(type);
    Turn(b);
    uint8_t* error = b.Out<uint8_t>("BOOL", "Error");
    // The RGB block has no Error output, so for it the test is that the turn runs without hardware
    // at all.
    if (type == LOGICS_TYPE_RGB)
      EXPECT_EQ(error, nullptr);
    else
      EXPECT_EQ(*error, 1) << type;
  }
}

}  // namespace

namespace {

// On the master an owned channel's point on the device "IO" mirrors what the board reports: a
// block that owns the channel listens to the point and needs no turn of its own once its outputs
// have settled; in every other case it needs every tick to notice what comes.
TEST_F(HardwareBlocksTest, AnOwnedChannelsPointWakesTheBlockOnTheMasterInPlaceOfTicks) {
  // The first three flags set the scene on the hardware side, and outputRead says whether someone
  // reads the block's Feedback. The last one, ticks, is the expected result: whether the block
  // wants another turn at once.
  struct Case {
    const char* name;
    uint32_t block;
    uint8_t type, direction;
    bool master, point, reported, outputRead;
    bool ticks;
  };
  // Rows after the first two change one condition at a time, and a single missing one is enough to
  // bring the ticks back. The "no such channel" row has a peripheral on channel 1, but of another
  // type.
  const Case cases[] = {
      {"a reported digital input", LOGICS_TYPE_DIGITALINPUT, Peripheral_Type_DigitalInput, Peripheral_DIRECTION_INPUT,
       true, true, true, false, false},
      {"a reported analog input", LOGICS_TYPE_ANALOGINPUT, Peripheral_Type_AnalogInput, Peripheral_DIRECTION_INPUT,
       true, true, true, false, false},
      {"nothing reported yet", LOGICS_TYPE_DIGITALINPUT, Peripheral_Type_DigitalInput, Peripheral_DIRECTION_INPUT, true,
       true, false, false, true},
      {"on the slave", LOGICS_TYPE_DIGITALINPUT, Peripheral_Type_DigitalInput, Peripheral_DIRECTION_INPUT, false, true,
       true, false, true},
      {"a channel without point", LOGICS_TYPE_DIGITALINPUT, Peripheral_Type_DigitalInput, Peripheral_DIRECTION_INPUT,
       true, false, true, false, true},
      {"no such channel", LOGICS_TYPE_DIGITALINPUT, Peripheral_Type_DigitalOutput, Peripheral_DIRECTION_OUTPUT, true,
       true, true, false, true},
      {"an output nobody reads", LOGICS_TYPE_DIGITALOUTPUT, Peripheral_Type_DigitalOutput,
       Peripheral_DIRECTION_OUTPUT, true, true, true, false, false},
      {"an output whose feedback is read", LOGICS_TYPE_DIGITALOUTPUT, Peripheral_Type_DigitalOutput,
       Peripheral_DIRECTION_OUTPUT, true, true, true, true, true},
  };
  // Lives across all rows, so each row has to destroy the point it made.
  BareDevice io("0efaeefa-0000-4000-8000-000000000001");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peripheral* p = Add(c.type, 1, c.direction);
    // The role is set directly on the running object, which was started as a slave.
    g_Hardware->role = c.master ? Hardware_ROLE_MASTER : 0;
    bool analog = c.type == Peripheral_Type_AnalogInput;
    if (c.point) p->point = io.Point(analog ? R"j({"name":"ch","type":10})j" : R"j({"name":"ch","type":9})j");
    if (c.reported) p->received = analog ? Float(2.5f) : Bool(true);
    BlockBench& b = Block(c.block, R"({"Channel":1})");
    // Called for its side effect: asking for the output makes it count as read, and the block then
    // has to keep following its feedback by ticks.
    if (c.outputRead) b.Out<uint8_t>("BOOL", "Feedback");
    Turn(b);
    // The turn ran at time 100, so a due time at or before 100 means that the block asks to run
    // again on the next tick.
    EXPECT_EQ(b.block()->due <= 100, c.ticks);
    if (!c.ticks) {
      // A new value in the point, and the point's end, wake the application.
      b.app()->nextTurn = 5;
      // nextTurn is set to 5 beforehand as a marker, and a wake-up resets it to 0. The digital row
      // sends the same true that was received, so setting the point is enough to wake the block.
      ComValue moved = analog ? Float(3.5f) : Bool(true);
      EXPECT_EQ(VirtualPoint_SetValue(p->point, &moved), 0);
      EXPECT_EQ(b.app()->nextTurn, 0u);
      b.app()->nextTurn = 5;
      // The peripheral lets go of the point before it is destroyed, so it is not left with a
      // dangling pointer. The marker is set again, so the 0 below comes from the point's end and
      // not from the new value.
      VirtualPoint* gone = p->point;
      p->point = nullptr;
      ASSERT_EQ(VirtualDevice_DestroyPoint(&io.device, &gone), 0);
      EXPECT_EQ(b.app()->nextTurn, 0u);
    }
    benches.clear();  // the block stops listening as it goes
    // Only rows that kept ticking still have their point here. A remaining watcher would mean that
    // the point refers to a block that is already gone.
    if (p->point) {
      VirtualPoint* point = p->point;
      p->point = nullptr;
      EXPECT_EQ(point->watcher, nullptr);
      ASSERT_EQ(VirtualDevice_DestroyPoint(&io.device, &point), 0);
    }
    Remove(p);
  }
}

}  // namespace
