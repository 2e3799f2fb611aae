// The move's batches: the copies of one directory whose sources wait until the copies are on
// storage. The walk fills a batch (BatchFiller) and submits it; FinishBatch flushes it and then
// removes its sources; a Finisher runs that on a thread of its own while the walk copies on, and
// gives the second half of each source's removal to a thread of its own (SourceRemover).
//
// Why batches: flushing each copy on its own waits for one journal commit per file, and each such
// flush also empties the device's write cache, even when nothing is left to write (bench/NOTES.md
// has the figure). A batch's copies have their writeback started as each is written (by the
// move's copy helper, or by the copy itself for a large file), and the batch is flushed in one
// go. It holds no descriptor of a copy, and from kFlushedBatchFiles copies on (on a volume
// without storage, kUnflushedBatchFiles) as many as were copied while the finisher was busy, up
// to kBatchFiles copies or kBatchBytes of data. It is submitted before the walk goes down into a
// subdirectory and at the end of each level, so that one batch at most is filled in the whole tree.
//
// Why threads: a batch's flush waits for the device, and so may the removal of its sources (a
// volume mounted with online discard trims each emptied file's blocks before the call returns).
// One batch is finished at a time while the next is filled. The finisher's thread checks each
// source and takes its name aside (and unlinks it too, where the remover falls behind, as on a
// volume that discards each emptied file's blocks); the rest of each removal, and every line it
// logs, goes in the batch's order to the remover's thread, which the finisher waits for before a
// batch counts as finished. Where no thread can be had, or few descriptors are left, the caller
// finishes a batch itself, at once, and the finisher a removal itself. Every such thread blocks
// every signal: those meant for the process go to the caller's threads, and a lease's break (a
// lease taken to empty a read-only source) to the thread that took it, never to the process.
//
// The thread contract, which clang checks (-Wthread-safety): each object with a thread names the
// two roles (ThreadRole, platform/thread_annotations.h), the thread that makes, feeds and ends it
// and the thread it starts. A member GUARDED_BY a role is that thread's alone, one GUARDED_BY
// `mutex_` is what the two share, and each thread claims its role where it enters the object (a
// public call, ThreadMain). A batch is built on the caller's thread and, once submitted, used only
// on the worker's: it owns its items, its directories' descriptors and their paths, and moves
// between the threads only under the mutex.
#pragma once

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "files/copy.h"
#include "files/file_identity.h"
#include "files/own_unlinks.h"
#include "files/remove.h"
#include "files/source_watch.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "platform/unique_fd.h"
#include "platform/worker_thread.h"

namespace qen {

// A flush of the whole volume that holds the open file `fd` (syncfs): 0, or -1 with errno.
using VolumeFlush = int (*)(int fd);

// The volume flush that a batch copied into the directory `fd` uses: syncfs where files/fs_kind.h
// says that a flush of the volume puts the batch on storage; NothingToFlush where there is no
// storage; null elsewhere.
VolumeFlush VolumeFlushFor(BorrowedFd fd);

// The "flush" of a volume with no storage behind it (tmpfs, ramfs): a batch there flushes neither
// its copies nor its directory, and its copies are only looked at right before their sources go.
int NothingToFlush(int fd);

// The two directories a batch's copies were made between, as the walk has them open, with their
// paths (for messages), and the flush of the volume the batch uses (null: each copy is flushed on
// its own, then the destination directory). Borrowed: the walk owns all of it.
struct BatchDirs {
  int src_fd;
  int dst_fd;
  const char* src;
  const char* dst;
  VolumeFlush flush_volume;
};

class SourceRemover;

// One copy of a batch: the source as the copy read it, the file written as the copy left it,
// and the name it has in both directories.
struct BatchItem {
  FileIdentity source;
  FileIdentity copy;
  bool listed_regular;  // the walk listed a regular file, not a link, under this name
  int flush_error;      // set by the batch's flush: 0, or why the copy did not reach storage
  char name[NAME_MAX + 1];
};
// Each flush of a batch commits the volume's journal, which writes again every block of the
// directories that the batch's copies and removals touched; in a large directory those are most
// of its blocks, whatever the batch's size: where the device is slow, fewer, larger batches
// write much less (bench/NOTES.md has the figures). A move holds two batches' room on the heap,
// filled and submitted: 1.5 MiB each.
inline constexpr size_t kBatchFiles = 4096;
inline constexpr uint64_t kBatchBytes = uint64_t{64} << 20;
// A batch is submitted once it holds this many and the finisher is free (see BatchFiller::Add):
// on a volume with storage, and on one without.
inline constexpr size_t kFlushedBatchFiles = 1024;
inline constexpr size_t kUnflushedBatchFiles = 64;
// A batch of a volume with storage that took this long to take its first kFlushedBatchFiles
// copies goes on filling, up to its full size: the walk is held back by a slow device, whose
// journal commits cost the most.
inline constexpr long kSlowFillMilliseconds = 250;

// Puts each of the `count` copies of `items`, made between `dirs`, and its name on storage, then
// removes the source of each copy that reached it and that its name still leads to, unchanged,
// right before (RemoveCopiedSource), name first. Where `dirs` has a volume flush, the
// volume is flushed once, names and all, and each copy's data is waited for (which reports that
// copy's own write errors): a large copy's, whose writeback the copy started, before that flush,
// the others after it; elsewhere every copy is flushed, then the destination directory. A copy is
// opened again by name for its flush, and flushed only while that name is still the file written;
// one that cannot be flushed keeps its source, as does every copy of the batch when the directory
// or the volume cannot be flushed (their names may not be on storage). `items` is reordered (those
// that reached storage first); `path` is scratch space for the paths of messages; `checks` is what
// the removals ask besides each source's status; `remover`, where given, completes each removal on
// its thread (see SourceRemover) when its descriptors can be spared.
void FinishBatch(const BatchDirs& dirs, BatchItem* items, size_t count, PathBuffer& path,
                 const SourceChecks& checks = SourceChecks(), SourceRemover* remover = nullptr);

// The second stage of one source's removal, as the finisher's thread leaves it for the remover's:
// the copy between `dirs` that `item` describes, and either `stale` (its copy is no longer the
// file written: only its line is left) or the removal `pending` to complete.
struct QueuedRemoval {
  const BatchDirs* dirs;
  const BatchItem* item;
  bool stale;
  PendingRemoval pending;
};

// Completes `removal` (CompleteSourceRemoval), or logs its copy as unflushed where it is stale;
// `path` is scratch space for the path of its line.
void CompleteQueuedRemoval(QueuedRemoval& removal, PathBuffer& path, OwnUnlinks* own);

// Completes the removals of a batch's sources on a thread of its own, in the order they were
// submitted, while the finisher's thread checks the next ones (see the top of this file).
class SourceRemover {
 public:
  // At most this many removals wait, each holding one descriptor of its source.
  static constexpr size_t kDepth = 32;

  // `own` notes the removals' unlinks; it outlives the remover, and locks itself.
  explicit SourceRemover(OwnUnlinks* own);
  SourceRemover(const SourceRemover&) = delete;
  SourceRemover& operator=(const SourceRemover&) = delete;
  // Completes what waits, and ends the thread.
  ~SourceRemover();

  // Starts the thread if it is not running yet; false when it cannot be had.
  bool Start() EXCLUDES(mutex_, drainer_);
  // Queues the second stage of the removal of `item`'s source, copied between `dirs` (both
  // outlive the next WaitUntilIdle()): logs the copy as unflushed when `stale`, else completes
  // `pending` (taken over). Waits while kDepth removals wait. Returns whether half of kDepth or
  // more wait then: the worker is behind its feeder.
  bool Submit(const BatchDirs* dirs, const BatchItem* item, bool stale, PendingRemoval* pending)
      EXCLUDES(mutex_, drainer_);
  // Waits until every removal queued is completed.
  void WaitUntilIdle() EXCLUDES(mutex_, drainer_);
  static void WaitUntilIdleThunk(void* self) { static_cast<SourceRemover*>(self)->WaitUntilIdle(); }

 private:
  static void* ThreadMain(void* self);
  void Drain() REQUIRES(drainer_) EXCLUDES(mutex_);

  // The thread that makes, feeds and ends the remover (the finisher's), and the remover's own.
  ThreadRole feeder_;
  ThreadRole drainer_;

  // Guards the queue and wakes either side when it changes.
  Mutex mutex_;
  CondVar changed_;
  // The removals waiting, oldest at `head_`; whether the drainer is completing one taken out;
  // whether it is to end once nothing waits.
  HeapArray<QueuedRemoval, kDepth> ring_ GUARDED_BY(mutex_);
  size_t head_ GUARDED_BY(mutex_) = 0;
  size_t count_ GUARDED_BY(mutex_) = 0;
  bool busy_ GUARDED_BY(mutex_) = false;
  bool stop_ GUARDED_BY(mutex_) = false;

  // The feeder's: whether the buffers were had, and the thread.
  bool have_buffers_ GUARDED_BY(feeder_) = false;
  WorkerThread thread_ GUARDED_BY(feeder_);

  // Fixed at construction, and locks itself.
  OwnUnlinks* const own_;

  // The drainer's scratch space for the paths of its lines.
  PathBuffer path_ GUARDED_BY(drainer_);
};

// A batch as it goes to be finished, owning all that its finishing needs, its buffers taken once,
// when it is made.
class Batch {
 public:
  Batch() = default;
  Batch(Batch&&) = default;
  Batch& operator=(Batch&&) = default;

  bool ok() const { return items_ && src_ && dst_ && path_; }
  BatchItem* items() { return items_.get(); }

  // Takes the first `count` items, copied between `dirs`, as its own batch: descriptors of its
  // own for the two directories and copies of their paths. False, with nothing taken, when no
  // descriptor was left for them.
  bool Own(const BatchDirs& dirs, size_t count);
  // Gives up the descriptors taken by Own().
  void CloseDirs();
  // Finishes the batch taken (FinishBatch) on a thread that blocks every signal, then closes its
  // directories (its watch stays, for the next batch of the same directory).
  void Finish(OwnUnlinks* own, SourceRemover* remover);
  // Finishes the first `count` items, copied between `dirs`, at once, with the caller's
  // directories.
  void FinishInPlace(const BatchDirs& dirs, size_t count, OwnUnlinks* own);

  SourceWatch& watch() { return watch_; }

 private:
  // Room for kBatchFiles items, and how many the batch took.
  HeapArray<BatchItem, kBatchFiles> items_;
  size_t count_ = 0;
  // Once taken: its own descriptors of its two directories and copies of their paths (so that
  // the walk may close a level while its last batch is being finished), and their volume flush.
  UniqueFd src_fd_;
  UniqueFd dst_fd_;
  PathBuffer src_;
  PathBuffer dst_;
  VolumeFlush flush_volume_ = nullptr;
  // Scratch space for the paths of lines.
  PathBuffer path_;
  // The watch on its source directory, armed before its first copy.
  SourceWatch watch_;
};

// Finishes one move's batches on a thread of its own, one at a time, while the caller fills the
// next (see the top of this file).
class Finisher {
 public:
  Finisher() : remover_(&own_unlinks_) {}
  Finisher(const Finisher&) = delete;
  Finisher& operator=(const Finisher&) = delete;
  // Finishes the batch submitted last, if any, and ends the thread.
  ~Finisher();

  bool ok() EXCLUDES(mutex_, worker_);

  // The items of the batch to fill: never those of the batch being finished.
  BatchItem* Filling() EXCLUDES(worker_);

  // Finishes the first `count` items of Filling(), copied between `dirs`: submits them to the
  // thread, first waiting until the batch submitted before is finished, or, where it cannot,
  // finishes them at once. Filling() is a batch of its own after.
  void Submit(const BatchDirs& dirs, size_t count) EXCLUDES(mutex_, worker_);

  // Waits until the batch submitted last is finished.
  void WaitUntilIdle() EXCLUDES(mutex_, worker_);
  // Whether no batch submitted is still being finished (true where there is no thread).
  bool Idle() EXCLUDES(mutex_, worker_);

  // Starts watching `src_fd`, the source directory of the batch to fill, before its first copy.
  void WatchFilling(BorrowedFd src_fd) EXCLUDES(worker_);

  // What a removal on the caller's thread, of a copy of Filling()'s directory `src_fd`, asks.
  SourceChecks FillingChecks(BorrowedFd src_fd) EXCLUDES(worker_);

  // Whether the entry `name` of `dir_fd` is the file `copied` but for what the move's own
  // removals of its other names did to its change time.
  bool ChangedOnlyByOwnRemovals(BorrowedFd dir_fd, const char* name, const FileIdentity& copied)
      EXCLUDES(mutex_, worker_);

 private:
  // Starts the thread if it is not running yet and has `filling_` take the batch with descriptors
  // of its own; true when that left some to spare, so that the batch goes to the thread.
  bool StartThreadAndTakeDirs(const BatchDirs& dirs, size_t count) REQUIRES(caller_)
      EXCLUDES(mutex_);
  static void* ThreadMain(void* self);
  void RunWorker() REQUIRES(worker_) EXCLUDES(mutex_);

  // The thread that makes, fills and ends the finisher (the move's), and the finisher's own.
  ThreadRole caller_;
  ThreadRole worker_;

  // The batch the caller fills.
  Batch filling_ GUARDED_BY(caller_);

  // Guards the batch submitted and wakes either side when it changes.
  Mutex mutex_;
  CondVar changed_;
  // While `pending_`, the batch to finish (hollow while the worker holds it); else the batch
  // finished last, emptied, which the caller fills next. `stop_`: the worker ends once idle.
  Batch submitted_ GUARDED_BY(mutex_);
  bool pending_ GUARDED_BY(mutex_) = false;
  bool stop_ GUARDED_BY(mutex_) = false;

  // The caller's: the thread.
  WorkerThread thread_ GUARDED_BY(caller_);

  // The unlinks of the move's own removals, asked by both threads; locks itself.
  OwnUnlinks own_unlinks_;

  // The second stage of the removals of the batches that the worker finishes.
  SourceRemover remover_ GUARDED_BY(worker_);
};

// Fills the batch of one directory's copies, on the caller's thread, and submits it to the
// finisher when it is full, before the walk goes down into a subdirectory, and at the end of the
// level (see the top of this file).
class BatchFiller {
 public:
  // The directories the batch's files are copied between (they outlive the filler).
  BatchFiller(Finisher& finisher, const BatchDirs& dirs) : finisher_(finisher), dirs_(dirs) {}
  BatchFiller(const BatchFiller&) = delete;
  BatchFiller& operator=(const BatchFiller&) = delete;
  // Submits what is left: only a safety net, since the level submits its last batch itself.
  ~BatchFiller() { Submit(); }

  // Takes the copy of the source entry `name` that `copy` describes (`listed_regular`: the walk
  // listed a regular file there); submits the batch when it is full. A name longer than a
  // directory can hold (NAME_MAX) is not taken, and its source then stays.
  void Add(const WrittenCopy& copy, const char* name, bool listed_regular);

  // Submits the batch filled so far to be finished.
  void Submit();

  // To be called before each copy: the batch's first has the source directory watched.
  void BeforeCopy() {
    if (watching_) return;
    finisher_.WatchFilling(dirs_.src_fd);
    watching_ = true;
  }

  // What a source removed at once (not through the batch) is checked by.
  SourceChecks Checks() { return finisher_.FillingChecks(dirs_.src_fd); }

  // Whether the batch's copies are flushed at all (not on a volume without storage).
  bool FlushesCopies() const { return dirs_.flush_volume != NothingToFlush; }

  // Whether the batch's copies are flushed with their whole volume, not each on its own.
  bool FlushesVolume() const { return FlushesCopies() && dirs_.flush_volume != nullptr; }

  // Whether the source `name`, which changed while it was copied from `copied`, changed only by
  // the move's own removal of another of its names (which touches no byte of it).
  bool SourceChangedOnlyByOwnRemovals(const char* name, const FileIdentity& copied) {
    return finisher_.ChangedOnlyByOwnRemovals(dirs_.src_fd, name, copied);
  }

 private:
  Finisher& finisher_;
  const BatchDirs dirs_;
  // What the batch holds so far, whether its source directory is watched, when its first copy
  // came, and whether it filled slowly (see Add).
  size_t count_ = 0;
  uint64_t bytes_ = 0;
  bool watching_ = false;
  struct timespec first_ = {};
  bool slow_ = false;
};

}  // namespace qen
