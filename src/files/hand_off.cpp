// Handing a directory off to its new place: one rename without replacing, or, across file
// systems, a new directory to merge it into; and the walk up that keeps a directory from being
// merged into itself.
#include "files/hand_off.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <utility>

#include "Qen_utils.h"
#include "files/dir_walk.h"
#include "files/fs_kind.h"
#include "files/same_file.h"
#include "platform/unique_fd.h"

namespace qen {
namespace {

// One directory of the walk up: its identity and the mount it was reached through.
struct Level {
  dev_t dev;
  ino_t ino;
  uint64_t mount;
};

// The id of the mount of the open file `fd`, from /proc/self/fdinfo (kernels before 5.8 have no
// STATX_MNT_ID). False when that cannot be read.
[[gnu::noinline]] bool MountIdFromFdinfo(BorrowedFd fd, uint64_t* mount) {
  char path[40];
  snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd.get());
  const UniqueFd info(OpenRetrying(AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (!info.ok()) return false;
  char text[256];  // "mnt_id:" is its third line
  const ssize_t n = read(info.get(), text, sizeof(text) - 1);
  if (n <= 0) return false;
  text[n] = '\0';
  static constexpr char kKey[] = "mnt_id:";
  const char* line = strstr(text, kKey);
  if (line == nullptr) return false;
  const char* number = line + sizeof(kKey) - 1;
  char* end = nullptr;
  errno = 0;
  *mount = strtoull(number, &end, 10);
  return end != number && errno == 0;
}

// Fills `level` for the open directory `fd`. False when it cannot be told.
[[gnu::noinline]] bool Describe(BorrowedFd fd, Level* level) {
#ifdef STATX_MNT_ID
  struct statx sx;
  if (statx(fd.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &sx) ==
          0 &&
      (sx.stx_mask & STATX_INO) != 0) {
    level->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    level->ino = static_cast<ino_t>(sx.stx_ino);
    // Mount ids start at 1: a 0 is a layer between (an emulator, say) that passed the mask on
    // without the field.
    if ((sx.stx_mask & STATX_MNT_ID) != 0 && sx.stx_mnt_id != 0) {
      level->mount = sx.stx_mnt_id;
      return true;
    }
    return MountIdFromFdinfo(fd, &level->mount);
  }
  if (errno != ENOSYS) return false;
#endif
  struct stat st;
  if (fstatat(fd.get(), "", &st, AT_EMPTY_PATH) != 0) return false;
  level->dev = st.st_dev;
  level->ino = st.st_ino;
  return MountIdFromFdinfo(fd, &level->mount);
}

// Whether the mount `mount` shows its file system from that file system's root (mountinfo's
// fourth field is "/"), so that nothing of it lies above the mount; with `at_root`, also that it
// is mounted at this process's root. False when it shows a subfolder (a bind mount of one) or
// when /proc/self/mountinfo does not say.
[[gnu::noinline]] bool ShowsWholeFileSystem(uint64_t mount, bool at_root) {
  // The file's lines, one at a time, in a heap buffer that getline grows.
  struct Lines {
    FILE* file = fopen("/proc/self/mountinfo", "re");
    char* line = nullptr;
    size_t size = 0;
    ~Lines() {
      free(line);
      if (file != nullptr) fclose(file);
    }
  } info;
  if (info.file == nullptr) return false;
  while (getline(&info.line, &info.size, info.file) > 0) {
    // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...", the paths with octal escapes.
    char* end = nullptr;
    errno = 0;
    if (strtoull(info.line, &end, 10) != mount || errno != 0 || end == info.line) continue;
    const char* root = end;
    for (int field = 0; field < 3 && *root != '\0'; ++field) {
      root += strspn(root, " ");
      if (field < 2) root += strcspn(root, " ");
    }
    return strncmp(root, "/ ", 2) == 0 && (!at_root || strncmp(root + 2, "/ ", 2) == 0);
  }
  return false;
}

// Walks up from the directory `directory` to the process's root, a directory at a time: kInside at
// the directory `tree` (or, given `probe`, at a directory where the probe of that name shows up),
// kOutside at the root. kUnknown where the walk cannot tell: a call failed, or it left a mount that
// shows only a subfolder of its file system, which `tree` may be above, seen on that same device or
// through a view (`probe`).
Within WalkUp(int folder, const Level& tree, const char* probe) {
  UniqueFd up(OpenRetrying(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  Level here;
  if (!up.ok() || !Describe(up.get(), &here)) return Within::kUnknown;
  // A chain can be no deeper than a path can be long.
  for (int level = 0; level < QEN_PATH_MAX / 2; ++level) {
    if (here.dev == tree.dev && here.ino == tree.ino) return Within::kInside;
    if (probe != nullptr) {
      struct stat st;
      if (fstatat(up.get(), probe, &st, AT_SYMLINK_NOFOLLOW) == 0) return Within::kInside;
      if (errno != ENOENT) return Within::kUnknown;
    }
    UniqueFd parent(OpenRetrying(up.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    Level above;
    if (!parent.ok() || !Describe(parent.get(), &above)) return Within::kUnknown;
    const bool at_root = above.dev == here.dev && above.ino == here.ino;
    // Leaving a mount (or ending at the root): the directories of its file system above its root
    // are not on the way up.
    if ((at_root || above.mount != here.mount) && (probe != nullptr || here.dev == tree.dev) &&
        !ShowsWholeFileSystem(here.mount, at_root)) {
      return Within::kUnknown;
    }
    if (at_root) return Within::kOutside;
    up = std::move(parent);
    here = above;
  }
  return Within::kUnknown;
}

}  // namespace

Within DirWithin(int dir, int tree) {
  Level tree_level;
  if (!Describe(tree, &tree_level)) return Within::kUnknown;
  // Where either may be a view (files/fs_kind.h), the tree is also looked for by a probe.
  const bool view = !FsKindOfFile(dir).identity || !FsKindOfFile(tree).identity;
  char name[80];
  if (view) {
    UniqueFd probe(MakeProbe(tree, name, sizeof(name)));
    if (!probe.ok()) return Within::kUnknown;
  }
  const Within within = WalkUp(dir, tree_level, view ? name : nullptr);
  if (view) (void)unlinkat(tree, name, 0);
  return within;
}

HandOff HandOffDir(const HandOffEnds& ends, int tree, bool check_within, bool flush_parent,
                   UniqueFd* made) {
  // By number, with the kernel's RENAME_NOREPLACE: the C library's wrapper and its constant are
  // younger than some of the platforms this library runs on.
  constexpr unsigned kRenameNoReplace = 1;
  if (syscall(SYS_renameat2, ends.src_dir, ends.src_name, ends.dst_dir, ends.dst_name,
              kRenameNoReplace) == 0) {
    return HandOff::kRenamed;
  }
  if (errno == EEXIST) return HandOff::kExists;
  // Another file system (EXDEV), or one that cannot rename without replacing (EINVAL, which is
  // also what a rename into the directory's own subtree gets: the check below keeps that one).
  if (errno != EXDEV && errno != EINVAL && errno != ENOSYS) return HandOff::kStays;
  const bool across = errno == EXDEV;
  if (check_within && DirWithin(ends.make_dir, tree) != Within::kOutside) {
    return HandOff::kStays;
  }
  struct stat st;
  if (fstat(tree, &st) != 0) return HandOff::kStays;
  const mode_t mode = st.st_mode & 07777;
  if (mkdirat(ends.make_dir, ends.make_name, mode & 0777) != 0) {
    return errno == EEXIST ? HandOff::kExists : HandOff::kStays;
  }
  UniqueFd folder = OpenChildDir(ends.make_dir, ends.make_name);
  // Already swapped for a link or a file: that is not merged into.
  if (!folder.ok()) return HandOff::kStays;
  (void)fchmod(folder.get(), mode);
  if (!across) {
    // Replaces only the empty directory just made; one that another process has put anything into
    // meanwhile makes the rename fail (ENOTEMPTY), and is merged into.
    if (renameat(ends.src_dir, ends.src_name, ends.dst_dir, ends.dst_name) == 0) {
      return HandOff::kRenamed;
    }
  } else if (flush_parent) {
    // Each batch flushes its own directory; the new directory's name is in the directory above.
    const UniqueFd parent(OpenRetrying(ends.make_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.ok() || (fsync(parent.get()) != 0 && errno != EINVAL && errno != EROFS)) {
      folder.reset();
      (void)unlinkat(ends.make_dir, ends.make_name, AT_REMOVEDIR);
      return HandOff::kStays;
    }
  }
  *made = std::move(folder);
  return HandOff::kMade;
}

}  // namespace qen
