// The stage blocks: MultiStage rotates one active output among eight stages, each held for its
// own time with a delay between stages, with pause, inhibit, next-stage and forced-stage inputs;
// IncreaseDecrease drives a three-point actuator (an increase and a decrease output) towards a
// demanded position, keeping a model of the position from the running time after a closing
// stroke at start-up.
#pragma once

struct LogicsBlock;

int Logics_MultiStage_Initialize(LogicsBlock* block, void** state);
int Logics_IncreaseDecrease_Initialize(LogicsBlock* block, void** state);
