// Syncs on a thread of their own. A sync waits for the disk (on ext4 for the journal as well),
// and a big file's sync can take a quarter of a second: the controller's one thread must not
// wait for it. A FileSync record carries one sync at a time: FileSync_Begin hands a duplicate of
// the descriptor to the sync thread, and the owner asks FileSync_Poll on its later turns whether
// it ended and how. The thread does nothing but the syncs it is handed; it starts with the first.
#pragma once

#include <atomic>
#include <cstdint>

#define FILESYNC_IDLE 0     // no sync begun, or its result taken
#define FILESYNC_QUEUED 1   // handed to the thread, running or waiting for it
#define FILESYNC_DONE 2     // ended; the result is waiting for FileSync_Poll
#define FILESYNC_FAILED 3

struct FileSync {
  std::atomic<int32_t> state;
  int32_t fd;        // the duplicate the thread syncs, while not idle
  uint8_t dataOnly;  // fdatasync instead of fsync
  FileSync* next;    // in the thread's queue
};

// A record with no sync. Safe on a zeroed record.
void FileSync_Initialize(FileSync* sync);
// Begins a sync of fd (fdatasync when dataOnly, else fsync) on the sync thread; fd stays the
// caller's, and what was written to it before the call is what the sync covers.
// 0 begun; 1 the record's previous sync has not been polled to its end; -1 no duplicate or no
// thread (nothing is synced: the caller syncs itself).
int FileSync_Begin(FileSync* sync, int fd, bool dataOnly);
// 1 the sync runs; 0 it succeeded, or none was begun; -1 it failed. A result is given once:
// the record is idle again after it.
int FileSync_Poll(FileSync* sync);
// Waits for a sync that runs (the only wait, for an owner that gives up) and closes the
// duplicate. Safe on a zeroed record and twice.
void FileSync_Dispose(FileSync* sync);
// The call the thread syncs with, for tests that make a sync fail or hold it: 0 or -1, like
// fsync. nullptr restores fdatasync and fsync.
typedef int (*FileSync_SyncFn)(int fd, bool dataOnly);
void FileSync_SetSync(FileSync_SyncFn fn);
