// The booking service's reply: read with the read-only JSON parser (json-parser), whose tree
// lives only for this call; allocations go through WAllocator.
#include <cstring>
#include <json.h>

#include "Libs/JSON/json_extend.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "logics/blocks/Booking.h"

namespace {

// Allocation callback for the parser, which passes a size_t while WAllocator takes 32 bits. A
// nonzero zero asks for cleared memory.
void* _ParserAlloc(size_t size, int zero, void*) {
  // Without this test the casts below would cut a size of 2^32 + 16 down to 16, and the parser
  // would write past its block.
  if (size > UINT32_MAX) return nullptr;
  return zero ? WAllocator_Calloc((uint32_t)size) : WAllocator_Alloc((uint32_t)size);
}
void _ParserFree(void* p, void*) { WAllocator_Free(p); }

}  // namespace

// Compares first, so an unchanged text causes no write. Neither string may be null, since strcmp
// reads both.
void LogicsJQWBokning_SetIfDiffers(wString* s, const char* text) {
  if (strcmp(s->str, text) != 0) wString_Set(s, text);
}

void Logics_JQWBokning_HandleReply(LogicsJQWBokning* s, const char* body, uint32_t length) {
  json_settings settings = {};
  settings.mem_alloc = _ParserAlloc;
  settings.mem_free = _ParserFree;
  char error[json_error_max] = {0};
  json_value* reply = json_parse_ex(&settings, body, length, error);
  if (!reply) {
    wrintf("JSON error: %s\r\n", error);
    return;
  }
  // A reply without "success" matches no branch and leaves the booking as it was.
  int32_t success = 0;
  if (json_extend_getIntValueByName(reply, "success", &success) == 0) {
    if (success == 0) {
      const char* title = nullptr;
      if (json_extend_getStringValueByName(reply, "title", &title) == 0 && title) LogicsJQWBokning_SetIfDiffers(&s->title, title);
      // Both times are read into locals first, so a reply with just one of them changes neither
      // field.
      uint32_t start = 0, end = 0;
      if (json_extend_getUIntValueByName(reply, "start", &start) == 0 &&
          json_extend_getUIntValueByName(reply, "end", &end) == 0) {
        s->start = start;
        s->end = end;
        // A booking without a title of its own never shows the text of another one.
        if (!title) wString_Set(&s->title, LOGICS_BOOKING_EXTERNAL);
      } else {
        wrintf("Logics_JQWBokning: Server responded with no \"start\"-node or no \"end\"-node!\r\n");
      }
      // A missing heat becomes 0, so the value of an earlier booking does not linger.
      int32_t heat = 0;
      s->heat = json_extend_getIntValueByName(reply, "heat", &heat) == 0 ? heat : 0;
    } else if (success == 1) {
      s->start = s->end = LOGICS_BOOKING_NONE;
      LogicsJQWBokning_SetIfDiffers(&s->title, LOGICS_BOOKING_NO_BOOKING);
    } else {
      wrintf("Logics_JQWBokning: Failed to fetch data. Server responded with error: %i\r\n", (int)success);
    }
  }
  // Needs the same settings as the parse, because they carry the matching free function.
  json_value_free_ex(&settings, reply);
}

