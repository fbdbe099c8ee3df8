// The booking block (type 608): asks an outside booking service over HTTP, every
// UpdateInterval seconds, for the next booking of its schedule ({"method":"getNext","uuid":...}
// as a POST) and publishes whether a booking is coming or under way, the seconds until it starts
// and ends, its title, a short Swedish information text and the setpoint to use for it, chosen
// from the setpoint inputs by the booking's heating code. The outputs are recomputed from the
// last reply and the wall clock on every pulse, so a booking moves from coming to under way to
// over without a new request. Nothing survives a restart.
#pragma once

#include <cstdint>

#include "Libs/wString.h"
#include "com/wHTTPClient.h"

struct LogicsBlock;

#define LOGICS_BOOKING_NONE 4294967295u
#define LOGICS_BOOKING_NO_BOOKING "Ingen bokning"
#define LOGICS_BOOKING_EXTERNAL "Extern bokning"

struct LogicsJQWBokning {
  LogicsBlock* block;
  double* setpHigh;
  double* setpLow;
  double* setpClean;
  double* setpoint[5];  // Setpoint1 to Setpoint5
  double* setpMax;
  uint8_t hasBooking;
  uint8_t active;
  double timeToStart;
  double timeToEnd;
  wString nextTitle;
  double nextSetpoint;
  wString infoText;
  wString address;
  double port;
  wString url;
  double updateInterval;
  wString uuid;
  uint32_t nextRequest;  // monotonic whole seconds
  wString title;         // the title taken from the service's replies
  uint32_t start;        // seconds since the epoch, or LOGICS_BOOKING_NONE
  uint32_t end;
  int32_t heat;
  wHTTPClient* client;   // the request in flight, or a finished one Work disposes
  uint8_t pending;
};

int Logics_JQWBokning_Initialize(LogicsBlock* block, void** state);
uint8_t Logics_JQWBokning_GetOutputPtr(void* state, const char* typeName, const char* ioName, void** address);
uint8_t Logics_JQWBokning_GetInputPtr(void* state, const char* typeName, const char* ioName, void** slot);
void Logics_JQWBokning_Work(void* state, int pulse, double now);
void Logics_JQWBokning_Dispose(void* state);
// The client's completion callback; always 0, so the client stays until Work disposes it.
int Logics_JQWBokning_PostStatus(wHTTPClient* client, wHTTPClient_STATUS event, void* state);
// The reply handling of a response body (the part of the callback after the client); in a
// source of its own, since the read-only JSON parser's names clash with those of jansson.
void Logics_JQWBokning_HandleReply(LogicsJQWBokning* s, const char* body, uint32_t length);
void LogicsJQWBokning_SetIfDiffers(wString* s, const char* text);
