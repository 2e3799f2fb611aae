// Tree move and merge: each file copied from the very entry listed and its source removed only
// after a copy that reached storage; a subtree missing at the destination handed whole to mv.
#include "files/move.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "Qen_utils.h"
#include "files/copy.h"
#include "files/dir_walk.h"
#include "files/fs_kind.h"
#include "files/level_stack.h"
#include "files/log_texts.h"
#include "files/remove.h"
#include "files/same_file.h"
#include "platform/log.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace qen {
namespace {

// What mv starts with: an empty signal mask and every signal at its default action, whatever the
// caller blocks or ignores, and, when `folders` is given, those two folders as descriptors 3
// and 4 (the library's own descriptors are all close-on-exec and do not reach it otherwise).
class MvChild {
 public:
  explicit MvChild(const int* folders) {
    ready_ = posix_spawnattr_init(&attr_) == 0;
    actions_ready_ = posix_spawn_file_actions_init(&actions_) == 0;
    ready_ = ready_ && actions_ready_;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // These two cannot have their action set; some C libraries end the child when asked to.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    ready_ = ready_ && posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
             posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
             posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    // Copies above 3 and 4 first, so that placing one cannot overwrite the other.
    for (int i = 0; ready_ && folders != nullptr && i < 2; ++i) {
      high_[i].reset(fcntl(folders[i], F_DUPFD_CLOEXEC, 10));
      ready_ =
          high_[i].ok() && posix_spawn_file_actions_adddup2(&actions_, high_[i].get(), 3 + i) == 0;
    }
  }
  MvChild(const MvChild&) = delete;
  MvChild& operator=(const MvChild&) = delete;
  ~MvChild() {
    if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }

  // Starts `mv -T -- src dst`, found on the program search path, without a shell. -1 when it
  // did not start.
  pid_t Start(const char* src, const char* dst) {
    char* const argv[] = {const_cast<char*>("mv"), const_cast<char*>("-T"), const_cast<char*>("--"),
                          const_cast<char*>(src),  const_cast<char*>(dst),  nullptr};
    pid_t pid = -1;
    if (!ready_ || posix_spawnp(&pid, "mv", &actions_, &attr_, argv, environ) != 0) return -1;
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool actions_ready_ = false;
  bool ready_ = false;
  UniqueFd high_[2];
};

// Runs `mv -T -- src dst` and waits until it has ended; its exit status is not examined. -T makes
// `dst` the new name itself, never a folder to move into, so that a link or folder that appears
// there after the check cannot redirect the move. `folders`, when given, reach mv as
// descriptors 3 and 4.
void RunMv(const char* src, const char* dst, const int* folders = nullptr) {
  MvChild child(folders);
  const pid_t pid = child.Start(src, dst);
  if (pid < 0) return;
  int status = 0;
  // A caller that ignores SIGCHLD has the system reap mv: waitpid then waits for it to end and
  // fails with ECHILD, which is as good as its status here.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Moves the folder `name` of the open folder `src_fd` to the same name in the open folder
// `dst_fd`, where nothing of that name was found. Within one file system that is one rename
// relative to the two folders, which never replaces an entry that has appeared meanwhile.
// Across file systems mv copies it, given paths through the two folders' descriptors in its own
// process, so that no folder or link swapped in on the way can redirect it.
void HandOver(int src_fd, int dst_fd, const char* name) {
  // By number, with the kernel's RENAME_NOREPLACE: the C library's wrapper and its constant are
  // younger than some of the platforms this library runs on.
  constexpr unsigned kRenameNoReplace = 1;
  if (syscall(SYS_renameat2, src_fd, name, dst_fd, name, kRenameNoReplace) == 0) return;
  // Another file system (EXDEV), or one that cannot rename without replacing (EINVAL).
  if (errno != EXDEV && errno != EINVAL && errno != ENOSYS) return;
  // Across file systems mv copies: into the very folder it copies (one volume reached through a
  // view of the other, say), it would copy its own output again and again until the path grew
  // too long. Such a folder stays where it is, as does one for which that cannot be told.
  const UniqueFd tree(OpenRetrying(src_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tree.ok() || FolderWithin(dst_fd, tree.get()) != Sameness::kDistinct) return;
  char src[300];
  char dst[300];
  if (snprintf(src, sizeof(src), "/proc/self/fd/3/%s", name) >= static_cast<int>(sizeof(src)) ||
      snprintf(dst, sizeof(dst), "/proc/self/fd/4/%s", name) >= static_cast<int>(sizeof(dst))) {
    return;
  }
  const int folders[2] = {src_fd, dst_fd};
  RunMv(src, dst, folders);
}

// Opens the destination's folder `name` below `dst_dir_fd`, never through a link.
UniqueFd OpenDestinationChild(int dst_dir_fd, const char* name) {
  return UniqueFd(OpenRetrying(dst_dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The volume flush that a batch on the file system of `fd` can use: syncfs where the table of
// file-system kinds says a flush of the volume puts the batch on storage; null elsewhere, where
// each copy is flushed on its own.
using VolumeFlush = int (*)(int fd);
VolumeFlush VolumeFlushFor(int fd) { return FsKindOfFile(fd).volume_flush ? syncfs : nullptr; }

// One copy of a batch: the source as the copy read it, the file written as the copy left it,
// and the name it has in both folders.
struct BatchItem {
  FileIdentity source;
  FileIdentity copy;
  bool listed_regular;  // the walk listed a regular file, not a link, under this name
  char name[NAME_MAX + 1];
};
constexpr size_t kBatchFiles = 1024;
constexpr uint64_t kBatchBytes = uint64_t{64} << 20;
using BatchRecord = HeapBuffer<sizeof(BatchItem) * kBatchFiles>;

// A batch to finish: its copies and the two folders they were copied between (with their paths,
// for messages).
struct BatchJob {
  BatchItem* items;
  size_t count;
  int src_fd;
  int dst_fd;
  const char* src;
  const char* dst;
  VolumeFlush flush_volume;
};

void LogUnflushed(const char* path, int error) { QEN_LOG(QEN_TEXT_UNFLUSHED, path, error); }

// File systems that cannot flush (EINVAL, EROFS) count as done.
bool Flushed(int fd, int (*flush)(int)) {
  return flush(fd) == 0 || errno == EINVAL || errno == EROFS;
}

// Flushes the copy `item` through its name, if that is still the file written; before a flush of
// the volume `volume` (the destination folder's device), only waits until its data is written,
// which reports the copy's own write errors. A file of another volume there (one mounted over
// that name) is flushed on its own.
bool FlushCopy(const BatchJob& job, const BatchItem& item, dev_t volume) {
  const UniqueFd fd(
      OpenRetrying(job.dst_fd, item.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.ok() || !StatNow(fd.get(), &st)) return false;
  // Cut, written to, or removed and made anew (perhaps under the freed inode number) since.
  if (!item.copy.Matches(st)) {
    errno = ESTALE;
    return false;
  }
  if (job.flush_volume == nullptr || st.st_dev != volume) return Flushed(fd.get(), fdatasync);
  return sync_file_range(
             fd.get(), 0, 0,
             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0;
}

// Puts every copy of `job` and its name on storage, then removes the source of each copy that
// reached it, name first. A copy that cannot be flushed keeps its source, as does every copy of
// the batch when the folder or the volume cannot be flushed (their names may not be on storage).
// `path` is scratch space for the paths of messages.
void FinishBatch(const BatchJob& job, const PathBuffer& path) {
  struct stat folder;
  const dev_t volume =
      job.flush_volume != nullptr && fstat(job.dst_fd, &folder) == 0 ? folder.st_dev : 0;
  size_t kept = 0;
  for (size_t i = 0; i < job.count; ++i) {
    if (FlushCopy(job, job.items[i], volume)) {
      job.items[kept++] = job.items[i];
    } else {
      const int error = errno;
      JoinPath(path, job.dst, job.items[i].name);
      LogUnflushed(path.get(), error);
    }
  }
  if (!Flushed(job.dst_fd, job.flush_volume != nullptr ? job.flush_volume : fsync)) {
    LogUnflushed(job.dst, errno);
    kept = 0;
  }
  for (size_t i = 0; i < kept; ++i) {
    if (!JoinPath(path, job.src, job.items[i].name)) continue;
    // Only while it is still the file copied. The name goes first, then the data: an
    // interruption leaves the source whole under its name, or gone, never emptied beside its
    // only whole copy (which a move run again would overwrite with the empty file). A name that
    // cannot be removed stays whole at both places.
    (void)RemoveCopiedSource(job.src_fd, job.items[i].name, path.get(), job.items[i].source,
                             job.items[i].listed_regular);
  }
}

// Whether the process has at least `count` descriptors free now: the thread that finishes a batch
// needs one at a time while the walk goes on opening more, and a batch whose copies cannot be
// opened for their flush keeps its sources.
bool DescriptorsToSpare(int fd, int count) {
  UniqueFd spare[16];
  for (int i = 0; i < count && i < 16; ++i) {
    spare[i].reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!spare[i].ok()) return false;
  }
  return true;
}

// Finishes one move's batches on a thread of its own while the move copies on into the next
// batch: a batch's flush waits for the device, and so may the removal of its sources (a volume
// mounted with online discard trims each emptied file's blocks before the call returns). One
// batch is finished at a time and one filled, each in a record of its own; handing over a batch
// waits for the one before. The thread gets the folders as descriptors of its own and their
// paths as copies, so a level may end while its last batch is being finished. Where no thread can
// be had, or few descriptors are left (DescriptorsToSpare), a batch is finished by the caller,
// at once. The thread blocks every signal: those meant for the process go to the caller's
// threads.
class BatchFinisher {
 public:
  BatchFinisher() {
    pthread_mutex_init(&mutex_, nullptr);
    pthread_cond_init(&changed_, nullptr);
  }
  BatchFinisher(const BatchFinisher&) = delete;
  BatchFinisher& operator=(const BatchFinisher&) = delete;
  ~BatchFinisher() {
    if (started_) {
      pthread_mutex_lock(&mutex_);
      stop_ = true;
      pthread_cond_broadcast(&changed_);
      pthread_mutex_unlock(&mutex_);
      pthread_join(thread_, nullptr);
    }
    pthread_cond_destroy(&changed_);
    pthread_mutex_destroy(&mutex_);
  }

  bool ok() const {
    return records_[0] && records_[1] && static_cast<bool>(job_src_) &&
           static_cast<bool>(job_dst_) && static_cast<bool>(path_);
  }

  // The record to fill: never the one being finished.
  BatchItem* Filling() const { return reinterpret_cast<BatchItem*>(records_[filling_].get()); }

  // Takes `count` copies of the filling record, copied from `src_fd` (named `src`) to `dst_fd`
  // (named `dst`), to be finished; the other record is filled from now on.
  void Hand(size_t count, int src_fd, int dst_fd, const char* src, const char* dst,
            VolumeFlush flush_volume) {
    WaitUntilIdle();
    const BatchJob here{Filling(), count, src_fd, dst_fd, src, dst, flush_volume};
    filling_ ^= 1;
    if (!ReadyFor(src_fd, dst_fd)) {
      FinishBatch(here, path_);
      return;
    }
    // Both paths came from buffers of this size.
    snprintf(job_src_.get(), job_src_.size(), "%s", src);
    snprintf(job_dst_.get(), job_dst_.size(), "%s", dst);
    pthread_mutex_lock(&mutex_);
    job_ = BatchJob{here.items,     count,          job_src_fd_.get(), job_dst_fd_.get(),
                    job_src_.get(), job_dst_.get(), flush_volume};
    pending_ = true;
    pthread_cond_broadcast(&changed_);
    pthread_mutex_unlock(&mutex_);
  }

  // Waits until the batch handed last is finished.
  void WaitUntilIdle() {
    if (!started_) return;
    pthread_mutex_lock(&mutex_);
    while (pending_) pthread_cond_wait(&changed_, &mutex_);
    pthread_mutex_unlock(&mutex_);
  }

 private:
  // Starts the thread when it is not running yet and gives it descriptors of its own for the two
  // folders; false when the caller is to finish the batch itself.
  bool ReadyFor(int src_fd, int dst_fd) {
    if (!Start()) return false;
    job_src_fd_.reset(fcntl(src_fd, F_DUPFD_CLOEXEC, 0));
    job_dst_fd_.reset(fcntl(dst_fd, F_DUPFD_CLOEXEC, 0));
    if (job_src_fd_.ok() && job_dst_fd_.ok() && DescriptorsToSpare(src_fd, 16)) return true;
    job_src_fd_.reset(-1);
    job_dst_fd_.reset(-1);
    return false;
  }

  bool Start() {
    if (started_) return true;
    if (failed_) return false;
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    started_ = pthread_create(&thread_, nullptr, Main, this) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    failed_ = !started_;
    return started_;
  }

  static void* Main(void* self) {
    static_cast<BatchFinisher*>(self)->Serve();
    return nullptr;
  }

  void Serve() {
    pthread_mutex_lock(&mutex_);
    for (;;) {
      while (!pending_ && !stop_) pthread_cond_wait(&changed_, &mutex_);
      if (!pending_) break;
      const BatchJob job = job_;
      pthread_mutex_unlock(&mutex_);
      FinishBatch(job, path_);
      job_src_fd_.reset(-1);
      job_dst_fd_.reset(-1);
      pthread_mutex_lock(&mutex_);
      pending_ = false;
      pthread_cond_broadcast(&changed_);
    }
    pthread_mutex_unlock(&mutex_);
  }

  const BatchRecord records_[2];
  int filling_ = 0;
  // The batch being finished, and what it was given of its own.
  BatchJob job_{};
  UniqueFd job_src_fd_;
  UniqueFd job_dst_fd_;
  const PathBuffer job_src_;
  const PathBuffer job_dst_;
  const PathBuffer path_;  // for messages: the thread's while it runs, else the caller's
  pthread_mutex_t mutex_;
  pthread_cond_t changed_;
  pthread_t thread_{};
  bool pending_ = false;
  bool stop_ = false;
  bool started_ = false;
  bool failed_ = false;
};

// Copies of one folder whose sources wait until the copies are on storage. Flushing each copy
// on its own waits for one journal commit per file, and each such flush also empties the
// device's write cache (about 0.35 ms on a virtual disk even when nothing is left to write); a
// batch has its writeback started as each copy is written, and is finished (FinishBatch) in one
// of two ways:
// - where the volume can be flushed as a whole (VolumeFlushFor), each copy's data is waited for
//   (which reports that copy's own write errors), then the volume is flushed once, names and
//   all;
// - elsewhere every copy is flushed, then the destination folder (so that the new names are on
//   storage too).
// Only then does the batch lose its sources. A batch holds no descriptor: each copy is opened
// again by name for its flush, and flushed only while that name is still the file that was
// written. It holds up to kBatchFiles copies or kBatchBytes of data, and is handed to the
// finisher before the walk goes down into a subfolder, so that one batch at most is filled in
// the whole tree.
class FlushBatch {
 public:
  // The folders that the batch's files are copied between, and their paths for messages.
  FlushBatch(BatchFinisher& finisher, int src_fd, int dst_fd, const char* src, const char* dst,
             VolumeFlush flush_volume)
      : finisher_(finisher),
        src_fd_(src_fd),
        dst_fd_(dst_fd),
        flush_volume_(flush_volume),
        src_(src),
        dst_(dst) {}
  FlushBatch(const FlushBatch&) = delete;
  FlushBatch& operator=(const FlushBatch&) = delete;
  ~FlushBatch() { Finish(); }

  // Takes the copy of the source entry `name` that `copy` describes (`listed_regular`: the walk
  // listed a regular file there). A name longer than a folder can hold (NAME_MAX) is not taken,
  // and its source then stays.
  void Add(const WrittenCopy& copy, const char* name, bool listed_regular) {
    const size_t length = strnlen(name, sizeof(BatchItem::name));
    if (length == sizeof(BatchItem::name)) return;
    BatchItem& item = finisher_.Filling()[count_++];
    item.source = copy.source;
    item.copy = copy.copy;
    item.listed_regular = listed_regular;
    memcpy(item.name, name, length + 1);
    bytes_ += copy.bytes;
    if (count_ == kBatchFiles || bytes_ >= kBatchBytes) Finish();
  }

  // Hands the batch over to be finished.
  void Finish() {
    if (count_ == 0) return;
    finisher_.Hand(count_, src_fd_, dst_fd_, src_, dst_, flush_volume_);
    count_ = 0;
    bytes_ = 0;
  }

 private:
  BatchFinisher& finisher_;
  const int src_fd_;
  const int dst_fd_;
  const VolumeFlush flush_volume_;
  const char* const src_;
  const char* const dst_;
  size_t count_ = 0;
  uint64_t bytes_ = 0;
};

// What every level of one move shares: its options, the one chunk buffer its copies use, and the
// finisher of its batches.
struct MoveRun {
  const MoveOptions& options;
  char* chunk_buffer;
  BatchFinisher& finisher;
};

// One level of the merge: the open source folder and the open destination folder it is merged
// into, their paths (for messages), the paths of the entry at hand below each, what is known of
// the two folders, and the batch of copies whose sources wait for their flush. The walk keeps
// its levels on the heap (LevelStack), so that the deepest tree the path limit allows takes no
// more of the caller's stack than a flat one.
struct MergeLevel {
  MergeLevel(DirWalk source, UniqueFd destination, const char* src_path, const char* dst_path,
             const MoveRun& run)
      : dir(std::move(source)),
        dst_fd(std::move(destination)),
        src(src_path),
        dst(dst_path),
        batch(run.finisher, dir.fd(), dst_fd.get(), src, dst,
              run.options.flush_volume != nullptr ? run.options.flush_volume
                                                  : VolumeFlushFor(dst_fd.get())) {}

  bool ok() const { return src_child && dst_child; }

  DirWalk dir;
  UniqueFd dst_fd;
  const char* const src;
  const char* const dst;
  const PathBuffer src_child;
  const PathBuffer dst_child;
  FolderPair folders;
  // Declared after the folders, so that it is handed over while they are still open.
  FlushBatch batch;
};

// Whether the entry `name` that `dir` listed last is a regular file, not a link: as the stream
// reported it, or, on a file system that reports no types, as one status call finds it.
bool ListedRegular(const DirWalk& dir, const char* name) {
  if (dir.TypeKnown()) return dir.KnownRegular();
  struct stat st;
  return fstatat(dir.fd(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Copies the source entry `entry` of `level` (its paths joined in the level's buffers) and
// removes the source once the copy is on storage, through the batch. Files are copied into the
// destination folder itself, never through a link; a link where a file is to go fails the copy,
// and the source file stays. So does a source that changed while it was copied, and one whose
// copy is no longer the file written.
void MoveFile(MergeLevel& level, const Qen_UtilsDirEntry& entry, const MoveRun& run) {
  const bool listed_regular = ListedRegular(level.dir, entry.name);
  int cancel = 0;  // nothing sets it: a move is not cancelled from outside
  WrittenCopy copy;
  CopyOptions copy_options;
  copy_options.flush_later = run.options.sync_destination;
  copy_options.chunk_buffer = run.chunk_buffer;
  // The copy refuses to copy a file onto itself (a destination that is, or lies inside, the
  // source by whatever path or view), so such a source is never removed.
  if (CopyFileAt({level.dir.fd(), entry.name, level.src_child.get()},
                 {level.dst_fd.get(), entry.name, level.dst_child.get()}, &cancel, copy_options,
                 &level.folders, &copy) != 0) {
    return;
  }
  if (!copy.source_steady) {
    LogKeptSource(level.src_child.get());
  } else if (!copy.written) {
    LogUnflushed(level.dst_child.get(), ESTALE);
  } else if (run.options.sync_destination) {
    level.batch.Add(copy, entry.name, listed_regular);
  } else {
    // Unflushed (measurement only): the source goes at once.
    (void)RemoveCopiedSource(level.dir.fd(), entry.name, level.src_child.get(), copy.source,
                             listed_regular);
  }
}

// The source folder `name` of `level`: pushes onto `levels` the level that merges it into the
// destination's folder of that name. Nothing is pushed where it was handed whole to mv (the
// destination has no such entry at all) or is left where it is (a link, a file, a folder that
// may not be opened, no descriptor or memory left: merging into what it is not, or a hand-off
// that would nest the folder one level too deep, could lose it).
void EnterFolder(MergeLevel& level, const char* name, const MoveRun& run,
                 LevelStack<MergeLevel>& levels) {
  DirWalk child = DirWalk::OpenChild(level.dir.fd(), name);
  if (!child) return;
  UniqueFd dst_child_fd = OpenDestinationChild(level.dst_fd.get(), name);
  if (!dst_child_fd.ok()) {
    if (errno == ENOENT) {
      child.Close();
      HandOver(level.dir.fd(), level.dst_fd.get(), name);
    }
    return;
  }
  const MergeLevel* next = levels.Push(std::move(child), std::move(dst_child_fd),
                                       level.src_child.get(), level.dst_child.get(), run);
  if (next != nullptr && !next->ok()) levels.Pop();
}

// Merges the open source folder `top` (named `src`) into the open destination folder `dst_fd`
// (named `dst`), depth first: a subfolder is merged whole before the next entry of its parent.
void Merge(DirWalk top, UniqueFd dst_fd, const char* src, const char* dst, const MoveRun& run) {
  LevelStack<MergeLevel> levels;
  const MergeLevel* first = levels.Push(std::move(top), std::move(dst_fd), src, dst, run);
  if (first != nullptr && !first->ok()) levels.Pop();
  while (!levels.empty()) {
    MergeLevel& level = levels.top();
    const Qen_UtilsDirEntry* entry = level.dir.Next();
    if (entry == nullptr) {
      // The level is done: its batch is handed over, its folders closed, its parent goes on.
      levels.Pop();
      continue;
    }
    // A child path that does not fit names nothing the platform reaches; its entry stays.
    if (!JoinPath(level.src_child, level.src, entry->name) ||
        !JoinPath(level.dst_child, level.dst, entry->name)) {
      continue;
    }
    if (entry->type != QEN_ENTRY_DIR) {
      MoveFile(level, *entry, run);
      continue;
    }
    level.batch.Finish();
    EnterFolder(level, entry->name, run, levels);
  }
}

}  // namespace

void MoveTree(const char* src, const char* dst, const MoveOptions& options) {
  if (src == nullptr || dst == nullptr) return;
  DirWalk top = DirWalk::OpenPath(src);
  // The root ("/", "//", "/.", ...) is refused as a source that does not open: moving it would
  // copy and then delete every file of the system.
  if (!top || IsSystemRoot(top.fd())) return;
  // The caller's destination may be a link that is followed; nothing below it is. Only a
  // destination that does not exist goes to mv: anything else that does not open as a folder
  // (a file, say) is never replaced.
  UniqueFd dst_fd(OpenDirectoryPath(dst));
  if (dst_fd.ok()) {
    const ChunkBuffer buffer;
    BatchFinisher finisher;
    if (!finisher.ok()) return;
    Merge(std::move(top), std::move(dst_fd), src, dst, MoveRun{options, buffer.get(), finisher});
    // Every batch is finished before the move returns.
    finisher.WaitUntilIdle();
  } else if (errno == ENOENT && dst[0] != '\0') {
    top.Close();
    RunMv(src, dst);
  }
}

}  // namespace qen

void recursiveMove(const char* src, const char* dst) {
  qen::MoveTree(src, dst, qen::MoveOptions());
}
