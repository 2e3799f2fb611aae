// Directory-structure mirroring (__ProcesRmpDir, __ProcesRmpDirIncludeHidden): every directory
// below a source gets a counterpart of the same name below a destination; files are left alone
// and nothing is removed.
#include <sys/stat.h>

#include <utility>

#include "Qen_utils.h"
#include "files/dir_walk.h"
#include "files/level_stack.h"
#include "files/make_dir.h"
#include "platform/buffers.h"
#include "platform/log.h"
#include "platform/unique_fd.h"

namespace qen {
namespace {

struct MirrorRun {
  bool include_hidden;
  // The destination directory itself: a source directory with this identity is the mirror's own
  // output (a destination inside its source) and is not descended into.
  dev_t destination_dev;
  ino_t destination_ino;
};

// Makes the directory `name` below the open destination directory `dst_fd` (one that exists already
// is fine) and opens it, never through a link.
UniqueFd MakeDestinationChild(int dst_fd, const char* name) {
  (void)mkdirat(dst_fd, name, 0755);  // not examined: the open tells whether there is a directory
  return OpenChildDir(dst_fd, name);
}

// One source directory being mirrored: its walk, its counterpart, the two paths that name them, and
// the buffers in which their children's paths are joined (which name the next level down).
struct MirrorDir {
  MirrorDir(DirWalk walk, UniqueFd owned_dst, int dst_dir_fd, const char* src_path,
            const char* dst_path)
      : dir(std::move(walk)),
        dst_owned(std::move(owned_dst)),
        dst_fd(dst_dir_fd),
        src(src_path),
        dst(dst_path) {}

  DirWalk dir;
  UniqueFd dst_owned;  // empty for the caller's destination, which Mirror() holds
  int dst_fd;
  const char* src;
  const char* dst;
  PathBuffer src_child;
  PathBuffer dst_child;
};

// Whether the open source directory `dir` is the mirror's own destination directory. Out of line,
// so that the status record never weighs on the walk.
[[gnu::noinline]] bool IsDestination(const MirrorRun& run, const DirWalk& dir) {
  struct stat st;
  return dir.Stat(&st) && st.st_dev == run.destination_dev && st.st_ino == run.destination_ino;
}

// Mirrors the open source directory `top` (named `src`) into the open destination directory
// `dst_fd` (named `dst`), depth first, parents before their children. The levels are kept on the
// heap, not in nested calls, so that the deepest tree takes no more of the caller's stack than one
// level; a level whose buffers cannot be had is left as though it held nothing.
void MirrorTree(const MirrorRun& run, DirWalk top, int dst_fd, const char* src, const char* dst) {
  LevelStack<MirrorDir> levels;
  if (levels.Push(std::move(top), UniqueFd(), dst_fd, src, dst) == nullptr) return;
  while (!levels.empty()) {
    MirrorDir& level = levels.top();
    const Qen_UtilsDirEntry* entry =
        level.src_child && level.dst_child ? level.dir.Next() : nullptr;
    if (entry == nullptr) {
      levels.Pop();
      continue;
    }
    if (entry->name[0] == '.') {
      if (!run.include_hidden) {
        QEN_LOG("ignore folder = %s", entry->name);
        continue;
      }
      QEN_LOG("include hidden folder also = %s", entry->name);
    }
    if (entry->type != QEN_ENTRY_DIR) continue;
    // A path that does not fit names nothing the platform reaches: such a child is reported as
    // one that does not open, by the cut path.
    const bool src_fits = JoinPath(level.src_child, level.src, entry->name);
    const bool dst_fits = JoinPath(level.dst_child, level.dst, entry->name);
    DirWalk child = src_fits ? DirWalk::OpenChild(level.dir.fd(), entry->name) : DirWalk();
    if (!child) {
      QEN_LOG("not able to open : %s", level.src_child.get());
      continue;
    }
    if (IsDestination(run, child)) continue;
    // A link, a file or anything else that is not a directory where the counterpart should be is
    // never made into one nor followed: that subtree is not mirrored, and the log says so.
    UniqueFd dst_child_fd = dst_fits ? MakeDestinationChild(level.dst_fd, entry->name) : UniqueFd();
    if (!dst_child_fd.ok()) {
      QEN_LOG("not able to open : %s", level.dst_child.get());
      continue;
    }
    const int child_dst_fd = dst_child_fd.get();
    (void)levels.Push(std::move(child), std::move(dst_child_fd), child_dst_fd,
                      level.src_child.get(), level.dst_child.get());
  }
}

void Mirror(const char* src, const char* dst, bool include_hidden) {
  if (src == nullptr || dst == nullptr) return;
  DirWalk top = DirWalk::OpenPath(src);
  if (!top) {
    QEN_LOG("not able to open : %s", src);
    return;
  }
  // The caller's destination is made as a path (and may be a link that is followed); nothing
  // below it is reached by path. An empty path names nothing, so nothing is made.
  (void)MakeDir(dst);
  const UniqueFd destination(dst[0] != '\0' ? OpenDirectoryPath(dst) : -1);
  struct stat st;
  if (!destination.ok() || fstat(destination.get(), &st) != 0) {
    QEN_LOG("not able to open : %s", dst);
    return;
  }
  const MirrorRun run{include_hidden, st.st_dev, st.st_ino};
  MirrorTree(run, std::move(top), destination.get(), src, dst);
}

}  // namespace
}  // namespace qen

void __ProcesRmpDir(const char* src, const char* dst) { qen::Mirror(src, dst, false); }

void __ProcesRmpDirIncludeHidden(const char* src, const char* dst) { qen::Mirror(src, dst, true); }
