#include "core/Program.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "Libs/wrintf.h"

static char s_path[PATH_MAX];
static char** s_argv = nullptr;

void Program_Init(int argc, char** argv) {
  s_argv = argv;
  ssize_t n = readlink("/proc/self/exe", s_path, sizeof(s_path) - 1);
  if (n > 0) {
    s_path[n] = 0;
    return;
  }
  const char* fallback = (argc >= 1 && argv && argv[0]) ? argv[0] : "./VexaController";
  snprintf(s_path, sizeof(s_path), "%s", fallback);
}

const char* Program_Path(void) { return s_path; }

int Program_Execute(void) {
  if (s_path[0] && s_argv) {
    fflush(stdout);
    execv(s_path, s_argv);
  }
  wrintf("execv failed, falling back to exit\r\n");
  return -1;
}
