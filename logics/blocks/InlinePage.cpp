// The inline page block: a nested application built from the element's "pageData", enabled and
// disabled through "PageEnable", whose input and output blocks it offers under their "Name".
// See PageBlocks.h.
#include <cstring>

#include "Libs/JSON/JSON.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "logics/LogicsApp.h"
#include "logics/LogicsBlock.h"
#include "logics/blocks/PageBlocks.h"

namespace {

using Page = LogicsInlinePage;

// Hands out addresses, not values: the caller keeps a pointer into this record or into a nested
// block's record and reads through it later. Such a pointer is good only while the page exists,
// which is why _Open and _Work relink the enclosing application whenever the page appears or goes.
uint8_t _GetOutput(void* state, const char* typeName, const char* ioName, void** address) {
  auto* s = (Page*)state;
  wrintf("Logics_InlinePage_GetOutputPtr(%p, %s, %s)\r\n", state, typeName, ioName);
  bool isBool = strcmp(typeName, LOGICS_TYPE_BOOL) == 0;
  // The block's own two flags are answered before the page is looked at, so they can be linked
  // while no page is loaded, and they win over a nested boolean output of the same name.
  if (isBool && strcmp(ioName, "PageEnabled") == 0) return *address = &s->enabled, 1;
  if (isBool && strcmp(ioName, "PageError") == 0) return *address = &s->pageError, 1;
  if (!s->page) return 0;
  if (isBool) {
    // The lookup result is used directly as the block's state record, so the type number and the
    // template argument must agree, here a boolean output with uint8_t. A mismatch would compile
    // and then read the wrong fields.
    auto* out = (LogicsPageOutput<uint8_t>*)LogicsApp_GetBlockByTypeAndName(s->page, LOGICS_TYPE_BOOLEANOUTPUT, ioName);
    return out ? (*address = &out->value, 1) : 0;
  }
  if (strcmp(typeName, LOGICS_TYPE_DEC) == 0) {
    auto* out = (LogicsPageOutput<double>*)LogicsApp_GetBlockByTypeAndName(s->page, LOGICS_TYPE_DECIMALOUTPUT, ioName);
    return out ? (*address = &out->value, 1) : 0;
  }
  if (strcmp(typeName, LOGICS_TYPE_STRING) == 0) {
    auto* out = (LogicsPageOutput<wString>*)LogicsApp_GetBlockByTypeAndName(s->page, LOGICS_TYPE_STRINGOUTPUT, ioName);
    return out ? (*address = &out->value, 1) : 0;
  }
  return 0;
}

uint8_t _GetInput(void* state, const char* typeName, const char* ioName, void** slot) {
  auto* s = (Page*)state;
  wrintf("Logics_InlinePage_GetInputPtr(%p, %s, %s)\r\n", state, typeName, ioName);
  // Must be found without a page, because this link can be what gets the page opened.
  if (strcmp(typeName, LOGICS_TYPE_BOOL) == 0 && strcmp(ioName, "PageEnable") == 0) return *slot = &s->enable, 1;
  if (!s->page) {
    wrintf("Logics_InlinePage_GetInputPtr: App is NULL\r\n");
    return 0;
  }
  if (strcmp(typeName, LOGICS_TYPE_BOOL) == 0) {
    wrintf("Searching for BooleanInput %s\r\n", ioName);
    // The caller gets the address of the nested block's link pointer; once it is filled, that
    // block's Work copies the value from the enclosing application directly.
    auto* in = (LogicsPageInput<uint8_t>*)LogicsApp_GetBlockByTypeAndName(s->page, LOGICS_TYPE_BOOLEANINPUT, ioName);
    return in ? (*slot = &in->link, 1) : 0;
  }
  if (strcmp(typeName, LOGICS_TYPE_DEC) == 0) {
    auto* in = (LogicsPageInput<double>*)LogicsApp_GetBlockByTypeAndName(s->page, LOGICS_TYPE_DECIMALINPUT, ioName);
    return in ? (*slot = &in->link, 1) : 0;
  }
  if (strcmp(typeName, LOGICS_TYPE_STRING) == 0) {
    auto* in = (LogicsPageInput<wString>*)LogicsApp_GetBlockByTypeAndName(s->page, LOGICS_TYPE_STRINGINPUT, ioName);
    return in ? (*slot = &in->link, 1) : 0;
  }
  return 0;
}

// Builds the page. A page document that does not load is tried again once per pulse, and a run
// of failures is logged once, so a broken page does not rebuild and log on every turn.
void _Open(Page* s, int pulse) {
  // A negative pulse marks a turn without one: after a failure, pulse -1 returns here while pulse
  // 0 tries again. The first attempt does not wait.
  if (s->failing && pulse < 0) return;
  LogicsBlock* block = s->block;
  const char* name = nullptr;
  LogicsBlock_GetConstant_STRING(block, "Name", &name);
  json_t* pageData = json_object_get(block->element, "pageData");
  LogicsApp* page = nullptr;
  int r = json_is_object(pageData) ? LogicsApp_InitializeQuiet(block->app ? block->app->engine : nullptr, nullptr,
                                                                pageData, block->app, name, &page, s->failing != 0)
                                   : -7;
  if (r != 0) {
    if (!s->failing)
      wrintf("Logics_InlinePage(#%u): the page did not load (%i); trying again once per pulse", block->id, r);
    s->failing = 1;
    s->pageError = 1;
    return;
  }
  if (s->failing) wrintf("Logics_InlinePage(#%u): the page loaded", block->id);
  s->failing = 0;
  s->pageError = 0;
  // Has to be set before the relinking below, since _GetOutput and _GetInput find no nested block
  // while it is null.
  s->page = page;
  if (block->app) LogicsApp_ConnectBlocks(block->app);
}

void _Work(void* state, int pulse, double now) {
  auto* s = (Page*)state;
  // Without a link the flag keeps its last value, at first the "Enabled" constant.
  if (s->enable) s->enabled = *s->enable ? 1 : 0;
  if (s->enabled == 1 && !s->page) _Open(s, pulse);
  if (s->enabled != 1 && s->page) {
    LogicsApp* page = s->page;
    // Cleared first, so nothing can look up blocks in a page that is being disposed.
    s->page = nullptr;
    LogicsApp_Dispose(page);
    // Every input linked to an output of the page becomes unconnected.
    if (s->block->app) LogicsApp_ConnectBlocks(s->block->app);
  }
  if (s->page) {
    // A page opened earlier in this same turn already runs here. Its next due time is then passed
    // on to this block, so the enclosing application gives it a turn when the nested one needs it.
    LogicsApp_Work(s->page, pulse, now);
    LogicsBlock_RunBy(s->block, s->page->due);
  }
}

void _Dispose(void* state) {
  auto* s = (Page*)state;
  LogicsApp_Dispose(s->page);
  WAllocator_Free(s);
}

}  // namespace

// Only prepares the record; the page is built on the first turn that finds the block enabled, so a
// broken page document does not make this fail.
int Logics_InlinePage_Initialize(LogicsBlock* block, void** state) {
  auto* s = (Page*)WAllocator_Calloc((uint32_t)sizeof(Page));
  if (!s) return -1;
  s->block = block;
  s->enabled = 1;
  LogicsBlock_GetConstant_BOOL(block, "Enabled", &s->enabled);
  block->GetOutputPtr = _GetOutput;
  block->GetInputPtr = _GetInput;
  block->Work = _Work;
  block->Dispose = _Dispose;
  *state = s;
  return 0;
}
