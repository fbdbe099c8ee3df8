// The signals by which process managers, a terminal and an operator ask a program to stop:
// SIGTERM, SIGINT and SIGHUP. The first one asks for the same orderly stop as the console key q
// (the documents, the settings image and the logic values are saved on the way out); a second
// one while the stop is under way ends the process at once, with the signal's default action,
// after the console's terminal mode is restored. The handler only records the signal and writes
// one byte into a pipe whose read end the main loop's wait watches, so the wait ends at once.
#pragma once

// Installs the handlers and the pipe; safe to call twice. 0; -1 the pipe could not be made (the
// stop is then seen on the loop's next pass).
int StopSignal_Install(void);
// The read end of the pipe, for the main loop's wait; -1 when there is none.
int StopSignal_Descriptor(void);
// The first stop signal seen (its number), 0 none yet. Empties the pipe.
int StopSignal_Requested(void);
// Puts back the default actions and closes the pipe (the worker's watch must be removed first).
// Safe when nothing was installed.
void StopSignal_Remove(void);
