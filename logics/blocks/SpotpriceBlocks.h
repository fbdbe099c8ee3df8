// The spot-price blocks: Spotprice (one figure of the spot-price service, or of a span the block
// asks for, with its time), SpotpriceDisplacement (the current price as a signed percentage of
// the day's price range) and SpotpriceSelector (the cheapest quarter hours of today and tomorrow
// with an output that is on during them; a day's quarter hours run from its local midnight to
// the next in real time, 96 of them, 92 or 100 on the days the clocks change, and its map has one
// character for each). Each attaches to the shared spot-price service while
// it exists and works once per pulse. Each Initialize returns 0, or -1 when the state record
// cannot be allocated or the service cannot be attached (logged).
#pragma once

struct LogicsBlock;

int Logics_Spotprice_Initialize(LogicsBlock* block, void** state);
int Logics_SpotpriceDisplacement_Initialize(LogicsBlock* block, void** state);
int Logics_SpotpriceSelector_Initialize(LogicsBlock* block, void** state);
