// The alarm and climate blocks: the binary alarm with its rising-edge latch, the alarm (a
// placeholder that only shows a zero delay), the analog limit alarm with delay and hysteresis,
// the mould-risk accumulator, the two-point thermostat and the PID regulator that drives the
// PID2 controller with an output ramp. All of them work on every turn of their application,
// measure time in the application's monotonic seconds and keep nothing in block storage, so
// every latch, alarm and controller starts afresh after a restart. Every Initialize returns 0,
// or -1 when the state record cannot be allocated.
#pragma once

struct LogicsBlock;

int Logics_BinaryAlarm_Initialize(LogicsBlock* block, void** state);
int Logics_Alarm_Initialize(LogicsBlock* block, void** state);
int Logics_AnalogAlarm_Initialize(LogicsBlock* block, void** state);
int Logics_MoldRisk_Initialize(LogicsBlock* block, void** state);
int Logics_Thermostat_Initialize(LogicsBlock* block, void** state);
int Logics_PIDRegulator_Initialize(LogicsBlock* block, void** state);
