// Executes itself anew once through Program_Execute, then prints the arguments it received,
// one per line between brackets, so a test can compare them with the first execution's.
#include <cstdio>
#include <cstdlib>

#include "core/Program.h"

int main(int argc, char** argv) {
  Program_Init(argc, argv);
  if (!getenv("REEXEC_PROBE_DONE")) {
    setenv("REEXEC_PROBE_DONE", "1", 1);
    Program_Execute();
    return 3;
  }
  for (int i = 1; i < argc; i++) printf("[%s]\n", argv[i]);
  return 0;
}
