// Supervision of one Modbus daemon process. Each turn of the supervisor's task takes one step:
// start the process, see that it stays up, connect to its socket, then read its frames. Any
// failure ends in "dead": socket closed, process stopped and reaped, socket path removed, and a
// new start after a back-off that doubles with each consecutive failure (2 s up to 60 s).
//
// The controller is one thread that must never block, so the socket is non-blocking from the
// start (a connect that would wait is simply tried again 500 ms later) and a turn reads a
// bounded number of times. A ready daemon costs nothing while it is quiet: its socket and a
// descriptor of its process (a pidfd, readable once it ends) are watched, and a turn reads or
// reaps only what the wait reported ready. The only waits are the 50 ms a stopping daemon is given between
// SIGTERM and SIGKILL and the reaping after SIGKILL, which leaves no zombie behind.
//
// The owner's callbacks run inside this task's turn and may send; a send that fails goes dead
// inside the callback, so frame delivery checks after each callback whether the daemon was
// lost meanwhile (the receive buffer is then already emptied).
//
// A daemon that keeps failing (one that is not installed, say) is restarted quietly: the lines
// of a restart cycle are written for the first failure since the daemon was last ready, and the
// next thing logged is its recovery. A daemon path that is not an executable file is a failure
// of its own, found before any fork.
#include "devices/ModbusDaemon.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Libs/Folder.h"
#include "Libs/wrintf.h"

namespace {

constexpr int kReadsPerTurn = 8;
constexpr int kStopPolls = 10;             // SIGTERM grace: 10 polls ...
constexpr useconds_t kStopPollUs = 5000;   // ... of 5 ms

// The supervisors that hold a socket path; two daemons on one path would unlink and steal
// each other's socket on every restart.
ModbusDaemon* s_live = nullptr;

bool PathInUse(const char* path) {
  for (ModbusDaemon* d = s_live; d; d = d->nextLive)
    if (strcmp(d->socketPath, path) == 0) return true;
  return false;
}

void Unlink(ModbusDaemon* daemon) {
  for (ModbusDaemon** p = &s_live; *p; p = &(*p)->nextLive) {
    if (*p == daemon) {
      *p = daemon->nextLive;
      break;
    }
  }
  daemon->nextLive = nullptr;
}

// Copies a text whole; false when it is missing, empty or does not fit.
bool CopyText(char* out, size_t size, const char* text) {
  if (!text || !*text || strlen(text) >= size) return false;
  memcpy(out, text, strlen(text) + 1);
  return true;
}

// The lines of a restart cycle are written for the first failure since the daemon was ready.
bool Loud(const ModbusDaemon* d) { return d->attempts == 0; }

void TaskWork(StateMachineTask* task, uint64_t nowMs) { ModbusDaemon_Work((ModbusDaemon*)task->context, nowMs); }

struct Settings {
  int mode;
  const char* port;
  int baud;
  char parity;
  int dataBits, stopBits;
  const char* host;
  int tcpPort;
  int sizes[4];
  const char* daemonPath;
  ModbusDaemon_OnMessage onMessage;
  ModbusDaemon_OnReady onReady;
  void* user;
};

int Setup(ModbusDaemon* d, const Settings& s) {
  if (!d) return -2;
  memset(d, 0, sizeof(*d));
  d->mode = s.mode;
  d->state = MODBUS_DAEMON_STATE_START;
  d->pid = -1;
  d->pidfd = -1;
  d->sock = -1;
  d->backoff = MODBUS_DAEMON_BACKOFF_FIRST;
  d->baud = s.baud;
  d->parity = s.parity;
  d->dataBits = s.dataBits;
  d->stopBits = s.stopBits;
  d->tcpPort = s.tcpPort;
  memcpy(d->mapSizes, s.sizes, sizeof(d->mapSizes));
  d->onMessage = s.onMessage;
  d->onReady = s.onReady;
  d->user = s.user;

  bool serial = s.mode == MODBUS_DAEMON_MODE_MASTER_RTU || s.mode == MODBUS_DAEMON_MODE_SLAVE_RTU;
  if (!CopyText(d->daemonPath, sizeof(d->daemonPath), s.daemonPath)) {
    wrintf("ModbusDaemon: The daemon path is missing or too long");
    return -2;
  }
  int rc = -1;
  if (serial) {
    if (!CopyText(d->port, sizeof(d->port), s.port)) {
      wrintf("ModbusDaemon: The serial port is missing or too long");
      return -2;
    }
    memcpy(d->name, d->port, sizeof(d->name));
    rc = s.mode == MODBUS_DAEMON_MODE_MASTER_RTU
             ? ModbusProtocol_SocketPath(d->port, d->socketPath, sizeof(d->socketPath))
             : ModbusProtocol_SlaveSocketPath(d->port, d->socketPath, sizeof(d->socketPath));
  } else {
    if (!CopyText(d->host, sizeof(d->host), s.host) || !ModbusProtocol_IsHostName(d->host)) {
      wrintf("ModbusDaemon: \"%s\" is not a host name", s.host ? s.host : "");
      return -2;
    }
    // Shorter than the socket path, so it fits whenever the path does.
    snprintf(d->name, sizeof(d->name), s.mode == MODBUS_DAEMON_MODE_MASTER_TCP ? "%s:%d" : "slave:%s:%d", d->host,
             d->tcpPort);
    rc = s.mode == MODBUS_DAEMON_MODE_MASTER_TCP
             ? ModbusProtocol_SocketPath_TCP(d->host, d->tcpPort, d->socketPath, sizeof(d->socketPath))
             : ModbusProtocol_SlaveSocketPath_TCP(d->host, d->tcpPort, d->socketPath, sizeof(d->socketPath));
  }
  if (rc != 0) {
    wrintf("ModbusDaemon(%s): The socket path does not fit", d->name);
    return -2;
  }
  if (PathInUse(d->socketPath)) {
    wrintf("ModbusDaemon(%s): Socket path %s is already in use", d->name, d->socketPath);
    d->socketPath[0] = '\0';
    return -3;
  }
  bool slave = !serial ? s.mode == MODBUS_DAEMON_MODE_SLAVE_TCP : s.mode == MODBUS_DAEMON_MODE_SLAVE_RTU;
  d->task = StateMachineWorker_CreateTask(d, TaskWork, slave ? "ModbusDaemon[slave]" : "ModbusDaemon", d->name);
  if (!d->task) {
    wrintf("ModbusDaemon(%s): Failed to create StateMachineWorker task", d->name);
    d->socketPath[0] = '\0';
    return -1;
  }
  d->nextLive = s_live;
  s_live = d;
  d->initialized = 1;
  return 0;
}

void Suspend(ModbusDaemon* d, uint64_t ms) {
  if (d->task) StateMachineWorker_SuspendTask(d->task, ms);
}

void CloseSocket(ModbusDaemon* d) {
  if (d->sock >= 0) {
    StateMachineWorker_Unwatch(d->sock);
    close(d->sock);
  }
  d->sock = -1;
  d->recvLen = 0;
}

// A kernel without pidfds leaves the process unwatched: every turn then asks waitpid.
void WatchProcess(ModbusDaemon* d) {
  d->pidfd = (int32_t)syscall(SYS_pidfd_open, (pid_t)d->pid, 0);  // close-on-exec by itself
  if (d->pidfd >= 0) StateMachineWorker_Watch(d->pidfd, STATEMACHINE_WATCH_READ);
}

void ForgetProcess(ModbusDaemon* d) {
  if (d->pidfd >= 0) {
    StateMachineWorker_Unwatch(d->pidfd);
    close(d->pidfd);
  }
  d->pidfd = -1;
  d->pid = -1;
}

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Stops the process and removes the socket path. SIGTERM first, then, after at most 50 ms,
// SIGKILL followed by a blocking reap: a non-blocking reap right after SIGKILL usually comes
// too early and leaves a zombie.
void KillProcess(ModbusDaemon* d) {
  if (d->pid > 0) {
    pid_t pid = d->pid;
    kill(pid, SIGTERM);
    bool gone = false;
    int status = 0;
    for (int i = 0; i < kStopPolls && !gone; i++) {
      usleep(kStopPollUs);
      pid_t r = waitpid(pid, &status, WNOHANG);
      gone = r == pid || (r < 0 && errno != EINTR);
    }
    if (!gone) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    ForgetProcess(d);
  }
  if (d->socketPath[0]) unlink(d->socketPath);
}

void EnterDead(ModbusDaemon* d) {
  bool wasReady = d->state == MODBUS_DAEMON_STATE_READY;
  CloseSocket(d);
  KillProcess(d);
  d->state = MODBUS_DAEMON_STATE_DEAD;
  if (wasReady && d->onReady) d->onReady(0, d->user);
  if (!d->initialized) return;  // disposed by the owner inside the callback
  Suspend(d, d->backoff);
  if (Loud(d)) {
    wrintf("ModbusDaemon(%s): Dead. Restarting in %llums (attempt %d)", d->name, (unsigned long long)d->backoff,
           d->attempts + 1);
    wrintf("ModbusDaemon(%s): Restarting quietly until the daemon is ready", d->name);
  }
  d->backoff = d->backoff * 2 > MODBUS_DAEMON_BACKOFF_MAX ? MODBUS_DAEMON_BACKOFF_MAX : d->backoff * 2;
  d->attempts++;
}

// In the child, before exec. The controller's own signal set-up survives exec otherwise (an
// ignored SIGTERM would make the daemon unstoppable but for SIGKILL), as would every descriptor
// not marked close-on-exec; and a daemon whose controller died must not live on.
[[noreturn]] void ExecChild(const ModbusDaemon* d, const ModbusDaemon_Arguments& args, pid_t parent) {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; s++) {
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(1);  // the controller died before the request took hold
  if (close_range(3, ~0u, 0) != 0) {
    long max = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max > 0 ? max : 1024); fd++) close((int)fd);
  }
  execv(d->daemonPath, (char* const*)args.argv);
  if (Loud(d)) wrintf("ModbusDaemon: execl(%s) failed: %s", d->daemonPath, strerror(errno));
  fflush(stdout);
  _exit(1);
}

int StartProcess(ModbusDaemon* d) {
  ModbusDaemon_Arguments args;
  ModbusDaemon_BuildArguments(d, &args);
  // Whatever is buffered would otherwise be written a second time by the child.
  fflush(stdout);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    wrintf("ModbusDaemon(%s): fork() failed: %s", d->name, strerror(errno));
    return -1;
  }
  if (pid == 0) ExecChild(d, args, parent);
  d->pid = pid;
  WatchProcess(d);
  if (Loud(d)) wrintf("ModbusDaemon(%s): Started pid=%d", d->name, (int)pid);
  return 0;
}

bool CheckProcessAlive(ModbusDaemon* d) {
  if (d->pid <= 0) return false;
  // Its descriptor becomes readable when it ends: until the wait says so there is nothing to reap.
  if (d->pidfd >= 0 && !StateMachineWorker_Readable(d->pidfd)) return true;
  int status = 0;
  pid_t r = waitpid(d->pid, &status, WNOHANG);
  if (r == 0) {
    if (d->pidfd >= 0) StateMachineWorker_Drained(d->pidfd);
    return true;
  }
  if (r == d->pid) {
    if (Loud(d)) wrintf("ModbusDaemon(%s): Process pid=%d exited (code=%d)", d->name, (int)d->pid, ExitCode(status));
  } else {
    // Not our child (any more): keeping the id would have us signal a stranger later.
    wrintf("ModbusDaemon(%s): waitpid(pid=%d) failed: %s", d->name, (int)d->pid, strerror(errno));
  }
  ForgetProcess(d);
  return false;
}

// 0 connected; -1 not (yet) accepted, retried; -2 the socket is served by another user.
int TryConnect(ModbusDaemon* d) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, d->socketPath, strlen(d->socketPath));
  if (connect(fd, (const struct sockaddr*)&addr, sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  // Only a daemon running as this controller's user is ours, whoever could reach the folder.
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
    if (Loud(d)) wrintf("ModbusDaemon(%s): Socket peer is not the controller's user, refused", d->name);
    close(fd);
    return -2;
  }
  d->sock = fd;
  d->recvLen = 0;
  StateMachineWorker_Watch(fd, STATEMACHINE_WATCH_READ);
  wrintf("ModbusDaemon(%s): Socket connected", d->name);
  return 0;
}

// Delivers the complete frames held. 0; -1 the daemon went dead.
int ProcessRecvBuffer(ModbusDaemon* d) {
  size_t pos = 0;
  size_t held = (size_t)d->recvLen;
  while (held - pos >= MODBUS_FRAME_HEADER) {
    size_t size = ModbusProtocol_FrameSize(d->recvBuf + pos, held - pos);
    if (size > MODBUS_FRAME_MAX) {
      // It can never be delivered, and what follows it is no frame boundary.
      wrintf("ModbusDaemon(%s): Receive buffer full — discarding", d->name);
      EnterDead(d);
      return -1;
    }
    if (size > held - pos) break;
    if (d->onMessage) {
      int32_t before = d->state;
      int sockBefore = d->sock;
      d->onMessage(d->recvBuf + pos, d->recvBuf + pos + MODBUS_FRAME_HEADER, d->user);
      if (d->state != before || d->sock != sockBefore) return -1;  // lost inside the callback
    }
    pos += size;
  }
  if (pos > 0) {
    memmove(d->recvBuf, d->recvBuf + pos, held - pos);
    d->recvLen = (int32_t)(held - pos);
  }
  return 0;
}

void DrainSocket(ModbusDaemon* d) {
  for (int i = 0; i < kReadsPerTurn; i++) {
    size_t room = MODBUS_FRAME_MAX - (size_t)d->recvLen;
    if (room == 0) {
      wrintf("ModbusDaemon(%s): Receive buffer full — discarding", d->name);
      EnterDead(d);
      return;
    }
    ssize_t n = recv(d->sock, d->recvBuf + d->recvLen, room, 0);
    if (n >= 0) StateMachineWorker_Serviced(d->sock);
    if (n > 0) {
      d->recvLen += (int32_t)n;
      if (ProcessRecvBuffer(d) != 0) return;
      continue;
    }
    if (n == 0) {
      wrintf("ModbusDaemon(%s): Daemon closed socket", d->name);
      EnterDead(d);
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      StateMachineWorker_Drained(d->sock);
      return;
    }
    wrintf("ModbusDaemon(%s): recv() error: %s", d->name, strerror(errno));
    EnterDead(d);
    return;
  }
}

int SendTyped(ModbusDaemon* d, uint8_t type, const uint8_t* payload, size_t length) {
  if (!ModbusDaemon_IsReady(d)) return -1;
  if (!payload || length > MODBUS_FRAME_MAX - MODBUS_FRAME_HEADER) {
    wrintf("ModbusDaemon(%s): Frame of type %d does not fit, not sent", d->name, (int)type);
    return -4;
  }
  uint8_t header[MODBUS_FRAME_HEADER];
  ModbusProtocol_Header(header, type, (uint16_t)length);
  return ModbusDaemon_Send(d, header, payload);
}

}  // namespace

int ModbusDaemon_Initialize(ModbusDaemon* daemon, const char* port, int baud, char parity, int dataBits,
                            int stopBits, const char* daemonPath, ModbusDaemon_OnMessage onMessage,
                            ModbusDaemon_OnReady onReady, void* user) {
  return Setup(daemon, {MODBUS_DAEMON_MODE_MASTER_RTU, port, baud, parity, dataBits, stopBits, nullptr, 0,
                        {0, 0, 0, 0}, daemonPath, onMessage, onReady, user});
}

int ModbusDaemon_InitializeTCP(ModbusDaemon* daemon, const char* host, int tcpPort, const char* daemonPath,
                               ModbusDaemon_OnMessage onMessage, ModbusDaemon_OnReady onReady, void* user) {
  return Setup(daemon, {MODBUS_DAEMON_MODE_MASTER_TCP, nullptr, 0, 0, 0, 0, host, tcpPort, {0, 0, 0, 0}, daemonPath,
                        onMessage, onReady, user});
}

int ModbusDaemon_InitializeSlaveRTU(ModbusDaemon* daemon, const char* port, int baud, char parity, int dataBits,
                                    int stopBits, int nbBits, int nbInputBits, int nbRegisters,
                                    int nbInputRegisters, const char* daemonPath, ModbusDaemon_OnMessage onMessage,
                                    ModbusDaemon_OnReady onReady, void* user) {
  return Setup(daemon, {MODBUS_DAEMON_MODE_SLAVE_RTU, port, baud, parity, dataBits, stopBits, nullptr, 0,
                        {nbBits, nbInputBits, nbRegisters, nbInputRegisters}, daemonPath, onMessage, onReady, user});
}

int ModbusDaemon_InitializeSlaveTCP(ModbusDaemon* daemon, const char* bindAddress, int tcpPort, int nbBits,
                                    int nbInputBits, int nbRegisters, int nbInputRegisters, const char* daemonPath,
                                    ModbusDaemon_OnMessage onMessage, ModbusDaemon_OnReady onReady, void* user) {
  return Setup(daemon, {MODBUS_DAEMON_MODE_SLAVE_TCP, nullptr, 0, 0, 0, 0, bindAddress, tcpPort,
                        {nbBits, nbInputBits, nbRegisters, nbInputRegisters}, daemonPath, onMessage, onReady, user});
}

void ModbusDaemon_Work(ModbusDaemon* d, uint64_t nowMs) {
  (void)nowMs;
  if (!d || !d->initialized) return;
  switch (d->state) {
    case MODBUS_DAEMON_STATE_START:
      if (d->socketPath[0]) unlink(d->socketPath);
      _Folder_Create(MODBUS_SOCKET_FOLDER);
      if (!ModbusDaemon_IsExecutable(d->daemonPath)) {
        if (Loud(d))
          wrintf("ModbusDaemon(%s): daemon_path %s is not the absolute path of an executable file", d->name,
                 d->daemonPath);
        EnterDead(d);
        return;
      }
      if (StartProcess(d) != 0) {
        EnterDead(d);
        return;
      }
      d->state = MODBUS_DAEMON_STATE_STARTED;
      Suspend(d, MODBUS_DAEMON_RETRY_MS);
      return;
    case MODBUS_DAEMON_STATE_STARTED:
      if (CheckProcessAlive(d)) {
        d->state = MODBUS_DAEMON_STATE_CONNECTING;
      } else {
        if (Loud(d)) wrintf("ModbusDaemon(%s): Died during startup", d->name);
        EnterDead(d);
      }
      return;
    case MODBUS_DAEMON_STATE_CONNECTING: {
      if (!CheckProcessAlive(d)) {
        if (Loud(d)) wrintf("ModbusDaemon(%s): Died while connecting", d->name);
        EnterDead(d);
        return;
      }
      int rc = TryConnect(d);
      if (rc == -2) {
        EnterDead(d);
      } else if (rc != 0) {
        Suspend(d, MODBUS_DAEMON_RETRY_MS);
      } else {
        d->state = MODBUS_DAEMON_STATE_READY;
        d->backoff = MODBUS_DAEMON_BACKOFF_FIRST;
        d->attempts = 0;
        wrintf("ModbusDaemon(%s): Ready", d->name);
        if (d->onReady) d->onReady(1, d->user);
      }
      return;
    }
    case MODBUS_DAEMON_STATE_READY:
      if (!CheckProcessAlive(d)) {
        wrintf("ModbusDaemon(%s): Process died unexpectedly", d->name);
        EnterDead(d);
      } else if (d->sock < 0) {
        wrintf("ModbusDaemon(%s): Socket lost", d->name);
        EnterDead(d);
      } else {
        if (StateMachineWorker_Readable(d->sock)) DrainSocket(d);
        // A daemon that ends makes its pidfd readable and closes its socket, either of which ends
        // the wait; frames arrive through the socket.
        if (ModbusDaemon_IsReady(d)) StateMachineWorker_RunBy(d->task, STATEMACHINE_RUN_NEVER);
      }
      return;
    default:
      d->state = MODBUS_DAEMON_STATE_START;
      return;
  }
}

bool ModbusDaemon_IsExecutable(const char* path) {
  struct stat st;
  return path && path[0] == '/' && stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

bool ModbusDaemon_IsReady(const ModbusDaemon* d) {
  return d && d->initialized && d->state == MODBUS_DAEMON_STATE_READY && d->sock >= 0;
}

int ModbusDaemon_Send(ModbusDaemon* d, const uint8_t* header, const uint8_t* payload) {
  if (!ModbusDaemon_IsReady(d) || !header) return -1;
  ssize_t n = send(d->sock, header, MODBUS_FRAME_HEADER, MSG_NOSIGNAL);
  if (n != MODBUS_FRAME_HEADER) {
    wrintf("ModbusDaemon(%s): send header failed: %s", d->name, n < 0 ? strerror(errno) : "short send");
    EnterDead(d);
    return -2;
  }
  size_t length = ModbusProtocol_GetU16(header + 1);
  if (length != 0 && payload) {
    n = send(d->sock, payload, length, MSG_NOSIGNAL);
    if (n < 0 || (size_t)n != length) {
      wrintf("ModbusDaemon(%s): send payload failed: %s", d->name, n < 0 ? strerror(errno) : "short send");
      EnterDead(d);
      return -3;
    }
  }
  return 0;
}

int ModbusDaemon_SendSubscribe(ModbusDaemon* d, const uint8_t* payload) {
  return SendTyped(d, MODBUS_MSG_SUBSCRIBE, payload, 10);
}

int ModbusDaemon_SendUnsubscribe(ModbusDaemon* d, const uint8_t* payload) {
  return SendTyped(d, MODBUS_MSG_UNSUBSCRIBE, payload, 6);
}

int ModbusDaemon_SendWrite(ModbusDaemon* d, const uint8_t* payload) {
  if (!payload) return SendTyped(d, MODBUS_MSG_WRITE, nullptr, 0);
  return SendTyped(d, MODBUS_MSG_WRITE, payload, 6 + 2 * (size_t)ModbusProtocol_GetU16(payload + 4));
}

int ModbusDaemon_SendSetRegister(ModbusDaemon* d, const uint8_t* payload) {
  if (!payload) return SendTyped(d, MODBUS_MSG_SET_REGISTER, nullptr, 0);
  return SendTyped(d, MODBUS_MSG_SET_REGISTER, payload, 5 + 2 * (size_t)ModbusProtocol_GetU16(payload + 3));
}

void ModbusDaemon_Dispose(ModbusDaemon* d) {
  if (!d || !d->initialized) return;
  CloseSocket(d);
  KillProcess(d);
  if (d->task) StateMachineWorker_DeleteTask(d->task);
  d->task = nullptr;
  d->state = MODBUS_DAEMON_STATE_START;
  Unlink(d);
  d->initialized = 0;
}

void ModbusDaemon_BuildArguments(const ModbusDaemon* d, ModbusDaemon_Arguments* out) {
  memset(out, 0, sizeof(*out));
  int n = 0, k = 0;
  auto number = [&](int v) {
    snprintf(out->numbers[k], sizeof(out->numbers[k]), "%d", v);
    out->argv[n++] = out->numbers[k++];
  };
  out->argv[n++] = d->daemonPath;
  bool slave = d->mode == MODBUS_DAEMON_MODE_SLAVE_RTU || d->mode == MODBUS_DAEMON_MODE_SLAVE_TCP;
  out->argv[n++] = slave ? "--slave" : "--master";
  if (d->mode == MODBUS_DAEMON_MODE_MASTER_RTU || d->mode == MODBUS_DAEMON_MODE_SLAVE_RTU) {
    out->argv[n++] = d->port;
    number(d->baud);
    snprintf(out->numbers[k], sizeof(out->numbers[k]), "%c", d->parity);
    out->argv[n++] = out->numbers[k++];
    number(d->dataBits);
    number(d->stopBits);
  } else {
    out->argv[n++] = "--tcp";
    out->argv[n++] = d->host;
    number(d->tcpPort);
  }
  if (slave)
    for (int size : d->mapSizes) number(size);
  out->argv[n++] = d->socketPath;
  out->argv[n] = nullptr;
  out->argc = n;
}

int _ModbusDaemon_Receive(ModbusDaemon* d, const uint8_t* data, size_t length) {
  if (!d || !d->initialized) return -1;
  while (length > 0) {
    size_t room = MODBUS_FRAME_MAX - (size_t)d->recvLen;
    if (room == 0) {
      wrintf("ModbusDaemon(%s): Receive buffer full — discarding", d->name);
      EnterDead(d);
      return -1;
    }
    size_t n = length < room ? length : room;
    memcpy(d->recvBuf + d->recvLen, data, n);
    d->recvLen += (int32_t)n;
    data += n;
    length -= n;
    if (ProcessRecvBuffer(d) != 0) return -1;
  }
  return 0;
}
