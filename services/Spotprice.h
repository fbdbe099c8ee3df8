// Spotprice: the electricity spot prices of one price area in a local time series (15-minute
// slots, öre per kWh), the current price and three sets of statistics derived from it once a
// minute (today; from this hour to the end of tomorrow; this month), and the fetch of a day's
// prices from the spot-price feed over HTTPS. The service exists while spot-price blocks use it:
// the first block's Spotprice_InitializeGlobal creates the shared `g_Spotprice`, the last
// block's Spotprice_DisposeGlobal destroys it. Two round-robin tasks run it: "Spotprice/Update"
// at the start of every minute and "Spotprice/Polling" at start-up and then at 16:15 local time.
//
// The feed's host and port come from the core configuration member "spotprice" ({"host",
// "port"}; port 8182 when none is given); the price area from "area" (default 4). There is no
// built-in feed: without a host the service logs once that it is not configured and fetches
// nothing, while the prices it has stored still serve the blocks.
#pragma once

#include <cstdint>

#include <jansson.h>

#include "Libs/DateTimeMS.h"
#include "Libs/LinkedList.h"
#include "Libs/VavevuRU.h"
#include "core/StateMachineWorker.h"

struct ComMessage;
struct SimpleHTTPClient;

#define SPOTPRICE_SERIES_UUID "7fbc3e1b-9d57-4d80-913b-83b6bc444069"
#define SPOTPRICE_SERIES_START_MS 1761955200000ull  // 2025-11-01 00:00:00 UTC
#define SPOTPRICE_INTERVAL_MS 900000ull
#define SPOTPRICE_UNIT "öre/kWh"
#define SPOTPRICE_DEFAULT_PORT 8182
#define SPOTPRICE_FETCH_TIMEOUT_MS 15000
#define SPOTPRICE_FIRST_RUN_MS 10000

struct SpotpriceStats {
  float minimum;
  DateTimeMS minimumTime;
  float maximum;
  DateTimeMS maximumTime;
  float mid;   // (maximum - minimum) / 2 + minimum
  float mean;  // sum / count (not a number for an empty span)
};

#define SPOTPRICE_VALUE_STORED 0x01
#define SPOTPRICE_VALUE_SELECTED 0x02

struct SpotpriceValue {
  float price;  // 0 when none is stored
  DateTimeMS time;  // start of the quarter hour
  uint8_t flags;    // SPOTPRICE_VALUE_STORED, SPOTPRICE_VALUE_SELECTED (the array's user sets it)
};

struct Spotprice {
  LinkedList users;  // the attached blocks' states (not owned)
  StateMachineTask* polling;
  StateMachineTask* update;
  VavevuRU* database;  // none when opening and creating it failed
  float currentPrice;
  SpotpriceStats today;
  SpotpriceStats forward;
  SpotpriceStats month;
  int32_t area;  // 1..4; 0 until the first update has read the configuration
  uint8_t feedMissingLogged;  // "not configured" has been logged
};

extern Spotprice* g_Spotprice;

// -1 user is none; -2 the service could not be created (logged); 0 attached.
int Spotprice_InitializeGlobal(void* user);
// Detaches user; the last one disposes the service.
void Spotprice_DisposeGlobal(void* user);
// 0; -1 no memory; -2 Spotprice_Initialize failed (the record is freed).
int Spotprice_InitializePtr(Spotprice** service);
// Opens or creates the series, computes the figures once and starts both tasks 10 s later.
// 0; -1 a task could not be created (nothing stays behind).
int Spotprice_Initialize(Spotprice* service);
// Safe on a zeroed record and twice.
void Spotprice_Dispose(Spotprice* service);
void Spotprice_DisposePtr(Spotprice** service);
// 1 opened from disk; 0 created; -1 opening failed; -2 creating failed; -3 reopening after an
// interval mismatch failed. On failure the database stays none.
int Spotprice_CreateDatabase(Spotprice* service);
void Spotprice_Update(Spotprice* service);
void Spotprice_Work(StateMachineTask* task, uint64_t nowMonotonicMs);
// Starts the fetch of the day (its UTC date). 0; -1 the area is not 1..4; -2 the request could
// not be started (logged by the HTTP client); -3 no feed host is configured.
int SpotpriceServer_Poll(Spotprice* service, const DateTimeMS* day);
void Spotprice_Callback(void* user, int event, SimpleHTTPClient* client);
// Stores the prices of a feed answer (a JSON array) in the series and syncs it. 0; -1 the text
// is not JSON. Used by the callback and the fuzz target.
int _Spotprice_StoreAnswer(Spotprice* service, const char* body, size_t length);
// 0 and the price of the slot containing time; -1 none stored; -2 no database.
int SpotpriceServer_GetValue(Spotprice* service, const DateTimeMS* time, float* price);
// count consecutive quarter hours from the local start of from's hour. 0; -1 no database.
int SpotpriceServer_Getvalues(Spotprice* service, const DateTimeMS* from, SpotpriceValue* values, uint32_t count);
// By time, or by price with the entries without a price last; ascending unless descending.
void SpotpriceServer_Sortvalues(SpotpriceValue* values, uint32_t count, int byTime, int descending);
int spotprice_compare(const void* a, const void* b);
// The statistics of [from, to); from none: the start of the current local hour; to none: the
// start of from's hour. 0 a price was found; -1 none, or no database. stats is filled always.
int SpotpriceServer_GetSpanStats(Spotprice* service, const DateTimeMS* from, const DateTimeMS* to,
                                 SpotpriceStats* stats);
int Spotprice_JSONMessageReceived(void* user, ComMessage* message, json_t* request, json_t** reply, uint64_t now);
