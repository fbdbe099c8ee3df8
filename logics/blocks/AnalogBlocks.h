// The blocks that compute on decimal values: arithmetic and comparison (Math, If, Min, Max,
// Average, Constant), scaling (Span, AnalogScaler), the dew point, signal shaping (Damper,
// AnalogFilter, SineWave) and counting (PulseCounter, InstantaneousCounter). All of them work on
// every turn of their application; times are the application's monotonic seconds. Every
// Initialize returns 0, or -1 when the state record cannot be allocated.
#pragma once

struct LogicsBlock;

int Logics_Math_Initialize(LogicsBlock* block, void** state);
int Logics_If_Initialize(LogicsBlock* block, void** state);
int Logics_Span_Initialize(LogicsBlock* block, void** state);
int Logics_Min_Initialize(LogicsBlock* block, void** state);
int Logics_Max_Initialize(LogicsBlock* block, void** state);
int Logics_PulseCounter_Initialize(LogicsBlock* block, void** state);
int Logics_Dewpoint_Initialize(LogicsBlock* block, void** state);
int Logics_Constant_Initialize(LogicsBlock* block, void** state);
int Logics_Damper_Initialize(LogicsBlock* block, void** state);
int Logics_AnalogScaler_Initialize(LogicsBlock* block, void** state);
int Logics_Average_Initialize(LogicsBlock* block, void** state);
int Logics_InstantaneousCounter_Initialize(LogicsBlock* block, void** state);
int Logics_SineWave_Initialize(LogicsBlock* block, void** state);
int Logics_AnalogFilter_Initialize(LogicsBlock* block, void** state);
