// Syncs on the sync thread: what a record says before, during and after a sync, what a sync
// that fails reports, and that nothing is left open. Each wait is for the thread's result, with
// a limit that a loaded machine meets.
#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "Libs/FileSync.h"

namespace {

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

// Polls until the sync ended; its result, or 1 when it did not end within the limit.
int Finish(FileSync* sync) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int rc;
  while ((rc = FileSync_Poll(sync)) == 1 && std::chrono::steady_clock::now() < limit) sched_yield();
  return rc;
}

TEST(FileSyncTest, ASyncRunsOnTheThreadReportsItsResultOnceAndLeavesNothingOpen) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  int file = open("data", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, "bytes", 5), 5);
  const int before = OpenDescriptors();
  struct Case {
    const char* what;
    int fd;
    bool dataOnly;
    int begun;   // FileSync_Begin
    int result;  // the polled result
  } cases[] = {
      {"a file, its data", file, true, 0, 0},
      {"a file, whole", file, false, 0, 0},
      {"a descriptor that cannot be synced (a pipe)", pipeFds[1], false, 0, -1},
      {"no descriptor: nothing begun, the caller syncs", -1, false, -1, 0},
      {"a closed descriptor: no duplicate", 1000, false, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileSync sync;
    FileSync_Initialize(&sync);
    EXPECT_EQ(FileSync_Poll(&sync), 0) << "nothing begun";
    ASSERT_EQ(FileSync_Begin(&sync, c.fd, c.dataOnly), c.begun);
    if (c.begun == 0) {
      EXPECT_EQ(FileSync_Begin(&sync, c.fd, c.dataOnly), 1) << "one sync at a time";
    }
    EXPECT_EQ(Finish(&sync), c.result);
    EXPECT_EQ(FileSync_Poll(&sync), 0) << "the result is given once";
    EXPECT_EQ(OpenDescriptors(), before) << "the duplicate is closed";
    FileSync_Dispose(&sync);
  }
  // An owner that gives up while its sync runs waits for it, and a second dispose is harmless.
  FileSync sync;
  FileSync_Initialize(&sync);
  ASSERT_EQ(FileSync_Begin(&sync, file, false), 0);
  FileSync_Dispose(&sync);
  EXPECT_EQ(sync.state.load(), FILESYNC_IDLE);
  FileSync_Dispose(&sync);
  EXPECT_EQ(OpenDescriptors(), before);
  FileSync zeroed{};
  FileSync_Dispose(&zeroed);
  EXPECT_EQ(FileSync_Poll(&zeroed), 0);
  close(file);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

}  // namespace
