// Tree move and merge: each file copied from the very entry listed and its source removed only
// after a copy that reached storage; a subtree missing at the destination handed whole to mv.
#include "files/move.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "Qen_utils.h"
#include "files/copy.h"
#include "files/dir_walk.h"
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

struct MoveRun;

void MergeLevel(DirWalk& dir, int dst_fd, const char* src, const char* dst, const MoveRun& run);

// The source folder `name` of `dir`: merged into the destination's folder of that name, handed
// whole to mv where the destination has no such entry at all, and otherwise left where it is
// (a link, a file, a folder that may not be opened, no descriptor left: merging into what it
// is not, or a hand-off that would nest the folder one level too deep, could lose it).
void MoveFolder(DirWalk& dir, int dst_fd, const char* name, const char* src_child,
                const char* dst_child, const MoveRun& run) {
  DirWalk child = DirWalk::OpenChild(dir.fd(), name);
  if (!child) return;
  const UniqueFd dst_child_fd = OpenDestinationChild(dst_fd, name);
  if (dst_child_fd.ok()) {
    MergeLevel(child, dst_child_fd.get(), src_child, dst_child, run);
  } else if (errno == ENOENT) {
    child.Close();
    HandOver(dir.fd(), dst_fd, name);
  }
}

// The volume flush that a batch on the file system of `fd` can use: syncfs on the file systems
// whose volume flush is known to commit every name and write every file's data to storage, with
// the device's cache flushed behind them (ext4, f2fs, XFS, Btrfs). Null elsewhere: FUSE passes a
// volume flush to its daemon only on newer kernels and only when the daemon asks for it, a
// stacked file system (sdcardfs) flushes only its own view, and FAT may leave the device's cache
// unflushed; there each copy is flushed on its own.
using VolumeFlush = int (*)(int fd);
VolumeFlush VolumeFlushFor(int fd) {
  constexpr long kExt4 = 0xEF53;
  constexpr long kF2fs = 0xF2F52010;
  constexpr long kXfs = 0x58465342;
  constexpr long kBtrfs = 0x9123683E;
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return nullptr;
  const long type = static_cast<long>(fs.f_type);
  return type == kExt4 || type == kF2fs || type == kXfs || type == kBtrfs ? syncfs : nullptr;
}

// Copies of one folder whose sources wait until the copies are on storage. Flushing each copy
// on its own waits for one journal commit per file, and each such flush also empties the
// device's write cache (about 0.35 ms on a virtual disk even when nothing is left to write); a
// batch has its writeback started as each copy is written, and is finished in one of two ways:
// - where the volume can be flushed as a whole (VolumeFlushFor), each copy's data is waited for
//   (which reports that copy's own write errors), then the volume is flushed once, names and
//   all;
// - elsewhere every copy is flushed, then the destination folder (so that the new names are on
//   storage too).
// Only then does the batch lose its sources. A batch holds no descriptor: each copy is opened
// again by name for its flush, and flushed only while that name is still the file that was
// written. It holds up to kMaxFiles copies or kMaxBytes of data, and is finished before the walk
// goes down into a subfolder, so that one batch at most is open in the whole tree and every level
// can use the same record (BatchRecord).
class FlushBatch {
 public:
  static constexpr size_t kMaxFiles = 1024;
  static constexpr uint64_t kMaxBytes = uint64_t{64} << 20;

  struct Item {
    dev_t dev;
    ino_t ino;
    char name[NAME_MAX + 1];
  };
  // The record one move lends to the batch of each of its levels in turn.
  using Record = HeapBuffer<sizeof(Item) * kMaxFiles>;

  // The folders that the batch's files are copied between, and their paths for messages.
  FlushBatch(const Record& record, int src_fd, int dst_fd, const char* src, const char* dst,
             VolumeFlush flush_volume)
      : items_(reinterpret_cast<Item*>(record.get())),
        src_fd_(src_fd),
        dst_fd_(dst_fd),
        flush_volume_(flush_volume),
        src_(src),
        dst_(dst) {}
  FlushBatch(const FlushBatch&) = delete;
  FlushBatch& operator=(const FlushBatch&) = delete;
  ~FlushBatch() { Finish(); }

  bool ok() const { return items_ != nullptr && static_cast<bool>(path_); }

  // Takes the copy of the source entry `name` that `copy` describes. A name longer than a folder
  // can hold (NAME_MAX) is not taken, and its source then stays.
  void Add(const WrittenCopy& copy, const char* name) {
    const size_t length = strnlen(name, sizeof(Item::name));
    if (length == sizeof(Item::name)) return;
    Item& item = items_[count_++];
    item.dev = copy.dev;
    item.ino = copy.ino;
    memcpy(item.name, name, length + 1);
    bytes_ += copy.bytes;
    if (count_ == kMaxFiles || bytes_ >= kMaxBytes) Finish();
  }

  // Puts every copy and its name on storage, then removes the source of each copy that reached
  // it, name first. A copy that cannot be flushed keeps its source, as does every copy of the
  // batch when the folder or the volume cannot be flushed (their names may not be on storage).
  void Finish() {
    if (count_ == 0) return;
    size_t flushed = 0;
    for (size_t i = 0; i < count_; ++i) {
      if (FlushCopy(items_[i])) {
        items_[flushed++] = items_[i];
      } else {
        LogFlushFailure(items_[i].name);
      }
    }
    if (flush_volume_ != nullptr ? !Flush(dst_fd_, flush_volume_) : !Flush(dst_fd_, fsync)) {
      QEN_LOG("Copy : unable to flush dst = %s, errno = %d", dst_, errno);
      flushed = 0;
    }
    for (size_t i = 0; i < flushed; ++i) {
      if (!JoinPath(path_, src_, items_[i].name)) continue;
      // The name goes first, then the data: an interruption leaves the source whole under its
      // name, or gone, never emptied beside its only whole copy (which a move run again would
      // overwrite with the empty file). A name that cannot be removed stays whole at both places.
      EmptyAndRemoveAt(src_fd_, items_[i].name, path_.get(), RemoveOrder::kNameFirst,
                       KnownType::kRegular);
    }
    count_ = 0;
    bytes_ = 0;
  }

 private:
  // File systems that cannot flush (EINVAL, EROFS) count as done.
  static bool Flush(int fd, int (*flush)(int)) {
    return flush(fd) == 0 || errno == EINVAL || errno == EROFS;
  }

  // Flushes the copy `item` through its name, if that is still the file written; before a volume
  // flush, only waits until its data is written, which reports the copy's own write errors.
  bool FlushCopy(const Item& item) const {
    const UniqueFd fd(
        OpenRetrying(dst_fd_, item.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.ok() || fstat(fd.get(), &st) != 0) return false;
    if (st.st_dev != item.dev || st.st_ino != item.ino) {
      errno = ESTALE;
      return false;
    }
    if (flush_volume_ == nullptr) return Flush(fd.get(), fdatasync);
    return sync_file_range(fd.get(), 0, 0,
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                               SYNC_FILE_RANGE_WAIT_AFTER) == 0;
  }

  // Logs that the copy `name` could not be flushed, by its destination path.
  void LogFlushFailure(const char* name) {
    const int error = errno;
    JoinPath(path_, dst_, name);
    QEN_LOG("Copy : unable to flush dst = %s, errno = %d", path_.get(), error);
  }

  Item* const items_;
  const int src_fd_;
  const int dst_fd_;
  const VolumeFlush flush_volume_;
  const char* const src_;
  const char* const dst_;
  PathBuffer path_;
  size_t count_ = 0;
  uint64_t bytes_ = 0;
};

// What every level of one move shares: its options, the one chunk buffer its copies use, and the
// one record its batches use.
struct MoveRun {
  const MoveOptions& options;
  char* chunk_buffer;
  const FlushBatch::Record& batch_record;
};

// Merges the open source folder `dir` (named `src`) into the open destination folder `dst_fd`
// (named `dst`). Files are copied into that very folder, never through a link; a link where a
// file is to go fails the copy, and the source file stays.
void MergeLevel(DirWalk& dir, int dst_fd, const char* src, const char* dst, const MoveRun& run) {
  PathBuffer src_child;
  PathBuffer dst_child;
  FlushBatch batch(
      run.batch_record, dir.fd(), dst_fd, src, dst,
      run.options.flush_volume != nullptr ? run.options.flush_volume : VolumeFlushFor(dst_fd));
  if (!src_child || !dst_child || !batch.ok()) return;
  int cancel = 0;  // nothing sets it: a move is not cancelled from outside
  FolderPair folders;
  while (const Qen_UtilsDirEntry* entry = dir.Next()) {
    // A child path that does not fit names nothing the platform reaches; its entry stays.
    if (!JoinPath(src_child, src, entry->name) || !JoinPath(dst_child, dst, entry->name)) {
      continue;
    }
    if (entry->type == QEN_ENTRY_DIR) {
      batch.Finish();
      MoveFolder(dir, dst_fd, entry->name, src_child.get(), dst_child.get(), run);
      continue;
    }
    WrittenCopy copy;
    CopyOptions copy_options;
    copy_options.flush_later = run.options.sync_destination ? &copy : nullptr;
    copy_options.chunk_buffer = run.chunk_buffer;
    // The copy refuses to copy a file onto itself (a destination that is, or lies inside, the
    // source by whatever path or view), so such a source is never removed.
    if (CopyFileAt({dir.fd(), entry->name, src_child.get()}, {dst_fd, entry->name, dst_child.get()},
                   &cancel, copy_options, &folders) != 0) {
      continue;
    }
    if (copy.written) {
      batch.Add(copy, entry->name);
    } else {
      // Unflushed (measurement only): the source goes at once.
      EmptyAndRemoveAt(dir.fd(), entry->name, src_child.get(), RemoveOrder::kNameFirst,
                       KnownType::kRegular);
    }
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
  const UniqueFd dst_fd(OpenDirectoryPath(dst));
  if (dst_fd.ok()) {
    const ChunkBuffer buffer;
    const FlushBatch::Record record;
    MergeLevel(top, dst_fd.get(), src, dst, MoveRun{options, buffer.get(), record});
  } else if (errno == ENOENT && dst[0] != '\0') {
    top.Close();
    RunMv(src, dst);
  }
}

}  // namespace qen

void recursiveMove(const char* src, const char* dst) {
  qen::MoveTree(src, dst, qen::MoveOptions());
}
