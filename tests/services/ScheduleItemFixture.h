// Shared set-up for the schedule item tests: the process time zone is the controller's default
// (central European with daylight saving), the wall clock is driven, and items are read from
// JSON texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <json.h>

#include "Libs/wString.h"
#include "services/DateTime.h"
#include "services/wScheduleV2Item.h"
#include "tests/support/FakeClock.h"

class ScheduleItemTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    savedTz_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
    tzset();
    FakeClock::Install();
  }
  void TearDown() override {
    for (wScheduleV2Item* item : items_) wScheduleV2Item_Dispose(item);
    if (hadTz_)
      setenv("TZ", savedTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // Reads an item; the result code of wScheduleV2Item_Initialize goes to *code.
  wScheduleV2Item* Item(const std::string& text, int* code = nullptr) {
    json_value* json = json_parse(text.c_str(), text.size());
    EXPECT_NE(json, nullptr) << text;
    wScheduleV2Item* item = nullptr;
    int r = wScheduleV2Item_Initialize(nullptr, json, &item);
    json_value_free(json);
    if (code) *code = r;
    if (item) items_.push_back(item);
    return item;
  }
  static int64_t Local(const char* text) {
    DateTime dt;
    EXPECT_EQ(DateTime_Parse(&dt, text, 0), 0) << text;
    return dt.epoch;
  }
  static std::string LocalText(int64_t epoch) {
    DateTime dt;
    DateTime_SetEpoch(&dt, epoch);
    return dt.localText;
  }
  // Sets the driven wall clock to a local time.
  static void WallAt(const char* text) { FakeClock::SetWall((uint64_t)Local(text) * 1000u); }
  static std::string Written(wScheduleV2Item* item) {
    wString s;
    wString_Initialize(&s, 256);
    EXPECT_EQ(wScheduleV2Item_Write(item, &s), 0);
    std::string text(s.str, s.length);
    wString_Dispose(&s);
    return text;
  }
  std::string Events(wScheduleV2Item* item, const char* from, const char* to, int pageSize = 0, int pageIndex = 0,
                     int includeExcluded = 0, int* code = nullptr) {
    wString s;
    wString_Initialize(&s, 256);
    int r = wScheduleV2Item_GetEvents(item, from, to, pageSize, pageIndex, &s, includeExcluded);
    if (code) *code = r;
    std::string text(s.str, s.length);
    wString_Dispose(&s);
    return text;
  }

  std::vector<wScheduleV2Item*> items_;

 private:
  std::string savedTz_;
  bool hadTz_ = false;
};

// A weekly item text with the given days, windows and extra members.
inline std::string WeekItem(const std::string& days, const std::string& times, const std::string& extra = "",
                            const std::string& range = "[]") {
  return "{\"uuid\":\"0b6f3c1e-8a4d-4f7e-9c2b-1d5e6f7a8b9c\",\"title\":\"T\",\"startDate\":\"2025-01-01\"," + extra +
         "\"repeat\":{\"type\":\"week\",\"every\":1,\"days\":" + days + ",\"time\":" + times + ",\"range\":" + range +
         "}}";
}
