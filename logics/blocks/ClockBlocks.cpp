// SystemTime, SystemMonotonic, TimeSinceBoot, TimeSinceStart, TimeCounter and PreheatPlanner.
// See ClockBlocks.h.
#include "Libs/FileEEPROM.h"
#include "Libs/Folder.h"
#include "Libs/SystemTime.h"
#include "Libs/wString.h"
#include "Libs/wrintf.h"
#include "logics/LogicsBlock.h"
#include "logics/blocks/BlockTemplate.h"
#include "logics/blocks/ClockBlocks.h"

namespace {

// The clock is read in milliseconds and divided as a double, so fractions of a second survive:
// 1500 ms becomes 1.5.
struct SystemTimeBlock {
  LogicsBlock* block;
  double time;

  LOGICS_NO_INPUTS
  LOGICS_OUTPUTS(LOGICS_PORT(SystemTimeBlock, LOGICS_TYPE_DEC, "Time", time))
  int Init(LogicsBlock*) { return 0; }
  // Before the wall clock is set this shows the system's unset clock, as the system reports it.
  void Work(int, double) { time = (double)SystemTimeMS(nullptr) / 1000; }
  void Free() {}
};

// SystemMonotonic and TimeSinceBoot: the application's monotonic seconds under two names.
template <bool kMonotonicName>
struct MonotonicBlock {
  LogicsBlock* block;
  double time;

  // The template parameter changes nothing but the name of the output port.
  LOGICS_NO_INPUTS
  LOGICS_OUTPUTS(LOGICS_PORT(MonotonicBlock, LOGICS_TYPE_DEC, kMonotonicName ? "Monotonic" : "Time", time))
  int Init(LogicsBlock*) { return 0; }
  void Work(int, double now) { time = now; }
  void Free() {}
};

// Shows the distance between the turn's time and a start time taken once in Init.
struct TimeSinceStartBlock {
  LogicsBlock* block;
  double time;
  double start;

  LOGICS_NO_INPUTS
  LOGICS_OUTPUTS(LOGICS_PORT(TimeSinceStartBlock, LOGICS_TYPE_DEC, "Time", time))
  int Init(LogicsBlock*) {
    // Divided by 1000 to get seconds, the unit of the now that Work subtracts it from. Created at
    // 100.0, the block shows 2.5 on a turn at 102.5.
    start = (double)SystemMonotonicMS(nullptr) / 1000;
    return 0;
  }
  void Work(int, double now) { time = now - start; }
  void Free() {}
};

// Adds up the time between consecutive turns on which Active is 1. The total outlives a restart
// through storage, while the running clock does not.
struct TimeCounterBlock {
  LogicsBlock* block;
  uint8_t* active;
  uint8_t* reset;
  double time;
  uint8_t persistent;  // read, but the count is kept in storage either way
  double last;         // 0 while not counting

  LOGICS_INPUTS(LOGICS_PORT(TimeCounterBlock, LOGICS_TYPE_BOOL, "Active", active),
                LOGICS_PORT(TimeCounterBlock, LOGICS_TYPE_BOOL, "Reset", reset))
  LOGICS_OUTPUTS(LOGICS_PORT(TimeCounterBlock, LOGICS_TYPE_DEC, "Time", time))
  int Init(LogicsBlock* b) {
    LogicsBlock_GetConstant_BOOL(b, "Persistent", &persistent);
    // Counting goes on from the stored total. The last field is not restored, so the time the
    // application was down is not added.
    LogicsBlock_GetStorage_WLDEC(b, "time", &time);
    return 0;
  }
  void Work(int pulse, double now) {
    // With Active unlinked the total stands still, but Reset still works.
    if (active) {
      if (*active == 1) {
        // The first turn of an active period only starts the clock.
        if (last > 0) time += now - last;
        // Active turns at 10, 11 and 13 add 0, 1 and 2, so the total grows by 3.
        last = now;
      } else {
        // Forgetting the last turn keeps the inactive gap out of the total when Active returns.
        last = 0;
      }
    }
    // Comes after the counting, so Reset wins on a turn where both inputs are 1. Clearing last as
    // well makes the next active turn start the clock afresh.
    if (LogicsBlock_IsTrue(reset)) time = last = 0;
    // The total is handed to storage after the reset, so a cleared count is stored as 0. A turn
    // with a negative pulse leaves storage alone.
    if (pulse >= 0) LogicsBlock_SetStorage_WLDEC(block, "time", time, 0);
    if (LogicsBlock_IsTrue(active)) LogicsBlock_RunBy(block, now);  // counting follows the clock
  }
  void Free() {}
};

// Owns its data file and the path text from Init until Free.
struct PreheatPlannerBlock {
  LogicsBlock* block;
  double* indoorTemp;
  double* setpoint;
  double* outdoorTemp;
  double* inLeadTime;
  uint8_t active;
  double timeToOn;
  double leadTime;
  uint8_t useWeatherForecast;
  FileEEPROM file;
  wString path;

  LOGICS_INPUTS(LOGICS_PORT(PreheatPlannerBlock, LOGICS_TYPE_DEC, "IndoorTemp", indoorTemp),
                LOGICS_PORT(PreheatPlannerBlock, LOGICS_TYPE_DEC, "Setpoint", setpoint),
                LOGICS_PORT(PreheatPlannerBlock, LOGICS_TYPE_DEC, "OutdoorTemp", outdoorTemp),
                LOGICS_PORT(PreheatPlannerBlock, LOGICS_TYPE_DEC, "LeadTime", inLeadTime))
  LOGICS_OUTPUTS(LOGICS_PORT(PreheatPlannerBlock, LOGICS_TYPE_BOOL, "Active", active),
                 LOGICS_PORT(PreheatPlannerBlock, LOGICS_TYPE_DEC, "TimeToOn", timeToOn))
  int Init(LogicsBlock* b) {
    leadTime = 3600;
    LogicsBlock_GetConstant_WLDEC(b, "LeadTime", &leadTime);
    LogicsBlock_GetConstant_BOOL(b, "UseWeatherForecast", &useWeatherForecast);
    // The folder has to exist before the file inside it can be created.
    Folder_Create("PH");
    // The uuid's canonical text is a safe file name.
    if (wString_Initialize(&path, 64) != 0 || wString_sprintf(&path, "PH/%s.ph", b->id_uuid.text) != 0) return -1;
    // Needs the finished path from above. Only negative results are failures; a positive one is
    // accepted like 0.
    int r = FileEEPROM_Initialize(&file, path.str);
    if (r < 0) {
      wrintf("FileEEPROM_Initialize: %i\r\n", r);
      return -2;
    }
    return 0;
  }
  // Nothing is computed yet: the outputs stay false and 0 whatever the inputs are.
  void Work(int, double) {}
  // Releases in the reverse order of Init: the file was opened with the text of path, so path goes
  // last.
  void Free() {
    FileEEPROM_Dispose(&file);
    wString_Dispose(&path);
  }
};

}  // namespace

int Logics_SystemTime_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<SystemTimeBlock>::Initialize(block, state);
}
int Logics_SystemMonotonic_Initialize(LogicsBlock* block, void** state) {
  // True names the output "Monotonic".
  return LogicsBlockType<MonotonicBlock<true>>::Initialize(block, state);
}
int Logics_TimeSinceBoot_Initialize(LogicsBlock* block, void** state) {
  // False names the output "Time"; the value is the same.
  return LogicsBlockType<MonotonicBlock<false>>::Initialize(block, state);
}
int Logics_TimeSinceStart_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<TimeSinceStartBlock>::Initialize(block, state);
}
int Logics_TimeCounter_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<TimeCounterBlock>::Initialize(block, state);
}
int Logics_PreheatPlanner_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<PreheatPlannerBlock>::Initialize(block, state);
}
