// SecondsToString, Converter, TimeToString, Memory and StringConcat. See TextBlocks.h.
//
// A STRING input is the producer's wString; its text is read during Work and never kept. A text
// that cannot grow keeps its previous content.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Libs/Saturate.h"
#include "Libs/SystemTime.h"
#include "Libs/wString.h"
#include "logics/LogicsBlock.h"
#include "logics/blocks/BlockTemplate.h"
#include "logics/blocks/TextBlocks.h"

namespace {

// Turns a null wString, or one without a buffer, into an empty text, so the results can go
// straight to strcmp, strlen and strtod.
inline const char* _Text(const wString* s) { return s && s->str ? s->str : ""; }

// Only these three spellings count as true; "1", "tRUE" or " true" with a leading space does not.
inline bool _IsTrueText(const char* s) { return strcmp(s, "True") == 0 || strcmp(s, "true") == 0 || strcmp(s, "TRUE") == 0; }

// Replaces the text only when it differs, so an unchanged text costs no write; room is made
// first, so a text that cannot grow keeps its previous content.
inline void _SetText(wString* s, const char* text) {
  if (strcmp(_Text(s), text) == 0) return;
  const size_t n = strlen(text);
  // The length is narrowed to 32 bits for the buffer call, so a longer text is refused first; the
  // cast would otherwise wrap and reserve too little room.
  if (n >= UINT32_MAX || wString_ExtendBuffer(s, (uint32_t)n) != 0) return;
  wString_Set(s, text);
}

struct SecondsToStringBlock {
  LogicsBlock* block;
  double* in;
  wString output;

  LOGICS_INPUTS(LOGICS_PORT(SecondsToStringBlock, LOGICS_TYPE_DEC, "Input", in))
  LOGICS_OUTPUTS(LOGICS_PORT(SecondsToStringBlock, LOGICS_TYPE_STRING, "Output", output))
  int Init(LogicsBlock* b) {
    b->workDivider = 1;
    return wString_Initialize(&output, 24) == 0 ? 0 : -1;
  }
  void Work(int, double) {
    // Without a link the output keeps the text it has.
    if (!in) return;
    // Truncated toward zero and taken modulo 2^32: -1 is the count 4294967295.
    uint32_t n = (uint32_t)(uint64_t)Saturate_Cast<int64_t>(*in);
    uint32_t days = 0, hours = 0, minutes = 0;
    // Each step takes the quotient before it reduces n, and the next unit works on the rest. 93784
    // gives 1 day and leaves 7384, then 2 hours and 184, then 3 minutes and 4 seconds: "1d 2h 3m
    // 4s".
    if (n >= 86400) days = n / 86400, n %= 86400;
    if (n >= 3600) hours = n / 3600, n %= 3600;
    if (n >= 60) minutes = n / 60, n %= 60;
    char text[64];
    // The largest unit that is not zero picks the format, and the units below it are printed even
    // when zero: 3600 gives "1h 0m 0s" and 0 gives "0s". The largest count, 4294967295, gives
    // "49710d 6h 28m 15s", well within the buffer.
    if (days > 0) snprintf(text, sizeof(text), "%ud %uh %um %us", days, hours, minutes, n);
    else if (hours > 0) snprintf(text, sizeof(text), "%uh %um %us", hours, minutes, n);
    else if (minutes > 0) snprintf(text, sizeof(text), "%um %us", minutes, n);
    else snprintf(text, sizeof(text), "%us", n);
    _SetText(&output, text);
  }
  void Free() { wString_Dispose(&output); }
};

struct ConverterBlock {
  LogicsBlock* block;
  uint8_t* inBoolean;
  double* inDecimal;
  wString* inString;
  uint8_t boolean;
  double decimal;
  wString string;
  // Stays 0 until the first conversion. The equality tests in Work need it: a first input that
  // happened to equal the initial output would otherwise return early and leave the text unset.
  uint8_t hasValue;

  LOGICS_INPUTS(LOGICS_PORT(ConverterBlock, LOGICS_TYPE_BOOL, "Boolean", inBoolean),
                LOGICS_PORT(ConverterBlock, LOGICS_TYPE_DEC, "Decimal", inDecimal),
                LOGICS_PORT(ConverterBlock, LOGICS_TYPE_STRING, "String", inString))
  LOGICS_OUTPUTS(LOGICS_PORT(ConverterBlock, LOGICS_TYPE_BOOL, "Boolean", boolean),
                 LOGICS_PORT(ConverterBlock, LOGICS_TYPE_DEC, "Decimal", decimal),
                 LOGICS_PORT(ConverterBlock, LOGICS_TYPE_STRING, "String", string))
  int Init(LogicsBlock*) { return wString_Initialize(&string, 16) == 0 ? 0 : -1; }
  // One input per Work, by priority; a value equal to the last converted one changes nothing.
  void Work(int, double) {
    // The choice goes by which input is linked, not by which one changed, so a linked Boolean
    // hides the other two even while it stays the same.
    if (inBoolean) {
      const uint8_t b = *inBoolean;
      if (hasValue && b == boolean) return;
      boolean = b;
      decimal = b == 1 ? 1.0 : 0.0;
      _SetText(&string, b == 1 ? "true" : "false");
    } else if (inDecimal) {
      const double d = *inDecimal;
      // A NaN is never equal to the stored value, so it is converted again on every Work.
      if (hasValue && d == decimal) return;
      // Anything from 1 upwards is true: 0.5 and -3 give false, 1 and 20 give true.
      boolean = d >= 1;
      decimal = d;
      char text[512];  // "%2.4f" of the largest double has 309 digits before the point
      // The text is rounded to four decimals, while the decimal output keeps the full value: 21.5
      // becomes "21.5000".
      snprintf(text, sizeof(text), "%2.4f", d);
      _SetText(&string, text);
    } else if (inString) {
      const char* s = _Text(inString);
      // The comparison is with the block's own output text. If that text could not grow last time,
      // it still differs, so the conversion is tried again.
      if (hasValue && strcmp(s, _Text(&string)) == 0) return;
      boolean = _IsTrueText(s);
      char* end = nullptr;
      const double d = strtod(s, &end);
      // strtod leaves end at s when it finds no number. "12.5abc" gives 12.5, "true" falls back to
      // 1 and "abc" to 0.
      decimal = end != s ? d : (boolean ? 1.0 : 0.0);
      // When the input is linked to this block's own String output, s already is the stored text
      // and there is nothing to copy.
      if (&string != inString) _SetText(&string, s);
    } else {
      return;
    }
    hasValue = 1;
  }
  void Free() { wString_Dispose(&string); }
};

struct TimeToStringBlock {
  LogicsBlock* block;
  double* inTime;
  wString* inFormat;
  uint8_t* inUtc;
  wString string;
  wString format;
  uint8_t utc;

  LOGICS_INPUTS(LOGICS_PORT(TimeToStringBlock, LOGICS_TYPE_DEC, "Time", inTime),
                LOGICS_PORT(TimeToStringBlock, LOGICS_TYPE_STRING, "Format", inFormat),
                LOGICS_PORT(TimeToStringBlock, LOGICS_TYPE_BOOL, "UTC", inUtc))
  LOGICS_OUTPUTS(LOGICS_PORT(TimeToStringBlock, LOGICS_TYPE_STRING, "String", string))
  int Init(LogicsBlock* b) {
    b->workDivider = 1;
    if (wString_Initialize(&string, 32) != 0 || wString_Initialize(&format, 32) != 0) return -1;
    const char* text = "";
    LogicsBlock_GetConstant_STRING(b, "Format", &text);
    // The constant is copied into the block's own wString, which Work overwrites as soon as a
    // format is linked.
    _SetText(&format, text);
    LogicsBlock_GetConstant_BOOL(b, "UTC", &utc);
    return 0;
  }
  void Work(int, double) {
    // The wall clock in whole seconds, with the milliseconds dropped; a linked Time replaces it.
    int64_t t = (int64_t)(SystemTimeMS(nullptr) / 1000);
    if (inTime) t = Saturate_Cast<int64_t>(*inTime);
    if (inFormat) _SetText(&format, _Text(inFormat));
    if (inUtc) utc = *inUtc;
    char text[1024];
    text[0] = 0;
    const time_t when = (time_t)t;
    struct tm parts {};
    // A time that does not break down, or a result longer than the buffer, gives an empty text.
    if (utc == 1 ? gmtime_r(&when, &parts) : localtime_r(&when, &parts)) {
      // strftime returns 0 when the result does not fit and then leaves the buffer undefined, so
      // it is emptied again. An empty format also returns 0, with the same outcome.
      if (strftime(text, sizeof(text), _Text(&format), &parts) == 0) text[0] = 0;
    }
    _SetText(&string, text);
  }
  void Free() {
    wString_Dispose(&string);
    wString_Dispose(&format);
  }
};

struct MemoryBlock {
  LogicsBlock* block;
  double* in;
  uint8_t* store;
  double value;

  LOGICS_INPUTS(LOGICS_PORT(MemoryBlock, LOGICS_TYPE_DEC, "Value", in),
                LOGICS_PORT(MemoryBlock, LOGICS_TYPE_BOOL, "Store", store))
  LOGICS_OUTPUTS(LOGICS_PORT(MemoryBlock, LOGICS_TYPE_DEC, "Value", value))
  int Init(LogicsBlock* b) {
    // Reads the stored value before the first Work, so the output can show it even with no input
    // linked.
    LogicsBlock_GetStorage_WLDEC(b, "value", &value);
    return 0;
  }
  void Work(int, double) {
    if (!in) return;
    // An unlinked Store lets every change through; a linked one holds the value while it is 0.
    if (store && *store == 0) return;
    const double x = *in;
    if (x == value) return;  // a NaN always differs
    value = x;
    // Reached only when the value changed, so a steady input does not write to storage on every
    // turn.
    LogicsBlock_SetStorage_WLDEC(block, "value", value, 0);
  }
  void Free() {}
};

struct StringConcatBlock {
  LogicsBlock* block;
  wString* in1;
  wString* in2;
  wString output;
  // The constants' texts, each used only while the matching input is unlinked.
  wString input1;
  wString input2;

  LOGICS_INPUTS(LOGICS_PORT(StringConcatBlock, LOGICS_TYPE_STRING, "Input1", in1),
                LOGICS_PORT(StringConcatBlock, LOGICS_TYPE_STRING, "Input2", in2))
  LOGICS_OUTPUTS(LOGICS_PORT(StringConcatBlock, LOGICS_TYPE_STRING, "Output", output))
  int Init(LogicsBlock* b) {
    b->workDivider = 1;
    if (wString_Initialize(&output, 32) != 0 || wString_Initialize(&input1, 16) != 0 ||
        wString_Initialize(&input2, 16) != 0)
      return -1;
    const char* text = "";
    LogicsBlock_GetConstant_STRING(b, "Input1", &text);
    wString_Set(&input1, text);
    text = "";
    LogicsBlock_GetConstant_STRING(b, "Input2", &text);
    wString_Set(&input2, text);
    return 0;
  }
  void Work(int, double) {
    // A link wins over the constant even while the linked text is empty.
    const wString* a = in1 ? in1 : &input1;
    const wString* b = in2 ? in2 : &input2;
    if (a == &output || b == &output) return;  // linked to itself: nothing sensible to join
    // Added in 64 bits so that two 32-bit lengths cannot wrap: 3000000000 + 2000000000 is refused
    // as 5000000000 instead of passing as 705032704.
    const uint64_t n = (uint64_t)a->length + b->length;
    if (n >= UINT32_MAX || wString_ExtendBuffer(&output, (uint32_t)n) != 0) return;
    // Clearing must come after the room is secured, since the old text is lost from here on.
    wString_Clear(&output);
    wString_Append(&output, _Text(a), a->length);
    wString_Append(&output, _Text(b), b->length);
  }
  void Free() {
    wString_Dispose(&output);
    wString_Dispose(&input1);
    wString_Dispose(&input2);
  }
};

}  // namespace

int Logics_SecondsToString_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<SecondsToStringBlock>::Initialize(block, state);
}
int Logics_Converter_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<ConverterBlock>::Initialize(block, state);
}
int Logics_TimeToString_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<TimeToStringBlock>::Initialize(block, state);
}
int Logics_Memory_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<MemoryBlock>::Initialize(block, state);
}
int Logics_StringConcat_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<StringConcatBlock>::Initialize(block, state);
}
