// The blocks that produce texts, convert between value kinds or hold a value across restarts:
// SecondsToString (a count of seconds as "1d 2h 3m 4s"), Converter (one of a boolean, a decimal
// or a text into all three), TimeToString (an epoch time through a strftime format), Memory (a
// decimal held while Store is false, kept in storage "value") and StringConcat. The three text
// formatters work once per pulse, the other two on every turn. Every Initialize returns 0, or
// -1 when the state record or one of its texts cannot be allocated.
#pragma once

struct LogicsBlock;

int Logics_SecondsToString_Initialize(LogicsBlock* block, void** state);
int Logics_Converter_Initialize(LogicsBlock* block, void** state);
int Logics_TimeToString_Initialize(LogicsBlock* block, void** state);
int Logics_Memory_Initialize(LogicsBlock* block, void** state);
int Logics_StringConcat_Initialize(LogicsBlock* block, void** state);
