// The Weather block: see Weather.h. Every attempt first pushes the next fetch 60 s ahead, so a
// failure anywhere retries a minute later and at most one request is normally outstanding; a
// good answer moves it to the end of the data's own slot.
#include "logics/blocks/Weather.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <jansson.h>

#include "Libs/DateTimeMS.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Random.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "core/VexaCore.h"
#include "core/VexaCoreConfig.h"
#include "logics/LogicsApp.h"
#include "logics/LogicsBlock.h"
#include "logics/blocks/BlockIo.h"

namespace {

// The tables tie each port name to the offset of its field in LogicsWeather, so one constant table
// serves every block instance.
constexpr LogicsBlockIo kDecOutputs[] = {
    {"Output", offsetof(LogicsWeather, output)},
    {"Time", offsetof(LogicsWeather, time)},
    {"Interval", offsetof(LogicsWeather, interval)},
    {"Probability", offsetof(LogicsWeather, probability)},
};
constexpr LogicsBlockIo kBoolOutputs[] = {
    {"Valid", offsetof(LogicsWeather, valid)},
    {"Error", offsetof(LogicsWeather, error)},
};
constexpr LogicsBlockIo kInputs[] = {
    {"Time", offsetof(LogicsWeather, timeIn)},
    {"TimeDisplacement", offsetof(LogicsWeather, timeDisplacementIn)},
};

// Wall-clock seconds rather than the turn time passed to Work, because they are compared with the
// epoch time of the forecast data.
double _WallSeconds() { return (double)SystemTimeMS(nullptr) / 1000.0; }

// Leaves the target alone when the key is missing or is not a number, so a default set beforehand
// survives.
void _RestoreDec(LogicsBlock* block, const char* key, double* out) {
  json_t* v = nullptr;
  if (LogicsBlock_GetStorageValue(block, key, &v) == 0 && json_is_number(v)) *out = json_number_value(v);
}

void _RestoreBool(LogicsBlock* block, const char* key, uint8_t* out) {
  json_t* v = nullptr;
  if (LogicsBlock_GetStorageValue(block, key, &v) == 0) LogicsBlock_GetStorage_Bool(block, key, out);
}

// Valid and Output are left as they are: a failed fetch does not withdraw the last temperature,
// which stays valid until Work finds it stale.
void _SetError(LogicsWeather* s) {
  s->error = 1;
  LogicsBlock_SetStorage_Bool(s->block, "Error", true, 0);
}

// Builds the request from the configured forecast host and location; false (logged) when it
// cannot.
bool _BuildRequest(SimpleHTTPClient_Config* config) {
  json_t* raw = nullptr;
  if (VexaCore_ReadConfig(&raw) != 0 || !raw) {
    wrintf("Logics_Weather_Work: Failed to read data from config\r\n");
    return false;
  }
  JSONRef root(raw);
  int err = 0;
  // The forecast service is the operator's choice: without one nothing is asked, and that is
  // said once (again after a host was set and taken away), not every minute.
  static bool s_noHostLogged = false;
  const char* host = JSON_getString(raw, "weather/host", nullptr, &err);
  if (!host || !*host) {
    if (!s_noHostLogged) wrintf("Logics_Weather_Work: weather/host is not configured; no forecast is fetched\r\n");
    s_noHostLogged = true;
    return false;
  }
  s_noHostLogged = false;
  json_t* location = json_object_get(raw, "location");
  if (!json_is_object(location)) {
    wrintf("Logics_Weather_Work: Failed to get location from config\r\n");
    return false;
  }
  const double lat = JSON_getDouble(location, "lat", &err, 0);
  const double lon = JSON_getDouble(location, "lon", &err, 0);
  // Zero is the default for a missing coordinate, so a 0 in either one counts as not configured.
  if (lat == 0 || lon == 0 || !std::isfinite(lat) || !std::isfinite(lon)) {
    wrintf("Logics_Weather_Work: Failed to get valid lat/lon from config\r\n");
    return false;
  }
  const int32_t port = JSON_getInt(raw, "weather/port", LOGICS_WEATHER_DEFAULT_PORT, &err);
  // A port outside 1 to 65535 falls back to the default. Coordinates are sent with four decimals:
  // 12.34567 goes out as 12.3457.
  snprintf(config->url, sizeof(config->url),
           "https://%s:%u/v1/forecast?latitude=%2.4f&longitude=%2.4f&current=temperature_2m", host,
           (unsigned)(port > 0 && port <= 65535 ? port : LOGICS_WEATHER_DEFAULT_PORT), lat, lon);
  return true;
}

}  // namespace

// Applies the answer field by field. A usable time and interval are taken over and stored even if
// the temperature then proves unusable; only a usable temperature changes Output, sets Valid and
// moves the next fetch.
void Logics_Weather_HandleAnswer(LogicsWeather* s, const char* body, uint32_t length) {
  wrintf("Response: %.*s\r\n", (int)length, body ? body : "");
  JSONRef doc(json_loadb(body ? body : "", length, 0, nullptr));
  if (!doc.value) {
    wrintf("Logics_Weather_Callback: Failed to parse JSON response\r\n");
    _SetError(s);
    return;
  }
  json_t* current = json_object_get(doc.value, "current");
  if (!json_is_object(current)) {
    wrintf("Logics_Weather_Callback: Failed to get 'current' object from JSON response\r\n");
    _SetError(s);
    return;
  }
  json_t* time = json_object_get(current, "time");
  json_t* interval = json_object_get(current, "interval");
  json_t* temperature = json_object_get(current, "temperature_2m");
  // -100 marks a missing temperature, so the check below accepts only values above it.
  const double celsius = json_is_number(temperature) ? json_number_value(temperature) : -100;
  if (json_is_string(time)) {
    DateTimeMS dt;
    if (DateTimeMS_ParseCustom(&dt, json_string_value(time), 1, "%Y-%m-%dT%H:%M") != 0) {
      wrintf("Logics_Weather_Callback: Failed to parse time string: %s\r\n", json_string_value(time));
      _SetError(s);
    } else {
      s->time = std::ceil((double)dt.epochMs / 1000.0);
      LogicsBlock_SetStorage_WLDEC(s->block, "Time", s->time, 0);
    }
  }
  if (json_is_integer(interval) && json_integer_value(interval) > 0) {
    const json_int_t seconds = json_integer_value(interval);
    // The slot is at least a minute long: 15 becomes 60, while 900 stays. A zero, negative or
    // non-integer interval keeps the previous one.
    s->interval = seconds < 60 ? 60.0 : (double)seconds;
    LogicsBlock_SetStorage_WLDEC(s->block, "Interval", s->interval, 0);
  }
  // Written as a negated comparison so that a NaN fails it too; isfinite then catches infinity.
  if (!(celsius > -100) || !std::isfinite(celsius)) {
    _SetError(s);
    return;
  }
  s->output = celsius;
  LogicsBlock_SetStorage_WLDEC(s->block, "Output", s->output, 0);
  const double now = _WallSeconds();
  // The later of the slot's end and a minute from now. With time 1000 and interval 900 the slot
  // ends at 1900: at 1200 the next fetch is 1900, but at 1880 it is 1940. Data whose slot has
  // already ended therefore cannot cause a request on every turn.
  s->nextFetch = std::fmax(s->time + s->interval, now + 60);
  s->valid = 1;
  s->error = 0;
  LogicsBlock_SetStorage_Bool(s->block, "Valid", true, 0);
  LogicsBlock_SetStorage_Bool(s->block, "Error", false, 0);
}

int Logics_Weather_Initialize(LogicsBlock* block, void** state) {
  auto* s = (LogicsWeather*)WAllocator_Calloc((uint32_t)sizeof(LogicsWeather));
  if (!s) return -1;
  // Allocated apart from the block because an answer may arrive after the block is disposed. The
  // request carries the ticket, which can outlive the block.
  s->ticket = (LogicsWeatherTicket*)WAllocator_Calloc((uint32_t)sizeof(LogicsWeatherTicket));
  if (!s->ticket) {
    WAllocator_Free(s);
    return -1;
  }
  s->ticket->block = s;
  s->block = block;
  LogicsBlock_GetConstant_ENUM(block, "Type", &s->type);
  LogicsBlock_GetConstant_ENUM(block, "Mode", &s->mode);
  LogicsBlock_GetConstant_WLDEC(block, "TimeDisplacement", &s->timeDisplacement);
  // Must be set before the restore below, so that a stored interval replaces it.
  s->interval = 900;
  _RestoreDec(block, "Output", &s->output);
  _RestoreDec(block, "Time", &s->time);
  _RestoreDec(block, "Interval", &s->interval);
  _RestoreDec(block, "Probability", &s->probability);
  _RestoreBool(block, "Valid", &s->valid);
  _RestoreBool(block, "Error", &s->error);
  block->workDivider = 1;
  // The first fetch waits a random 60 to 120 seconds, so blocks started together do not all ask at
  // once. Until then the restored values are shown.
  s->nextFetch = _WallSeconds() + getRandomFloat(60, 120);
  block->GetOutputPtr = Logics_Weather_GetOutputPtr;
  block->GetInputPtr = Logics_Weather_GetInputPtr;
  block->Work = Logics_Weather_Work;
  block->Dispose = Logics_Weather_Dispose;
  *state = s;
  return 0;
}

// An output is looked up only in the table of its own type; any type other than decimal or boolean
// gives 0.
uint8_t Logics_Weather_GetOutputPtr(void* state, const char* typeName, const char* ioName, void** address) {
  if (strcmp(typeName, LOGICS_TYPE_DEC) == 0) return LogicsBlockIo_Find(kDecOutputs, state, ioName, address);
  if (strcmp(typeName, LOGICS_TYPE_BOOL) == 0) return LogicsBlockIo_Find(kBoolOutputs, state, ioName, address);
  return 0;
}

// The two inputs take a link of any value type; nothing reads them.
uint8_t Logics_Weather_GetInputPtr(void* state, const char*, const char* ioName, void** slot) {
  return LogicsBlockIo_Find(kInputs, state, ioName, slot);
}

void Logics_Weather_Work(void* state, int, double) {
  auto* s = (LogicsWeather*)state;
  const double now = _WallSeconds();
  if (now >= s->nextFetch) {
    s->nextFetch = now + 60;
    SimpleHTTPClient_Config config = {};
    if (!_BuildRequest(&config)) return;
    wrintf("Weather url: %s\r\n", config.url);
    config.user = s->ticket;
    config.callback = Logics_Weather_Callback;
    config.timeout = 10000;
    // Only a request that was accepted is counted, because the callback takes one off for each
    // answer and the count decides who frees the ticket.
    if (SimpleHTTPClient_GET(&config) == 0) s->ticket->pending++;
    return;
  }
  // With time 1000 and interval 900, the Work at 1900 starts the fetch and returns. If no good
  // answer has come by the next Work, Valid drops here. Testing valid as well makes the message
  // and the storage write happen once, and Output keeps its last temperature.
  if (now > s->time + s->interval && s->valid) {
    wrintf("Logics_Weather_Work: Data is stale, setting Valid to false. Time since last update: %f seconds\r\n",
           now - s->time);
    s->valid = 0;
    LogicsBlock_SetStorage_Bool(s->block, "Valid", false, 0);
  }
}

void Logics_Weather_Callback(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* client) {
  auto* ticket = (LogicsWeatherTicket*)user;
  // Counted off before anything else, so that failed requests and answers for a disposed block are
  // included.
  if (ticket->pending > 0) ticket->pending--;
  LogicsWeather* s = ticket->block;
  if (!s) {  // the block is gone: the answer is dropped
    // The last outstanding answer frees the ticket, since Dispose left it alive for this.
    if (ticket->pending == 0) WAllocator_Free(ticket);
    return;
  }
  // The outputs change outside the block's turn: the application shows them on its next one.
  LogicsApp_Wake(s->block ? s->block->app : nullptr);
  if (event != SimpleHTTPClient_Event_Done) {
    wrintf("Error: %s\r\n", SimpleHTTPClient_GetErrorString(client));
    _SetError(s);
    return;
  }
  const char* body = SimpleHTTPClient_GetResponse(client);
  // A missing body is passed on with length 0; it then fails to parse and sets Error.
  Logics_Weather_HandleAnswer(s, body, body ? SimpleHTTPClient_GetResponseLength(client) : 0);
}

void Logics_Weather_Dispose(void* state) {
  auto* s = (LogicsWeather*)state;
  if (s->ticket) {
    // Cuts the link first, so a later callback cannot reach the freed block. With one request
    // pending the ticket stays, and the callback brings the count to 0 and frees it; with none
    // pending it is freed here.
    s->ticket->block = nullptr;
    if (s->ticket->pending == 0) WAllocator_Free(s->ticket);
  }
  WAllocator_Free(s);
}
