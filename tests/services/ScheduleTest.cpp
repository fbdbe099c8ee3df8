/*
 * Drives a schedule collection against files on disk and a clock the tests set by hand. A test
 * typically stores a JSON document with Put, opens the schedule with Open, moves time with WallAt
 * and Second, and then checks the schedule's fields, the rewritten document and the event log.
 * Document and log are both named after the uuid SU, so a prepared document has to be in place
 * before the schedule is opened. The first run of the collection's task switches nothing, which is
 * why tests call wSchedulesV2_Work once before their first Second.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Libs/File.h"
#include "Libs/WAllocator.h"
#include "services/wScheduleV2.h"
#include "tests/services/ScheduleItemFixture.h"

namespace {

#define SU "5d2c1b0a-9e8f-4a7b-8c6d-5e4f3a2b1c0d"
#define I1 "11111111-1111-4111-8111-111111111111"
#define I2 "22222222-2222-4222-8222-222222222222"
#define I3 "33333333-3333-4333-8333-333333333333"

using Names = char[WSCHEDULEV2_OUTPUTS][WSCHEDULEV2_OUTPUT_NAME + 1];

// An item that runs every day in the window, naming the outputs (a JSON array body).
std::string Daily(const char* id, const char* window, const char* outputs, const char* extra = "") {
  // The window must have the form "HH:MM:SS-HH:MM:SS". In "08:00:00-10:00:00" the first 8
  // characters are the start, the dash at index 8 is skipped, and the end begins at index 9.
  const std::string w(window);
  // The title is "T" plus the first character of the id, so I1 gives "T1". Extra text has to end
  // with a comma, because "outputs" follows it directly.
  return std::string("{\"uuid\":\"") + id + "\",\"title\":\"T" + id[0] + "\",\"startDate\":\"2025-03-01\"," + extra +
         "\"outputs\":[" + outputs + "],\"repeat\":{\"type\":\"week\",\"every\":1,\"days\":[\"all\"],\"time\":[{\"start\":\"" +
         w.substr(0, 8) + "\",\"end\":\"" + w.substr(9) + "\"}]}}";
}

// The items are pasted in as they are: callers supply the commas between them and can also pass an
// item that the loader must refuse.
std::string Document(const std::string& items, const char* outputs = "\"Fan\",\"Pump\",\"\",\"\",\"\",\"\",\"\",\"\"") {
  return "{\"version\":2,\"uuid\":\"" SU "\",\"name\":\"Doc\",\"outputs\":[" + std::string(outputs) + "],\"items\":[" +
         items + "]}";
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be loaded reads as an empty string, so comparing with "" does not tell an
  // absent file from an empty one.
  char* text = File_LoadString(path.c_str());
  std::string s = text ? text : "";
  WAllocator_Free(text);
  return s;
}

class ScheduleTest : public ScheduleItemTest {
 protected:
  void SetUp() override {
    ScheduleItemTest::SetUp();
    ASSERT_EQ(wSchedulesV2_Initialize(WSCHEDULESV2_FOLDER, &collection_), 0);
  }
  void TearDown() override {
    // The collection is disposed of before the base fixture is torn down, in the reverse order of
    // SetUp.
    wSchedulesV2_Dispose(collection_);
    ScheduleItemTest::TearDown();
  }
  static void Put(const std::string& text) {
    // Mode "wb" truncates, so a later Put replaces the whole document, and it writes the bytes
    // unchanged, so Stored() can be compared with the text that was put.
    FILE* f = fopen(WSCHEDULESV2_FOLDER "/" SU ".json", "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  static std::string Stored() { return ReadFile(WSCHEDULESV2_FOLDER "/" SU ".json"); }
  static std::string Events() { return ReadFile(WSCHEDULESV2_FOLDER "/" SU ".events"); }
  // The result is 0 for a schedule opened now, 1 for one the collection already holds and -1 when
  // the opening fails.
  int Open(wScheduleV2** out, const char* uuidText = SU) {
    // The remaining names are zero-filled and appear as "" in a new document. Both the names and
    // "App/Sched" matter only if no stored document supplies its own.
    Names names = {"Fan", "Heater"};
    return wSchedulesV2_OpenOrCreate(collection_, uuidText, "App/Sched", names, out);
  }
  // One second of the collection at the local wall time.
  void Second(const char* local) {
    WallAt(local);
    // Monotonic time advances one second per call whatever the wall time does, so a test can jump
    // from 08:30 to 09:30 within one run of the task.
    mono_ += 1000;
    wSchedulesV2_Work(collection_->task, mono_);
  }

  wSchedulesV2* collection_ = nullptr;
  uint64_t mono_ = 50000;
};

TEST_F(ScheduleTest, ANewScheduleWritesItsDocumentAndIsFoundAgain) {
  wScheduleV2* s = nullptr;
  ASSERT_EQ(Open(&s), 0);
  EXPECT_EQ(Stored(), "{\"version\":2,\"uuid\":\"" SU "\",\"name\":\"App/Sched\",\"value\":{\"enabled\":false,\"unit\":"
                      "\"\",\"max\":0.0000,\"min\":0.0000},\"outputs\":[\"Fan\",\"Heater\",\"\",\"\",\"\",\"\",\"\",\"\"],"
                      "\"items\":[]}");
  wScheduleV2* again = nullptr;
  EXPECT_EQ(Open(&again), 1);
  EXPECT_EQ(again, s);
  // An upper-case text names the same document, so it finds the same schedule.
  std::string upper = SU;
  for (char& c : upper) c = (char)toupper(c);
  EXPECT_EQ(Open(&again, upper.c_str()), 1);
  EXPECT_EQ(again, s);
  wSchedulesV2_RemoveSchedule(collection_, s);
  // Here 1 means not found: removal takes the schedule out of the collection but leaves its file.
  EXPECT_EQ(wSchedulesV2_GetSchedule(collection_, SU, &again), 1);
  EXPECT_NE(Stored(), "");  // the document stays
}

// Both entries with I1 are valid on their own. The first one is kept, so the 11:00 window of the
// second must be gone from the rewritten document.
TEST_F(ScheduleTest, TheDocumentsNamesAndItemsWinAndBadItemsAreDropped) {
  Put(Document(Daily(I1, "08:00:00-10:00:00", "\"Fan\"") + "," + Daily(I1, "11:00:00-12:00:00", "\"Fan\"") +
               ",{\"uuid\":\"" I2 "\",\"title\":\"no start date\"}"));
  wScheduleV2* s = nullptr;
  ASSERT_EQ(Open(&s), 0);
  EXPECT_STREQ(s->name.str, "Doc");
  EXPECT_STREQ(s->outputs[0].name, "Fan");
  EXPECT_STREQ(s->outputs[1].name, "Pump");
  EXPECT_EQ(s->items.count, 1);
  // Written back at once without the repeated and the refused item.
  const std::string stored = Stored();
  EXPECT_NE(stored.find(I1), std::string::npos);
  EXPECT_EQ(stored.find("11:00:00"), std::string::npos);
  EXPECT_EQ(stored.find(I2), std::string::npos);
  EXPECT_NE(stored.find("\"outputs\":[\"Fan\",\"Pump\""), std::string::npos);
}

// The cases are an unsupported version, text cut off in the middle and a root that is not an
// object. The file must stay byte for byte the same, since writing an empty schedule over it would
// lose the user's data.
TEST_F(ScheduleTest, UnusableDocumentsFailTheOpeningAndStayUnchanged) {
  const std::string cases[] = {
      "{\"version\":3,\"uuid\":\"" SU "\",\"name\":\"x\",\"items\":[]}",
      "{\"version\":2,\"uuid\":",
      "[1,2]",
  };
  for (const std::string& text : cases) {
    Put(text);
    wScheduleV2* s = nullptr;
    EXPECT_EQ(Open(&s), -1) << text;
    EXPECT_EQ(Stored(), text);
    EXPECT_EQ(collection_->schedules.count, 0);
  }
  // Without "version" the document is read (as version 0).
  Put("{\"uuid\":\"" SU "\",\"name\":\"Old\",\"items\":[]}");
  wScheduleV2* s = nullptr;
  ASSERT_EQ(Open(&s), 0);
  EXPECT_STREQ(s->name.str, "Old");
}

// The document reader fails with the given result, as wString_ReadFromFile would.
int g_readFailure = 0;
// The reader is a plain function pointer and cannot carry state, so the result to return travels
// through g_readFailure.
int FailingReader(wString*, const char*, uint32_t) { return g_readFailure; }
struct ReaderFails {
  explicit ReaderFails(int result) {
    g_readFailure = result;
    wScheduleV2_SetDocumentReader(FailingReader);
  }
  // Runs at the end of the scope, also when an ASSERT or a continue leaves it early, so the
  // failing reader does not leak into the next case or test.
  ~ReaderFails() { wScheduleV2_SetDocumentReader(nullptr); }
};

// The reader's result alone does not decide: -1 and -2 each appear once with a document on disk,
// which must be kept, and once without content, which may be replaced. A change that looks only at
// the code would overwrite a document that was merely unreadable for a moment.
TEST_F(ScheduleTest, OnlyAnAbsentDocumentIsReplacedAndOneThatCannotBeReadIsReadAgainLater) {
  const std::string document = Document(Daily(I1, "08:00:00-10:00:00", "\"Fan\""));
  struct Case {
    const char* name;
    int readResult;      // of the reader: -1 not opened, -2 empty or no memory, -3 read error, -4 time-out
    const char* stored;  // the file before; none: no file
    bool replaced;       // an empty schedule is written
  } cases[] = {
      {"no memory for the text", -2, "doc", false},
      {"not opened", -1, "doc", false},
      {"read error", -3, "doc", false},
      {"time-out", -4, "doc", false},
      {"absent", -1, nullptr, true},
      {"empty", -2, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove(WSCHEDULESV2_FOLDER "/" SU ".json");
    // "doc" is just a marker for the full document. An empty string leads to an empty file and a
    // null pointer to no file, which is why the previous case's file is removed first.
    const std::string before = c.stored && *c.stored ? document : "";
    if (c.stored) Put(before);
    wScheduleV2* s = nullptr;
    {
      ReaderFails fails(c.readResult);
      ASSERT_EQ(Open(&s), 0);
      EXPECT_EQ(s->loadPending, c.replaced ? 0 : 1);
      if (c.replaced) {
        EXPECT_NE(Stored().find("\"items\":[]"), std::string::npos) << Stored();
        wSchedulesV2_RemoveSchedule(collection_, s);
        continue;
      }
      EXPECT_EQ(Stored(), before);
      // While it cannot be read: nothing runs, nothing is written, however it is asked to.
      WallAt("2025-03-03 08:30:00");
      // This run only arms the task. Without it the following Second would leave the outputs off
      // anyway and prove nothing about the pending load.
      wSchedulesV2_Work(collection_->task, mono_);
      Second("2025-03-03 08:30:00");
      EXPECT_EQ(s->outputBits, 0);
      EXPECT_EQ(s->hasNext, 0);
      const char* data = "{\"version\":2,\"name\":\"Other\"}";
      json_value* json = json_parse(data, strlen(data));
      // Changing and saving are both refused while the load is pending, because either would write
      // an incomplete schedule over the document.
      EXPECT_EQ(wScheduleV2_SetData(s, json), -3);
      json_value_free(json);
      EXPECT_EQ(wScheduleV2_Save(s), -4);
      EXPECT_EQ(Stored(), before);
    }
    // Readable again: the next second reads it, the one after runs its items.
    Second("2025-03-03 08:30:01");
    EXPECT_EQ(s->loadPending, 0);
    EXPECT_EQ(s->items.count, 1);
    Second("2025-03-03 08:30:02");
    EXPECT_EQ(s->outputBits, 0x1);
    // The items came from the file, and the file still holds them after the failed reads.
    EXPECT_NE(Stored().find(I1), std::string::npos);
    wSchedulesV2_RemoveSchedule(collection_, s);
  }
}

// Bit i of outputBits stands for output i: Fan is 0x1, Pump is 0x2, and both together are 0x3.
TEST_F(ScheduleTest, FirstWorkOnlyArmsThenActiveItemsSwitchTheirOutputs) {
  Put(Document(Daily(I1, "08:00:00-10:00:00", "\"Fan\",\"Nothing\"") + "," +
               Daily(I2, "09:00:00-11:00:00", "\"Fan\",\"Pump\"")));
  wScheduleV2* s = nullptr;
  ASSERT_EQ(Open(&s), 0);
  WallAt("2025-03-03 08:30:00");
  wSchedulesV2_Work(collection_->task, mono_);
  EXPECT_EQ(s->outputBits, 0);
  EXPECT_EQ(s->hasNext, 0);
  Second("2025-03-03 08:30:00");
  EXPECT_EQ(s->outputBits, 0x1);  // "Nothing" names no output of the schedule
  EXPECT_EQ(s->active, 1);
  EXPECT_EQ(s->secondsToStart, 0);
  // From 08:30 to the end at 10:00 is 90 minutes, or 5400 seconds.
  EXPECT_EQ(s->secondsToEnd, 5400);
  Second("2025-03-03 09:30:00");
  EXPECT_EQ(s->outputBits, 0x3);
  Second("2025-03-03 10:00:00");
  EXPECT_EQ(s->outputBits, 0x3);  // the second item still holds Fan
  // A window's end is exclusive: at exactly 11:00:00 the second item has already let go of both
  // outputs.
  Second("2025-03-03 11:00:00");
  EXPECT_EQ(s->outputBits, 0);
  // The current item is the one whose next occurrence starts first. Items are compared in list
  // order with the occurrences they hold when compared, so the change shows a second later.
  Second("2025-03-03 11:00:01");
  int64_t start = 0, end = 0;
  const char* title = nullptr;
  ASSERT_EQ(wScheduleV2_GetCurrent(s, &start, &end, &title), 0);
  EXPECT_EQ(start, Local("2025-03-04 08:00:00"));
  EXPECT_STREQ(title, "T1");
  EXPECT_EQ(s->active, 0);
  // Tomorrow's 08:00 start of T1 comes before the 09:00 start of T2, so the countdown runs to T1.
  EXPECT_EQ(s->secondsToStart, Local("2025-03-04 08:00:00") - Local("2025-03-03 11:00:01"));
  const std::string events = Events();
  EXPECT_NE(events.find(",itemActivated," I2 "\r\n"), std::string::npos) << events;
  EXPECT_NE(events.find(",itemUnactivated," I1 "\r\n"), std::string::npos) << events;
  // With position 0, rfind can match only at the very beginning, which makes this a prefix check.
  EXPECT_EQ(events.rfind("1,", 0), 0u);
}

TEST_F(ScheduleTest, AnEndedItemIsRemovedLoggedAndTheDocumentRewritten) {
  // The end date counts from its midnight. After the window of 3 March the next would open on 4
  // March at 08:00, past that midnight, so no occurrence is left for I1.
  Put(Document(Daily(I1, "08:00:00-10:00:00", "\"Fan\"", "\"endDate\":\"2025-03-04\",") + "," +
               Daily(I3, "12:00:00-13:00:00", "\"Pump\"")));
  wScheduleV2* s = nullptr;
  ASSERT_EQ(Open(&s), 0);
  ASSERT_EQ(s->items.count, 2);
  WallAt("2025-03-03 09:00:00");
  wSchedulesV2_Work(collection_->task, mono_);
  Second("2025-03-03 09:00:00");
  EXPECT_EQ(s->outputBits, 0x1);
  Second("2025-03-03 10:00:00");  // the end date's midnight comes before the next window
  EXPECT_EQ(s->items.count, 1);
  EXPECT_EQ(Stored().find(I1), std::string::npos);
  EXPECT_NE(Stored().find(I3), std::string::npos);
  EXPECT_NE(Events().find(",itemEnded," I1 "\r\n"), std::string::npos);
  // One more second lets the current item be chosen again from what remains in the list.
  Second("2025-03-03 10:00:01");
  int64_t start = 0, end = 0;
  const char* title = nullptr;
  ASSERT_EQ(wScheduleV2_GetCurrent(s, &start, &end, &title), 0);
  EXPECT_EQ(start, Local("2025-03-03 12:00:00"));
}

TEST_F(ScheduleTest, APausedScheduleHoldsItsItemsAndCatchesUpAfterwards) {
  Put(Document(Daily(I1, "08:00:00-10:00:00", "\"Fan\"")));
  wScheduleV2* s = nullptr;
  ASSERT_EQ(Open(&s), 0);
  WallAt("2025-03-03 07:00:00");
  wSchedulesV2_Work(collection_->task, mono_);
  Second("2025-03-03 07:00:00");
  ASSERT_EQ(s->hasNext, 1);
  s->paused = 1;
  // 08:30 lies inside the item's window, so its state would change here if the pause did not hold
  // it.
  Second("2025-03-03 08:30:00");
  EXPECT_EQ(s->hasNext, 0);
  EXPECT_EQ(s->secondsToStart, -1);
  EXPECT_EQ(s->secondsToEnd, -1);
  auto* item = (wScheduleV2Item*)LinkedList_GetFirst(&s->items);
  EXPECT_EQ(item->state, wScheduleV2Item_State_Unactive);
  s->paused = 0;
  Second("2025-03-03 08:30:01");
  EXPECT_EQ(item->state, wScheduleV2Item_State_Active);
  EXPECT_EQ(s->active, 1);
  EXPECT_EQ(s->outputBits, 0x1);
}

TEST_F(ScheduleTest, SetDataChangesOnlyWhatDiffers) {
  wScheduleV2* s = nullptr;
  ASSERT_EQ(Open(&s), 0);
  // The cases build on each other and must stay in this order. The second repeats the name given
  // by Open and changes nothing; the third changes the name and value; the fourth sends the same
  // value without a name, and a missing key counts as no difference.
  struct Case {
    const char* text;
    int result;
  } cases[] = {
      {"{\"version\":1,\"name\":\"X\"}", -2},
      {"{\"version\":2,\"name\":\"App/Sched\"}", 1},
      {"{\"version\":2,\"name\":\"New \\\"one\\\"\",\"value\":{\"enabled\":true,\"unit\":\"C\",\"max\":30,\"min\":5}}", 0},
      {"{\"version\":2,\"value\":{\"enabled\":true,\"unit\":\"C\",\"max\":30,\"min\":5}}", 1},
  };
  for (const Case& c : cases) {
    json_value* json = json_parse(c.text, strlen(c.text));
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(wScheduleV2_SetData(s, json), c.result) << c.text;
    json_value_free(json);
  }
  // The quotes in the name must be escaped again when written, and the numbers are stored with
  // four decimals, so 30 becomes 30.0000.
  EXPECT_NE(Stored().find("\"name\":\"New \\\"one\\\"\",\"value\":{\"enabled\":true,\"unit\":\"C\",\"max\":30.0000,"
                          "\"min\":5.0000}"),
            std::string::npos)
      << Stored();
}

TEST(ScheduleCollection, TheGlobalIsCreatedOnceAndAFolderFailureLeavesNothing) {
  // The test needs a process in which no earlier test left the global behind.
  ASSERT_EQ(g_wSchedulesV2, nullptr);
  EXPECT_EQ(wSchedulesV2_InitializeGlobal(), 0);
  ASSERT_NE(g_wSchedulesV2, nullptr);
  EXPECT_EQ(wSchedulesV2_InitializeGlobal(), 1);
  wSchedulesV2_DisposeGlobal();
  EXPECT_EQ(g_wSchedulesV2, nullptr);
  wSchedulesV2_DisposeGlobal();
  // A plain file named "blocked" makes it impossible to create a folder beneath it, which forces
  // the failure.
  FILE* f = fopen("blocked", "wb");
  fclose(f);
  wSchedulesV2* c = nullptr;
  EXPECT_EQ(wSchedulesV2_Initialize("blocked/sub", &c), -3);
  EXPECT_EQ(c, nullptr);
}

}  // namespace
