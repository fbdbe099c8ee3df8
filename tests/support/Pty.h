// Runs a program on the slave side of a pty pair, so tests can type console keys and read
// what the program prints, with deadlines instead of sleeps.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class PtyProcess {
 public:
  // Starts `path` with `args` (argv[0] included) in working directory `cwd`.
  bool Start(const std::string& path, const std::vector<std::string>& args, const std::string& cwd = ".");
  ~PtyProcess();
  // Reads output until `text` appears or timeoutMs passes. True when it appeared.
  bool WaitFor(const std::string& text, int timeoutMs);
  void Send(const std::string& keys);
  // Waits for the exit; the exit status, or -1 on a time-out (the process is then killed).
  int Wait(int timeoutMs);
  const std::string& Output() const { return output_; }

 private:
  void Drain(int timeoutMs);
  int master_ = -1;
  pid_t pid_ = -1;
  std::string output_;
};
