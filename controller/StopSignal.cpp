// Stop signals of a foreground process. The handler is async-signal-safe: it writes a byte into
// a non-blocking pipe (a full pipe already holds a wake-up), or, for a second signal, restores
// the terminal and re-raises the signal with its default action.
#include "controller/StopSignal.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "controller/Console.h"

namespace {

const int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
volatile sig_atomic_t s_first = 0;
int s_pipe[2] = {-1, -1};
bool s_installed = false;

void _StopSignal_Handler(int signal) {
  int saved = errno;
  if (s_first == 0) {
    s_first = signal;
    if (s_pipe[1] >= 0) {
      ssize_t ignored = write(s_pipe[1], "s", 1);
      (void)ignored;
    }
  } else {
    Console_RestoreTerminal();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signal, &dfl, nullptr);
    raise(signal);
  }
  errno = saved;
}

}  // namespace

int StopSignal_Install(void) {
  if (s_installed) return s_pipe[0] >= 0 ? 0 : -1;
  s_installed = true;
  s_first = 0;
  int rc = pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK);
  if (rc != 0) s_pipe[0] = s_pipe[1] = -1;
  for (int signal : kStopSignals) {
    struct sigaction action {};
    action.sa_handler = _StopSignal_Handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
  }
  return rc == 0 ? 0 : -1;
}

int StopSignal_Descriptor(void) { return s_pipe[0]; }

int StopSignal_Requested(void) {
  // An idle pass costs no system call: the pipe holds a byte only once a signal came.
  if (s_first == 0) return 0;
  char bytes[16];
  if (s_pipe[0] >= 0) {
    while (read(s_pipe[0], bytes, sizeof(bytes)) > 0) {
    }
  }
  return s_first;
}

void StopSignal_Remove(void) {
  if (!s_installed) return;
  for (int signal : kStopSignals) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signal, &dfl, nullptr);
  }
  for (int& fd : s_pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  s_installed = false;
}
