// The move's batches: their flush and the removal of their sources, and the thread that does it
// while the walk copies on.
#include "files/batch_finisher.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "files/copy.h"
#include "files/dir_walk.h"
#include "files/fs_kind.h"
#include "files/remove.h"
#include "files/source_lease.h"
#include "platform/unique_fd.h"

namespace qen {
namespace {

// File systems that cannot flush (EINVAL, EROFS) count as done.
bool FlushedOrCannotFlush(BorrowedFd fd, int (*flush)(int)) {
  return flush(fd.get()) == 0 || errno == EINVAL || errno == EROFS;
}

// Flushes the copy `item` through its name in `dirs.dst_fd`, if that is still the file written;
// after a flush of the volume `volume` (the destination directory's device), only waits until
// its data is written, which reports the copy's own write errors. A file of another volume there
// (one mounted over that name) is flushed on its own.
bool FlushCopy(const BatchDirs& dirs, const BatchItem& item, dev_t volume) {
  const UniqueFd fd(
      OpenRetrying(dirs.dst_fd, item.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.ok() || !StatNow(fd.get(), &st)) return false;
  // Cut, written to, or removed and made anew (perhaps under the freed inode number) since.
  if (!item.copy.Matches(st)) {
    errno = ESTALE;
    return false;
  }
  if (dirs.flush_volume == nullptr || st.st_dev != volume) {
    return FlushedOrCannotFlush(fd.get(), fdatasync);
  }
  return sync_file_range(
             fd.get(), 0, 0,
             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0;
}

// Whether the copy `item` is still under its name in `dirs.dst_fd`, as it was written.
bool CopyStillWritten(const BatchDirs& dirs, const BatchItem& item) {
  struct stat st;
  return StatNow(dirs.dst_fd, item.name, AT_SYMLINK_NOFOLLOW, &st) && item.copy.Matches(st);
}

// Whether the copy started the writeback of `item` itself (CopyFlush::kByVolume).
bool WritebackStarted(const BatchItem& item) {
  return static_cast<uint64_t>(item.copy.size) >= kEarlyWritebackBytes;
}
bool NotWritebackStarted(const BatchItem& item) { return !WritebackStarted(item); }
bool AnyItem(const BatchItem&) { return true; }

// Flushes (or, beside a flush of the volume, waits for) each of the `count` copies of `items`
// that `which` picks, noting in it why it did not reach storage.
void FlushEach(const BatchDirs& dirs, BatchItem* items, size_t count, dev_t volume,
               bool (*which)(const BatchItem&)) {
  for (size_t i = 0; i < count; ++i) {
    if (which(items[i])) items[i].flush_error = FlushCopy(dirs, items[i], volume) ? 0 : errno;
  }
}

// Logs each of the `count` copies of `items` that did not reach storage, in their order;
// returns how many did, moved to the front of `items` in their order.
size_t KeepFlushed(const BatchDirs& dirs, BatchItem* items, size_t count, PathBuffer& path) {
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    if (items[i].flush_error == 0) {
      items[kept++] = items[i];
    } else {
      JoinPath(path, dirs.dst, items[i].name);
      LogUnflushed(path.get(), items[i].flush_error);
    }
  }
  return kept;
}

// Flushes the `count` copies of `items` and the names of the batch (see FinishBatch); returns
// how many reached storage, moved to the front of `items` in their order, after logging each
// that did not.
size_t FlushBatch(const BatchDirs& dirs, BatchItem* items, size_t count, PathBuffer& path) {
  struct stat dir;
  const dev_t volume =
      dirs.flush_volume != nullptr && fstat(dirs.dst_fd, &dir) == 0 ? dir.st_dev : 0;
  int error = 0;
  if (dirs.flush_volume != nullptr) {
    // A large copy, whose writeback the copy started, is asked for its own write errors before
    // the volume's flush, while they are its own; the small ones, whose writeback the move's copy
    // helper started (or that flush does), after it.
    FlushEach(dirs, items, count, volume, WritebackStarted);
    if (!FlushedOrCannotFlush(dirs.dst_fd, dirs.flush_volume)) error = errno;
    // Each small copy is still asked for its own write errors: a volume's flush reports them
    // only on kernels since 5.8, and devices run older ones.
    FlushEach(dirs, items, count, volume, NotWritebackStarted);
  } else {
    FlushEach(dirs, items, count, volume, AnyItem);
    if (!FlushedOrCannotFlush(dirs.dst_fd, fsync)) error = errno;
  }
  size_t kept = KeepFlushed(dirs, items, count, path);
  if (error != 0) {
    LogUnflushed(dirs.dst, error);
    kept = 0;
  }
  return kept;
}

// Removes the source of each of the `count` copies of `items`, only while it is still the file
// copied. The name goes first, then the data: an interruption leaves the source whole under its
// name, or gone, never emptied beside its only whole copy (which a move run again would
// overwrite with the empty file). A name that cannot be removed stays whole at both places.
// With `remover`, each removal's second stage (and every line) goes to its thread, in order.
void RemoveSources(const BatchDirs& dirs, const BatchItem* items, size_t count, PathBuffer& path,
                   const SourceChecks& given, SourceRemover* remover) {
  SourceChecks checks = given;
  if (remover != nullptr) {
    checks.wait_until_idle = SourceRemover::WaitUntilIdleThunk;
    checks.wait_until_idle_arg = remover;
  }
  PendingRemoval pending;
  bool behind = false;  // the remover was behind when the last removal was submitted
  for (size_t i = 0; i < count; ++i) {
    if (!JoinPath(path, dirs.src, items[i].name)) continue;
    // The copy is looked at once more: the flush may have taken long, and another process may
    // have cut it, or removed it and made another file under its name, meanwhile.
    const bool stale = !CopyStillWritten(dirs, items[i]);
    if (remover != nullptr) {
      if (!stale) {
        PrepareSourceRemoval(dirs.src_fd, items[i].name, items[i].source, items[i].listed_regular,
                             checks, &pending);
        // Where the other thread falls behind (a volume that discards each file's blocks as
        // it is emptied, say), this one unlinks too, and leaves it the emptying.
        if (behind) UnlinkPendingAside(dirs.src_fd, items[i].name, &pending);
      }
      behind = remover->Submit(&dirs, &items[i], stale, &pending);
      continue;
    }
    if (stale) {
      JoinPath(path, dirs.dst, items[i].name);
      LogUnflushed(path.get(), ESTALE);
      continue;
    }
    (void)RemoveCopiedSource(dirs.src_fd, items[i].name, path.get(), items[i].source,
                             items[i].listed_regular, checks);
  }
  if (remover != nullptr) remover->WaitUntilIdle();
}

// Whether the process has at least `count` descriptors free now: the thread that finishes a batch
// needs one at a time while the walk goes on opening more, and a batch whose copies cannot be
// opened for their flush keeps its sources.
constexpr int kMostToSpare = 16 + static_cast<int>(SourceRemover::kDepth);
bool DescriptorsToSpare(BorrowedFd fd, int count) {
  UniqueFd spare[kMostToSpare];
  for (int i = 0; i < count && i < kMostToSpare; ++i) {
    spare[i].reset(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!spare[i].ok()) return false;
  }
  return true;
}

}  // namespace

VolumeFlush VolumeFlushFor(BorrowedFd fd) {
  const FsKind kind = FsKindOfFile(fd);
  if (!kind.storage) return NothingToFlush;
  return kind.volume_flush ? syncfs : nullptr;
}

int NothingToFlush(int /*fd*/) { return 0; }

void FinishBatch(const BatchDirs& dirs, BatchItem* items, size_t count, PathBuffer& path,
                 const SourceChecks& checks, SourceRemover* remover) {
  // The second stage goes to a thread of its own only while its descriptors can be spared
  // beside those the walk needs.
  if (remover != nullptr &&
      (count < 2 || !DescriptorsToSpare(dirs.src_fd, kMostToSpare) || !remover->Start())) {
    remover = nullptr;
  }
  if (dirs.flush_volume == NothingToFlush) {
    RemoveSources(dirs, items, count, path, checks, remover);
    return;
  }
  const size_t kept = FlushBatch(dirs, items, count, path);
  RemoveSources(dirs, items, kept, path, checks, remover);
}

void CompleteQueuedRemoval(QueuedRemoval& removal, PathBuffer& path, OwnUnlinks* own) {
  const BatchDirs& dirs = *removal.dirs;
  if (removal.stale) {
    JoinPath(path, dirs.dst, removal.item->name);
    LogUnflushed(path.get(), ESTALE);
    return;
  }
  JoinPath(path, dirs.src, removal.item->name);
  (void)CompleteSourceRemoval(dirs.src_fd, removal.item->name, path.get(), &removal.pending, own);
}

SourceRemover::SourceRemover(OwnUnlinks* own) : own_(own) { have_buffers_ = ring_ && path_; }

SourceRemover::~SourceRemover() {
  feeder_.Assume();
  if (!thread_.started()) return;
  {
    MutexLock lock(mutex_);
    stop_ = true;
    changed_.SignalAll();
  }
  thread_.Join();
}

bool SourceRemover::Start() {
  feeder_.Assume();
  return have_buffers_ && thread_.Start(ThreadMain, this);
}

bool SourceRemover::Submit(const BatchDirs* dirs, const BatchItem* item, bool stale,
                           PendingRemoval* pending) {
  feeder_.Assume();
  MutexLock lock(mutex_);
  while (count_ == kDepth) changed_.Wait(mutex_);
  QueuedRemoval& slot = ring_[(head_ + count_) % kDepth];
  slot.dirs = dirs;
  slot.item = item;
  slot.stale = stale;
  slot.pending = std::move(*pending);
  ++count_;
  changed_.SignalAll();
  return count_ >= kDepth / 2;
}

void SourceRemover::WaitUntilIdle() {
  feeder_.Assume();
  if (!thread_.started()) return;
  MutexLock lock(mutex_);
  while (count_ > 0 || busy_) changed_.Wait(mutex_);
}

void* SourceRemover::ThreadMain(void* self) {
  SourceRemover* remover = static_cast<SourceRemover*>(self);
  remover->drainer_.Assume();
  remover->Drain();
  return nullptr;
}

void SourceRemover::Drain() {
  mutex_.Lock();
  for (;;) {
    while (count_ == 0 && !stop_) changed_.Wait(mutex_);
    if (count_ == 0) break;
    QueuedRemoval removal = std::move(ring_[head_]);
    head_ = (head_ + 1) % kDepth;
    --count_;
    busy_ = true;
    changed_.SignalAll();
    mutex_.Unlock();
    CompleteQueuedRemoval(removal, path_, own_);
    mutex_.Lock();
    busy_ = false;
    changed_.SignalAll();
  }
  mutex_.Unlock();
}

bool Batch::Own(const BatchDirs& dirs, size_t count) {
  src_fd_.reset(fcntl(dirs.src_fd, F_DUPFD_CLOEXEC, 0));
  dst_fd_.reset(fcntl(dirs.dst_fd, F_DUPFD_CLOEXEC, 0));
  if (!src_fd_.ok() || !dst_fd_.ok()) {
    CloseDirs();
    return false;
  }
  // Both paths came from buffers of this size.
  snprintf(src_.get(), src_.size(), "%s", dirs.src);
  snprintf(dst_.get(), dst_.size(), "%s", dirs.dst);
  count_ = count;
  flush_volume_ = dirs.flush_volume;
  return true;
}

void Batch::Finish(OwnUnlinks* own, SourceRemover* remover) {
  const SourceChecks checks{&watch_, own, true, WritingCopiesUp(src_fd_.get())};
  FinishBatch(BatchDirs{src_fd_.get(), dst_fd_.get(), src_.get(), dst_.get(), flush_volume_},
              items(), count_, path_, checks, remover);
  CloseDirs();
}

void Batch::FinishInPlace(const BatchDirs& dirs, size_t count, OwnUnlinks* own) {
  const SourceChecks checks{&watch_, own, ThreadBlocksSigio(), WritingCopiesUp(dirs.src_fd)};
  FinishBatch(dirs, items(), count, path_, checks);
}

void Batch::CloseDirs() {
  src_fd_.reset();
  dst_fd_.reset();
}

Finisher::~Finisher() {
  caller_.Assume();
  if (!thread_.started()) return;
  {
    MutexLock lock(mutex_);
    stop_ = true;
    changed_.SignalAll();
  }
  thread_.Join();
}

bool Finisher::ok() {
  caller_.Assume();
  MutexLock lock(mutex_);
  return filling_.ok() && submitted_.ok();
}

BatchItem* Finisher::Filling() {
  caller_.Assume();
  return filling_.items();
}

void Finisher::Submit(const BatchDirs& dirs, size_t count) {
  caller_.Assume();
  WaitUntilIdle();
  if (!StartThreadAndTakeDirs(dirs, count)) {
    filling_.FinishInPlace(dirs, count, &own_unlinks_);
    return;
  }
  // The batch goes to the thread; the one it finished last comes back, to be filled.
  MutexLock lock(mutex_);
  std::swap(filling_, submitted_);
  pending_ = true;
  changed_.SignalAll();
}

bool Finisher::Idle() {
  caller_.Assume();
  if (!thread_.started()) return true;
  MutexLock lock(mutex_);
  return !pending_;
}

void Finisher::WaitUntilIdle() {
  caller_.Assume();
  if (!thread_.started()) return;
  MutexLock lock(mutex_);
  while (pending_) changed_.Wait(mutex_);
}

void Finisher::WatchFilling(BorrowedFd src_fd) {
  caller_.Assume();
  (void)filling_.watch().Arm(src_fd);
}

bool Finisher::StartThreadAndTakeDirs(const BatchDirs& dirs, size_t count) {
  if (!thread_.Start(ThreadMain, this) || !filling_.Own(dirs, count)) return false;
  if (DescriptorsToSpare(dirs.src_fd, 16)) return true;
  filling_.CloseDirs();
  return false;
}

void* Finisher::ThreadMain(void* self) {
  Finisher* finisher = static_cast<Finisher*>(self);
  finisher->worker_.Assume();
  finisher->RunWorker();
  return nullptr;
}

void Finisher::RunWorker() {
  mutex_.Lock();
  for (;;) {
    while (!pending_ && !stop_) changed_.Wait(mutex_);
    if (!pending_) break;
    Batch batch(std::move(submitted_));
    mutex_.Unlock();
    batch.Finish(&own_unlinks_, &remover_);
    mutex_.Lock();
    submitted_ = std::move(batch);
    pending_ = false;
    changed_.SignalAll();
  }
  mutex_.Unlock();
}

SourceChecks Finisher::FillingChecks(BorrowedFd src_fd) {
  caller_.Assume();
  return SourceChecks{&filling_.watch(), &own_unlinks_, ThreadBlocksSigio(),
                      WritingCopiesUp(src_fd)};
}

bool Finisher::ChangedOnlyByOwnRemovals(BorrowedFd dir_fd, const char* name,
                                        const FileIdentity& copied) {
  caller_.Assume();
  struct stat now;
  if (StatNow(dir_fd, name, AT_SYMLINK_NOFOLLOW, &now) && own_unlinks_.Explain(copied, now)) {
    return true;
  }
  // A removal of the batch being finished may have unlinked another name and not noted it yet.
  WaitUntilIdle();
  return StatNow(dir_fd, name, AT_SYMLINK_NOFOLLOW, &now) && own_unlinks_.Explain(copied, now);
}

void BatchFiller::Add(const WrittenCopy& copy, const char* name, bool listed_regular) {
  const size_t length = strnlen(name, sizeof(BatchItem::name));
  if (length == sizeof(BatchItem::name)) return;
  if (count_ == 0) clock_gettime(CLOCK_MONOTONIC, &first_);
  BatchItem& item = finisher_.Filling()[count_++];
  item.source = copy.source;
  item.copy = copy.copy;
  item.listed_regular = listed_regular;
  memcpy(item.name, name, length + 1);
  bytes_ += copy.bytes;
  // A batch goes as soon as the finisher is free once it holds a few copies (where nothing is
  // flushed, a batch buys nothing by waiting to fill) or about a thousand (where each is flushed),
  // so that the checks keep pace with the copies and the move's end waits for few removals. While
  // the finisher is still busy with the last one, or where the walk took long to copy the first
  // thousand (a slow device), it goes on filling, up to its full size: the device then commits
  // fewer, larger batches.
  if (FlushesCopies() && count_ == kFlushedBatchFiles) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    slow_ = (now.tv_sec - first_.tv_sec) * 1000 + (now.tv_nsec - first_.tv_nsec) / 1000000 >=
            kSlowFillMilliseconds;
  }
  if (count_ == kBatchFiles || bytes_ >= kBatchBytes ||
      (count_ >= (FlushesCopies() ? kFlushedBatchFiles : kUnflushedBatchFiles) && !slow_ &&
       finisher_.Idle())) {
    Submit();
  }
}

void BatchFiller::Submit() {
  // Another level's batch may be filled next, with its own directory watched.
  watching_ = false;
  if (count_ == 0) return;
  finisher_.Submit(dirs_, count_);
  count_ = 0;
  bytes_ = 0;
  slow_ = false;
}

}  // namespace qen
