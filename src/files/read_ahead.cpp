/*
 * The walk's thread puts names into a ring under one mutex, and a worker, started by the first
 * usable name, takes them out and opens each file with the mutex released. The walk calls Listed
 * for several names, then Wake once; on reaching an entry it calls Reach before Settle, which
 * compares against the number Reach stored.
 */
#include "files/read_ahead.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "files/copy.h"

namespace qen {

ReadAhead::~ReadAhead() {
  walker_.Assume();
  if (!thread_.started()) return;
  {
    MutexLock lock(mutex_);
    stop_ = true;
    changed_.SignalAll();
  }
  thread_.Join();
}

bool ReadAhead::Started() {
  walker_.Assume();
  return thread_.Start(ThreadMain, this);
}

void ReadAhead::Listed(uint64_t number, BorrowedFd dir_fd, const char* name) {
  walker_.Assume();
  // An overlong name measures NAME_MAX + 1 and is dropped, so the copy below fits with its
  // terminator.
  const size_t length = strnlen(name, NAME_MAX + 1);
  if (length > NAME_MAX || !Started()) return;
  MutexLock lock(mutex_);
  if (!hints_ || count_ == kHints) return;
  // Slots wrap: head 30 with 3 waiting gives (30 + 3) % 32 = 1.
  Hint& hint = hints_[(head_ + count_) % kHints];
  hint.number = number;
  hint.dir_fd = dir_fd.get();
  memcpy(hint.name, name, length + 1);
  ++count_;
  queued_ = true;
}

void ReadAhead::Wake() {
  walker_.Assume();
  if (!queued_) return;
  queued_ = false;
  MutexLock lock(mutex_);
  if (hinter_waits_) changed_.SignalAll();
}

void ReadAhead::Reach(uint64_t number) {
  walker_.Assume();
  if (!thread_.started()) return;
  MutexLock lock(mutex_);
  reached_ = number;
}

void ReadAhead::Settle() {
  walker_.Assume();
  if (!thread_.started()) return;
  MutexLock lock(mutex_);
  // A hint ahead of the walk is not waited for: with 5 reached and 7 in flight, this returns at
  // once.
  while (in_flight_ != 0 && in_flight_ <= reached_) {
    walk_waits_ = true;
    changed_.Wait(mutex_);
  }
  walk_waits_ = false;
}

void* ReadAhead::ThreadMain(void* self) {
  ReadAhead* read_ahead = static_cast<ReadAhead*>(self);
  read_ahead->hinter_.Assume();
  read_ahead->Run();
  return nullptr;
}

void ReadAhead::Run() {
  Hint hint;
  mutex_.Lock();
  for (;;) {
    while (count_ == 0 && !stop_) {
      hinter_waits_ = true;
      changed_.Wait(mutex_);
    }
    hinter_waits_ = false;
    if (stop_) break;
    hint = hints_[head_];
    head_ = (head_ + 1) % kHints;
    --count_;
    // An entry the walk has reached may be copied, and its source leased, already.
    if (hint.number <= reached_) continue;
    // Set under the same lock as the test above, so a later Reach and Settle cannot miss this
    // open.
    in_flight_ = hint.number;
    mutex_.Unlock();
    const int fd = openat(hint.dir_fd, hint.name,
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      (void)posix_fadvise(fd, 0, kChunkSize, POSIX_FADV_WILLNEED);
      close(fd);
    }
    mutex_.Lock();
    in_flight_ = 0;
    if (walk_waits_) changed_.SignalAll();
  }
  mutex_.Unlock();
}

}  // namespace qen
