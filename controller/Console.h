// The console of a foreground process: a non-blocking key test and the key actions.
#pragma once

// Decides once whether standard input is a terminal; a terminal is put in raw mode (no echo,
// no line editing, non-blocking) until Console_Close, at exit or on SIGINT, SIGTERM, SIGQUIT
// or SIGHUP (those whose action is the default are given one that restores the terminal and
// then ends the process as before). Calling it again does nothing.
void Console_Open(void);
// Restores the terminal and forgets the decision, so a later Console_Open decides anew.
void Console_Close(void);
// Puts the terminal back in the mode it had before Console_Open, without forgetting anything;
// async-signal-safe, for a handler that is about to end the process.
void Console_RestoreTerminal(void);
// 1 when a key is waiting on standard input (it stays readable), else 0; opens the console
// first when that was not done. Reads nothing and returns 0 when standard input is not a
// terminal; otherwise one read per call.
int kbhit(void);

// Acts on one console key: q quits (Console_KEY_QUIT), c clears the screen, s toggles the task
// statistics, l and t print the leak reports; any other key is ignored. Result 0 otherwise.
#define Console_KEY_QUIT 1
int Console_HandleKey(int key);
