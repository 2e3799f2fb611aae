// Reading ahead of a walk that copies files one at a time: while the walk copies one source, a
// thread of its own asks the storage for the first bytes of the next few regular files that the
// walk has listed, so that the copies, still made one at a time in the order of the walk, with
// their lines in that order, find their sources in memory more often, and the walk's own thread
// spends nothing on the asking. The walk
// hands over the names it listed ahead of the entry at hand, each numbered in the order of the
// walk (Listed). For each, the thread opens the file (read-only, never through a link, without
// waiting on a FIFO or a device), gives a hint (POSIX_FADV_WILLNEED for its first chunk) and
// closes it. It is a hint only: nothing the move checks or does depends on it.
//
// The one promise to the walk: no hint is given for an entry after the walk reached it (Reach),
// and once Settle() returns, none is in flight for an entry reached. The move takes a lease on a
// source only after the walk has reached and copied it, and settles the hints before it hands
// the copy on; an open by anyone, this thread included, breaks a lease; so no hint ever costs
// the move a source. The same promise lets the walk close a directory once it has reached its
// last entry and settled: the thread uses a directory's descriptor only for an entry not
// reached. The walk itself never waits for a hint before it copies: the copy may read the source
// while its hint is given.
#pragma once

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include "files/batch_finisher.h"
#include "platform/buffers.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "platform/unique_fd.h"

namespace qen {

class ReadAhead {
 public:
  ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Stops the thread and waits for it.
  ~ReadAhead();

  // The walk listed the regular file `name` of the open directory `dir_fd` as its entry
  // `number` (numbers grow in the walk's order), and has not reached it: queued for a hint.
  // Dropped where the queue is full or no thread can be had.
  void Listed(uint64_t number, BorrowedFd dir_fd, const char* name);
  // Wakes the thread for what was queued since the last call (one wake for several).
  void Wake();
  // The walk reaches its entry `number`: no hint for it or for an earlier entry is given
  // afterwards.
  void Reach(uint64_t number);
  // Returns once no hint for an entry the walk has reached is in flight.
  void Settle();

  // How many entries ahead of the one at hand the walk lists.
  static constexpr size_t kAhead = 16;

 private:
  struct Hint {
    uint64_t number;
    int dir_fd;
    char name[NAME_MAX + 1];
  };
  static constexpr size_t kHints = 2 * kAhead;

  bool Started();
  static void* ThreadMain(void* self);
  void Run();

  // The walk's thread, and the thread that gives the hints.
  ThreadRole walker_;
  ThreadRole hinter_;

  WorkerThread thread_ GUARDED_BY(walker_);
  // Hints queued since the last Wake().
  bool queued_ GUARDED_BY(walker_) = false;

  // Guards what follows and wakes either side when it changes.
  Mutex mutex_;
  CondVar changed_;
  // The hints waiting, oldest at `head_`.
  HeapArray<Hint, kHints> hints_ GUARDED_BY(mutex_);
  size_t head_ GUARDED_BY(mutex_) = 0;
  size_t count_ GUARDED_BY(mutex_) = 0;
  // The last entry the walk reached, the entry whose hint is being given (0: none), whether the
  // walk waits for that hint, whether the thread waits for names, and whether it is to end.
  uint64_t reached_ GUARDED_BY(mutex_) = 0;
  uint64_t in_flight_ GUARDED_BY(mutex_) = 0;
  bool walk_waits_ GUARDED_BY(mutex_) = false;
  bool hinter_waits_ GUARDED_BY(mutex_) = false;
  bool stop_ GUARDED_BY(mutex_) = false;
};

}  // namespace qen
