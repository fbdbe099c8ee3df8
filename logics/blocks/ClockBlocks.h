// The blocks that publish time or count it: SystemTime (the wall clock in seconds since the
// Unix epoch), SystemMonotonic and TimeSinceBoot (the monotonic clock, which counts from the
// start of the operating system), TimeSinceStart (seconds since the block was created),
// TimeCounter (an accumulated on-time kept in storage "time") and PreheatPlanner (holds its
// inputs, constants and an open data file "PH/<uuid>.ph", and computes nothing: Active stays false
// and TimeToOn 0). All work on every turn. Every Initialize returns 0, or -1 when the state record
// cannot be allocated; PreheatPlanner also -2 when its data file cannot be opened (logged
// "FileEEPROM_Initialize: %i").
#pragma once

struct LogicsBlock;

int Logics_SystemTime_Initialize(LogicsBlock* block, void** state);
int Logics_SystemMonotonic_Initialize(LogicsBlock* block, void** state);
int Logics_TimeSinceBoot_Initialize(LogicsBlock* block, void** state);
int Logics_TimeSinceStart_Initialize(LogicsBlock* block, void** state);
int Logics_TimeCounter_Initialize(LogicsBlock* block, void** state);
int Logics_PreheatPlanner_Initialize(LogicsBlock* block, void** state);
