#include "controller/Console.h"

#include <cstdio>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "Libs/LeakTracker.h"
#include "core/LeakMonitor.h"
#include "core/StateMachineWorker.h"

int kbhit(void) {
  if (!isatty(STDIN_FILENO)) return 0;
  struct termios saved;
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return 0;
  struct termios raw = saved;
  raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  int flags = fcntl(STDIN_FILENO, F_GETFL, 0);
  fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);

  int ch = getchar();

  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  fcntl(STDIN_FILENO, F_SETFL, flags);
  if (ch == EOF) {
    clearerr(stdin);
    return 0;
  }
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
