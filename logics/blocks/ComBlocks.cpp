// The communication blocks: see ComBlocks.h. No block opens anything at load: the data link's
// own steps open its carrier, and the datagram links open their sockets on their first steps.
// The framed link runs on a priority task of its own, so its pace is that of the worker, not of
// the application's pulse; the hook copies happen on the application's turns.
#include "logics/blocks/ComBlocks.h"

#include <cstring>

#include "Libs/Saturate.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "com/TCPClient.h"
#include "com/UDPBroadcast.h"
#include "com/UDPMulticast.h"
#include "com/wComNetwork.h"
#include "core/StateMachineWorker.h"
#include "logics/LogicsBlock.h"

namespace {

// 1 with *address when typeName and ioName are the wanted pair.
uint8_t _Match(const char* typeName, const char* ioName, const char* wantType, const char* wantName, void* field,
               void** address) {
  // Both names must match exactly, including case. On a mismatch *address stays untouched, which
  // lets callers chain several attempts with ||.
  if (strcmp(typeName, wantType) != 0 || strcmp(ioName, wantName) != 0) return 0;
  *address = field;
  return 1;
}

// For blocks without inputs: refuses whatever link is asked for.
uint8_t _NoInput(void*, const char*, const char*, void**) { return 0; }

// Turns a missing or null constant into an empty text, so callers can pass the result on or look
// at its first character without a null test.
const char* _ConstantText(LogicsBlock* block, const char* key) {
  const char* text = "";
  LogicsBlock_GetConstant_STRING(block, key, &text);
  return text ? text : "";
}

// Port constants arrive as doubles, and a plain cast of a value outside the 16-bit range would be
// undefined.
uint16_t _Port(double port) { return Saturate_Cast<uint16_t>(port); }

// The record starts as all zero bytes and no constructor runs, so S must be valid in that form.
// The rest of the code relies on it: pointers are null, Error is 0, and a dispose can tell what
// was not created.
template <typename S>
S* _Allocate(LogicsBlock* block) {
  auto* s = (S*)WAllocator_Calloc((uint32_t)sizeof(S));
  if (s) s->block = block;
  return s;
}

// ---- SerialCarrier ------------------------------------------------------------------------------

int _SerialOpen(void* p) { return Serial_Open((Serial*)p); }
// These adapters give the serial functions the untyped signature that a carrier line holds; p is
// the handle stored in that line, the address of the block's own Serial.
int _SerialFlushRX(void* p) { return Serial_FlushRX((Serial*)p); }
int _SerialFlushTX(void* p) { return Serial_FlushTX((Serial*)p); }
int _SerialRead(void* p, uint8_t* b, uint32_t n) { return Serial_Read((Serial*)p, b, n); }
int _SerialWrite(void* p, const uint8_t* b, uint32_t n) { return Serial_Write((Serial*)p, b, n); }
int _SerialClose(void* p) { return Serial_Close((Serial*)p); }
uint32_t _SerialBaud(void* p) { return Serial_GetBaudRate((Serial*)p); }

// Hands out the address of a field inside the state record, so the record must stay where it is
// while other blocks are linked to it.
uint8_t _SerialOutput(void* state, const char* typeName, const char* ioName, void** address) {
  auto* s = (LogicsSerialCarrier*)state;
  return _Match(typeName, ioName, LOGICS_TYPE_CARRIER_LINE, "Carrier", &s->carrier, address);
}

// A carrier has nothing to do on a turn; the data link drives it through the functions in the
// line. The TCP carrier uses this too.
void _SerialWork(void*, int, double) {}

// Also called by Initialize when a step fails, with the fields not yet reached still zero.
void _SerialDispose(void* state) {
  auto* s = (LogicsSerialCarrier*)state;
  Serial_Dispose(&s->serial);
  wString_Dispose(&s->port);
  WAllocator_Free(s);
}

// ---- TCPCarrier ---------------------------------------------------------------------------------

uint8_t _TCPOutput(void* state, const char* typeName, const char* ioName, void** address) {
  auto* s = (LogicsTCPCarrier*)state;
  return _Match(typeName, ioName, LOGICS_TYPE_CARRIER_LINE, "Carrier", &s->carrier, address) ||
         _Match(typeName, ioName, LOGICS_TYPE_BOOL, "Error", &s->error, address);
}

// The client pointer is still null when the client or the address text could not be set up.
void _TCPDispose(void* state) {
  auto* s = (LogicsTCPCarrier*)state;
  TCPClient_DisposePtr(&s->client);
  wString_Dispose(&s->address);
  WAllocator_Free(s);
}

// ---- UDPDataLink --------------------------------------------------------------------------------

uint8_t _UDPOutput(void* state, const char* typeName, const char* ioName, void** address) {
  auto* s = (LogicsUDPDataLink*)state;
  return _Match(typeName, ioName, LOGICS_TYPE_NETWORK_LINE, "Network", &s->network, address) ||
         _Match(typeName, ioName, LOGICS_TYPE_BOOL, "Error", &s->error, address);
}

// Joins the link to the layer above and then lets it work. The hooks are copied again on every
// turn, because the block above fills in network.up on its own turns, possibly later than this
// one.
void _UDPWork(void* state, int, double now) {
  auto* s = (LogicsUDPDataLink*)state;
  // After a failed Initialize there is no usable link, and going on would reach through a null
  // pointer.
  if (s->error) return;
  // Exactly one of the two links is in use. The cast relies on a multicast link being usable as a
  // UDPBroadcast, so the hooks are set in one place for both.
  UDPBroadcast* link = s->multicast ? (UDPBroadcast*)s->multicast : s->broadcast;
  link->funcOut = s->network.up;
  // Publishes the way down: the block above sends through this entry into the link.
  ComMessage_FuncIn_Set(&s->network.down, link, UDPBroadcast_GetMaxSizeHook);
  // The turn's time is in seconds and the link counts in milliseconds: 12.5 becomes 12500.
  const uint64_t nowMs = Saturate_Cast<uint64_t>(now * 1000.0);
  if (s->multicast)
    UDPMulticast_Work(s->multicast, nowMs);
  else
    UDPBroadcast_Work(s->broadcast, nowMs);
}

// Both pointers are passed, although at most one was ever set.
void _UDPDispose(void* state) {
  auto* s = (LogicsUDPDataLink*)state;
  UDPMulticast_DisposePtr(&s->multicast);
  UDPBroadcast_DisposePtr(&s->broadcast);
  wString_Dispose(&s->groupIP);
  WAllocator_Free(s);
}

// ---- wComDataLink -------------------------------------------------------------------------------

uint8_t _DataLinkOutput(void* state, const char* typeName, const char* ioName, void** address) {
  auto* s = (LogicswComDataLink*)state;
  return _Match(typeName, ioName, LOGICS_TYPE_NETWORK_LINE, "Network", &s->network, address) ||
         _Match(typeName, ioName, LOGICS_TYPE_BOOL, "Error", &s->error, address);
}

uint8_t _DataLinkInput(void* state, const char* typeName, const char* ioName, void** slot) {
  auto* s = (LogicswComDataLink*)state;
  return _Match(typeName, ioName, LOGICS_TYPE_CARRIER_LINE, "Carrier", &s->carrier, slot) ||
         _Match(typeName, ioName, LOGICS_TYPE_BOOL, "DisableRX", &s->disableRX, slot) ||
         _Match(typeName, ioName, LOGICS_TYPE_BOOL, "DisableTX", &s->disableTX, slot);
}

// Works in two phases: turns wait until a usable carrier is linked and then set up the link and
// its task; later turns only refresh the hooks and switches.
void _DataLinkWork(void* state, int, double) {
  auto* s = (LogicswComDataLink*)state;
  if (s->error) return;
  if (!s->linkSetUp) {
    const LogicsCarrierLine* line = s->carrier;
    if (!line || !line->Read || !line->Write) return;  // e.g. a TCPCarrier that failed: wait
    if (wComLink_Initialize(&s->link, line->handle, line->Open, line->Read, line->Write, line->Close) != 0) {
      // Error is final for this block: every later turn returns at the top, so the setup is not
      // tried again.
      s->error = 1;
      return;
    }
    // Created after the link is initialized, since the task's work is done on that link. The
    // record is handed over as the task's context.
    s->task = StateMachineWorker_CreatePrio(s, Logics_wComDataLink_TaskWork);
    if (!s->task) {
      // Without its task the link would never run: say so on Error rather than sit silent.
      wrintf("LogicswComDataLink: the link's task cannot be created\r\n");
      // Undoes the initialization above, because without a task nothing would drive the link.
      wComLink_Dispose(&s->link);
      s->error = 1;
      return;
    }
    // Set last: the task's function returns at once while this is 0, so it does not touch the link
    // before the setup is complete. The hooks follow on the next turn.
    s->linkSetUp = 1;
    return;
  }
  // What the link receives goes to the layer above through up, and what that layer sends comes in
  // through down.
  s->link.funcOut = s->network.up;
  ComMessage_FuncIn_Set(&s->network.down, &s->link, wComLink_GetMaxSize);
  // The input says disable and the field says enabled, so 0 gives enabled and any other value
  // stops it. An unlinked input leaves the switch as it is.
  if (s->disableRX) s->link.rx.enabled = *s->disableRX == 0;
  if (s->disableTX) s->link.tx.enabled = *s->disableTX == 0;
}

void _DataLinkDispose(void* state) {
  auto* s = (LogicswComDataLink*)state;
  // The worker frees a deleted task on its next visit without calling it again.
  if (s->task) StateMachineWorker_DeleteTask(s->task);
  // Comes after the task is deleted, because the task works on this link.
  wComLink_Dispose(&s->link);
  WAllocator_Free(s);
}

// ---- wComNetwork --------------------------------------------------------------------------------

uint8_t _NetworkOutput(void* state, const char* typeName, const char* ioName, void** address) {
  auto* s = (LogicswComNetwork*)state;
  return _Match(typeName, ioName, LOGICS_TYPE_NETWORK_LINE, "Network", &s->network, address) ||
         _Match(typeName, ioName, LOGICS_TYPE_BOOL, "Error", &s->error, address);
}

uint8_t _NetworkInput(void* state, const char* typeName, const char* ioName, void** slot) {
  auto* s = (LogicswComNetwork*)state;
  return _Match(typeName, ioName, LOGICS_TYPE_NETWORK_LINE, "Network", &s->input, slot);
}

// Places the layer between two lines: towards the line below it acts as the user, and towards the
// line above it offers the same kind of entry that it uses itself.
void _NetworkWork(void* state, int, double) {
  auto* s = (LogicswComNetwork*)state;
  // Error is set when the layer could not be created, and the lines below would then use a null
  // pointer.
  if (s->error) return;
  if (LogicsNetworkLine* below = s->input) {
    // Writes into the lower block's record: that block copies up into its link on its own next
    // turn, so the connection is complete only after both have run.
    ComMessage_FuncOut_Set(&below->up, s->layer, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr);
    s->layer->funcIn = below->down;
  }
  // Done even without a network below, so the block above finds its entry whatever the order of
  // linking.
  s->layer->funcOut = s->network.up;
  ComMessage_FuncIn_Set(&s->network.down, s->layer, wComNetwork_GetMaxSize);
}

void _NetworkDispose(void* state) {
  auto* s = (LogicswComNetwork*)state;
  wComNetwork_DisposePtr(&s->layer);
  WAllocator_Free(s);
}

}  // namespace

// The block's functions and *state are set only at the end, after every step has succeeded; a
// failure releases the record here and returns -1.
int Logics_SerialCarrier_Initialize(LogicsBlock* block, void** state) {
  auto* s = _Allocate<LogicsSerialCarrier>(block);
  if (!s) return -1;
  // The defaults are 115200 baud, 8 data bits, 1 stop bit and no parity.
  s->baud = 115200;
  s->stopBits = 1;
  s->dataBits = 8;
  LogicsBlock_GetConstant_WLDEC(block, "Baud", &s->baud);
  LogicsBlock_GetConstant_BOOL(block, "Parity", &s->parity);
  LogicsBlock_GetConstant_WLDEC(block, "StopBits", &s->stopBits);
  LogicsBlock_GetConstant_WLDEC(block, "DataBits", &s->dataBits);
  const char* port = _ConstantText(block, "Port");
  // The chain stops at the first step that fails, and the dispose below handles a record that is
  // only partly set up.
  if (wString_Initialize(&s->port, 16) != 0 || wString_Set(&s->port, port) != 0 ||
      Serial_Initialize(&s->serial, port, Saturate_Cast<uint32_t>(s->baud), s->parity ? 'y' : 'n',
                        Saturate_Cast<uint8_t>(s->dataBits), Saturate_Cast<uint8_t>(s->stopBits)) != 0) {
    _SerialDispose(s);
    return -1;
  }
  // The values follow the member order of the carrier line. The handle points into this record,
  // which ties the line to the block's lifetime.
  s->carrier = {&s->serial, _SerialOpen, _SerialFlushRX, _SerialFlushTX, _SerialRead, _SerialWrite, _SerialClose,
                _SerialBaud};
  block->GetOutputPtr = _SerialOutput;
  block->GetInputPtr = _NoInput;
  block->Work = _SerialWork;
  block->Dispose = _SerialDispose;
  *state = s;
  return 0;
}

int Logics_TCPCarrier_Initialize(LogicsBlock* block, void** state) {
  auto* s = _Allocate<LogicsTCPCarrier>(block);
  if (!s) return -1;
  s->port = 80;
  LogicsBlock_GetConstant_WLDEC(block, "Port", &s->port);
  const char* address = _ConstantText(block, "Address");
  if (wString_Initialize(&s->address, 16) != 0 || wString_Set(&s->address, address) != 0) {
    _TCPDispose(s);
    return -1;
  }
  // A client that cannot be created does not fail the block: it loads, returns 0 and reports
  // through Error. Only a failure to allocate or to keep the address text gives -1.
  if (TCPClient_InitializePtr(address, _Port(s->port), &s->client) == 0) {
    ComCarrier c;
    TCPClient_FillCarrier(s->client, &c);
    // The null entries are the two flushes and the baud rate, which TCP does not provide here, so
    // a user of the line must test them before calling.
    s->carrier = {c.context, c.Connect, nullptr, nullptr, c.Read, c.Write, c.Disconnect, nullptr};
  } else {
    s->error = 1;  // the line stays empty, and a data link over it waits
  }
  block->GetOutputPtr = _TCPOutput;
  block->GetInputPtr = _NoInput;
  block->Work = _SerialWork;
  block->Dispose = _TCPDispose;
  *state = s;
  return 0;
}

int Logics_UDPDataLink_Initialize(LogicsBlock* block, void** state) {
  auto* s = _Allocate<LogicsUDPDataLink>(block);
  if (!s) return -1;
  s->port = UDPBroadcast_DEFAULT_PORT;
  LogicsBlock_GetConstant_WLDEC(block, "Port", &s->port);
  const char* group = _ConstantText(block, "GroupIP");
  if (wString_Initialize(&s->groupIP, 16) != 0 || wString_Set(&s->groupIP, group) != 0) {
    _UDPDispose(s);
    return -1;
  }
  // The GroupIP constant alone decides the kind of link: an empty text gives broadcast, any other
  // text multicast.
  const bool multicast = group[0] != 0;
  const int result = multicast ? UDPMulticast_InitializePtr(group, _Port(s->port), &s->multicast)
                               : UDPBroadcast_InitializePtr(group, _Port(s->port), &s->broadcast);
  if (result != 0) {
    wrintf("LogicsUDPDataLink: Failed to initialize %s client! Errorcode: %i\r\n",
           multicast ? "UDPMulticast" : "UDPBroadcast", result);
    // The block still loads, with Error set; its Work then does nothing and both ports remain
    // linkable.
    s->error = 1;
  }
  block->GetOutputPtr = _UDPOutput;
  block->GetInputPtr = _NoInput;
  block->Work = _UDPWork;
  block->Dispose = _UDPDispose;
  *state = s;
  return 0;
}

// Sets up neither link nor task, because the carrier input is linked only after this returns; Work
// does the rest once a carrier is there.
int Logics_wComDataLink_Initialize(LogicsBlock* block, void** state) {
  auto* s = _Allocate<LogicswComDataLink>(block);
  if (!s) return -1;
  block->GetOutputPtr = _DataLinkOutput;
  block->GetInputPtr = _DataLinkInput;
  block->Work = _DataLinkWork;
  block->Dispose = _DataLinkDispose;
  *state = s;
  return 0;
}

// Runs on the worker's schedule, independently of the block's turns, and is what actually moves
// data through the link.
void Logics_wComDataLink_TaskWork(StateMachineTask* task, uint64_t nowMs) {
  auto* s = (LogicswComDataLink*)task->context;
  if (!s->linkSetUp) return;
  wComLink_Work(&s->link, nowMs);
  // A priority task runs every round: while the carrier is missing only the reopen attempt is
  // due, and without this the link alone would wake the loop a hundred times a second.
  uint64_t due = wComLink_NextDue(&s->link, nowMs);
  // With now at 5000 and the next work due at 7000, the task asks to run by 7000. When something
  // is due already, no time is set and the task keeps its normal pace.
  if (due > nowMs) StateMachineWorker_RunBy(task, due);
}

int Logics_wComNetwork_Initialize(LogicsBlock* block, void** state) {
  auto* s = _Allocate<LogicswComNetwork>(block);
  if (!s) return -1;
  // As with the datagram link, a failure here is shown on Error and the block still loads.
  if (wComNetwork_InitializePtr(&s->layer) != 0) s->error = 1;
  block->GetOutputPtr = _NetworkOutput;
  block->GetInputPtr = _NetworkInput;
  block->Work = _NetworkWork;
  block->Dispose = _NetworkDispose;
  *state = s;
  return 0;
}
