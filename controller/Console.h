// The console of a foreground process: a non-blocking key test and the key actions.
#pragma once

// 1 when a key is waiting on standard input (it stays readable), else 0. Does nothing and
// returns 0 when standard input is not a terminal.
int kbhit(void);

// Acts on one console key: q quits (Console_KEY_QUIT), c clears the screen, s toggles the task
// statistics, l and t print the leak reports; any other key is ignored. Result 0 otherwise.
#define Console_KEY_QUIT 1
int Console_HandleKey(int key);
