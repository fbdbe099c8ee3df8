// Set-up helpers and contract-keeping calls of the layer hooks.
#include "com/ComMessage_Func.h"

// Fills, empties and calls the hook records that link a layer to its neighbours. The setters store
// only the values they are given, and the call helpers accept a null record or an unset hook, so a
// layer can run before anything is plugged in above or below it.
void ComMessage_FuncOut_Set(ComMessage_FuncOut* funcOut, void* context, ComMessage_NextFunc next,
                            ComMessage_ReceivedFunc received, void* extra) {
  if (!funcOut) return;
  funcOut->context = context;
  funcOut->next = next;
  funcOut->received = received;
  funcOut->extra = extra;
}

void ComMessage_FuncOut_Clear(ComMessage_FuncOut* funcOut) {
  if (funcOut) *funcOut = ComMessage_FuncOut{};
}

void ComMessage_FuncIn_Set(ComMessage_FuncIn* funcIn, void* context, ComMessage_GetMaxSizeFunc getMaxSize) {
  if (!funcIn) return;
  funcIn->context = context;
  funcIn->getMaxSize = getMaxSize;
}

void ComMessage_FuncIn_Clear(ComMessage_FuncIn* funcIn) {
  if (funcIn) *funcIn = ComMessage_FuncIn{};
}

int ComMessage_FuncOut_Next(const ComMessage_FuncOut* funcOut, ComMessage* offered, uint64_t nowMs) {
  if (!funcOut || !funcOut->next) return 0;
  // An answer other than 1, such as -1 or 2, becomes 0, so callers can test the result as plain
  // yes or no.
  return funcOut->next(funcOut->context, offered, nowMs) == 1 ? 1 : 0;
}

int ComMessage_FuncOut_Received(const ComMessage_FuncOut* funcOut, ComMessage* message, uint64_t nowMs) {
  if (!funcOut || !funcOut->received) return 0;
  return funcOut->received(funcOut->context, message, nowMs) == 1 ? 1 : 0;
}

uint32_t ComMessage_FuncIn_GetMaxSize(const ComMessage_FuncIn* funcIn, ComMessage* message) {
  if (!funcIn || !funcIn->getMaxSize) return ComMessage_FuncIn_DEFAULT_MAX_SIZE;
  return funcIn->getMaxSize(funcIn->context, message);
}
