// The sync thread and its queue. The queue is a singly linked list of the owners' records,
// guarded by one mutex; a record is on it only while its state is FILESYNC_QUEUED, and the
// thread takes it off before it syncs, so an owner may dispose its record once the state has
// left FILESYNC_QUEUED. The thread is detached: it waits on the queue for the life of the
// process and holds nothing at exit but the descriptors of syncs still running.
#include "Libs/FileSync.h"

#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <thread>
#include <unistd.h>

namespace {

// Never destroyed: the detached thread waits on it until the process ends, and destroying a
// condition variable that a thread waits on blocks the exit.
struct Shared {
  std::mutex lock;
  std::condition_variable wake;   // a record was queued
  std::condition_variable ended;  // a sync ended (for FileSync_Dispose)
  FileSync* first = nullptr;
  FileSync* last = nullptr;
  bool started = false;
};
int SystemSync(int fd, bool dataOnly) { return dataOnly ? fdatasync(fd) : fsync(fd); }
std::atomic<FileSync_SyncFn> s_sync{SystemSync};

alignas(Shared) unsigned char s_area[sizeof(Shared)];
Shared& S() {
  static Shared* shared = new (s_area) Shared();
  return *shared;
}

void Run() {
  Shared& s = S();
  for (;;) {
    FileSync* job;
    {
      std::unique_lock<std::mutex> hold(s.lock);
      s.wake.wait(hold, [&] { return s.first != nullptr; });
      job = s.first;
      s.first = job->next;
      if (!s.first) s.last = nullptr;
      job->next = nullptr;
    }
    int rc = s_sync.load()(job->fd, job->dataOnly != 0);
    {
      std::lock_guard<std::mutex> hold(s.lock);
      job->state.store(rc == 0 ? FILESYNC_DONE : FILESYNC_FAILED);
    }
    s.ended.notify_all();
  }
}

// Under the lock. False when no thread could be made.
bool StartThread(Shared& s) {
  if (s.started) return true;
  try {
    std::thread(Run).detach();
  } catch (...) {
    return false;
  }
  s.started = true;
  return true;
}

void CloseDuplicate(FileSync* sync) {
  if (sync->fd >= 0) close(sync->fd);
  sync->fd = -1;
}

}  // namespace

void FileSync_Initialize(FileSync* sync) {
  if (!sync) return;
  sync->state.store(FILESYNC_IDLE);
  sync->fd = -1;
  sync->dataOnly = 0;
  sync->next = nullptr;
}

int FileSync_Begin(FileSync* sync, int fd, bool dataOnly) {
  if (!sync || fd < 0) return -1;
  if (sync->state.load() != FILESYNC_IDLE) return 1;
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return -1;
  Shared& s = S();
  std::lock_guard<std::mutex> hold(s.lock);
  if (!StartThread(s)) {
    close(copy);
    return -1;
  }
  sync->fd = copy;
  sync->dataOnly = dataOnly ? 1 : 0;
  sync->next = nullptr;
  sync->state.store(FILESYNC_QUEUED);
  if (s.last) s.last->next = sync;
  else s.first = sync;
  s.last = sync;
  s.wake.notify_one();
  return 0;
}

int FileSync_Poll(FileSync* sync) {
  if (!sync) return 0;
  int32_t state = sync->state.load();
  if (state == FILESYNC_QUEUED) return 1;
  if (state == FILESYNC_IDLE) return 0;
  CloseDuplicate(sync);
  sync->state.store(FILESYNC_IDLE);
  return state == FILESYNC_DONE ? 0 : -1;
}

void FileSync_Dispose(FileSync* sync) {
  if (!sync) return;
  if (sync->state.load() == FILESYNC_QUEUED) {
    Shared& s = S();
    std::unique_lock<std::mutex> hold(s.lock);
    s.ended.wait(hold, [&] { return sync->state.load() != FILESYNC_QUEUED; });
  }
  if (sync->state.load() != FILESYNC_IDLE) CloseDuplicate(sync);
  sync->state.store(FILESYNC_IDLE);
}

void FileSync_SetSync(FileSync_SyncFn fn) { s_sync.store(fn ? fn : SystemSync); }
