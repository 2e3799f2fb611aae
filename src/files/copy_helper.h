// Two threads beside a walk that copies files one at a time, which take from the walk's own
// thread what it would otherwise wait for, and change nothing of what the walk does or in which
// order: the copies stay one at a time, in the walk's order, with their lines in that order.
//
// Ahead of the walk, they ask the storage for the first bytes of the next few regular files that
// the walk has listed, so that the copies find their sources in memory more often. The walk
// hands over the names it listed ahead of the entry at hand, each numbered in the order of the
// walk (Listed). For each, a thread opens the file (read-only, never through a link, without
// waiting on a FIFO or a device), gives a hint (POSIX_FADV_WILLNEED for its first chunk) and
// closes it. It is a hint only: nothing the move checks or does depends on it.
//
// Behind the walk, they close the copies the walk has finished (Written), having started their
// writeback first, so that the device writes while the next sources are read and the flush that
// follows finds the data on its way.
//
// The one promise to the walk: no hint is given for an entry after the walk reached it (Reach),
// and once Settle() returns, none is in flight for an entry reached. The move takes a lease on a
// source only after the walk has reached and copied it, and settles the hints before it hands
// the copy on; an open by anyone, these threads included, breaks a lease; so no hint ever costs
// the move a source. The same promise lets the walk close a directory once it has reached its
// last entry and settled: the threads use a directory's descriptor only for an entry not
// reached. The walk itself never waits for a hint before it copies: the copy may read the source
// while its hint is given.
#pragma once

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/buffers.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "platform/unique_fd.h"
#include "platform/worker_thread.h"

namespace qen {

class CopyHelper {
 public:
  CopyHelper();
  CopyHelper(const CopyHelper&) = delete;
  CopyHelper& operator=(const CopyHelper&) = delete;
  // Closes what it was handed and stops the threads: nothing it took is open afterwards.
  ~CopyHelper();

  // The walk listed the regular file `name` of the open directory `dir_fd` as its entry
  // `number` (numbers grow in the walk's order), and has not reached it: queued for a hint.
  // Dropped where the queue is full or no thread can be had. The threads use `dir_fd` after the
  // call: the walk keeps it open until it has reached its every entry and settled.
  void Listed(uint64_t number, int dir_fd, const char* name);
  // Wakes the threads for what was queued since the last call (one wake for several).
  void Wake();
  // The walk reaches its entry `number`: no hint for it or for an earlier entry is given
  // afterwards.
  void Reach(uint64_t number);
  // Returns once no hint for an entry the walk has reached is in flight.
  void Settle();

  // The copy `copy`, written whole, no longer written by the walk, and to be flushed later with
  // its volume: a thread starts its writeback and closes it. Where they have no room, or the
  // process few descriptors to spare, both are done here at once.
  void Written(UniqueFd copy);

  // How many entries ahead of the one at hand the walk lists.
  static constexpr size_t kAhead = 16;

 private:
  struct Hint {
    uint64_t number;
    int dir_fd;
    char name[NAME_MAX + 1];
  };
  static constexpr size_t kHints = 2 * kAhead;
  // Copies held open for the threads at most: few, as a process may have few descriptors.
  static constexpr size_t kCopies = 8;

  // Two: while one waits for the directory (a lookup shares its lock with the move's renames
  // and unlinks there), the other goes on.
  static constexpr size_t kThreads = 2;

  bool Started();
  struct ThreadArg {
    CopyHelper* helper;
    size_t index;
  };
  static void* ThreadMain(void* arg);
  void Run(size_t index);
  // Whether a hint for an entry the walk has reached is in flight.
  bool InFlightReached() const REQUIRES(mutex_);

  // The walk's thread, and the helper's own (both threads).
  ThreadRole walker_;
  ThreadRole helper_;

  WorkerThread threads_[kThreads] GUARDED_BY(walker_);
  ThreadArg args_[kThreads] GUARDED_BY(walker_);
  // The descriptor numbers below which a copy may be held open for the threads.
  int descriptor_bound_ GUARDED_BY(walker_) = 0;
  // Hints queued since the last Wake().
  bool queued_ GUARDED_BY(walker_) = false;

  // Guards what follows and wakes either side when it changes.
  Mutex mutex_;
  CondVar changed_;
  // The hints waiting, oldest at `head_`.
  HeapArray<Hint, kHints> hints_ GUARDED_BY(mutex_);
  size_t head_ GUARDED_BY(mutex_) = 0;
  size_t count_ GUARDED_BY(mutex_) = 0;
  // The copies waiting to be closed (their descriptors), oldest at `copies_head_`.
  int copies_[kCopies] GUARDED_BY(mutex_);
  size_t copies_head_ GUARDED_BY(mutex_) = 0;
  size_t copies_count_ GUARDED_BY(mutex_) = 0;
  // The last entry the walk reached, the entry whose hint each thread is giving (0: none),
  // whether the walk waits for such a hint, how many threads wait for work, and whether they are
  // to end.
  uint64_t reached_ GUARDED_BY(mutex_) = 0;
  uint64_t in_flight_[kThreads] GUARDED_BY(mutex_) = {};
  bool walk_waits_ GUARDED_BY(mutex_) = false;
  size_t helpers_waiting_ GUARDED_BY(mutex_) = 0;
  bool stop_ GUARDED_BY(mutex_) = false;
};

}  // namespace qen
