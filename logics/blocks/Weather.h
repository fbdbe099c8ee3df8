// The Weather block (type 1601): the current outdoor temperature at the controller's location
// ("location" "lat"/"lon" of the core configuration), asked of the forecast service over HTTPS
// for "temperature_2m", published with the data's own time and update interval and kept in the
// block's storage across restarts. It schedules by the wall clock, since the data's time is a
// calendar time, and marks the data invalid once it is older than its interval.
//
// The service's host and port are the core configuration members "weather/host" and
// "weather/port" (default api.open-meteo.com, 443).
#pragma once

#include <cstdint>

#include "com/SimpleHTTPClient.h"

struct LogicsBlock;
struct LogicsWeather;

// What an outstanding request carries as its user pointer in place of the block.
struct LogicsWeatherTicket {
  LogicsWeather* block;  // none once the block is disposed
  uint32_t pending;      // requests started and not yet called back
};

#define LOGICS_WEATHER_DEFAULT_PORT 443

struct LogicsWeather {
  LogicsBlock* block;
  void* timeIn;              // accepted, not used
  void* timeDisplacementIn;  // accepted, not used
  double output;             // deg C
  double time;               // the data's time, wall-clock seconds since the epoch
  double interval;           // seconds
  double probability;
  uint8_t valid;
  uint8_t error;
  uint32_t type;
  uint32_t mode;
  double timeDisplacement;
  double nextFetch;          // wall-clock seconds since the epoch
  // Outstanding requests carry this ticket, not the block: a block disposed before its answer
  // leaves the ticket behind for the last answer to free.
  LogicsWeatherTicket* ticket;
};

int Logics_Weather_Initialize(LogicsBlock* block, void** state);
uint8_t Logics_Weather_GetOutputPtr(void* state, const char* typeName, const char* ioName, void** address);
uint8_t Logics_Weather_GetInputPtr(void* state, const char* typeName, const char* ioName, void** slot);
void Logics_Weather_Work(void* state, int pulse, double now);
void Logics_Weather_Callback(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* client);
void Logics_Weather_Dispose(void* state);
// The answer handling of a response body (the part of the callback after the client).
void Logics_Weather_HandleAnswer(LogicsWeather* s, const char* body, uint32_t length);
