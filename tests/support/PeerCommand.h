// Runs an outside program (curl, openssl) against a server of the test process: the command runs
// in a child shell while the test keeps its own loop turning, so the single-threaded server
// answers it. Output and errors go to "peer-output.txt" in the test's working directory.
#pragma once
#include <chrono>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/TestFiles.h"

// Runs the shell command to its end (killed after 10 s), calling turn between short polls;
// returns what it printed.
inline std::string RunPeerCommand(const std::string& command, const std::function<void()>& turn) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string line = command + " > peer-output.txt 2>&1";
    execl("/bin/sh", "sh", "-c", line.c_str(), (char*)nullptr);
    _exit(127);
  }
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    turn();
    poll(nullptr, 0, 1);
  }
  return ReadTestFile("peer-output.txt");
}
