// The page input and output blocks and the inline page. An input block brings one value into an
// application, an output block takes one out; "Scope" says where from or to: 0 and 2 through an
// enclosing inline page's links only, 1 following an output block named by "link", 3 to 5 a
// virtual point of the application's device (created by the block, its owner). The inline page
// runs a nested application from its "pageData" and offers that page's input and output blocks,
// found by "Name", as its own inputs and outputs.
#pragma once

#include <cstdint>

#include "Libs/uuid.h"
#include "Libs/wString.h"

struct LogicsApp;
struct LogicsBlock;
struct VirtualPoint;

#define LOGICS_TYPE_INLINEPAGE 0
#define LOGICS_TYPE_BOOLEANINPUT 2
#define LOGICS_TYPE_BOOLEANOUTPUT 3
#define LOGICS_TYPE_DECIMALINPUT 4
#define LOGICS_TYPE_DECIMALOUTPUT 5
#define LOGICS_TYPE_STRINGINPUT 6
#define LOGICS_TYPE_STRINGOUTPUT 7

// The state records, shared with the inline page, which hands out their slots and values.
template <typename V>
struct LogicsPageInput {
  LogicsBlock* block;
  V* link;          // the link slot: a scope-1 link or an enclosing inline page
  V value;
  uint8_t error;
  uint32_t scope;
  LogicsBlock* linked;  // the followed output block, once found
  uuid linkId;
  VirtualPoint* point;
};

template <typename V>
struct LogicsPageOutput {
  LogicsBlock* block;
  V* input;
  uint8_t online;  // always 0
  V value;
  uint8_t error;   // always 0
  uint32_t scope;
  VirtualPoint* point;
};

struct LogicsInlinePage {
  LogicsBlock* block;
  uint8_t* enable;   // the PageEnable slot
  uint8_t enabled;   // PageEnabled
  uint8_t pageError; // PageError
  LogicsApp* page;   // the nested application, or none
  uint8_t failing;   // the last attempt failed; retried once per pulse
};

int Logics_BooleanInput_Initialize(LogicsBlock* block, void** state);
int Logics_DecimalInput_Initialize(LogicsBlock* block, void** state);
int Logics_StringInput_Initialize(LogicsBlock* block, void** state);
int Logics_BooleanOutput_Initialize(LogicsBlock* block, void** state);
int Logics_DecimalOutput_Initialize(LogicsBlock* block, void** state);
int Logics_StringOutput_Initialize(LogicsBlock* block, void** state);
int Logics_InlinePage_Initialize(LogicsBlock* block, void** state);
