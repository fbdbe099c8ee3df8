// The boolean and selector block types: the gates AND, OR, XOR, NOT and the Inverter, the
// decimal and text selectors, the toggle switch, the on/off memory, the hand/off/auto selector,
// the binary and threshold sequencers, the 16-bit state text and the dimmer. Each type is one
// Initialize that fills the block's operations; ToggleSwitch and OnOff keep their output in
// block storage under "output".
#pragma once

struct LogicsBlock;

int Logics_AND_Initialize(LogicsBlock* block, void** state);
int Logics_OR_Initialize(LogicsBlock* block, void** state);
int Logics_XOR_Initialize(LogicsBlock* block, void** state);
int Logics_NOT_Initialize(LogicsBlock* block, void** state);
int Logics_Inverter_Initialize(LogicsBlock* block, void** state);
int Logics_ToggleSwitch_Initialize(LogicsBlock* block, void** state);
int Logics_DecimalSelector_Initialize(LogicsBlock* block, void** state);
int Logics_StringSelector_Initialize(LogicsBlock* block, void** state);
int Logics_BinarySequencer_Initialize(LogicsBlock* block, void** state);
int Logics_Dimmer_Initialize(LogicsBlock* block, void** state);
int Logics_OnOff_Initialize(LogicsBlock* block, void** state);
int Logics_16Bitstate_Initialize(LogicsBlock* block, void** state);
int Logics_Sequencer_Initialize(LogicsBlock* block, void** state);
int Logics_Hand0Auto_Initialize(LogicsBlock* block, void** state);
