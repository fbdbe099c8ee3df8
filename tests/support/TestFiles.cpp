/*
 * Reads and writes whole files, and changes process-wide state (descriptor limit, working
 * directory) that the destructors put back only if the constructor's change succeeded.
 */
#include "tests/support/TestFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

std::string ReadTestFile(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

bool WriteTestFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first, so a short write still closes the file and a failed flush counts.
  return fclose(f) == 0 && ok;
}

OutOfDescriptors::OutOfDescriptors() {
  // dup takes the lowest free number: with 0 to 4 open it returns 5, and a limit of 5 leaves none.
  int lowest = dup(0);
  if (lowest < 0 || getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
  close(lowest);
  struct rlimit tight = saved_;
  tight.rlim_cur = (rlim_t)lowest;  // every descriptor below it is in use
  active_ = setrlimit(RLIMIT_NOFILE, &tight) == 0;
}

void OutOfDescriptors::Release() {
  if (active_) setrlimit(RLIMIT_NOFILE, &saved_);
  active_ = false;
}

WorkingSubfolder::WorkingSubfolder(const std::string& name) {
  // An existing folder fails mkdir, so the directory stays unchanged.
  active_ = mkdir(name.c_str(), 0755) == 0 && chdir(name.c_str()) == 0;
}

WorkingSubfolder::~WorkingSubfolder() {
  if (active_ && chdir("..") != 0) perror("chdir");
}
