// The program's own file and arguments, kept at start so that a reboot (or the health process
// after a software update) executes exactly the file that the self-update replaced, with the
// arguments exactly as the process received them.
#pragma once

// Resolves the program file once (from /proc/self/exe, falling back to argv[0]) and keeps argv.
void Program_Init(int argc, char** argv);
// The resolved program file, or the empty text before Program_Init.
const char* Program_Path(void);
// Executes the program file anew with the kept arguments. Returns only when the exec failed
// (after logging "execv failed, falling back to exit\r\n"); result -1.
int Program_Execute(void);
