// The booking block: see Booking.h. The request pending flag and the client pointer hand a
// request over between Work and the client's callback (both on the worker thread): the callback
// only clears the flag, and the next Work disposes the finished client, so the client is never
// freed from inside its own callback.
#include "logics/blocks/Booking.h"

#include <cstring>

#include "Libs/DateTimeMS.h"
#include "Libs/Saturate.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "logics/LogicsBlock.h"
#include "logics/blocks/BlockIo.h"

namespace {


// Rows give the offset of the pointer slot that linking fills, not of a value. The five numbered
// setpoints share one array, so each row adds its index times the pointer size.
constexpr LogicsBlockIo kInputs[] = {
    {"SetpHigh", offsetof(LogicsJQWBokning, setpHigh)},
    {"SetpLow", offsetof(LogicsJQWBokning, setpLow)},
    {"SetpClean", offsetof(LogicsJQWBokning, setpClean)},
    {"Setpoint1", offsetof(LogicsJQWBokning, setpoint) + 0 * sizeof(double*)},
    {"Setpoint2", offsetof(LogicsJQWBokning, setpoint) + 1 * sizeof(double*)},
    {"Setpoint3", offsetof(LogicsJQWBokning, setpoint) + 2 * sizeof(double*)},
    {"Setpoint4", offsetof(LogicsJQWBokning, setpoint) + 3 * sizeof(double*)},
    {"Setpoint5", offsetof(LogicsJQWBokning, setpoint) + 4 * sizeof(double*)},
    {"SetpMax", offsetof(LogicsJQWBokning, setpMax)},
};
constexpr LogicsBlockIo kBoolOutputs[] = {
    {"HasBooking", offsetof(LogicsJQWBokning, hasBooking)},
    {"Active", offsetof(LogicsJQWBokning, active)},
};
constexpr LogicsBlockIo kDecOutputs[] = {
    {"TimeToStart", offsetof(LogicsJQWBokning, timeToStart)},
    {"TimeToEnd", offsetof(LogicsJQWBokning, timeToEnd)},
    {"NextSetpoint", offsetof(LogicsJQWBokning, nextSetpoint)},
};
constexpr LogicsBlockIo kStringOutputs[] = {
    {"NextTitle", offsetof(LogicsJQWBokning, nextTitle)},
    {"InfoText", offsetof(LogicsJQWBokning, infoText)},
};

// Lists every string the record owns, so that Initialize and Dispose walk the same set; the null
// past the end stops their loops. The order must match the keys array in Initialize, and a new
// string field belongs in both.
wString* _Texts(LogicsJQWBokning* s, size_t i) {
  wString* texts[] = {&s->nextTitle, &s->infoText, &s->address, &s->url, &s->uuid, &s->title};
  return i < sizeof(texts) / sizeof(texts[0]) ? texts[i] : nullptr;
}

void _Info(wString* info, const char* lead, uint32_t seconds) {
  wString_Set(info, lead);
  time_PrintFromSeconds(info, seconds);
}

// The setpoint of the heating-code table; SetpHigh is connected.
double _Setpoint(const LogicsJQWBokning* s) {
  const double high = *s->setpHigh;
  // An unconnected setpoint input falls back to SetpHigh, which is why the caller checks that link
  // first.
  auto pick = [high](const double* input) { return input ? *input : high; };
  const int32_t heat = s->heat;
  // A positive code is itself the setpoint, capped by SetpMax when linked: 25 with a maximum of 22
  // gives 22. The cap does not apply to the setpoints picked below.
  if (heat > 0) {
    float value = (float)heat;
    if (s->setpMax && (float)*s->setpMax < value) value = (float)*s->setpMax;
    return value;
  }
  // Codes -4 to -8 select Setpoint1 to Setpoint5: -4 gives index 0, -8 gives index 4.
  if (heat >= -8 && heat <= -4) return pick(s->setpoint[-4 - heat]);
  if (heat == -3) return pick(s->setpClean);
  if (heat == -1) return pick(s->setpLow);
  return high;  // below -8, -2 and 0
}

void _Outputs(LogicsJQWBokning* s, uint32_t now) {
  // The explicit tests for LOGICS_BOOKING_NONE are needed because it is the largest 32-bit value
  // and would otherwise look like a time far ahead. A booking is over only once now has passed its
  // end: with end 4600 it is still active at 4600 and over at 4601.
  if (s->start == LOGICS_BOOKING_NONE || s->end == LOGICS_BOOKING_NONE || (s->start < now && s->end < now)) {
    const bool over = s->start != LOGICS_BOOKING_NONE && s->end != LOGICS_BOOKING_NONE;
    s->hasBooking = 0;
    s->active = 0;
    s->timeToStart = s->timeToEnd = LOGICS_BOOKING_NONE;
    LogicsJQWBokning_SetIfDiffers(&s->nextTitle, LOGICS_BOOKING_NO_BOOKING);
    // Only a booking that ran out resets the setpoint and clears the text; when either time is
    // missing, both stay as they are.
    if (over) {
      if (s->setpHigh) s->nextSetpoint = *s->setpHigh;
      wString_Set(&s->infoText, "");
    }
    return;
  }
  s->hasBooking = 1;
  LogicsJQWBokning_SetIfDiffers(&s->nextTitle, s->title.str);
  if (s->start < now) {  // under way: the setpoint chosen while it was coming stays
    s->active = 1;
    s->timeToStart = 0;
    s->timeToEnd = s->end - now;
    _Info(&s->infoText, "Avslutas om ", s->end - now);
    return;
  }
  // With start 1000, end 4600 and now 400, the outputs are 600 and 4200 seconds. At exactly 1000
  // the booking still counts as coming, with 0 seconds left.
  s->active = 0;
  s->timeToStart = s->start - now;
  s->timeToEnd = (uint32_t)(s->end - now);
  _Info(&s->infoText, "Bokad om: ", s->start - now);
  if (s->setpHigh) s->nextSetpoint = _Setpoint(s);
}

}  // namespace

int Logics_JQWBokning_Initialize(LogicsBlock* block, void** state) {
  auto* s = (LogicsJQWBokning*)WAllocator_Calloc((uint32_t)sizeof(LogicsJQWBokning));
  if (!s) return -1;
  s->block = block;
  // Parallel to the order in _Texts; a null key marks a string that has no constant and starts
  // empty.
  const char* keys[] = {nullptr, nullptr, "Address", "URL", "UUID", nullptr};
  for (size_t i = 0; wString* text = _Texts(s, i); i++) {
    const char* value = "";
    if (keys[i]) LogicsBlock_GetConstant_STRING(block, keys[i], &value);
    if (wString_Initialize(text, 32) != 0 || wString_Set(text, value ? value : "") != 0) {
      // The record was allocated zeroed, so Dispose meets zeroed fields in the strings not yet
      // reached. The block's operations are filled only after this loop, so a failure leaves them
      // untouched.
      Logics_JQWBokning_Dispose(s);
      return -1;
    }
  }
  s->port = 80;
  s->updateInterval = 300;
  LogicsBlock_GetConstant_WLDEC(block, "Port", &s->port);
  LogicsBlock_GetConstant_WLDEC(block, "UpdateInterval", &s->updateInterval);
  // Without times the block reports no booking until a reply supplies them.
  s->start = s->end = LOGICS_BOOKING_NONE;
  s->nextRequest = SystemMonotonic() + 2;
  block->workDivider = 1;
  block->GetOutputPtr = Logics_JQWBokning_GetOutputPtr;
  block->GetInputPtr = Logics_JQWBokning_GetInputPtr;
  block->Work = Logics_JQWBokning_Work;
  block->Dispose = Logics_JQWBokning_Dispose;
  *state = s;
  return 0;
}

uint8_t Logics_JQWBokning_GetOutputPtr(void* state, const char* typeName, const char* ioName, void** address) {
  if (strcmp(typeName, LOGICS_TYPE_BOOL) == 0) return LogicsBlockIo_Find(kBoolOutputs, state, ioName, address);
  if (strcmp(typeName, LOGICS_TYPE_DEC) == 0) return LogicsBlockIo_Find(kDecOutputs, state, ioName, address);
  if (strcmp(typeName, LOGICS_TYPE_STRING) == 0) return LogicsBlockIo_Find(kStringOutputs, state, ioName, address);
  return 0;
}

// Every input of this block is a DEC, so any other type name finds nothing.
uint8_t Logics_JQWBokning_GetInputPtr(void* state, const char* typeName, const char* ioName, void** slot) {
  return strcmp(typeName, LOGICS_TYPE_DEC) == 0 ? LogicsBlockIo_Find(kInputs, state, ioName, slot) : 0;
}

void Logics_JQWBokning_Work(void* state, int, double) {
  auto* s = (LogicsJQWBokning*)state;
  // Runs before every early return below, so the countdowns advance on each turn whatever the
  // request is doing.
  _Outputs(s, SystemTime());
  // A cleared flag with a client still present means the request has finished. Disposing it here,
  // ahead of the timing check, frees the slot for the next request.
  if (!s->pending && s->client) {
    wHTTPClient_Dispose(s->client);
    s->client = nullptr;
  }
  const uint32_t mono = SystemMonotonic();
  if (mono < s->nextRequest) return;
  // Starting another request now would overwrite the only pointer to the running client, so the
  // attempt is put off by 10 seconds.
  if (s->client) {  // still in flight
    s->nextRequest = mono + 10;
    return;
  }
  // Set before the checks below, so that a missing UUID or a lack of memory warns once per
  // interval, not on every turn. With an interval of 300 at second 1000 the next attempt is at
  // 1300; a failure to create the client or start the POST shortens that to 1010.
  s->nextRequest = mono + Saturate_Cast<uint32_t>(s->updateInterval);
  if (s->uuid.length == 0) {
    wrintf("Warning! No Schedule-UUID set for Logics_JQWBokning!\r\n");
    return;
  }
  wString body;
  if (wString_Initialize(&body, 512) != 0 ||
      wString_sprintf(&body, "{\"method\":\"getNext\",\"uuid\":\"%s\"}", s->uuid.str) != 0) {
    wrintf("Warning! Out of memory. Could not allocate data for POST-string for Logics_JQWBokning_Work!\r\n");
    wString_Dispose(&body);
    return;
  }
  if (wHTTPClient_Initialize(s->address.str, Saturate_Cast<uint16_t>(s->port), &s->client) != 0) {
    s->client = nullptr;
    s->nextRequest = mono + 10;
  } else {
    wrintf("Logics_JQWBokning_Post: \"%s\"\r\n", body.str);
    // The record itself is passed as the callback's state, so it has to outlive the request;
    // Dispose therefore also disposes a client in flight.
    if (wHTTPClient_POST(s->client, s->url.str, body.str, Logics_JQWBokning_PostStatus, 20, s) == 0) {
      s->pending = 1;
    } else {
      s->pending = 0;  // the idle client is disposed on the next pulse
      s->nextRequest = mono + 10;
    }
  }
  wString_Dispose(&body);
}

int Logics_JQWBokning_PostStatus(wHTTPClient* client, wHTTPClient_STATUS event, void* state) {
  auto* s = (LogicsJQWBokning*)state;
  // A timeout leaves the booking from the last reply in place, and the next attempt comes at the
  // time already scheduled. Events other than the two handled here leave the request pending.
  if (event == wHTTPClient_STATUS_TIMEOUT) {
    s->pending = 0;
    wrintf("Logics_JQWBokning_PostStatus: wHTTPClient_STATUS_TIMEOUT\r\n");
  } else if (event == wHTTPClient_STATUS_RESPONSE) {
    // Clearing the flag first does not endanger the response read below, since the client is
    // disposed only by a later Work or by Dispose.
    s->pending = 0;
    wrintf("%s\r\n", client->response.str);
    Logics_JQWBokning_HandleReply(s, client->response.str, client->response.length);
  }
  return 0;
}

void Logics_JQWBokning_Dispose(void* state) {
  auto* s = (LogicsJQWBokning*)state;
  // The client releases itself on its next turn without calling back.
  if (s->client) wHTTPClient_Dispose(s->client);
  // The strings own storage of their own and must go before the record that holds them.
  for (size_t i = 0; wString* text = _Texts(s, i); i++) wString_Dispose(text);
  WAllocator_Free(s);
}
