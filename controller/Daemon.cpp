// Health supervision. The two processes share nothing but signals: handlers set flags of type
// sig_atomic_t and the loops take and clear them. The health process polls once per interval;
// each pass reaps a worker that ended, takes the flags, and decides whether to stop, restart or
// replace the worker. The worker asks the kernel to stop it when the health process dies, and
// sends its heartbeat only while the health process is still its parent, so an orphaned worker
// never signals a stranger that took over the pid.
#include "controller/Daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "Libs/SystemTime.h"
#include "controller/SelfUpdate.h"
#include "core/Args.h"
#include "core/Program.h"
#include "core/StateMachineWorker.h"
#include "core/VexaCore.h"

Daemon g_Daemon;

namespace {

volatile sig_atomic_t g_Heartbeat = 0;
volatile sig_atomic_t g_RestartSeen = 0;
volatile sig_atomic_t g_StopHealthSeen = 0;
volatile sig_atomic_t g_StopWorkerSeen = 0;
// Stop requests (SIGRTMIN+1, SIGTERM, SIGINT, SIGHUP) the health process has seen: one more
// while the worker is being stopped ends the wait for it at once.
volatile sig_atomic_t g_StopRequests = 0;

constexpr int kIgnoredSignals[] = {SIGALRM, SIGTSTP, SIGTTOU, SIGTTIN, SIGHUP, SIGTERM, SIGPIPE, SIGUSR2};
// What process managers and terminals send to stop a program: in the health process the same
// orderly stop as SIGRTMIN+1; the worker leaves them to the health process.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

void SleepMs(uint32_t ms) {
  struct timespec t = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// The workers' standard output and error: one pipe for the life of the health process. A worker
// writes its end without ever blocking (what does not fit into a full pipe is dropped); the
// health process reads it while it waits and writes whole lines to its own standard output, so
// that a service manager's journal gets the controller's log.
struct WorkerOutput {
  int read = -1;
  int write = -1;
  char pending[4096];  // the start of a line whose end has not come yet
  size_t length = 0;
};
WorkerOutput s_output;

void OpenWorkerOutput() {
  if (s_output.read >= 0) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  s_output.read = fds[0];
  s_output.write = fds[1];
}

// One line without its line end ("\r\n" or "\n").
void EmitLine(const char* text, size_t n) {
  if (n > 0 && text[n - 1] == '\r') n--;
  fwrite(text, 1, n, stdout);
  fputc('\n', stdout);
}

// Forwards what the workers wrote: complete lines at once, a line longer than the buffer in
// parts, the start of a line kept until its end arrives.
void ForwardWorkerOutput() {
  if (s_output.read < 0) return;
  ssize_t n;
  bool wrote = false;
  while ((n = read(s_output.read, s_output.pending + s_output.length, sizeof(s_output.pending) - s_output.length)) > 0) {
    s_output.length += (size_t)n;
    size_t start = 0;
    for (size_t i = 0; i < s_output.length; i++) {
      if (s_output.pending[i] != '\n') continue;
      EmitLine(s_output.pending + start, i - start);
      start = i + 1;
    }
    if (start == 0 && s_output.length == sizeof(s_output.pending)) {
      EmitLine(s_output.pending, s_output.length);
      start = s_output.length;
    }
    memmove(s_output.pending, s_output.pending + start, s_output.length - start);
    s_output.length -= start;
    wrote = true;
  }
  if (wrote) fflush(stdout);
}

// The health process's pause: ms of the monotonic clock, forwarding the workers' output as it
// arrives.
void Pause(uint32_t ms) {
  if (s_output.read < 0) return SleepMs(ms);
  uint64_t end = SystemMonotonicMS(nullptr) + ms;
  for (uint64_t now = SystemMonotonicMS(nullptr); now < end; now = SystemMonotonicMS(nullptr)) {
    struct pollfd p = {s_output.read, POLLIN, 0};
    if (poll(&p, 1, (int)(end - now)) > 0) ForwardWorkerOutput();
  }
  ForwardWorkerOutput();
}

uint32_t Option(const char* name, uint32_t fallback) {
  uint64_t v = fallback;
  // The start refuses a value that does not parse; one set here some other way keeps the default.
  if (*Args_Read(name)) Args_ParseUInt(Args_Read(name), 1, DAEMON_OPTION_MS_MAX, &v);
  return (uint32_t)v;
}

void InstallHealthSignals() {
  for (int s : kIgnoredSignals) Daemon_InstallHandler(s, SIG_IGN);
  for (int s : kStopSignals) Daemon_InstallHandler(s, Daemon_Signal);
  Daemon_InstallHandler(SIGUSR1, Daemon_Signal);
  Daemon_InstallHandler(SIGRTMIN, Daemon_Signal);
  Daemon_InstallHandler(SIGRTMIN + 1, Daemon_Signal);
  Daemon_InstallHandler(SIGRTMIN + 2, Daemon_Signal);
}

void InstallWorkerSignals() {
  for (int s : kIgnoredSignals) Daemon_InstallHandler(s, SIG_IGN);
  Daemon_InstallHandler(SIGINT, SIG_IGN);
  Daemon_InstallHandler(SIGUSR1, SIG_IGN);
  Daemon_InstallHandler(SIGRTMIN, SIG_IGN);
  Daemon_InstallHandler(SIGRTMIN + 1, SIG_IGN);
  Daemon_InstallHandler(SIGRTMIN + 2, Daemon_Signal);
}

// The worker has no console: standard input reads /dev/null, standard output and error go to the
// health process's pipe (line by line, never blocking), or to /dev/null without one. A worker
// started on trial from a new executable finds the pipe as its standard output already.
void DetachStreams() {
  fflush(stdout);
  fflush(stderr);
  struct stat st;
  bool inherited = s_output.write < 0 && fstat(1, &st) == 0 && S_ISFIFO(st.st_mode);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = s_output.write >= 0 ? s_output.write : inherited ? 1 : open("/dev/null", O_WRONLY | O_APPEND | O_CLOEXEC);
  if (in >= 0) dup2(in, 0);
  if (out >= 0) {
    if (out != 1) dup2(out, 1);
    dup2(1, 2);
  }
  if (in > 2) close(in);
  if (out > 2) close(out);
  if (s_output.read >= 0) close(s_output.read);
  s_output.read = s_output.write = -1;
  setvbuf(stdout, nullptr, _IOLBF, 0);
}

void Heartbeat() {
  if (getppid() == g_Daemon.health) kill(g_Daemon.health, SIGUSR1);
}

// Waits for the worker to end after a stop request: gracePolls polls, then SIGKILL.
void StopWorker(pid_t self) {
  // Taken before the line that tells the stop has begun: a request after it is a second one.
  sig_atomic_t requests = g_StopRequests;
  Daemon_Log("VexaHealthDaemon(%d): shutting down pid %i", (int)self, (int)g_Daemon.worker);
  kill(g_Daemon.worker, SIGRTMIN + 2);
  for (uint32_t i = 0; i < g_Daemon.intervals.gracePolls; ++i) {
    Pause(g_Daemon.intervals.pollMs);
    if (waitpid(g_Daemon.worker, nullptr, WNOHANG) == g_Daemon.worker) {
      g_Daemon.worker = 0;
      return;
    }
    if (g_StopRequests != requests) {
      Daemon_Log("VexaHealthDaemon(%d): a second stop request, not waiting any longer", (int)self);
      break;
    }
  }
  Daemon_Log("VexaHealthDaemon(%d): child %d did not exit gracefully, sending SIGKILL", (int)self,
             (int)g_Daemon.worker);
  kill(g_Daemon.worker, SIGKILL);
  waitpid(g_Daemon.worker, nullptr, 0);
  g_Daemon.worker = 0;
}

void KillWorker(pid_t self) {
  Daemon_Log("VexaHealthDaemon(%d): killing pid %i", (int)self, (int)g_Daemon.worker);
  kill(g_Daemon.worker, SIGKILL);
  waitpid(g_Daemon.worker, nullptr, 0);
  g_Daemon.worker = 0;
}

// In the new worker: never returns.
[[noreturn]] void RunWorker(const uint8_t mac[6], pid_t health) {
  g_Daemon.forked = 0;
  g_Daemon.worker = 0;
  g_Daemon.health = health;
  // Stop with the health process; a health process that died before this line is seen below.
  prctl(PR_SET_PDEATHSIG, SIGRTMIN + 2);
  InstallWorkerSignals();
  Daemon_Log("VexaDaemon(%d): Started. ppid %d", (int)getpid(), (int)getppid());
  DetachStreams();
  if (getppid() != health) g_StopWorkerSeen = 1;
  Daemon_Thread(mac);
  fflush(stdout);
  _exit(0);
}

// A new build on trial: the worker runs it until it comes online or the time is up.
struct Trial {
  bool active;
  bool exec;      // the worker executes the new file while this process is the former build
  uint64_t ends;  // monotonic ms
};

// Starts the new executable as the worker: it finds this process in DAEMON_TRIAL_ENV and
// becomes a worker at once, without a health process of its own.
pid_t SpawnTrialWorker(pid_t self) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid != 0) return pid;
  char text[16];
  snprintf(text, sizeof(text), "%d", (int)self);
  setenv(DAEMON_TRIAL_ENV, text, 1);
  // The new executable's output goes through the same pipe (dup2 leaves it open across the exec).
  if (s_output.write >= 0) {
    dup2(s_output.write, 1);
    dup2(s_output.write, 2);
  }
  Program_Execute();
  _exit(127);
}

// The trial's verdict in this pass: 1 passed, -1 failed (why set), 0 not yet.
int Judge(const Trial& trial, bool ended, uint64_t now, const char** why) {
  if (SelfUpdate_TrialPhase() == SelfUpdate_Phase_Online) return 1;
  if (ended) *why = "the worker ended";
  else if (g_Daemon.restart) *why = "a restart before it came online";
  else if (now >= g_Daemon.deadline) *why = "its heartbeat stopped";
  else if (now >= trial.ends && SelfUpdate_CloudConfigured()) *why = "it did not come online in time";
  else if (now >= trial.ends) return 1;  // without a cloud: a run this long without failing
  return *why ? -1 : 0;
}

int HealthLoop(const uint8_t mac[6]) {
  pid_t self = getpid();
  // A fresh start of a build on trial (its start-up marked it): this process is that build.
  Trial trial = {SelfUpdate_TrialPhase() == SelfUpdate_Phase_Started, false,
                 SystemMonotonicMS(nullptr) + SelfUpdate_TrialMs()};
  for (;;) {
    uint64_t now = SystemMonotonicMS(nullptr);
    bool ended = false;
    // A worker that ended (a reboot, a crash) is reaped and replaced in this same pass.
    if (g_Daemon.worker > 0) {
      int status = 0;
      if (waitpid(g_Daemon.worker, &status, WNOHANG) == g_Daemon.worker) {
        Daemon_Log("VexaHealthDaemon(%d): child %d ended", (int)self, (int)g_Daemon.worker);
        g_Daemon.worker = 0;
        g_Daemon.childRunning = 0;
        ended = true;
      }
    }
    if (g_Heartbeat) {
      g_Heartbeat = 0;
      g_Daemon.deadline = now + g_Daemon.intervals.timeoutMs;
    }
    if (g_StopHealthSeen) {
      g_StopHealthSeen = 0;
      g_Daemon.stopHealth = 1;
      Daemon_Log("Stop health requested");
    }
    if (g_StopWorkerSeen) {
      g_StopWorkerSeen = 0;
      g_Daemon.childRunning = 0;
      Daemon_Log("Stop thread requested");
    }
    if (g_RestartSeen) {
      g_RestartSeen = 0;
      g_Daemon.restart = 1;
      Daemon_Log("Restart health requested");
    }
    if (trial.active && !g_Daemon.stopHealth) {
      const char* why = nullptr;
      int verdict = Judge(trial, ended || !g_Daemon.childRunning, now, &why);
      if (verdict > 0) {
        trial.active = false;
        SelfUpdate_MarkOnline();
        Daemon_Log("VexaHealthDaemon(%d): the new build passed its trial", (int)self);
        if (trial.exec) {
          // This process is still the former build: the new one takes over supervision too.
          StopWorker(self);
          return 1;
        }
      } else if (verdict < 0) {
        Daemon_Log("VexaHealthDaemon(%d): the new build failed its trial (%s), rolling back", (int)self, why);
        if (g_Daemon.worker > 0) KillWorker(self);
        int rc = SelfUpdate_Rollback(why);
        Daemon_Log("VexaHealthDaemon(%d): rollback: %i; restarting", (int)self, rc);
        return 1;
      }
    }
    if (g_Daemon.restart && !trial.active && SelfUpdate_TrialPhase() == SelfUpdate_Phase_Installed) {
      // A software update: the new build runs as the worker of this process until it has shown
      // that it works, so that this process can put the former one back.
      g_Daemon.restart = 0;
      if (g_Daemon.worker > 0) StopWorker(self);
      pid_t pid = SpawnTrialWorker(self);
      if (pid > 0) {
        g_Daemon.worker = pid;
        g_Daemon.childRunning = 1;
        g_Daemon.forked = 1;
        g_Daemon.deadline = SystemMonotonicMS(nullptr) + g_Daemon.intervals.timeoutMs;
        trial = {true, true, SystemMonotonicMS(nullptr) + SelfUpdate_TrialMs()};
        Daemon_Log("VexaHealthDaemon(%d): Started a new child process %d on trial (the new build)", (int)self,
                   (int)pid);
        Pause(g_Daemon.intervals.pollMs);
        continue;
      }
      Daemon_Log("VexaHealthDaemon(%d): Failed to fork the new build!", (int)self);
      g_Daemon.restart = 1;
    }
    if (g_Daemon.restart || g_Daemon.stopHealth || now >= g_Daemon.deadline || !g_Daemon.childRunning) {
      if (g_Daemon.worker > 0) {
        if (now >= g_Daemon.deadline) Daemon_Log("VexaHealthDaemon(%d): Child signal timeout!", (int)self);
        if (g_Daemon.stopHealth || g_Daemon.restart) StopWorker(self);
        else KillWorker(self);
      }
      // A stop asked for while the worker was stopping for a restart ends the program instead.
      if (g_StopHealthSeen && !g_Daemon.stopHealth) {
        g_StopHealthSeen = 0;
        g_Daemon.stopHealth = 1;
        g_Daemon.restart = 0;
        Daemon_Log("Stop health requested");
      }
      if (g_Daemon.restart) {
        g_Daemon.restart = 0;
        Daemon_Log("VexaHealthDaemon(%d): Restarting health process", (int)self);
        return 1;
      }
      if (g_Daemon.stopHealth) {
        Daemon_Log("VexaHealthDaemon(%d): Kill/shutdown detected! Exiting application", (int)self);
        return -2;
      }
      g_Daemon.deadline = SystemMonotonicMS(nullptr) + g_Daemon.intervals.timeoutMs;
      fflush(stdout);
      pid_t pid = fork();
      if (pid < 0) {
        Daemon_Log("VexaHealthDaemon(%d): Failed to fork a new Vexa daemon!", (int)self);
      } else if (pid == 0) {
        RunWorker(mac, self);
      } else {
        g_Daemon.worker = pid;
        g_Daemon.childRunning = 1;
        g_Daemon.forked = 1;
        Daemon_Log("VexaHealthDaemon(%d): Started a new child process %d", (int)self, (int)pid);
      }
    }
    Pause(g_Daemon.intervals.pollMs);
  }
}

}  // namespace

void Daemon_Signal(int signal) {
  if (signal == SIGUSR1) g_Heartbeat = 1;
  else if (signal == SIGRTMIN) g_RestartSeen = 1;
  else if (signal == SIGRTMIN + 2) g_StopWorkerSeen = 1;
  else if (signal == SIGRTMIN + 1 || signal == SIGTERM || signal == SIGINT || signal == SIGHUP) {
    g_StopHealthSeen = 1;
    g_StopRequests = g_StopRequests + 1;
  }
}

void Daemon_InstallHandler(int signal, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

void Daemon_Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VexaCore_LogToV("daemon.log", format, args);
  va_end(args);
}

int Daemon_Init(const uint8_t mac[6], int (*initCallback)(void), void (*disposeCallback)(void)) {
  memset(&g_Daemon, 0, sizeof(g_Daemon));
  g_Daemon.initCallback = initCallback;
  g_Daemon.disposeCallback = disposeCallback;
  g_Daemon.intervals = {Option("daemon_poll_ms", 1000), Option("daemon_timeout_ms", 10000),
                        Option("daemon_heartbeat_ms", 1000), 5};
  g_Heartbeat = 0;
  g_RestartSeen = 0;
  g_StopHealthSeen = 0;
  g_StopWorkerSeen = 0;
  g_StopRequests = 0;
  // A new build started on trial by the health process that is its parent.
  const char* trialHealth = getenv(DAEMON_TRIAL_ENV);
  pid_t parent = getppid();
  if (trialHealth && atoi(trialHealth) == (int)parent) {
    unsetenv(DAEMON_TRIAL_ENV);
    RunWorker(mac, parent);
  }
  unsetenv(DAEMON_TRIAL_ENV);
  InstallHealthSignals();
  Daemon_Log("Starting VexaCore v%u.%u.%u in daemon mode...", 2u, 4u, 203u);
  // In the foreground the process that was started is the health process, and stays it: a
  // restart or a rollback executes the program anew in the same process, so a supervisor that
  // started it (systemd with Type=simple) keeps following it.
  if (strcmp(Args_Read("daemon"), DAEMON_FOREGROUND) == 0) {
    Daemon_Log("VexaHealthDaemon(%d): Started in the foreground", (int)getpid());
    return HealthLoop(mac);
  }
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    Daemon_Log("VexaHealthDaemon starter process: Failed to fork!");
    return -1;
  }
  if (pid > 0) {
    Daemon_Log("VexaHealthDaemon starter process: A child pid is forked, shutting down");
    fflush(stdout);
    _exit(0);
  }
  if (setsid() < 0) {
    Daemon_Log("VexaHealthDaemon(%d): setsid() failed!", (int)getpid());
    return -1;
  }
  Daemon_Log("VexaHealthDaemon(%d): Started", (int)getpid());
  OpenWorkerOutput();
  return HealthLoop(mac);
}

void Daemon_Thread(const uint8_t mac[6]) {
  InstallWorkerSignals();
  // The first heartbeat goes out before the start-up, which may take long on a first boot.
  Heartbeat();
  uint64_t nextHeartbeat = SystemMonotonicMS(nullptr) + g_Daemon.intervals.heartbeatMs;
  VexaCore_Init(mac);
  if (g_Daemon.initCallback) g_Daemon.initCallback();
  while (!g_Daemon.workerStop) {
    if (g_StopWorkerSeen) {
      g_StopWorkerSeen = 0;
      g_Daemon.workerStop = 1;
      Daemon_Log("VexaDaemon(%d): Stop signal received", (int)getpid());
      break;
    }
    if (g_VexaCore.rebootNow) {
      if (g_VexaCore.rebootReason == VEXACORE_REBOOT_SOFTWARE_UPDATE) {
        Daemon_Log("Rebooting now (Software update)...");
        if (getppid() == g_Daemon.health) kill(g_Daemon.health, SIGRTMIN);
        SleepMs(1000);
      } else {
        Daemon_Log("Rebooting now (Unknown reason)...");
      }
      g_Daemon.workerStop = 1;
      break;
    }
    uint64_t now = SystemMonotonicMS(nullptr);
    if (now >= nextHeartbeat) {
      nextHeartbeat = now + g_Daemon.intervals.heartbeatMs;
      Heartbeat();
    }
    StateMachineWorker_RunBy(nullptr, nextHeartbeat);
    VexaCore_Work();
  }
  g_Daemon.childRunning = 0;
  if (g_Daemon.disposeCallback) g_Daemon.disposeCallback();
  VexaCore_Dispose();
  Daemon_Log("VexaDaemon(%d): Exiting", (int)getpid());
}

void Daemon_Dispose(void) {
  if (!g_Daemon.forked && g_Daemon.disposeCallback) g_Daemon.disposeCallback();
}
