// Tree move and merge: each file copied from the very entry listed and its source removed only
// after a copy that reached storage; a subtree missing at the destination handed whole to mv.
#include "files/move.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <utility>

#include "Qen_utils.h"
#include "files/batch_finisher.h"
#include "files/copy.h"
#include "files/dir_walk.h"
#include "files/hand_over.h"
#include "files/level_stack.h"
#include "files/remove.h"
#include "files/same_file.h"
#include "platform/unique_fd.h"

namespace qen {
namespace {

// What every level of one move shares: its options, the one chunk buffer its copies use, and the
// finisher of its batches.
struct MoveRun {
  const MoveOptions& options;
  char* chunk_buffer;
  Finisher& finisher;
};

// One level of the merge: the open source folder and the open destination folder it is merged
// into, their paths (for messages), the paths of the entry at hand below each, what is known of
// the two folders, and the batch of copies whose sources wait for their flush. The walk keeps
// its levels on the heap (LevelStack), so that the deepest tree the path limit allows takes no
// more of the caller's stack than a flat one.
struct MergeLevel {
  MergeLevel(DirWalk source, UniqueFd destination, const char* src_path, const char* dst_path,
             MoveRun& run)
      : dir(std::move(source)),
        dst_fd(std::move(destination)),
        src(src_path),
        dst(dst_path),
        batch(run.finisher,
              BatchDirs{dir.fd(), dst_fd.get(), src, dst,
                        run.options.flush_volume != nullptr ? run.options.flush_volume
                                                            : VolumeFlushFor(dst_fd.get())}) {}

  bool ok() const { return src_child && dst_child; }

  DirWalk dir;
  UniqueFd dst_fd;
  const char* const src;
  const char* const dst;
  PathBuffer src_child;
  PathBuffer dst_child;
  DirPair dirs;
  // Declared after the directories, so that it is handed over while they are still open.
  BatchFiller batch;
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
void MoveFile(MergeLevel& level, const Qen_UtilsDirEntry& entry, MoveRun& run) {
  const CopyChoice choice =
      run.options.choose == nullptr
          ? CopyChoice::kCopy
          : run.options.choose(run.options.choose_context, level.dst_fd.get(), entry.name,
                               level.src_child.get(), level.dst_child.get());
  if (choice == CopyChoice::kKeep) return;
  const bool listed_regular = ListedRegular(level.dir, entry.name);
  int cancel = 0;  // nothing sets it: a move is not cancelled from outside
  WrittenCopy copy;
  CopyOptions copy_options;
  copy_options.flush_later = run.options.sync_destination;
  copy_options.chunk_buffer = run.chunk_buffer;
  copy_options.exclusive = choice == CopyChoice::kCopyIfAbsent;
  // The copy refuses to copy a file onto itself (a destination that is, or lies inside, the
  // source by whatever path or view), so such a source is never removed.
  if (CopyFileAt({level.dir.fd(), entry.name, level.src_child.get()},
                 {level.dst_fd.get(), entry.name, level.dst_child.get()}, &cancel, copy_options,
                 &level.dirs, &copy) != 0) {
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
void EnterDir(MergeLevel& level, const char* name, MoveRun& run, LevelStack<MergeLevel>& levels) {
  DirWalk child = DirWalk::OpenChild(level.dir.fd(), name);
  if (!child) return;
  UniqueFd dst_child_fd = OpenChildDir(level.dst_fd.get(), name);
  if (!dst_child_fd.ok()) {
    if (errno == ENOENT) {
      child.Close();
      HandOverDir(level.dir.fd(), level.dst_fd.get(), name);
    }
    return;
  }
  const MergeLevel* next = levels.Push(std::move(child), std::move(dst_child_fd),
                                       level.src_child.get(), level.dst_child.get(), run);
  if (next != nullptr && !next->ok()) levels.Pop();
}

// Merges the open source folder `top` (named `src`) into the open destination folder `dst_fd`
// (named `dst`), depth first: a subfolder is merged whole before the next entry of its parent.
void Merge(DirWalk top, UniqueFd dst_fd, const char* src, const char* dst, MoveRun& run) {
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
    level.batch.HandOver();
    EnterDir(level, entry->name, run, levels);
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
    ChunkBuffer buffer;
    Finisher finisher;
    if (!finisher.ok()) return;
    MoveRun run{options, buffer.get(), finisher};
    Merge(std::move(top), std::move(dst_fd), src, dst, run);
    // Every batch is finished before the move returns.
    finisher.WaitUntilIdle();
  } else if (errno == ENOENT && dst[0] != '\0') {
    top.Close();
    RunMv(src, dst);
  }
}

namespace {

// The folder of the path `path` ("." for a bare name), opened as a directory, its path into
// `folder` for messages, and the last component's place in `path` into `base`. Empty when the
// folder does not open or the path names no entry of a folder ("", ending in '/').
[[gnu::noinline]] UniqueFd OpenFolderOf(const char* path, PathBuffer& folder, const char** base) {
  const char* slash = strrchr(path, '/');
  *base = slash == nullptr ? path : slash + 1;
  if (!folder || (*base)[0] == '\0' || !PathFits(strlen(path))) return UniqueFd();
  const int length = slash == nullptr ? 1 : slash == path ? 1 : static_cast<int>(slash - path);
  snprintf(folder.get(), folder.size(), "%.*s", length, slash == nullptr ? "." : path);
  return UniqueFd(OpenDirectoryPath(folder.get()));
}

}  // namespace

void MoveOneFile(const char* src, const char* dst, const MoveOptions& options) {
  if (src == nullptr || dst == nullptr) return;
  PathBuffer src_folder;
  PathBuffer dst_folder;
  const char* src_name = nullptr;
  const char* dst_name = nullptr;
  const UniqueFd src_fd = OpenFolderOf(src, src_folder, &src_name);
  const UniqueFd dst_fd = OpenFolderOf(dst, dst_folder, &dst_name);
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
  copy_options.sync_destination = options.sync_destination;
  copy_options.exclusive = choice == CopyChoice::kCopyIfAbsent;
  if (CopyFileAt({src_fd.get(), src_name, src}, {dst_fd.get(), dst_name, dst}, &cancel,
                 copy_options, nullptr, &copy) != 0) {
    return;
  }
  if (!copy.source_steady) {
    LogKeptSource(src);
    return;
  }
  if (!copy.written) {
    LogUnflushed(dst, ESTALE);
    return;
  }
  if (options.sync_destination) {
    // The copy's data went to storage with it; its name goes with the folder's flush, and the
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
