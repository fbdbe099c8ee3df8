// Pseudo terminals for tests. PtyProcess runs a program on the slave side of a pty pair, so
// tests can type console keys and read what the program prints, with deadlines instead of
// sleeps. RawPty is a bare pair whose slave path stands in for a serial device, and PtyRelay
// joins two of them like a cable, so that two programs that each open a device path (a daemon
// and its far end) can talk over a serial line.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// A pty pair in raw mode, both descriptors close-on-exec. The test keeps the slave descriptor
// open, so the line stays up while the program under test opens and closes the path.
struct RawPty {
  int master = -1;
  int slave = -1;
  std::string path;  // the slave's device path
  bool Open();
  void Close();
  ~RawPty() { Close(); }
};

// Copies every byte read from one master to the other, in both directions, on a thread of its
// own until Stop (or destruction). DelayAnswers makes it a slow cable: the next answers from B
// (one per read burst, in order) are each held back for the given milliseconds, as a slave
// that answers late would; what follows a held answer waits behind it.
class PtyRelay {
 public:
  bool Start(int masterA, int masterB);
  void Stop();
  void DelayAnswers(const std::vector<int>& delaysMs);
  ~PtyRelay() { Stop(); }

 private:
  std::thread thread_;
  int stop_[2] = {-1, -1};
  std::mutex mutex_;
  std::deque<int> delays_;  // guarded by mutex_
};

class PtyProcess {
 public:
  // Starts `path` with `args` (argv[0] included) in working directory `cwd`.
  bool Start(const std::string& path, const std::vector<std::string>& args, const std::string& cwd = ".");
  ~PtyProcess();
  // Reads output until `text` appears or timeoutMs passes. True when it appeared.
  bool WaitFor(const std::string& text, int timeoutMs);
  void Send(const std::string& keys);
  // Sends the program a signal (as a process manager stops it).
  void Signal(int signal);
  // Reads what arrives within timeoutMs (one read at most).
  void Read(int timeoutMs) { Drain(timeoutMs); }
  // Waits for the exit; the exit status, or -1 on a time-out (the process is then killed).
  int Wait(int timeoutMs);
  const std::string& Output() const { return output_; }
  // For a stand-in that prints "listening on port N" once it listens: N, or -1 when the line
  // does not come within timeoutMs.
  int ListeningPort(int timeoutMs) {
    const std::string ready = "listening on port ";
    if (!WaitFor(ready, timeoutMs) || !WaitFor("\n", timeoutMs)) return -1;
    return std::stoi(output_.substr(output_.find(ready) + ready.size()));
  }

 private:
  void Drain(int timeoutMs);
  int master_ = -1;
  pid_t pid_ = -1;
  std::string output_;
};
