// Runs part of a test inside a network namespace of its own, for tests that must send what would
// otherwise leave the machine (broadcasts, multicast and their group joins). A child process
// enters a new network namespace (inside a new user namespace when it is not root), brings up
// loopback and an interface "vexa0" that carries the default route (a dummy interface, or one
// end of a veth pair whose other end stays in the namespace where the kernel has no dummy
// driver), runs the part and ends. The namespace has no way out: whatever is sent there ends in
// it. The part's failures are reported by the child's own GoogleTest and fail the test in the
// parent too.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace privatenet {

// The child's exit status when no namespace could be made; its reason is on the pipe.
constexpr int kUnavailable = 77;

inline bool WriteProcFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
  close(fd);
  return ok;
}

// In the child: the namespaces and the interfaces. Empty on success, else the reason.
inline std::string Enter() {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (uid == 0) {
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
  } else {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      return std::string("unshare(CLONE_NEWUSER|CLONE_NEWNET): ") + strerror(errno);
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return "the user namespace's id maps could not be written";
  }
  const char* setup =
      "ip link set lo up && "
      "{ ip link add vexa0 type dummy 2>/dev/null || "
      "{ ip link add vexa0 type veth peer name vexa1 && ip link set vexa1 up; }; } && "
      "ip link set vexa0 up && ip addr add 198.18.0.2/24 dev vexa0 && ip route add default dev vexa0";
  std::string command = std::string("{ ") + setup + "; } >/dev/null 2>&1";
  if (system(command.c_str()) != 0) return "ip could not set up loopback and an interface with the default route";
  return "";
}

// Runs body in a private network namespace. True when it ran there (its failures fail this test
// as well); false, with *why, when no namespace could be made here.
inline bool Run(const std::function<void()>& body, std::string* why) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    *why = "pipe2 failed";
    return false;
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    *why = "fork failed";
    return false;
  }
  if (pid == 0) {
    close(pipeFds[0]);
    std::string reason = Enter();
    if (!reason.empty()) {
      (void)!write(pipeFds[1], reason.data(), reason.size());
      _exit(kUnavailable);
    }
    body();
    fflush(stdout);
    fflush(stderr);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  close(pipeFds[1]);
  std::string reason;
  char chunk[256];
  ssize_t n;
  while ((n = read(pipeFds[0], chunk, sizeof(chunk))) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) reason.append(chunk, (size_t)n);
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kUnavailable && !reason.empty()) {
    *why = reason;
    return false;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the part that ran in the private network failed (its failures are above)";
  return true;
}

}  // namespace privatenet

// Runs the statements in a private network namespace, or skips the test with the reason.
#define RUN_IN_PRIVATE_NETWORK(...)                                              \
  do {                                                                           \
    std::string privateNetworkWhy;                                               \
    if (!privatenet::Run([&] { __VA_ARGS__; }, &privateNetworkWhy))              \
      GTEST_SKIP() << "no network namespace of its own: " << privateNetworkWhy;  \
  } while (0)
