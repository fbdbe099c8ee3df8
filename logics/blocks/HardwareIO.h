// The hardware I/O blocks read and drive the I/O board's channels directly, bypassing virtual
// points: digital and analog inputs and outputs, the two RGB lights and the 5 V output enable.
// Each block finds its peripheral in g_Hardware on its own turn, owns it from then on (outside
// writes to the peripheral's point are not applied while it is owned), commands it and reads
// the value the board reported. A missing hardware module, a missing peripheral or one owned
// by another block shows as "Error" and is retried every turn; the blocks never fail to load.
// On the master an owned channel's point mirrors what the board reports: the block listens to
// it (and to its end) and then needs no turn of its own, unless an output block's feedback or
// error is read, which the point does not show.
#pragma once

#include <cstdint>

struct LogicsBlock;

#define LOGICS_TYPE_DIGITALINPUT 101
#define LOGICS_TYPE_ANALOGINPUT 102
#define LOGICS_TYPE_DIGITALOUTPUT 103
#define LOGICS_TYPE_ANALOGOUTPUT 104
#define LOGICS_TYPE_RGB 105
#define LOGICS_TYPE_INTERNALDIGITALOUTPUT 106

#define LOGICS_ANALOGINPUT_SENSORTYPE_MAX 21u
#define LOGICS_RGB_COMMAND_SIZE 16u

extern const float Logics_AnalogInput_PT1000_LookupTable[170];
extern const uint16_t Logics_AnalogInput_NI_1000_LG_LookupTable[35];

int Logics_DigitalInput_Initialize(LogicsBlock* block, void** state);
int Logics_AnalogInput_Initialize(LogicsBlock* block, void** state);
int Logics_DigitalOutput_Initialize(LogicsBlock* block, void** state);
int Logics_AnalogOutput_Initialize(LogicsBlock* block, void** state);
int Logics_RGB_Initialize(LogicsBlock* block, void** state);
int Logics_InternalDigtalOutput_Initialize(LogicsBlock* block, void** state);

// Resistance in ohms to degrees Celsius; below the table -50, above it the table's top.
float Logics_AnalogInput_PT1000_Lookup(float resistance);
float Logics_AnalogInput_NI_1000_LG_Lookup(float resistance);
// (outMax - outMin) x (x - inMin) / (inMax - inMin) + outMin.
float mapf(float x, float inMin, float inMax, float outMin, float outMax);
// One LED's red, green and blue from "#RRGGBB": the linked text when its input is connected
// (non-null), else the constant. Anything else gives 0, 0, 0; a pair that does not parse gives
// 0 for it and the bytes after it. Returns 3, the bytes written.
int Logics_RGB_SetColor(uint8_t* destination, const char* linkedText, const char* constantText);
