// The communication blocks: a logic application builds a stack of the message protocol from
// them. A carrier block (SerialCarrier, TCPCarrier) hands out a CARRIER_LINE, the operations of
// one byte stream; wComDataLink runs a framed link over such a line and UDPDataLink a datagram
// link of its own, each handing out a NETWORK_LINE; wComNetwork runs a header layer over a
// NETWORK_LINE and hands out one for a layer above.
//
// A NETWORK_LINE joins two layers that live in different blocks. Its owner (the lower block)
// reads the upward hooks from it and writes its own downward hooks into it; the block above
// writes the upward hooks and reads the downward ones. Every Work copies what the neighbour
// wrote on its last Work, so a chain is joined within three turns whatever the block order.
#pragma once

#include <cstdint>

#include "Libs/wString.h"
#include "com/ComCarrier.h"
#include "com/ComMessage_Func.h"
#include "com/wComLink.h"
#include "core/Serial.h"

struct LogicsBlock;
struct StateMachineTask;
struct TCPClient;
struct UDPBroadcast;
struct UDPMulticast;
struct wComNetwork;

typedef int (*LogicsCarrier_FlushFunc)(void* handle);
typedef uint32_t (*LogicsCarrier_BaudFunc)(void* handle);

// An operation the carrier lacks is empty.
struct LogicsCarrierLine {
  void* handle;
  ComCarrier_ConnectFunc Open;  // 0 connected, 2 pending, else failed
  LogicsCarrier_FlushFunc FlushRX;
  LogicsCarrier_FlushFunc FlushTX;
  ComCarrier_ReadFunc Read;
  ComCarrier_WriteFunc Write;
  ComCarrier_DisconnectFunc Close;
  LogicsCarrier_BaudFunc GetBaudRate;
};

struct LogicsNetworkLine {
  ComMessage_FuncOut up;   // written by the block above
  ComMessage_FuncIn down;  // written by the owner
};

struct LogicsSerialCarrier {
  LogicsBlock* block;
  LogicsCarrierLine carrier;
  wString port;
  double baud;
  uint8_t parity;
  double stopBits;
  double dataBits;
  Serial serial;
};

struct LogicsTCPCarrier {
  LogicsBlock* block;
  LogicsCarrierLine carrier;
  uint8_t error;
  wString address;
  double port;
  TCPClient* client;
};

struct LogicsUDPDataLink {
  LogicsBlock* block;
  LogicsNetworkLine network;
  uint8_t error;
  wString groupIP;
  double port;
  UDPBroadcast* broadcast;  // one of the two links exists unless error
  UDPMulticast* multicast;
};

struct LogicswComDataLink {
  LogicsBlock* block;
  LogicsCarrierLine* carrier;  // the Carrier slot: the producer's line
  uint8_t* disableRX;
  uint8_t* disableTX;
  LogicsNetworkLine network;
  uint8_t error;
  StateMachineTask* task;
  wComLink link;
  uint8_t linkSetUp;
};

struct LogicswComNetwork {
  LogicsBlock* block;
  LogicsNetworkLine* input;  // the Network slot
  LogicsNetworkLine network;
  uint8_t error;
  wComNetwork* layer;
};

int Logics_SerialCarrier_Initialize(LogicsBlock* block, void** state);
int Logics_TCPCarrier_Initialize(LogicsBlock* block, void** state);
int Logics_UDPDataLink_Initialize(LogicsBlock* block, void** state);
int Logics_wComDataLink_Initialize(LogicsBlock* block, void** state);
int Logics_wComNetwork_Initialize(LogicsBlock* block, void** state);
void Logics_wComDataLink_TaskWork(StateMachineTask* task, uint64_t nowMs);
