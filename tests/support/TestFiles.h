// Small file helpers for tests: whole-file read and write in the test's working directory.
#pragma once

#include <string>

#include <sys/resource.h>

// The file's bytes, or the empty text when it cannot be read.
std::string ReadTestFile(const std::string& path);
// Writes the bytes, replacing the file. True on success.
bool WriteTestFile(const std::string& path, const std::string& bytes);

// While it lives, the next open of the process fails with EMFILE: a transient failure that says
// nothing about the file (the tests run as root, for whom no file mode makes a file unreadable).
class OutOfDescriptors {
 public:
  OutOfDescriptors();
  ~OutOfDescriptors() { Release(); }
  OutOfDescriptors(const OutOfDescriptors&) = delete;
  OutOfDescriptors& operator=(const OutOfDescriptors&) = delete;
  // Restores the limit early.
  void Release();
  bool active() const { return active_; }

 private:
  struct rlimit saved_ {};
  bool active_ = false;
};

// While it lives, the working directory is the new folder `name` inside the test's folder, so
// that files the test makes beside it ("../x") lie outside the working directory.
class WorkingSubfolder {
 public:
  explicit WorkingSubfolder(const std::string& name);
  ~WorkingSubfolder();
  WorkingSubfolder(const WorkingSubfolder&) = delete;
  WorkingSubfolder& operator=(const WorkingSubfolder&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
};
