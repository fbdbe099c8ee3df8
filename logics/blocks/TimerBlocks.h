// The timer and pulse block types: the Timer (retriggerable pulse, on-delay, stored on-delay,
// off-delay, minimum on, minimum off and maximum on time, chosen by the constant "Type"), the
// free-running Pulser, the slow pulse-width modulator PWM and MinOnMinOff, whose output follows
// its input but holds every change for a minimum time measured on the wall clock and kept in
// block storage across restarts.
#pragma once

struct LogicsBlock;

int Logics_Timer_Initialize(LogicsBlock* block, void** state);
int Logics_Pulser_Initialize(LogicsBlock* block, void** state);
int Logics_PWM_Initialize(LogicsBlock* block, void** state);
int Logics_MinOnMinOff_Initialize(LogicsBlock* block, void** state);
