// The AdvancedSchedule block (type 801): opens the weekly schedule named by its "UUID" constant
// in the shared schedule collection (creating the collection on its first pulse), pauses it
// through its Disabled input and publishes, once per pulse, the schedule's results of its last
// second: whether the current occurrence runs, the seconds to its start and end, its start, end
// and title, and the schedule's eight outputs. A second block naming a schedule that is open
// already stays inert. The schedule is disposed with the block; its files stay.
#pragma once

struct LogicsBlock;

// 0, or -1 when the state record cannot be allocated.
int Logics_AdvancedSchedule_Initialize(LogicsBlock* block, void** state);
