// The bottom of a protocol stack for tests and benchmarks: a byte-stream link over a fake
// carrier with the network layer on it, wired as the cloud client wires its link. The layer
// above is whatever the test plugs into net.funcOut (Top()).
#pragma once

#include "com/DataLink.h"
#include "com/wComNetwork.h"
#include "tests/support/FakeCarrier.h"

struct LinkStack {
  explicit LinkStack(const FakeCarrier::Options& options = {}) {
    DataLink_Initialize(&link);
    wComNetwork_Initialize(&net);
    ComMessage_FuncOut_Set(&link.funcOut, &net, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr);
    ComMessage_FuncIn_Set(&net.funcIn, &link, DataLink_GetMaxSize);
    ComCarrier set = carrier.Carrier(options);
    DataLink_Setup(&link, &set);
  }
  ~LinkStack() { DataLink_Dispose(&link); }
  LinkStack(const LinkStack&) = delete;
  LinkStack& operator=(const LinkStack&) = delete;

  // Plugs the layer above the network layer.
  void Top(void* context, ComMessage_NextFunc next, ComMessage_ReceivedFunc received) {
    ComMessage_FuncOut_Set(&net.funcOut, context, next, received, nullptr);
  }

  DataLink link;
  wComNetwork net;
  FakeCarrier carrier;
};
