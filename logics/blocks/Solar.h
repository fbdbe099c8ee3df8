// The Solar block (type 609): on every pulse, today's and the next sunrise and sunset at the
// block's place as wall-clock instants (seconds since the epoch), the seconds until each, and
// night and day flags with adjustable offsets. The place comes from the constants "Latitude" and
// "Longitude" or from the inputs of those names; an event that does not happen within two days
// (polar day or night) shows -1 in its three outputs. Events and flags follow the sun's altitude,
// so an event across 00:00 UTC or right after a polar night is found like any other.
#pragma once

#include <cstdint>

struct LogicsBlock;

struct LogicsSolar {
  LogicsBlock* block;
  double* timeIn;
  double* latitudeIn;
  double* longitudeIn;
  double* nightOffsetIn;
  double* dayOffsetIn;
  double systemTime;
  double todaysSunset;
  double nextSunset;
  double timeToNextSunset;
  double todaysSunrise;
  double nextSunrise;
  double timeToNextSunrise;
  uint8_t isNight;
  uint8_t isDay;
  double latitude;
  double longitude;
  double nightOffset;
  double dayOffset;
};

int Logics_Solar_Initialize(LogicsBlock* block, void** state);
uint8_t Logics_Solar_GetOutputPtr(void* state, const char* typeName, const char* ioName, void** address);
uint8_t Logics_Solar_GetInputPtr(void* state, const char* typeName, const char* ioName, void** slot);
void Logics_Solar_Work(void* state, int pulse, double now);
void Logics_Solar_Dispose(void* state);
