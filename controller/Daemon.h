// Health supervision. With the option `daemon` the starter forks and ends; its child detaches
// into a session of its own and becomes the health process (with daemon=foreground the started
// process itself is the health process), which forks one worker and watches
// it. The worker runs the ordinary core and proves it is alive with SIGUSR1 to the health
// process every heartbeat interval; a worker that stays silent past the time-out, or that ended,
// is replaced. Real-time signals to the health process restart the program (SIGRTMIN), stop it
// (SIGRTMIN+1) or replace the worker at once (SIGRTMIN+2); SIGTERM, SIGINT and SIGHUP stop it as
// SIGRTMIN+1 does (the worker's orderly stop), and a second stop request while the worker is
// being stopped ends the wait for it at once. Both processes log their events to "daemon.log".
// Signal handlers only set flags; the loops take every decision.
//
// A software update's new build is started by the health process as its worker (the new file
// executed with DAEMON_TRIAL_ENV naming the health process) and is on trial: when it ends, stops
// its heartbeat, asks for a restart or does not come online within the trial time, the health
// process kills it, puts the former executable back and executes that anew. A build that came
// online (or, without a cloud, ran the trial time) takes over: the health process stops it and
// executes the new file, so that supervision runs the new build as well.
#pragma once
#include <cstdint>
#include <sys/types.h>

// The intervals; the defaults are the production ones, and the options daemon_poll_ms,
// daemon_timeout_ms and daemon_heartbeat_ms shorten them for tests.
#define DAEMON_TRIAL_ENV "VEXA_TRIAL_HEALTH_PID"
// daemon=foreground: the started process is the health process itself (no fork, no new
// session), and keeps its pid across restarts and rollbacks.
#define DAEMON_FOREGROUND "foreground"
// The largest value each of the three interval options takes (just under an hour).
#define DAEMON_OPTION_MS_MAX 3599999u

struct Daemon_Intervals {
  uint32_t pollMs;       // the health loop's pause (1000)
  uint32_t timeoutMs;    // silence after which the worker is replaced (10000)
  uint32_t heartbeatMs;  // the worker's heartbeat period (1000)
  uint32_t gracePolls;   // polls a stopping worker is given before SIGKILL (5)
};

struct Daemon {
  uint8_t workerStop;
  uint8_t childRunning;
  uint8_t forked;
  uint8_t stopHealth;
  uint8_t restart;
  uint64_t deadline;  // monotonic ms: the worker's next heartbeat is due by then
  int (*initCallback)(void);
  void (*disposeCallback)(void);
  pid_t worker;  // health process: the current worker, 0 when none
  pid_t health;  // worker: the health process that forked it
  Daemon_Intervals intervals;
};

extern Daemon g_Daemon;

// Starter and health process. Returns only in the health process (and in the starter on a
// failure). Results: 1 restart (execute the program anew); -1 the first fork or setsid failed;
// -2 stop requested.
int Daemon_Init(const uint8_t mac[6], int (*initCallback)(void), void (*disposeCallback)(void));
// The worker's life: start-up, heartbeat loop, orderly shutdown.
void Daemon_Thread(const uint8_t mac[6]);
// Runs the dispose callback when this process never forked a worker.
void Daemon_Dispose(void);
void Daemon_Signal(int signal);
void Daemon_InstallHandler(int signal, void (*handler)(int));
// Appends "<UTC time> - <text>\r\n" to "daemon.log".
void Daemon_Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
