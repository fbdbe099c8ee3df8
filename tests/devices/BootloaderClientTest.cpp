// The board firmware update client: heartbeats, the firmware list, the image checks and the
// exchange with the board, driven step by step with a chosen clock; images are built by the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/MD5.h"
#include "Libs/SystemTime.h"
#include "com/TLSClient.h"
#include "core/StateMachineWorker.h"
#include "devices/Hardware.h"
#include "devices/ZorbelBootloaderClient.h"
#include "tests/support/Capture.h"
#include "tests/support/Pty.h"
#include "tests/support/TestCA.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Most significant byte first, so 0x08004000 goes out as 08 00 40 00. The image fields and the
// heartbeat numbers both depend on this order.
void Put32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; i--) b.push_back((uint8_t)(v >> (8 * i)));
}
// The terminating zero is part of the field: "IOX" takes four bytes, and an empty text still takes
// one.
void PutText(Bytes& b, const std::string& t) {
  b.insert(b.end(), t.begin(), t.end());
  b.push_back(0);
}

// The defaults agree with those of Beat (model 4, "IOX", release "develop", and version 7 as the
// pinned target), so an untouched spec passes the checks after an untouched heartbeat. A test
// changes one field to make one check fail.
struct ImageSpec {
  std::string release = "develop", modelName = "IOX", build = "production";
  uint8_t modelId = 4;
  uint32_t fwVersion = 7;
  std::vector<Bytes> lines = {{1, 2, 3}, {4, 5}, {6, 7, 8, 9}};
  uint32_t start = 0x08004000, length = 0x1234;
  uint16_t crc = 0xBEEF;
};

// Lays an image out as a 16-byte MD5 digest, a 4-byte count of covered bytes, then those bytes.
// With the default spec 70 bytes are covered, 12 of them for the three lines with their length
// bytes, and the file is 90 bytes long. The digest is computed last over whatever the spec says,
// so an image with a wrong model or release still has a correct hash.
Bytes Image(const ImageSpec& s) {
  Bytes covered;
  Put32(covered, 1767225600u);
  PutText(covered, s.release);
  PutText(covered, s.modelName);
  PutText(covered, "io-firmware");
  covered.push_back(s.modelId);
  Put32(covered, s.fwVersion);
  PutText(covered, s.build);
  Put32(covered, (uint32_t)s.lines.size());
  for (const Bytes& l : s.lines) {
    // One byte holds the length, so a line in a spec may have at most 255 bytes.
    covered.push_back((uint8_t)l.size());
    covered.insert(covered.end(), l.begin(), l.end());
  }
  // The trailer after the last line: start, length and checksum. The client sends these ten bytes
  // back to the board in "Verify".
  Put32(covered, s.start);
  Put32(covered, s.length);
  covered.push_back((uint8_t)(s.crc >> 8));
  covered.push_back((uint8_t)s.crc);
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, covered.data(), covered.size());
  Bytes file(16);
  MD5_Final(file.data(), &ctx);
  // The count covers neither the digest nor itself, so covered data starts at offset 20 of the
  // file.
  Put32(file, (uint32_t)covered.size());
  file.insert(file.end(), covered.begin(), covered.end());
  return file;
}

// Replaces a file that is already there. The assertion returns from this helper only; the calling
// test runs on after a failed open.
void WriteFile(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}
bool Exists(const std::string& path) { return File_Exist(path.c_str()); }

// Tests fill this by position, so the order of the fields matters: {1, 1, 4, "IOX", 3, 0, 6, 1,
// ""} is version 1, mode 1, model 4, hardware 3, no beta, firmware 6, target 1 and an empty
// release.
struct Beat {
  uint8_t version = 1, mode = 2, modelId = 4;
  std::string name = "IOX";
  uint8_t hwVersion = 3, beta = 0;
  uint32_t firmware = 6, target = 7;
  std::string release = "develop";
};

// Plays both the board and the clock. Receive and Heartbeat hand the client what a board would
// say, Pull collects what the client would send, and Step gives it one pass of work. All of them
// use the same `now`, so timeouts of seconds or days pass without waiting.
class BootloaderClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ZorbelBootloaderClient_Initialize("HW", "https://127.0.0.1:1/VexaController/firmware2", nullptr, nullptr,
                                                &info, &client),
              0);
  }
  void TearDown() override { ZorbelBootloaderClient_Dispose(client); }

  // Delivers a board message at the current time without moving the clock or running Work. A state
  // change seen straight after it was made by the message itself.
  void Receive(const char* method, const Bytes& body = {}) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_NONE, -1);
    m.function.type = m.method.type = ComValue_Type_STRING;
    ComValue_SetString(&m.function, ZORBELBOOTLOADER_FUNCTION, 1);
    ComValue_SetString(&m.method, method, 1);
    Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
    ZorbelBootloaderClient_MessageReceived(client, &m, now);
    ComMessage_Dispose(&m);
  }
  void Heartbeat(const Beat& b) {
    Bytes body = {b.version, b.mode, b.modelId};
    PutText(body, b.name);
    body.push_back(b.hwVersion);
    body.push_back(b.beta);
    Put32(body, b.firmware);
    // Only firmware mode carries a target and a release. In the other modes the body ends after
    // the firmware number, and those two fields of the Beat are not sent.
    if (b.mode == 2) {
      Put32(body, b.target);
      PutText(body, b.release);
    }
    Receive("Heartbeat", body);
  }
  // What the client sends on a pull: "" for nothing, else the method; the body in *body.
  std::string Pull(Bytes* body = nullptr) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_NONE, -1);
    std::string method;
    // Asking for a message can also change the state: after "Erase" is handed out the client is in
    // Erasing. When nothing is due, *body keeps its earlier content.
    if (ZorbelBootloaderClient_NextMessage(client, &m, now) == 1) {
      EXPECT_STREQ(m.function.payload.STRING, "ZRB-BTL");
      EXPECT_STREQ(m.channel.payload.STRING, "BTL");
      EXPECT_EQ(m.highSpeed, 1);
      method = m.method.payload.STRING;
      // Copied here because the message is disposed of before the function returns.
      if (body) body->assign(m.body.data, m.body.data + m.body.length);
    }
    ComMessage_Dispose(&m);
    return method;
  }
  // Moves the clock first, then runs a single pass, so Step(500) is one pass seen 500 ms later and
  // not many small ones.
  void Step(uint64_t ms = 1) {
    now += ms;
    ZorbelBootloaderClient_Work(client, now);
  }
  int State() const { return client->state; }
  // Overwrites client->firmware as a side effect, since the path is built from it and from the
  // board data in info. Call it after the heartbeat that fills info, or the path belongs to
  // another board.
  std::string LocalPath(uint32_t firmware) {
    client->firmware = firmware;
    return ZorbelBootloaderClient_GetOWFPath(client, &info);
  }
  // A pinned heartbeat for version 7 with a valid local image, run up to the first "Erase".
  void StartPinned(const ImageSpec& spec = {}) {
    Heartbeat(Beat{});
    WriteFile(LocalPath(7), Image(spec));
    Step();  // Starting -> Parse
    // One pass is enough because the small image fits into a single read step; larger images stay
    // in Parse for several.
    Step();  // Parse -> Erase
    ASSERT_EQ(State(), ZorbelBootloaderClient_State_Erase);
  }

  // Shared with the client, which holds a pointer to it: heartbeats fill it, the checks compare
  // images with it, and tests both preset and read it. It has to outlive the client, which
  // TearDown disposes of first.
  HWInfo info{};
  ZorbelBootloaderClient* client = nullptr;
  // Starts well above zero, so a retryAt of 0 lies in the past and holds nothing back.
  uint64_t now = 1000000;
};

TEST_F(BootloaderClientTest, HeartbeatsStartAnUpdateOnlyWhenOneIsDue) {
  struct {
    const char* name;
    Beat beat;
    int after;  // the state after the heartbeat and one step
  } cases[] = {
      {"bootloader mode, whatever the target", {1, 1, 4, "IOX", 3, 0, 6, 1, ""}, ZorbelBootloaderClient_State_GetLatest},
      {"firmware mode, target 1: disabled", {1, 2, 4, "IOX", 3, 0, 6, 1, "develop"}, ZorbelBootloaderClient_State_Idle},
      {"pinned 7 running 7", {1, 2, 4, "IOX", 3, 0, 7, 7, "develop"}, ZorbelBootloaderClient_State_Idle},
      {"pinned 7 running 6", {1, 2, 4, "IOX", 3, 0, 6, 7, "develop"}, ZorbelBootloaderClient_State_Parse},
      {"latest", {1, 2, 4, "IOX", 3, 0, 6, 0, "develop"}, ZorbelBootloaderClient_State_GetLatest},
      {"version 2 is ignored", {2, 2, 4, "IOX", 3, 0, 6, 0, "develop"}, ZorbelBootloaderClient_State_Idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client is reused for all rows, so its state and the board data are put back by hand
    // before each heartbeat.
    client->state = ZorbelBootloaderClient_State_Idle;
    info = HWInfo{};
    info.target = 1;  // what the settings said before
    Heartbeat(c.beat);
    Step();
    EXPECT_EQ(State(), c.after);
  }
  // The value comes from the pinned rows. The "latest" row has no version to install yet and the
  // version 2 heartbeat is dropped, so the 7 is still there after the loop.
  EXPECT_EQ(client->firmware, 7u) << "the pinned target is the version to install";
  // Bootloader mode: release "stable", the target the one last known.
  Heartbeat({1, 1, 9, "IOY", 3, 1, 5, 0, ""});
  EXPECT_EQ(info.modelId, 9);
  EXPECT_TRUE(info.beta);
  EXPECT_STREQ(info.release, "stable");
  // The 1 was set at the top of the last loop round. That round's heartbeat was ignored and this
  // one carried no target, so nothing has replaced it.
  EXPECT_EQ(info.target, 1u) << "kept from the settings";
  // The client has already left Idle here, yet info still follows the heartbeat: board data is
  // refreshed even when no new update can start.
  Heartbeat({1, 5, 9, "IOY", 3, 1, 5, 0, ""});
  EXPECT_EQ(info.mode, 0) << "a mode above 3 counts as 0";
}

TEST_F(BootloaderClientTest, ABootloaderWithUpdatesDisabledReturnsToIdle) {
  info.target = 1;
  Heartbeat({1, 1, 4, "IOX", 3, 0, 6, 0, ""});
  EXPECT_EQ(State(), ZorbelBootloaderClient_State_Starting);
  CaptureStdout();
  // The first pass goes from Starting to GetLatest. Only the second one looks at the target of 1,
  // logs the message and gives up, which is why the row with the same target in the previous test
  // still ends in GetLatest.
  Step();
  Step();
  std::string log = CapturedStdout();
  EXPECT_NE(log.find("Firmware update disabled."), std::string::npos) << log;
  EXPECT_EQ(State(), ZorbelBootloaderClient_State_Idle);
}

// Feeds list bodies straight to the client as if a request had just ended. Names are compared as
// numbers, so 12 beats 3 although "3" sorts after "12" as text. Directories, other extensions and
// names without a number do not count, and a highest number of 0 means there is nothing to
// install.
TEST_F(BootloaderClientTest, TheListYieldsTheHighestFirmwareFile) {
  struct {
    const char* name;
    const char* body;
    uint32_t target, running;
    uint8_t mode;
    int state;
    uint32_t firmware, error;
  } cases[] = {
      {"3, 12, x.ofw and a directory 20",
       R"({"list":[{"name":"3.ofw","dir":false},{"name":"12.ofw","dir":false},{"name":"x.ofw","dir":false},)"
       R"({"name":"20.ofw","dir":true},{"name":"40.bin","dir":false},{"name":"50.ofw.bak","dir":false}]})",
       0, 6, 2, ZorbelBootloaderClient_State_Parse, 12, 0},
      {"already running the latest", R"({"list":[{"name":"12.ofw","dir":false}]})", 0, 12, 2,
       ZorbelBootloaderClient_State_Idle, 12, 0},
      {"bootloader mode installs it anyway", R"({"list":[{"name":"12.ofw","dir":false}]})", 0, 12, 1,
       ZorbelBootloaderClient_State_Parse, 12, 0},
      {"nothing above zero", R"({"list":[{"name":"0.ofw","dir":false}]})", 0, 6, 2, ZorbelBootloaderClient_State_Idle,
       0, 0},
      {"no list", R"({"files":[]})", 0, 6, 2, ZorbelBootloaderClient_State_ERROR, 0, 6},
      {"not JSON", "<html>", 0, 6, 2, ZorbelBootloaderClient_State_ERROR, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, as the expected values include what the client leaves alone: text that
    // is not JSON ends in ERROR with the code still 0, while JSON without a list sets 6.
    client->firmware = 0;
    client->error = 0;
    client->state = ZorbelBootloaderClient_State_GettingLatest;
    info.target = c.target;
    info.firmwareVersion = c.running;
    info.mode = c.mode;
    // Called without Work, so the state checked next is the direct result of the list.
    ZorbelBootloaderClient_ListReceived(client, c.body, (uint32_t)strlen(c.body));
    EXPECT_EQ(State(), c.state);
    EXPECT_EQ(client->firmware, c.firmware);
    EXPECT_EQ(client->error, c.error);
  }
}

TEST_F(BootloaderClientTest, AValidImageIsProgrammedLineByLineVerifiedAndTheBoardRestarted) {
  StartPinned();
  EXPECT_TRUE(ZorbelBootloaderClient_Busy(client));
  EXPECT_EQ(Pull(), "Erase");
  EXPECT_EQ(Pull(), "") << "not before 500 ms";
  // Exactly 500 ms after the first send is already enough for a repeat.
  now += 500;
  EXPECT_EQ(Pull(), "Erase");
  Receive("Erased");
  Step();  // InitProgram -> Program
  const std::vector<Bytes> lines = ImageSpec{}.lines;
  for (size_t i = 0; i < lines.size(); i++) {
    Bytes body;
    ASSERT_EQ(Pull(&body), "Program") << i;
    Buffer b;
    // Buffer_Set only attaches the bytes. The write position has to be moved to their end before
    // the reads below find anything available.
    Buffer_Set(&b, body.data(), (uint32_t)body.size());
    Buffer_ForwardWrite(&b, (uint32_t)body.size());
    float progress = -1;
    uint8_t length = 0;
    ASSERT_EQ(Buffer_ReadFloat(&b, &progress), 0);
    ASSERT_EQ(Buffer_ReadUInt8(&b, &length), 0);
    // Progress counts the lines already confirmed, so the three lines carry 0, 33.3 and 66.7; 100
    // is not sent with a line.
    EXPECT_FLOAT_EQ(progress, 100.0f * (float)i / (float)lines.size());
    // After the 4-byte float and the length byte, what remains must be the line itself. For the
    // first line the body is 4 + 1 + 3 = 8 bytes.
    EXPECT_EQ(Bytes(b.readPtr, b.readPtr + b.available), lines[i]);
    EXPECT_EQ(length, lines[i].size());
    if (i == 1) {  // an unanswered line goes again, unchanged
      Bytes again;
      now += 500;
      ASSERT_EQ(Pull(&again), "Program");
      EXPECT_EQ(again, body);
    }
    // This answer is what moves the client on to the next line. Without it the same line is
    // repeated, as the second round shows.
    Receive("Programmed");
  }
  // This pull sends nothing but does work: it finds no line left and moves the client to Verify.
  // The next pull then sends the request.
  EXPECT_EQ(Pull(), "") << "the trailer is all that is left";
  EXPECT_EQ(State(), ZorbelBootloaderClient_State_Verify);
  Bytes verify, again;
  ASSERT_EQ(Pull(&verify), "Verify");
  EXPECT_EQ(verify, (Bytes{0x08, 0x00, 0x40, 0x00, 0, 0, 0x12, 0x34, 0xBE, 0xEF}));
  now += 500;
  ASSERT_EQ(Pull(&again), "Verify");
  EXPECT_EQ(again, verify);
  Receive("Verified");
  // Verification is what clears the attempt counter, not the end of programming, so a board that
  // programs but does not verify still counts towards the halt.
  EXPECT_EQ(client->attempts, 0u);
  EXPECT_EQ(Pull(), "Reboot");
  Step();
  Step(ZORBELBOOTLOADER_STATE_MS);
  EXPECT_EQ(State(), ZorbelBootloaderClient_State_Idle);
  EXPECT_FALSE(ZorbelBootloaderClient_Busy(client));
  EXPECT_TRUE(Exists(LocalPath(7))) << "a good image is kept";
}

// Each row spoils one thing in an otherwise good image. The first two break the digest; the others
// hash correctly and fail on their content, with the image's value named first in the log and the
// board's second. In both kinds the file is deleted, so the next attempt cannot find the same bad
// copy.
TEST_F(BootloaderClientTest, ABadImageIsRemovedAndDownloadedAgain) {
  struct {
    const char* name;
    ImageSpec spec;
    int damage;  // byte to flip, or -1
    const char* log;
  } cases[] = {
      {"digest off by one bit", {}, 3, "ZorbelBootloaderClient: Hash error!"},
      {"covered byte changed", {}, 40, "ZorbelBootloaderClient: Hash error!"},
      {"another model id", {.modelId = 9}, -1, "Model ID mismatch! 9 != 4"},
      {"another model", {.modelName = "IOZ"}, -1, "Model name mismatch! IOZ != IOX"},
      {"another release", {.release = "stable"}, -1, "Release mismatch! stable != develop"},
      {"a beta build for a production board", {.build = "beta"}, -1, "Build mismatch! beta != production"},
      {"no lines", {.lines = {}}, -1, "Failed to read data from update file!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client->state = ZorbelBootloaderClient_State_Idle;
    // Without this reset the second row would get the longer second wait instead of 60000 ms.
    client->failures = 0;
    client->retryAt = 0;
    Bytes image = Image(c.spec);
    // Byte 3 lies in the stored digest. Byte 40 is covered byte 20, inside the text "io-firmware",
    // and shows that the hash is checked over the content too.
    if (c.damage >= 0) image[(size_t)c.damage] ^= 1;
    Heartbeat(Beat{});
    WriteFile(LocalPath(7), image);
    Step();
    CaptureStdout();
    Step();
    std::string log = CapturedStdout();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_NE(log.find("Removing file and downloading it again."), std::string::npos) << log;
    // Not at once: the next heartbeat after the first wait starts the download.
    EXPECT_EQ(State(), ZorbelBootloaderClient_State_Idle);
    EXPECT_EQ(client->retryAt, now + 60000);
    EXPECT_FALSE(Exists(LocalPath(7)));
  }
  // A truncated file counts as a bad image; a missing one is simply downloaded.
  WriteFile(LocalPath(7), Bytes(10, 0));
  client->state = ZorbelBootloaderClient_State_Parse;
  Step();
  EXPECT_EQ(State(), ZorbelBootloaderClient_State_Idle);
  client->state = ZorbelBootloaderClient_State_Parse;
  Step();
  EXPECT_EQ(State(), ZorbelBootloaderClient_State_DownloadFirmware);
}

// An endpoint that keeps serving a bad image gets three more tries after growing waits, then one
// a day; a heartbeat before the time starts nothing.
TEST_F(BootloaderClientTest, AFailingImageIsTriedAgainAfterGrowingWaitsThenOnceADay) {
  const uint64_t waits[] = {60000, 600000, 3600000, 86400000, 86400000};
  Bytes bad = Image(ImageSpec{});
  bad[3] ^= 1;
  // Each round fails once and then tests both sides of the wait. After a failure at time T with a
  // wait of 60000, a heartbeat at T + 59999 starts nothing, and the one at T + 60000, at the top
  // of the next round, does.
  for (uint64_t wait : waits) {
    SCOPED_TRACE(wait);
    Heartbeat(Beat{});
    ASSERT_EQ(State(), ZorbelBootloaderClient_State_Starting);
    // Written anew in each round because the failed check has deleted the file.
    WriteFile(LocalPath(7), bad);  // as the download would leave it
    Step();  // Starting -> Parse
    Step();  // the check fails
    ASSERT_EQ(State(), ZorbelBootloaderClient_State_Idle);
    EXPECT_EQ(client->retryAt, now + wait);
    Step(wait - 1);
    Heartbeat(Beat{});
    EXPECT_EQ(State(), ZorbelBootloaderClient_State_Idle);
    Step(1);
  }
  // An image that checks out ends the waits.
  Heartbeat(Beat{});
  WriteFile(LocalPath(7), Image(ImageSpec{}));
  Step();
  Step();
  EXPECT_EQ(State(), ZorbelBootloaderClient_State_Erase);
  // A successful check is enough to clear the failures; the board need not have been programmed.
  EXPECT_EQ(client->failures, 0u);
}

// The image is read a step at a time, hashed as it comes, and one larger than the board's flash
// is refused before any of it is read.
TEST_F(BootloaderClientTest, TheImageIsCheckedInStepsAndItsSizeIsBounded) {
  ImageSpec big;
  big.lines.assign(3000, Bytes(200, 0x5A));  // some 600 KiB: several read steps
  Heartbeat(Beat{});
  WriteFile(LocalPath(7), Image(big));
  Step();  // Starting -> Parse
  int steps = 0;
  // The limit of 100 passes ends the loop if the client gets stuck in Parse.
  while (State() == ZorbelBootloaderClient_State_Parse && steps < 100) {
    Step();
    steps++;
  }
  EXPECT_EQ(State(), ZorbelBootloaderClient_State_Erase);
  // A client that read the whole file in one pass would leave this loop with steps at 1.
  EXPECT_GE(steps, 600 * 1024 / (int)ZORBELBOOTLOADER_READ_STEP);
  EXPECT_EQ(client->lineCount, 3000u);

  client->state = ZorbelBootloaderClient_State_Idle;
  Heartbeat(Beat{});
  Bytes huge = Image(big);
  // One byte over the limit, padded with zeros. The digest and count in front are still those of
  // the smaller image, but the size is checked before they are read, as the empty image buffer
  // below confirms.
  huge.resize(ZORBELBOOTLOADER_MAX_IMAGE_BYTES + 1, 0);
  WriteFile(LocalPath(7), huge);
  Step();
  CaptureStdout();
  Step();
  std::string log = CapturedStdout();
  EXPECT_NE(log.find("the image is larger than the board's flash"), std::string::npos) << log;
  EXPECT_EQ(State(), ZorbelBootloaderClient_State_Idle);
  EXPECT_EQ(client->image.length, 0u);
  EXPECT_FALSE(Exists(LocalPath(7)));
}

// Lets the board stay silent and counts the repeats. Each round pulls once and then advances 100
// ms, so one pull in five gets an "Erase": at 0, 500 and so on up to 15000 ms, which makes 31 with
// both ends counted.
TEST_F(BootloaderClientTest, ABoardThatNeverAnswersTimesOutAfterFifteenSeconds) {
  StartPinned();
  int erases = 0;
  Step();
  for (uint64_t t = 0; t < 2 * ZORBELBOOTLOADER_STATE_MS; t += 100) {
    if (Pull() == "Erase") erases++;
    Step(100);
    // Leaves at the first change of state, so that the error state can be checked before another
    // pass moves on from it.
    if (State() != ZorbelBootloaderClient_State_Erasing) break;
  }
  EXPECT_EQ(erases, 31) << "every 500 ms for the 15 s that Erasing has";
  EXPECT_EQ(State(), ZorbelBootloaderClient_State_ERROR);
  EXPECT_EQ(client->error, 5u);
  Step();
  EXPECT_EQ(State(), ZorbelBootloaderClient_State_ERRORWAIT);
  EXPECT_FALSE(ZorbelBootloaderClient_Busy(client));
  Step();
  Step(ZORBELBOOTLOADER_STATE_MS);
  EXPECT_EQ(State(), ZorbelBootloaderClient_State_Idle);
}

// An attempt is counted when the board has erased and programming is about to start. The count
// survives the timeout and the return to Idle, and the fifth one goes to SPRCHALT where the first
// four reach Program.
TEST_F(BootloaderClientTest, TheFifthAttemptWithoutVerificationHalts) {
  for (int attempt = 1; attempt <= 5; attempt++) {
    SCOPED_TRACE(attempt);
    // Succeeds at once in each round: unlike a bad image, a board that timed out sets no waiting
    // time before the next heartbeat may start an update.
    StartPinned();
    EXPECT_EQ(Pull(), "Erase");
    Receive("Erased");
    Step();
    // The fifth pass has already halted the client, so the checks for Program and the timeout
    // below do not apply.
    if (attempt == 5) break;
    EXPECT_EQ(State(), ZorbelBootloaderClient_State_Program);
    EXPECT_EQ(client->attempts, (uint32_t)attempt);
    // The board stops answering: timeout, error, back to idle.
    Step();
    Step(ZORBELBOOTLOADER_STATE_MS);
    Step();
    Step();
    Step(ZORBELBOOTLOADER_STATE_MS);
    ASSERT_EQ(State(), ZorbelBootloaderClient_State_Idle);
  }
  EXPECT_EQ(State(), ZorbelBootloaderClient_State_SPRCHALT);
  Heartbeat(Beat{});
  Step(ZORBELBOOTLOADER_STATE_MS * 2);
  EXPECT_EQ(State(), ZorbelBootloaderClient_State_SPRCHALT) << "halted until the controller restarts";
}

// The board's name becomes part of a local path and of a URL. A separator, a ".." or a space makes
// the path come back empty, and the update ends in ERROR both for a pinned version, at Parse, and
// for the latest one, before a list is fetched.
TEST_F(BootloaderClientTest, BoardTextsThatCannotStandInAPathGetNoUpdate) {
  for (const char* name : {"../etc", "a/b", "IO X"}) {
    SCOPED_TRACE(name);
    client->state = ZorbelBootloaderClient_State_Idle;
    Beat beat;
    beat.name = name;
    Heartbeat(beat);
    EXPECT_STREQ(ZorbelBootloaderClient_GetOWFPath(client, &info), "");
    Step();  // Starting -> Parse
    Step();
    EXPECT_EQ(State(), ZorbelBootloaderClient_State_ERROR);
    beat.target = 0;  // latest: no list is asked for either
    client->state = ZorbelBootloaderClient_State_Idle;
    Heartbeat(beat);
    Step();
    Step();
    EXPECT_EQ(State(), ZorbelBootloaderClient_State_ERROR);
  }
}

// An answer counts only in the state that waits for it. Otherwise a late "Verified" could end an
// update whose first "Erase" has not yet been sent.
TEST_F(BootloaderClientTest, AnswersOutOfTurnAreIgnored) {
  Receive("Erased");
  Receive("Programmed");
  Receive("Verified");
  Receive("Unknown");
  EXPECT_EQ(State(), ZorbelBootloaderClient_State_Idle);
  StartPinned();
  Receive("Verified");
  EXPECT_EQ(State(), ZorbelBootloaderClient_State_Erase);
  Heartbeat(Beat{});  // not idle: nothing restarts
  EXPECT_EQ(State(), ZorbelBootloaderClient_State_Erase);
}

// Needs no client, so it stands outside the fixture. Mode 2 must print as a word and the flag as
// True, not as numbers.
TEST(BootloaderHWInfo, PrintShowsEveryField) {
  HWInfo info{};
  info.mode = 2;
  info.modelId = 4;
  snprintf(info.modelName, sizeof(info.modelName), "IOX");
  info.beta = true;
  info.firmwareVersion = 6;
  snprintf(info.release, sizeof(info.release), "develop");
  CaptureStdout();
  ZorbelBootloader_HWInfo_Print(&info);
  std::string log = CapturedStdout();
  for (const char* line : {"mode: Firmware", "modelID: 4", "modelName: \"IOX\"", "hwBeta: True", "fwVersion: 6",
                           "fwRelease: develop"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  ZorbelBootloader_HWInfo_Clear(&info);
  EXPECT_EQ(info.modelId, 0);
}

#ifdef VEXA_WEBSERVICE_STANDIN
// Against the web-service stand-in over HTTPS: the list names 3, 12, a directory 20 and a file
// x.ofw; version 12 is fetched into the folder "HW", checks out and is offered to the board.
TEST(BootloaderClientHttps, TheLatestImageIsListedDownloadedCheckedAndErasingStarts) {
  ASSERT_TRUE(TestCA::Make()) << "openssl could not make the test CA";
  TLSClient_SetDefaultCABundle(TestCA::Path("ca.pem").c_str());
  StateMachineWorker_Initialize();
  const std::string folder = "fw/IOX/v4/production/develop";
  ASSERT_EQ(Folder_CreateRecursive(folder.c_str()), 0);
  ImageSpec spec;
  spec.fwVersion = 12;
  WriteFile(folder + "/12.ofw", Image(spec));
  // This image says version 7 inside but is called 3. It does no harm because the choice is made
  // by file name, and 12 is higher.
  WriteFile(folder + "/3.ofw", Image(ImageSpec{}));
  WriteFile(folder + "/x.ofw", Bytes{1});
  // A directory with a valid firmware name and the highest number, which must lose because it is a
  // directory.
  ASSERT_EQ(Folder_CreateRecursive((folder + "/20.ofw").c_str()), 0);

  PtyProcess web;
  ASSERT_TRUE(web.Start(VEXA_WEBSERVICE_STANDIN, {VEXA_WEBSERVICE_STANDIN, "--cert", TestCA::Path("localhost.pem"),
                                                  "--key", TestCA::Path("localhost.key"), "--firmware", "fw"}));
  const std::string ready = "listening on port ";
  // Waiting for the line end as well makes sure that all digits of the port have arrived before
  // they are parsed.
  ASSERT_TRUE(web.WaitFor(ready, 5000) && web.WaitFor("\n", 5000));
  const std::string& out = web.Output();
  const int port = (int)strtoul(out.c_str() + out.find(ready) + ready.size(), nullptr, 10);
  const std::string base = "https://localhost:" + std::to_string(port) + ZORBELBOOTLOADER_URL_PATH;

  HWInfo info{};
  ZorbelBootloaderClient* client = nullptr;
  ASSERT_EQ(ZorbelBootloaderClient_Initialize("HW", base.c_str(), nullptr, nullptr, &info, &client), 0);
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_NONE, -1);
  m.function.type = m.method.type = ComValue_Type_STRING;
  ComValue_SetString(&m.method, "Heartbeat", 1);
  Bytes body = {1, 2, 4};
  PutText(body, "IOX");
  body.insert(body.end(), {3, 0});
  Put32(body, 6);
  // Target 0 asks for the latest version, which sends the client to the list first.
  Put32(body, 0);
  PutText(body, "develop");
  Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
  // Real time from here on, since a real transfer takes place. The passes below must use the same
  // clock.
  ZorbelBootloaderClient_MessageReceived(client, &m, SystemMonotonicMS(nullptr));
  ComMessage_Dispose(&m);

  const uint64_t end = SystemMonotonicMS(nullptr) + 20000;
  // Relies on the order of the states: ERROR and those after it end the loop early, so a failure
  // shows at once and not after 20 seconds.
  while (client->state != ZorbelBootloaderClient_State_Erase && client->state < ZorbelBootloaderClient_State_ERROR &&
         SystemMonotonicMS(nullptr) < end) {
    uint64_t now = SystemMonotonicMS(nullptr);
    ZorbelBootloaderClient_Work(client, now);
    // Run in the same loop and thread as the client, so neither waits for the other.
    StateMachineWorker_Work(&now);
  }
  EXPECT_EQ(client->state, ZorbelBootloaderClient_State_Erase);
  EXPECT_EQ(client->firmware, 12u);
  EXPECT_TRUE(web.WaitFor("request: /VexaController/firmware2/IOX/v4/production/develop/?json=true", 2000));
  EXPECT_TRUE(web.WaitFor("request: /VexaController/firmware2/IOX/v4/production/develop/12.ofw", 2000));
  // The local copy has a flat name that joins model, id, release and version, and uses "stable"
  // where the address has "production".
  EXPECT_TRUE(Exists("HW/IOX_v4_stable_develop_12.ofw"));
  // Taken down in the reverse order of setup: the client, then the worker, then the CA bundle, so
  // that later tests do not inherit the test CA.
  ZorbelBootloaderClient_Dispose(client);
  StateMachineWorker_Dispose();
  TLSClient_SetDefaultCABundle(nullptr);
}
#endif

}  // namespace
