/*
 * Gives tests a raw pseudo-terminal pair, a relay that copies bytes between two terminal masters,
 * and a child process on a terminal of its own. The relay runs one poll loop in its own thread;
 * its owner reaches it through a list of delays under a mutex and a pipe that ends the loop. The
 * child's output is collected in the caller's thread, while the caller drains or waits.
 */
#include "tests/support/Pty.h"

#include <cstring>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

bool RawPty::Open() {
  Close();
  char name[128];
  struct termios raw;
  // cfmakeraw only changes flags in the structure it is given, so the rest has to start from zero.
  // Raw mode passes bytes on without echo or newline changes.
  memset(&raw, 0, sizeof(raw));
  cfmakeraw(&raw);
  cfsetspeed(&raw, B9600);
  if (openpty(&master, &slave, name, &raw, nullptr) != 0) return false;
  // Programs started later must not inherit the ends, since an extra open copy would hide the
  // hangup when this side closes.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  path = name;
  return true;
}

void RawPty::Close() {
  if (master >= 0) close(master);
  if (slave >= 0) close(slave);
  master = slave = -1;
  path.clear();
}

namespace {

// Writes all of n bytes; false when the far side is gone.
bool WriteAll(int fd, const char* data, ssize_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, (size_t)n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= w;
  }
  return true;
}

}  // namespace

bool PtyRelay::Start(int masterA, int masterB) {
  Stop();
  if (pipe2(stop_, O_CLOEXEC) != 0) return false;
  int stopFd = stop_[0];
  thread_ = std::thread([this, masterA, masterB, stopFd]() {
    using Clock = std::chrono::steady_clock;
    struct Held {
      Clock::time_point at;
      std::string bytes;
    };
    std::deque<Held> held;  // answers from B on their way to A, in order
    struct pollfd fds[3] = {{masterA, POLLIN, 0}, {masterB, POLLIN, 0}, {stopFd, POLLIN, 0}};
    char buf[512];
    for (;;) {
      int wait = -1;
      if (!held.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(held.front().at - Clock::now()).count();
        // The cast drops the fraction, so 1 is added: with 4.7 ms left, poll waits 5 and does not
        // wake early. With nothing held, -1 waits until a descriptor is ready.
        wait = left > 0 ? (int)left + 1 : 0;
      }
      if (poll(fds, 3, wait) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stopping comes first; answers still held are discarded.
      if (fds[2].revents) return;
      while (!held.empty() && held.front().at <= Clock::now()) {
        if (!WriteAll(masterA, held.front().bytes.data(), (ssize_t)held.front().bytes.size())) return;
        held.pop_front();
      }
      for (int i = 0; i < 2; i++) {
        if (!(fds[i].revents & POLLIN)) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof(buf));
        if (n <= 0) continue;
        int delay = 0;
        // A delay is used up by one read from B, of at most 512 bytes, whatever the message
        // boundaries are. Reads beyond the listed delays pass with delay 0.
        if (i == 1) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (!delays_.empty()) {
            delay = delays_.front();
            delays_.pop_front();
          }
        }
        // An answer without delay still queues behind held ones, or it would overtake them.
        if (i == 1 && (delay > 0 || !held.empty())) {
          Clock::time_point at = Clock::now() + std::chrono::milliseconds(delay);
          // Due times never go backwards: if one answer is held until 50 ms and the next arrives
          // at 10 ms with no delay, that one is due at 50 too.
          if (!held.empty() && held.back().at > at) at = held.back().at;
          held.push_back({at, std::string(buf, (size_t)n)});
        } else if (!WriteAll(fds[1 - i].fd, buf, n)) {
          return;
        }
      }
    }
  });
  return true;
}

void PtyRelay::DelayAnswers(const std::vector<int>& delaysMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  delays_.insert(delays_.end(), delaysMs.begin(), delaysMs.end());
}

void PtyRelay::Stop() {
  if (stop_[1] >= 0) {
    char c = 0;
    ssize_t n = write(stop_[1], &c, 1);
    (void)n;
  }
  // The thread is joined before the pipe is closed, so it cannot poll a descriptor number that has
  // been closed or reused.
  if (thread_.joinable()) thread_.join();
  for (int& fd : stop_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

bool PtyProcess::Start(const std::string& path, const std::vector<std::string>& args, const std::string& cwd) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return false;
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    // The path is not added to the arguments, so args has to begin with the program's own name.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // A failed chdir or execv shows up as exit status 126 or 127 from Wait; Start has returned
    // true by then.
    _exit(127);
  }
  master_ = master;
  pid_ = pid;
  return true;
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

void PtyProcess::Drain(int timeoutMs) {
  if (master_ < 0) return;
  struct pollfd p = {master_, POLLIN, 0};
  // One poll and at most one read of 4096 bytes, so longer output takes several calls.
  if (poll(&p, 1, timeoutMs) <= 0) return;
  char buf[4096];
  ssize_t n = read(master_, buf, sizeof(buf));
  if (n > 0) output_.append(buf, (size_t)n);
}

bool PtyProcess::WaitFor(const std::string& text, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Searches everything collected so far, so text that arrived before the call matches at once.
  while (output_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    Drain((int)left);
  }
  return true;
}

void PtyProcess::Send(const std::string& keys) {
  if (master_ >= 0) {
    ssize_t n = write(master_, keys.data(), keys.size());
    (void)n;
  }
}

void PtyProcess::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

int PtyProcess::Wait(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (pid_ > 0) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the id may be given to another process, so it is forgotten before Signal or
      // the destructor could use it.
      pid_ = -1;
      Drain(0);
      // Death by a signal is told the shell's way: SIGTERM, 15, gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= end) break;
    // Reading while waiting keeps the child from blocking on a full terminal buffer and so never
    // ending.
    Drain(20);
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Reached when the time ran out and the child was killed, or when there was no child to wait
  // for.
  return -1;
}
