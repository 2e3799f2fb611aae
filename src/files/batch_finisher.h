// The move's batches: the copies of one directory whose sources wait until the copies are on
// storage, filled by the walk (BatchFiller) and finished, flushed and then their sources removed
// (FinishBatch), on a thread of the move's own while the walk copies on (Finisher), which hands
// the second half of each source's removal to a thread of its own (SourceRemover).
#pragma once

#include <limits.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "files/copy.h"
#include "files/file_identity.h"
#include "files/own_unlinks.h"
#include "files/remove.h"
#include "files/source_watch.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "platform/unique_fd.h"

namespace qen {

// A flush of the whole volume that holds the open file `fd` (syncfs): 0, or -1 with errno.
using VolumeFlush = int (*)(int fd);

// The volume flush that a batch copied into the directory `fd` uses: syncfs where files/fs_kind.h
// says that a flush of the volume puts the batch on storage; NothingToFlush where there is no
// storage; null elsewhere.
VolumeFlush VolumeFlushFor(int fd);

// The "flush" of a volume with no storage behind it (tmpfs, ramfs): a batch there flushes neither
// its copies nor its folder, and its copies are only looked at right before their sources go.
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

// One copy of a batch: the source as the copy read it, the file written as the copy left it,
// and the name it has in both directories.
class SourceRemover;

struct BatchItem {
  FileIdentity source;
  FileIdentity copy;
  bool listed_regular;  // the walk listed a regular file, not a link, under this name
  char name[NAME_MAX + 1];
};
inline constexpr size_t kBatchFiles = 1024;
inline constexpr uint64_t kBatchBytes = uint64_t{64} << 20;
// A batch of a volume without storage is handed over once it holds this many and the finisher
// is free (see BatchFiller::Add).
inline constexpr size_t kUnflushedBatchFiles = 64;

// Puts each of the `count` copies of `items`, made between `dirs`, and its name on storage, then
// removes the source of each copy that reached it and that its name still leads to, unchanged,
// right before (RemoveCopiedSource), name first. Where `dirs` has a volume flush,
// each copy's data is waited for (which reports that copy's own write errors), then the volume
// is flushed once, names and all; elsewhere every copy is flushed, then the destination
// directory. A copy is opened again by name for its flush, and flushed only while that name is
// still the file written; one that cannot be flushed keeps its source, as does every copy of the
// batch when the directory or the volume cannot be flushed (their names may not be on storage).
// `items` is reordered (those that reached storage first); `path` is scratch space for the paths
// of messages; `checks` is what the removals ask besides each source's status; `remover`, where
// given, finishes each removal on its thread (see SourceRemover) when its descriptors can be
// spared.
void FinishBatch(const BatchDirs& dirs, BatchItem* items, size_t count, PathBuffer& path,
                 const SourceChecks& checks = SourceChecks(), SourceRemover* remover = nullptr);

// The second stage of the removals of a batch's sources (CompleteSourceRemoval), on a thread of
// its own, fed in order by the thread that finishes the batch, which meanwhile checks the next
// sources and takes their names aside (PrepareSourceRemoval): what each removal logs, kept or
// removed, is logged here, in the order of the batch. At most kDepth removals wait, each holding
// one descriptor of its source. The feeding thread makes and ends it, and calls Start(), Push()
// and Settle(); the worker runs Drain() alone, taking each removal out of `ring_` under the mutex
// and finishing it without. Where no thread can be had, Start() is false and the feeder finishes
// each removal itself. The thread blocks every signal: a lease it takes anew (to empty a
// read-only source) signals its break to this thread, never to the process.
class SourceRemover {
 public:
  static constexpr size_t kDepth = 32;

  SourceRemover() = default;
  SourceRemover(const SourceRemover&) = delete;
  SourceRemover& operator=(const SourceRemover&) = delete;
  // Finishes what waits, and ends the thread.
  ~SourceRemover();

  // Starts the thread if it is not running yet; false when it cannot be had.
  bool Start() EXCLUDES(mutex_);
  // Queues the second stage of the removal of `item`'s source, copied between `dirs` (both
  // outlive the next Settle()): logs the copy as unflushed when `stale`, else finishes `pending`
  // (taken over). Waits while kDepth removals wait.
  void Push(const BatchDirs* dirs, const BatchItem* item, bool stale, PendingRemoval* pending)
      EXCLUDES(mutex_);
  // Waits until every removal queued is finished.
  void Settle() EXCLUDES(mutex_);
  // Whether half of kDepth or more removals wait: the worker is behind its feeder.
  bool Behind() EXCLUDES(mutex_);
  static void SettleThunk(void* self) { static_cast<SourceRemover*>(self)->Settle(); }

  void set_own(OwnUnlinks* own) { own_ = own; }

 private:
  struct Entry {
    const BatchDirs* dirs;
    const BatchItem* item;
    bool stale;
    PendingRemoval pending;
  };
  static void* ThreadMain(void* self);
  void Drain() EXCLUDES(mutex_);
  Entry* ring() REQUIRES(mutex_) { return reinterpret_cast<Entry*>(ring_.get()); }

  Mutex mutex_;
  CondVar changed_;
  // The removals waiting, oldest at `head_`, and whether the worker is finishing one taken out.
  HeapBuffer<sizeof(Entry) * kDepth> ring_ GUARDED_BY(mutex_);
  size_t head_ GUARDED_BY(mutex_) = 0;
  size_t count_ GUARDED_BY(mutex_) = 0;
  bool busy_ GUARDED_BY(mutex_) = false;
  bool stop_ GUARDED_BY(mutex_) = false;
  // The feeder's alone.
  pthread_t thread_{};
  bool started_ = false;
  bool failed_ = false;
  // Set before the thread starts; locks itself.
  OwnUnlinks* own_ = nullptr;
  // The worker's alone: the paths of its messages.
  PathBuffer path_;
};

// A batch as it goes to be finished, owning all that its finishing needs: room for kBatchFiles
// items, and, once it is handed over, descriptors of its own for its two directories and copies
// of their paths (so that the walk may close a level while its last batch is being finished),
// and scratch space for the paths of messages, and the watch on its source folder, armed before
// its first copy. Its buffers are taken once, when it is made.
class Batch {
 public:
  Batch() = default;
  Batch(Batch&&) = default;
  Batch& operator=(Batch&&) = default;

  bool ok() const { return items_ && src_ && dst_ && path_; }
  BatchItem* items() { return reinterpret_cast<BatchItem*>(items_.get()); }

  // Takes the first `count` items, copied between `dirs`, as its own batch: descriptors of its
  // own for the two directories and copies of their paths. False, with nothing taken, when no
  // descriptor was left for them.
  bool Own(const BatchDirs& dirs, size_t count);
  // Gives up the descriptors taken by Own().
  void CloseDirs();
  // Finishes the batch taken (FinishBatch) on a thread that blocks every signal, then closes its
  // directories (its watch stays, for the next batch of the same folder).
  void Finish(OwnUnlinks* own, SourceRemover* remover);
  // Finishes the first `count` items, copied between `dirs`, with the caller's directories.
  void FinishWith(const BatchDirs& dirs, size_t count, OwnUnlinks* own);

  SourceWatch& watch() { return watch_; }

 private:
  HeapBuffer<sizeof(BatchItem) * kBatchFiles> items_;
  size_t count_ = 0;
  UniqueFd src_fd_;
  UniqueFd dst_fd_;
  PathBuffer src_;
  PathBuffer dst_;
  PathBuffer path_;
  VolumeFlush flush_volume_ = nullptr;
  SourceWatch watch_;
};

// Finishes one move's batches on a thread of its own while the move copies on into the next
// batch: a batch's flush waits for the device, and so may the removal of its sources (a volume
// mounted with online discard trims each emptied file's blocks before the call returns). One
// batch is finished at a time while one is filled. The caller's thread (the move's) makes and
// ends the finisher, fills `filling_` through Filling(), and calls Finish() and WaitUntilIdle(),
// which first wait until the batch handed over before is finished. The worker thread runs
// FinishHandedOver() alone: it takes the batch handed over out of `handed_` under the mutex,
// finishes it without the mutex, and puts it back, its directories closed, for the caller to fill
// next. A batch is built on the caller's thread and, once handed over, used only on the worker's:
// it owns its items, its directories' descriptors and their paths, and is moved between the
// threads only under the mutex. What the two threads share is `handed_`, `pending_` and `stop_`,
// read and written only under `mutex_`; `filling_`, `thread_`, `started_` and `failed_` are the
// caller's alone; `own_unlinks_` is shared, and locks itself. The worker checks each source and
// takes its name aside, and hands the rest of its removal, in order, to `remover_`'s thread (the
// worker's alone), which it waits for before a batch counts as finished: WaitUntilIdle() covers
// both. Where no thread can be had, or few descriptors are left, the caller finishes a batch
// itself, at once, and the worker a removal itself. Both threads block every signal: those meant
// for the process go to the caller's threads, and a lease's break to the thread that took it.
class Finisher {
 public:
  Finisher() = default;
  Finisher(const Finisher&) = delete;
  Finisher& operator=(const Finisher&) = delete;
  // Finishes the batch handed over last, if any, and ends the thread.
  ~Finisher();

  bool ok() EXCLUDES(mutex_);

  // The items of the batch to fill: never those of the batch being finished.
  BatchItem* Filling() { return filling_.items(); }

  // Finishes the first `count` items of Filling(), copied between `dirs`: hands them over to the
  // thread, or, where it cannot, finishes them at once. Filling() is a batch of its own after.
  void Finish(const BatchDirs& dirs, size_t count) EXCLUDES(mutex_);

  // Waits until the batch handed over last is finished.
  void WaitUntilIdle() EXCLUDES(mutex_);
  // Whether no batch handed over is still being finished (true where there is no thread).
  bool Idle() EXCLUDES(mutex_);

  // Starts watching `src_fd`, the source folder of the batch to fill, before its first copy.
  void WatchFilling(int src_fd) { (void)filling_.watch().Arm(src_fd); }

  // What a removal on the caller's thread, of a copy of Filling()'s folder `src_fd`, asks.
  SourceChecks FillingChecks(int src_fd);

  // Whether the entry `name` of `dir_fd` is the file `copied` but for what the move's own
  // removals of its other names did to its change time.
  bool ChangedOnlyByOwnRemovals(int dir_fd, const char* name, const FileIdentity& copied);

 private:
  // Starts the thread if it is not running yet and has `filling_` take the batch with descriptors
  // of its own; true when that left some to spare, so that the batch goes to the thread.
  bool StartThreadAndTakeDirs(const BatchDirs& dirs, size_t count) EXCLUDES(mutex_);
  bool StartThread();
  static void* ThreadMain(void* self);
  void FinishHandedOver() EXCLUDES(mutex_);

  Batch filling_;
  Mutex mutex_;
  CondVar changed_;
  // While `pending_`, the batch to finish (hollow while the thread holds it); else the batch
  // finished last, emptied, which the caller fills next.
  Batch handed_ GUARDED_BY(mutex_);
  bool pending_ GUARDED_BY(mutex_) = false;
  bool stop_ GUARDED_BY(mutex_) = false;
  pthread_t thread_{};
  bool started_ = false;
  bool failed_ = false;
  OwnUnlinks own_unlinks_;
  // The second stage of the removals of the batches that the thread finishes; used by the
  // thread alone (made and ended with the finisher).
  SourceRemover remover_;
};

// Fills the batch of one directory's copies, whose sources wait until the copies are on storage.
// Flushing each copy on its own waits for one journal commit per file, and each such flush also
// empties the device's write cache (about 0.35 ms on a virtual disk even when nothing is left to
// write); a batch has its writeback started as each copy is written, and is finished in one go
// (FinishBatch). A batch holds no descriptor of a copy. It holds up to kBatchFiles copies or
// kBatchBytes of data (on a volume without storage, from kUnflushedBatchFiles on, as many as
// were copied while the finisher was busy), and is handed over to the finisher before the walk goes
// down into a subdirectory, so that one batch at most is filled in the whole tree.
class BatchFiller {
 public:
  // The directories the batch's files are copied between (they outlive the filler).
  BatchFiller(Finisher& finisher, const BatchDirs& dirs) : finisher_(finisher), dirs_(dirs) {}
  BatchFiller(const BatchFiller&) = delete;
  BatchFiller& operator=(const BatchFiller&) = delete;
  ~BatchFiller() { HandOver(); }

  // Takes the copy of the source entry `name` that `copy` describes (`listed_regular`: the walk
  // listed a regular file there); hands the batch over when it is full. A name longer than a
  // directory can hold (NAME_MAX) is not taken, and its source then stays.
  void Add(const WrittenCopy& copy, const char* name, bool listed_regular);

  // Hands the batch filled so far over to be finished.
  void HandOver();

  // To be called before each copy: the batch's first has the source folder watched.
  void BeforeCopy() {
    if (watching_) return;
    finisher_.WatchFilling(dirs_.src_fd);
    watching_ = true;
  }

  // What a source removed at once (not through the batch) is checked by.
  SourceChecks Checks() { return finisher_.FillingChecks(dirs_.src_fd); }

  // Whether the batch's copies are flushed at all (not on a volume without storage).
  bool FlushesCopies() const { return dirs_.flush_volume != NothingToFlush; }

  // Whether the source `name`, which changed while it was copied from `copied`, changed only by
  // the move's own removal of another of its names (which touches no byte of it).
  bool SourceChangedOnlyByOwnRemovals(const char* name, const FileIdentity& copied) {
    return finisher_.ChangedOnlyByOwnRemovals(dirs_.src_fd, name, copied);
  }

 private:
  Finisher& finisher_;
  const BatchDirs dirs_;
  size_t count_ = 0;
  uint64_t bytes_ = 0;
  bool watching_ = false;
};

}  // namespace qen
