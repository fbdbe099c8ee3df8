// The AdvancedSchedule block: see AdvancedSchedule.h.
#include "logics/blocks/AdvancedSchedule.h"

#include <cstdio>
#include <cstring>

#include "Libs/wString.h"
#include "Libs/wrintf.h"
#include "logics/LogicsApp.h"
#include "logics/LogicsBlock.h"
#include "logics/blocks/BlockTemplate.h"
#include "services/wScheduleV2.h"

namespace {

// Publishes the state of one weekly schedule as block outputs, refreshed once per pulse. Init
// copies the constants into the record, Work gets hold of the schedule over its first pulses
// through Open and from then on copies its results into the output fields, and Free gives the
// schedule back to the collection. The schedule pointer and the failed flag decide which of these
// stages a pulse is in.
struct AdvancedScheduleBlock {
  LogicsBlock* block;
  // Points at the producer's variable; null while nothing is linked.
  uint8_t* disabled;
  uint8_t active;
  double value;
  double timeToNext;
  double timeToEnd;
  double nextStart;
  double nextEnd;
  wString nextTitle;
  double nextOutput;
  // One byte per output, because a linked "BOOL" input reads a whole byte through its address; the
  // schedule itself keeps these as bits.
  uint8_t output[WSCHEDULEV2_OUTPUTS];
  wString uuidText;
  double maxLength;  // the value constants are kept and have no effect
  uint8_t valueEnabled;
  wString valueUnit;
  double valueMin;
  double valueMax;
  char outputNames[WSCHEDULEV2_OUTPUTS][WSCHEDULEV2_OUTPUT_NAME + 1];
  // Null until Open succeeds; Work and Free both test it.
  wScheduleV2* schedule;
  uint8_t failed;

  LOGICS_INPUTS(LOGICS_PORT(AdvancedScheduleBlock, LOGICS_TYPE_BOOL, "Disabled", disabled))
  LOGICS_OUTPUTS(LOGICS_PORT(AdvancedScheduleBlock, LOGICS_TYPE_BOOL, "Active", active),
                 LOGICS_PORT(AdvancedScheduleBlock, LOGICS_TYPE_DEC, "Value", value),
                 LOGICS_PORT(AdvancedScheduleBlock, LOGICS_TYPE_DEC, "TimeToNext", timeToNext),
                 LOGICS_PORT(AdvancedScheduleBlock, LOGICS_TYPE_DEC, "TimeToEnd", timeToEnd),
                 LOGICS_PORT(AdvancedScheduleBlock, LOGICS_TYPE_DEC, "NextStart", nextStart),
                 LOGICS_PORT(AdvancedScheduleBlock, LOGICS_TYPE_DEC, "NextEnd", nextEnd),
                 LOGICS_PORT(AdvancedScheduleBlock, LOGICS_TYPE_STRING, "NextTitle", nextTitle),
                 LOGICS_PORT(AdvancedScheduleBlock, LOGICS_TYPE_DEC, "NextOutput", nextOutput),
                 LOGICS_PORT(AdvancedScheduleBlock, LOGICS_TYPE_BOOL, "Output1", output[0]),
                 LOGICS_PORT(AdvancedScheduleBlock, LOGICS_TYPE_BOOL, "Output2", output[1]),
                 LOGICS_PORT(AdvancedScheduleBlock, LOGICS_TYPE_BOOL, "Output3", output[2]),
                 LOGICS_PORT(AdvancedScheduleBlock, LOGICS_TYPE_BOOL, "Output4", output[3]),
                 LOGICS_PORT(AdvancedScheduleBlock, LOGICS_TYPE_BOOL, "Output5", output[4]),
                 LOGICS_PORT(AdvancedScheduleBlock, LOGICS_TYPE_BOOL, "Output6", output[5]),
                 LOGICS_PORT(AdvancedScheduleBlock, LOGICS_TYPE_BOOL, "Output7", output[6]),
                 LOGICS_PORT(AdvancedScheduleBlock, LOGICS_TYPE_BOOL, "Output8", output[7]))

  int Init(LogicsBlock* b) {
    if (wString_Initialize(&nextTitle, 32) != 0 || wString_Initialize(&uuidText, 40) != 0 ||
        wString_Initialize(&valueUnit, 8) != 0)
      return -1;
    const char* text = nullptr;
    if (LogicsBlock_GetConstant_STRING(b, "UUID", &text) && wString_Set(&uuidText, text) != 0) return -1;
    for (int i = 0; i < WSCHEDULEV2_OUTPUTS; i++) {
      char key[16];
      // The names count from 1 and the array from 0: i = 0 reads "Output1" into outputNames[0],
      // which belongs to bit 0 of outputBits.
      snprintf(key, sizeof(key), "Output%i", i + 1);
      text = nullptr;
      if (LogicsBlock_GetConstant_STRING(b, key, &text) && text) {
        // Longer names are cut. strncpy then writes no terminator, so the last byte of the row
        // must already be zero.
        strncpy(outputNames[i], text, WSCHEDULEV2_OUTPUT_NAME);
        wrintf(">Output%i = \"%s\"\r\n", i + 1, outputNames[i]);
      }
    }
    LogicsBlock_GetConstant_WLDEC(b, "MaxLength", &maxLength);
    LogicsBlock_GetConstant_BOOL(b, "ValueEnabled", &valueEnabled);
    text = nullptr;
    if (LogicsBlock_GetConstant_STRING(b, "ValueUnit", &text) && wString_Set(&valueUnit, text) != 0) return -1;
    LogicsBlock_GetConstant_WLDEC(b, "ValueMin", &valueMin);
    LogicsBlock_GetConstant_WLDEC(b, "ValueMax", &valueMax);
    // Turns come with the pulse only, so Work needs no LogicsBlock_RunBy for its countdowns.
    b->workDivider = 1;
    return 0;
  }

  // Registers under "<application>/<Name>", or the application name alone when Name is empty;
  // without the constant it ends in "/NoName". Running out of memory for the text leaves failed at
  // 0, so the next pulse tries again.
  void Open() {
    const char* name = "NoName";
    LogicsBlock_GetConstant_STRING(block, "Name", &name);
    wString full;
    if (wString_Initialize(&full, 64) != 0) return;  // tried again on the next pulse
    const char* appName = LogicsApp_GetFullName(block->app);
    int r = name[0] ? wString_sprintf(&full, "%s/%s", appName, name) : wString_sprintf(&full, "%s", appName);
    if (r == 0) {
      wScheduleV2* opened = nullptr;
      r = wSchedulesV2_OpenOrCreate(g_wSchedulesV2, uuidText.str ? uuidText.str : "", full.str, outputNames, &opened);
      if (r == 0) {
        schedule = opened;
      } else {
        wrintf("Failed to initialize new wSchedulesV2! Errorcode: %i\r\n", r);
        // A refused open is final for this block: Work returns at once from now on, and the
        // outputs stay as they are.
        failed = 1;
      }
    }
    wString_Dispose(&full);
  }

  // Takes one step per pulse: without a collection, the first pulse creates it, the second opens
  // the schedule and the third publishes.
  void Work(int, double) {
    if (failed) return;
    if (!schedule) {
      if (!g_wSchedulesV2)
        wSchedulesV2_InitializeGlobal();
      else
        Open();
      return;
    }
    // Without a link the schedule keeps its own paused flag.
    if (disabled) schedule->paused = *disabled;
    active = schedule->active;
    timeToNext = (double)schedule->secondsToStart;
    timeToEnd = (double)schedule->secondsToEnd;
    int64_t start = 0, end = 0;
    const char* title = "";
    if (wScheduleV2_GetCurrent(schedule, &start, &end, &title) == 0) {
      nextStart = (double)start;
      nextEnd = (double)end;
      // The text is rewritten only when it differs; a null str counts as empty, since strcmp must
      // not get null.
      if (strcmp(nextTitle.str ? nextTitle.str : "", title) != 0) {
        wString_Clear(&nextTitle);
        wString_Set(&nextTitle, title);
      }
      // With outputBits = 5, output[0] and output[2] become 1 and the rest 0.
      for (int i = 0; i < WSCHEDULEV2_OUTPUTS; i++) output[i] = (schedule->outputBits >> i) & 1u;
      return;
    }
    // With no current occurrence, this overrides the values copied above; -1 stands for no time,
    // as 0 seconds would read as now.
    active = 0;
    value = 0;
    timeToNext = timeToEnd = nextStart = nextEnd = -1;
    if (nextTitle.length) wString_Clear(&nextTitle);
    nextOutput = 0;
    memset(output, 0, sizeof(output));
  }

  void Free() {
    // A block whose open was refused holds no schedule, so it leaves the one another block has
    // open alone.
    if (schedule) wSchedulesV2_RemoveSchedule(g_wSchedulesV2, schedule);
    wString_Dispose(&nextTitle);
    wString_Dispose(&uuidText);
    wString_Dispose(&valueUnit);
  }
};

}  // namespace

int Logics_AdvancedSchedule_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<AdvancedScheduleBlock>::Initialize(block, state);
}
