#include "controller/Console.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "Libs/LeakTracker.h"
#include "core/LeakMonitor.h"
#include "core/StateMachineWorker.h"

// Whether standard input is a terminal is decided once, and a terminal is put in raw mode once,
// so that an idle round of the loop costs at most one read (a round used to ask isatty and
// switch the terminal mode twice). The saved mode comes back at exit and, since the process
// has no other use for them, on the signals that end it from the terminal.
namespace {
struct ConsoleState {
  bool decided = false;
  bool terminal = false;
  struct termios saved {};
  int flags = 0;
};
ConsoleState s_console;
const int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

void _Console_Restore() {
  if (!s_console.terminal) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &s_console.saved);
  fcntl(STDIN_FILENO, F_SETFL, s_console.flags);
}

// Async-signal-safe: tcsetattr and fcntl, then the default action of the signal.
void _Console_OnStopSignal(int signal) {
  _Console_Restore();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(signal, &dfl, nullptr);
  raise(signal);
}

void _Console_AtExit() { Console_Close(); }
}  // namespace

void Console_Open(void) {
  if (s_console.decided) return;
  s_console.decided = true;
  s_console.terminal = false;
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &s_console.saved) != 0) return;
  int flags = fcntl(STDIN_FILENO, F_GETFL, 0);
  if (flags < 0) return;
  struct termios raw = s_console.saved;
  raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
  s_console.flags = flags;
  s_console.terminal = true;
  fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
  // A key press ends the worker's wait. Unbuffered, no key waits in the stream where the poll
  // cannot see it, so a look may be skipped while the poll saw nothing.
  setvbuf(stdin, nullptr, _IONBF, 0);
  StateMachineWorker_Watch(STDIN_FILENO, STATEMACHINE_WATCH_READ);

  static bool atExitRegistered = false;
  if (!atExitRegistered) atExitRegistered = atexit(_Console_AtExit) == 0;
  for (int signal : kStopSignals) {
    struct sigaction current {};
    // A signal someone else handles or ignores is left to them.
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction restore {};
    restore.sa_handler = _Console_OnStopSignal;
    sigemptyset(&restore.sa_mask);
    sigaction(signal, &restore, nullptr);
  }
}

void Console_Close(void) {
  if (!s_console.decided) return;
  if (s_console.terminal) StateMachineWorker_Unwatch(STDIN_FILENO);
  _Console_Restore();
  if (s_console.terminal) {
    for (int signal : kStopSignals) {
      struct sigaction current {};
      if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler != _Console_OnStopSignal) continue;
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigaction(signal, &dfl, nullptr);
    }
  }
  s_console = ConsoleState{};
}

void Console_RestoreTerminal(void) { _Console_Restore(); }

int kbhit(void) {
  Console_Open();
  if (!s_console.terminal || !StateMachineWorker_Readable(STDIN_FILENO)) return 0;
  int ch = getchar();
  if (ch == EOF) {
    clearerr(stdin);
    StateMachineWorker_Drained(STDIN_FILENO);
    return 0;
  }
  StateMachineWorker_Serviced(STDIN_FILENO);
  ungetc(ch, stdin);
  return 1;
}

int Console_HandleKey(int key) {
  switch (key) {
    case 'q':
      return Console_KEY_QUIT;
    case 'c':
      StateMachineWorker_ClearScreen();
      break;
    case 'l':
      LeakMonitor_DumpActive();
      break;
    case 't':
      LeakTracker_DumpStats();
      break;
    case 's':
      StateMachineWorker_ToggleStats();
      break;
    default:
      break;
  }
  return 0;
}
