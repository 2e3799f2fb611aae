// Tree move and merge: each file copied from the very entry listed and its source removed only
// after a copy that reached storage; a subtree missing at the destination renamed there whole,
// or, on another file system, merged into a directory made for it and removed once it is empty.
#include "files/move.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <utility>

#include "Qen_utils.h"
#include "files/batch_finisher.h"
#include "files/copy.h"
#include "files/copy_helper.h"
#include "files/dir_walk.h"
#include "files/fs_kind.h"
#include "files/hand_off.h"
#include "files/level_stack.h"
#include "files/remove.h"
#include "files/remove_aside.h"
#include "files/same_file.h"
#include "platform/unique_fd.h"

namespace qen {
namespace {

// A source directory that the move gave a new counterpart and merged, to be removed once the
// batches that remove its files are finished (only if it is empty then): the entry `name` of
// `parent`.
struct DirToRemove {
  UniqueFd parent;
  char name[NAME_MAX + 1];
};

// The walk's listing of the directory at hand, read a few entries ahead of the entry being
// handled, so that the regular files among them can be read ahead (CopyHelper) while one is
// copied. The entries are the walk's own: each is handled in the order listed, as the directory
// gave it. Reading ahead stops at an entry that may be a directory, so that nothing is held
// back when the walk goes down into one: the entries held belong to the level at hand only.
// Not on a memory file system, which has nothing to read from storage; there each entry is
// handed on as listed.
class ListingAhead {
 public:
  explicit ListingAhead(CopyHelper& hints) : hints_(hints) {}

  struct Listed {
    const Qen_UtilsDirEntry* entry;
    unsigned char d_type;  // as the stream reported it (DT_UNKNOWN where it did not)
    uint64_t number;       // in the order of the walk, from 1
  };

  // The next entry of `level`'s directory `dir`, or null at its end (then End(level) follows).
  // The record stays good until the next call.
  const Listed* Next(const void* level, DirWalk& dir) {
    if (level != level_) {
      // The entries of the last level were all handed on: it ended, or an entry of it that may be
      // a directory was reached.
      level_ = level;
      head_ = 0;
      count_ = 0;
      ended_ = false;
      barrier_ = false;
      ahead_ = slots_ && FsKindOfFile(BorrowedFd(dir.fd())).storage;
    }
    if (!ahead_) {
      const Qen_UtilsDirEntry* entry = dir.Next();
      if (entry == nullptr) return nullptr;
      current_ = {entry, dir.Type(), ++numbered_};
      return &current_;
    }
    if (count_ <= CopyHelper::kAhead / 2) Fill(dir);
    if (count_ == 0) return nullptr;
    Slot& slot = slots_[head_];
    head_ = (head_ + 1) % kSlots;
    --count_;
    if (count_ == 0) barrier_ = false;
    current_ = {&slot.entry, slot.d_type, slot.number};
    hints_.Reach(slot.number);
    return &current_;
  }

  // The copy of the entry handed on last is to be handed on in turn, its source to be leased
  // before it is removed: returns once no hint for it is in flight.
  void Settle() { hints_.Settle(); }

  // The level `level` ends and its directory is to be closed: no hint for it is in flight any
  // more, and a level made later (perhaps at the same place) starts afresh.
  void End(const void* level) {
    hints_.Settle();
    if (level == level_) level_ = nullptr;
  }

 private:
  struct Slot {
    Qen_UtilsDirEntry entry;
    unsigned char d_type;
    uint64_t number;
  };
  static constexpr size_t kSlots = CopyHelper::kAhead;

  // Lists entries up to kSlots held, or to one that may be a directory, or to the end; the
  // regular files among them go to the thread that reads ahead.
  void Fill(DirWalk& dir) {
    while (!ended_ && !barrier_ && count_ < kSlots) {
      const Qen_UtilsDirEntry* entry = dir.Next();
      if (entry == nullptr) {
        ended_ = true;
        break;
      }
      Slot& slot = slots_[(head_ + count_) % kSlots];
      memcpy(&slot.entry, entry, sizeof(slot.entry));
      slot.d_type = dir.Type();
      slot.number = ++numbered_;
      ++count_;
      if (slot.d_type == DT_REG) {
        // An aside name is a source the move is removing under its lease, which an open would
        // break; it is put back, if at all, as the walk reaches it.
        if (strncmp(entry->name, kAsidePrefix, kAsidePrefixLength) != 0) {
          hints_.Listed(slot.number, dir.fd(), entry->name);
        }
      } else if (slot.d_type == DT_DIR || slot.d_type == DT_UNKNOWN) {
        barrier_ = true;
      }
    }
    hints_.Wake();
  }

  const void* level_ = nullptr;
  bool ahead_ = false;    // the level's entries are read ahead
  bool ended_ = false;    // the level's directory gave its last entry
  bool barrier_ = false;  // an entry that may be a directory is held: nothing is listed past it
  HeapArray<Slot, kSlots> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  uint64_t numbered_ = 0;
  Listed current_ = {};
  CopyHelper& hints_;
};

// What every level of one move shares: its options, the one chunk buffer its copies use, the
// finisher of its batches, the emptied directory that waits for the batch in flight, the walk's
// listing, read ahead of the sources, and the thread that reads ahead and closes the copies.
struct MoveRun {
  const MoveOptions& options;
  char* chunk_buffer;
  Finisher& finisher;
  DirToRemove waiting;
  ListingAhead listing;
  CopyHelper& helper;
};

// One level of the merge: the open source directory and the open destination directory it is merged
// into, their paths (for messages), the paths of the entry at hand below each, what is known of
// the two directories, and the batch of copies whose sources wait for their flush. The walk keeps
// its levels on the heap (LevelStack), so that the deepest tree the path limit allows takes no
// more of the caller's stack than a flat one.
struct MergeLevel {
  MergeLevel(DirWalk source, UniqueFd destination, const char* src_path, const char* dst_path,
             MoveRun& run, bool made_here = false, int parent_fd = -1, const char* entry = "",
             bool made_destination = false)
      : made(made_here),
        new_destination(made_here || made_destination),
        src_parent(parent_fd),
        dir(std::move(source)),
        dst_fd(std::move(destination)),
        src(src_path),
        dst(dst_path),
        batch(run.finisher,
              BatchDirs{dir.fd(), dst_fd.get(), src, dst,
                        run.options.flush_volume != nullptr ? run.options.flush_volume
                                                            : VolumeFlushFor(dst_fd.get())}) {
    // Names of entries the walk lists have at most 255 bytes.
    const size_t length = strnlen(entry, sizeof(name) - 1);
    memcpy(name, entry, length);
    name[length] = '\0';
  }

  bool ok() const { return src_child && dst_child; }

  // The destination directory is one the move made for this source directory, which is removed once
  // it is empty (`name` of the parent level's `src_parent`, open while this level is).
  const bool made;
  // The destination directory is new (made by the move, for this level or for the caller's own
  // destination): nothing below it can be the source tree.
  const bool new_destination;
  const int src_parent;
  char name[NAME_MAX + 1];
  // Some source of the directory went to a batch: the directory is removed only after that is
  // finished.
  bool batched = false;
  DirWalk dir;
  UniqueFd dst_fd;
  const char* const src;
  const char* const dst;
  PathBuffer src_child;
  PathBuffer dst_child;
  DirPair dirs;
  AsideRecovery aside;
  // Declared after the directories: its destructor, the safety net for a level that is not ended
  // (EndLevel submits the last batch itself), runs while they are still open.
  BatchFiller batch;
};

// Whether the entry `name` of the directory `dir_fd`, listed with the type `d_type`, is a regular
// file, not a link: as the stream reported it, or, on a file system that reports no types, as
// one status call finds it.
bool ListedRegular(BorrowedFd dir_fd, unsigned char d_type, const char* name) {
  if (d_type != DT_UNKNOWN) return d_type == DT_REG;
  struct stat st;
  return fstatat(dir_fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// CopyOptions::own_change for a move's copies: `context` is the batch of the source's directory.
bool ChangedOnlyByOwnRemovals(void* context, const char* name, const FileIdentity& copied) {
  return static_cast<BatchFiller*>(context)->SourceChangedOnlyByOwnRemovals(name, copied);
}

// CopyOptions::take_written for a move's copies: `context` is the move's CopyHelper.
void TakeWritten(void* context, UniqueFd copy) {
  static_cast<CopyHelper*>(context)->Written(std::move(copy));
}

// Copies the source entry `entry` of `level` (its paths joined in the level's buffers) and
// removes the source once the copy is on storage, through the batch. Files are copied into the
// destination directory itself, never through a link; a link where a file is to go fails the copy,
// and the source file stays. So does a source that changed while it was copied (its copy, where
// the move made it, is removed by the copy), and one whose copy is no longer the file written.
// A copy that fails partway leaves no file that the move made, either: its source stays whole.
void MoveFile(MergeLevel& level, const Qen_UtilsDirEntry& entry, unsigned char d_type,
              MoveRun& run) {
  const CopyChoice choice =
      run.options.choose == nullptr
          ? CopyChoice::kCopy
          : run.options.choose(run.options.choose_context, level.dst_fd.get(), entry.name,
                               level.src_child.get(), level.dst_child.get());
  if (choice == CopyChoice::kKeep) return;
  const bool listed_regular = ListedRegular(BorrowedFd(level.dir.fd()), d_type, entry.name);
  int cancel = 0;  // nothing sets it: a move is not cancelled from outside
  WrittenCopy copy;
  CopyOptions copy_options;
  // Writeback started early helps only a flush that follows; with a flush of the whole volume, a
  // small copy's is started by the move's copy helper, which then closes the copy.
  copy_options.flush = !run.options.flush_copies || !level.batch.FlushesCopies() ? CopyFlush::kNone
                       : level.batch.FlushesVolume() ? CopyFlush::kByVolume
                                                     : CopyFlush::kByCaller;
  if (copy_options.flush == CopyFlush::kByVolume) {
    copy_options.take_written = TakeWritten;
    copy_options.take_written_context = &run.helper;
  }
  copy_options.chunk_buffer = run.chunk_buffer;
  copy_options.exclusive = choice == CopyChoice::kCopyIfAbsent;
  copy_options.remove_unfinished = true;
  // The move's own removal of another name of the source (a hard link) is no change to its data.
  copy_options.own_change = ChangedOnlyByOwnRemovals;
  copy_options.own_change_context = &level.batch;
  // What another process does to the source from here on is seen, whatever its clock shows.
  level.batch.BeforeCopy();
  // The copy refuses to copy a file onto itself (a destination that is, or lies inside, the
  // source by whatever path or view), so such a source is never removed.
  if (CopyFileAt({level.dir.fd(), entry.name, level.src_child.get()},
                 {level.dst_fd.get(), entry.name, level.dst_child.get()}, &cancel, copy_options,
                 &level.dirs, &copy) != 0) {
    return;
  }
  if (!copy.source_steady) {
    // Its copy, if the move made it, is gone already: no partial copy under a real name.
    LogKeptSource(level.src_child.get());
    return;
  }
  if (!copy.written) {
    LogUnflushed(level.dst_child.get(), ESTALE);
    return;
  }
  // The source may be leased from here on.
  run.listing.Settle();
  if (run.options.flush_copies) {
    level.batched = true;
    level.batch.Add(copy, entry.name, listed_regular);
  } else {
    // Unflushed (measurement only): the source goes at once.
    (void)RemoveCopiedSource(level.dir.fd(), entry.name, level.src_child.get(), copy.source,
                             listed_regular, level.batch.Checks());
  }
}

// Whether a directory made on the file system of the open directory `dir_fd` has its name flushed
// to storage on its own: where a batch's flush takes the whole volume, that flush takes it too.
bool FlushMadeDirs(BorrowedFd dir_fd, const MoveOptions& options) {
  return options.flush_copies && options.flush_volume == nullptr &&
         VolumeFlushFor(dir_fd) == nullptr;
}

// Removes the directory that waited for the batch in flight, once that is finished (the next batch
// would wait for it all the same), if it is empty then.
void RemoveWaitingDir(MoveRun& run) {
  if (!run.waiting.parent.ok()) return;
  run.finisher.WaitUntilIdle();
  (void)unlinkat(run.waiting.parent.get(), run.waiting.name, AT_REMOVEDIR);
  run.waiting.parent.reset();
}

// Ends the level at the top of `levels`: its last batch is submitted, its directories closed, and a
// source directory that the move gave a new counterpart is removed if it is empty, after the
// batches that remove its files (what the merge left in it, it keeps). A directory below it went
// before it, in the order of the walk.
void EndLevel(LevelStack<MergeLevel>& levels, MoveRun& run) {
  MergeLevel& level = levels.top();
  run.listing.End(&level);
  // The directory that waited for the batch in flight goes first, before this level's is in flight.
  if (level.made) RemoveWaitingDir(run);
  level.batch.Submit();
  if (!level.made) {
    levels.Pop();
    return;
  }
  const bool batched = level.batched;
  const int parent = level.src_parent;
  DirToRemove folder;
  if (batched) folder.parent.reset(fcntl(parent, F_DUPFD_CLOEXEC, 0));
  memcpy(folder.name, level.name, sizeof(folder.name));
  levels.Pop();
  if (folder.parent.ok()) {
    // Its last batch is in flight: the walk goes on meanwhile.
    run.waiting = std::move(folder);
    return;
  }
  // The parent level is still open. Without a descriptor to wait with, the walk waits here.
  if (batched) run.finisher.WaitUntilIdle();
  (void)unlinkat(parent, folder.name, AT_REMOVEDIR);
}

// The source directory `name` of `level`: pushes onto `levels` the level that merges it into the
// destination's directory of that name, or, where the destination has no entry of that name, into
// a directory made for it on another file system. Nothing is pushed where it was renamed to its
// new place whole, or is left where it is (a link, a file, a directory that may not be opened, a
// directory that would be merged into itself, no descriptor or memory left: merging into what it is
// not could lose it).
void EnterDir(MergeLevel& level, const char* name, MoveRun& run, LevelStack<MergeLevel>& levels) {
  DirWalk child = DirWalk::OpenChild(level.dir.fd(), name);
  if (!child) return;
  UniqueFd dst_child_fd = OpenChildDir(level.dst_fd.get(), name);
  bool made = false;
  if (!dst_child_fd.ok()) {
    if (errno != ENOENT) return;
    const HandOffEnds ends{level.dir.fd(),     name, level.dst_fd.get(), name,
                           level.dst_fd.get(), name};
    // Below a directory made by the move, a directory made holds nothing, so none can be in the
    // tree.
    switch (HandOffDir(ends, child.fd(), !level.new_destination,
                       FlushMadeDirs(level.dst_fd.get(), run.options), &dst_child_fd)) {
      case HandOff::kRenamed:
      case HandOff::kStays:
        return;
      case HandOff::kExists:
        dst_child_fd = OpenChildDir(level.dst_fd.get(), name);
        if (!dst_child_fd.ok()) return;
        break;
      case HandOff::kMade:
        made = true;
        break;
    }
  }
  const MergeLevel* next =
      levels.Push(std::move(child), std::move(dst_child_fd), level.src_child.get(),
                  level.dst_child.get(), run, made, level.dir.fd(), name);
  if (next != nullptr && !next->ok()) levels.Pop();
}

// Merges the open source directory `top` (named `src`) into the open destination directory `dst_fd`
// (named `dst`, `made` by the move), depth first: a subfolder is merged whole before the next
// entry of its parent.
void Merge(DirWalk top, UniqueFd dst_fd, const char* src, const char* dst, bool made,
           MoveRun& run) {
  LevelStack<MergeLevel> levels;
  const MergeLevel* first =
      levels.Push(std::move(top), std::move(dst_fd), src, dst, run, false, -1, "", made);
  if (first != nullptr && !first->ok()) levels.Pop();
  while (!levels.empty()) {
    MergeLevel& level = levels.top();
    const ListingAhead::Listed* listed = run.listing.Next(&level, level.dir);
    if (listed == nullptr) {
      // The level is done; its parent goes on.
      EndLevel(levels, run);
      continue;
    }
    // A file that a removal cut short left under an aside name goes back under its own first.
    const Qen_UtilsDirEntry* entry = level.aside.Take(level.dir.fd(), *listed->entry);
    if (entry == nullptr) continue;
    // A child path that does not fit names nothing the platform reaches; its entry stays.
    if (!JoinPath(level.src_child, level.src, entry->name) ||
        !JoinPath(level.dst_child, level.dst, entry->name)) {
      continue;
    }
    if (entry->type != QEN_ENTRY_DIR) {
      MoveFile(level, *entry, listed->d_type, run);
      continue;
    }
    level.batch.Submit();
    EnterDir(level, entry->name, run, levels);
  }
}

// The directory that is to hold a caller's destination path, opened as the path is resolved (links
// followed), and the path's last component; trailing '/' are not part of it. Not ok() where the
// path has no last component to make ("/", a last component "." or "..").
class PathParent {
 public:
  explicit PathParent(const char* path) {
    if (!name_) return;
    size_t length = strnlen(path, name_.size());
    while (length > 1 && path[length - 1] == '/') --length;
    if (length >= name_.size()) return;
    const char* end = path + length;
    const char* last = end;
    while (last > path && last[-1] != '/') --last;
    const int base = static_cast<int>(end - last);
    if (base == 0 || (base == 1 && last[0] == '.') ||
        (base == 2 && last[0] == '.' && last[1] == '.')) {
      return;
    }
    snprintf(name_.get(), name_.size(), "%.*s", base, last);
    if (last == path) {
      fd_.reset(OpenRetrying(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
      return;
    }
    PathBuffer leading;
    if (!leading) return;
    const int lead = last - 1 == path ? 1 : static_cast<int>(last - 1 - path);
    snprintf(leading.get(), leading.size(), "%.*s", lead, path);
    fd_.reset(OpenRetrying(AT_FDCWD, leading.get(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }

  bool ok() const { return fd_.ok(); }
  int fd() const { return fd_.get(); }
  const char* name() const { return name_.get(); }

 private:
  PathBuffer name_;
  UniqueFd fd_;
};

// Disables the calling thread's cancellation for the life of the object: a move cancelled
// halfway would leave its finisher working on a batch of the cancelled thread, and its directories
// half moved. The caller's own state is restored after.
class NoCancellation {
 public:
  NoCancellation() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
  ~NoCancellation() { pthread_setcancelstate(old_, nullptr); }
  NoCancellation(const NoCancellation&) = delete;
  NoCancellation& operator=(const NoCancellation&) = delete;

 private:
  int old_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace

void MoveTree(const char* src, const char* dst, const MoveOptions& options) {
  if (src == nullptr || dst == nullptr) return;
  const NoCancellation no_cancellation;
  DirWalk top = DirWalk::OpenPath(src);
  // The root ("/", "//", "/.", ...) is refused as a source that does not open: moving it would
  // copy and then delete every file of the system.
  if (!top || IsSystemRoot(top.fd())) return;
  // The caller's destination may be a link that is followed; nothing below it is. Only a
  // destination that does not exist is made: anything else that does not open as a directory (a
  // file, say) is never replaced.
  UniqueFd dst_fd(OpenDirectoryPath(dst));
  bool made = false;
  if (!dst_fd.ok()) {
    if (errno != ENOENT || dst[0] == '\0') return;
    const PathParent parent(dst);
    if (!parent.ok()) return;
    const HandOffEnds ends{AT_FDCWD, src, AT_FDCWD, dst, parent.fd(), parent.name()};
    switch (HandOffDir(ends, top.fd(), true, FlushMadeDirs(parent.fd(), options), &dst_fd)) {
      case HandOff::kRenamed:
      case HandOff::kStays:
        return;
      case HandOff::kExists:
        dst_fd.reset(OpenDirectoryPath(dst));
        if (!dst_fd.ok()) return;
        break;
      case HandOff::kMade:
        made = true;
        break;
    }
  }
  {
    ChunkBuffer buffer;
    Finisher finisher;
    if (!finisher.ok()) {
      if (made) (void)unlinkat(AT_FDCWD, dst, AT_REMOVEDIR);
      return;
    }
    CopyHelper helper;
    MoveRun run{options, buffer.get(), finisher, {}, ListingAhead(helper), helper};
    Merge(std::move(top), std::move(dst_fd), src, dst, made, run);
    // Every batch is finished before the move returns.
    finisher.WaitUntilIdle();
    RemoveWaitingDir(run);
  }
  // As the caller named it: a link to the directory merged is no directory, and stays.
  if (made) (void)unlinkat(AT_FDCWD, src, AT_REMOVEDIR);
}

namespace {

// The directory of the path `path` ("." for a bare name), opened as a directory, its path into
// `directory` for messages, and the last component's place in `path` into `base`. Empty when the
// directory does not open or the path names no entry of a directory ("", ending in '/').
[[gnu::noinline]] UniqueFd OpenDirOf(const char* path, PathBuffer& directory, const char** base) {
  const char* slash = strrchr(path, '/');
  *base = slash == nullptr ? path : slash + 1;
  if (!directory || (*base)[0] == '\0' || !PathFits(strlen(path))) return UniqueFd();
  const int length = slash == nullptr ? 1 : slash == path ? 1 : static_cast<int>(slash - path);
  snprintf(directory.get(), directory.size(), "%.*s", length, slash == nullptr ? "." : path);
  return UniqueFd(OpenDirectoryPath(directory.get()));
}

}  // namespace

void MoveOneFile(const char* src, const char* dst, const MoveOptions& options) {
  if (src == nullptr || dst == nullptr) return;
  PathBuffer src_folder;
  PathBuffer dst_folder;
  const char* src_name = nullptr;
  const char* dst_name = nullptr;
  const UniqueFd src_fd = OpenDirOf(src, src_folder, &src_name);
  const UniqueFd dst_fd = OpenDirOf(dst, dst_folder, &dst_name);
  if (!src_fd.ok() || !dst_fd.ok()) return;
  const CopyChoice choice =
      options.choose == nullptr
          ? CopyChoice::kCopy
          : options.choose(options.choose_context, dst_fd.get(), dst_name, src, dst);
  if (choice == CopyChoice::kKeep) return;
  struct stat listed;
  const bool listed_regular =
      fstatat(src_fd.get(), src_name, &listed, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(listed.st_mode);
  int cancel = 0;  // nothing sets it, as in the merge
  WrittenCopy copy;
  CopyOptions copy_options;
  copy_options.flush = options.flush_copies ? CopyFlush::kNow : CopyFlush::kNone;
  copy_options.exclusive = choice == CopyChoice::kCopyIfAbsent;
  copy_options.remove_unfinished = true;
  if (CopyFileAt({src_fd.get(), src_name, src}, {dst_fd.get(), dst_name, dst}, &cancel,
                 copy_options, nullptr, &copy) != 0) {
    return;
  }
  if (!copy.source_steady) {
    // Its copy, if the move made it, is gone already, as in the merge.
    LogKeptSource(src);
    return;
  }
  if (!copy.written) {
    LogUnflushed(dst, ESTALE);
    return;
  }
  if (options.flush_copies) {
    // The copy's data went to storage with it; its name goes with the directory's flush, and the
    // source only while that name is still the file written.
    struct stat st;
    if (fsync(dst_fd.get()) != 0 && errno != EINVAL && errno != EROFS) {
      LogUnflushed(dst, errno);
      return;
    }
    if (!StatNow(dst_fd.get(), dst_name, AT_SYMLINK_NOFOLLOW, &st) || !copy.copy.Matches(st)) {
      LogUnflushed(dst, ESTALE);
      return;
    }
  }
  (void)RemoveCopiedSource(src_fd.get(), src_name, src, copy.source, listed_regular);
}

}  // namespace qen

void recursiveMove(const char* src, const char* dst) {
  qen::MoveTree(src, dst, qen::MoveOptions());
}
