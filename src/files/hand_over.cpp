// Handing a directory whole to its new place: one rename relative to the two open directories,
// or, across file systems, mv in a process of its own; and the walk up that keeps mv from copying
// a directory into itself.
#include "files/hand_over.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "Qen_utils.h"
#include "files/fs_kind.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace qen {
namespace {

// What mv starts with: an empty signal mask and every signal at its default action, whatever the
// caller blocks or ignores, and, when `dirs` is given, those two directories as descriptors 3
// and 4 (the library's own descriptors are all close-on-exec and do not reach it otherwise).
class MvChild {
 public:
  explicit MvChild(const int* dirs) {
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
    for (int i = 0; ready_ && dirs != nullptr && i < 2; ++i) {
      high_[i].reset(fcntl(dirs[i], F_DUPFD_CLOEXEC, 10));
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

// One folder of the walk up: its identity and the mount it was reached through.
struct Level {
  dev_t dev;
  ino_t ino;
  uint64_t mount;
};

// The id of the mount of the open file `fd`, from /proc/self/fdinfo (kernels before 5.8 have no
// STATX_MNT_ID). False when that cannot be read.
[[gnu::noinline]] bool MountIdFromFdinfo(int fd, uint64_t* mount) {
  char path[40];
  snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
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

// Fills `level` for the open folder `fd`. False when it cannot be told.
[[gnu::noinline]] bool Describe(int fd, Level* level) {
#ifdef STATX_MNT_ID
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &sx) == 0 &&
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
  if (fstatat(fd, "", &st, AT_EMPTY_PATH) != 0) return false;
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

// Walks up from the folder `folder` to the process's root, a folder at a time: kSame at the
// folder `tree` (or, given `probe`, at a folder where the probe of that name shows up), kDistinct
// at the root. kUnknown where the walk cannot tell: a call failed, or it left a mount that shows
// only a subfolder of its file system, which `tree` may be above, seen on that same device or
// through a view (`probe`).
Sameness WalkUp(int folder, const Level& tree, const char* probe) {
  UniqueFd up(OpenRetrying(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  Level here;
  if (!up.ok() || !Describe(up.get(), &here)) return Sameness::kUnknown;
  // A chain can be no deeper than a path can be long.
  for (int level = 0; level < QEN_PATH_MAX / 2; ++level) {
    if (here.dev == tree.dev && here.ino == tree.ino) return Sameness::kSame;
    if (probe != nullptr) {
      struct stat st;
      if (fstatat(up.get(), probe, &st, AT_SYMLINK_NOFOLLOW) == 0) return Sameness::kSame;
      if (errno != ENOENT) return Sameness::kUnknown;
    }
    UniqueFd parent(OpenRetrying(up.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    Level above;
    if (!parent.ok() || !Describe(parent.get(), &above)) return Sameness::kUnknown;
    const bool at_root = above.dev == here.dev && above.ino == here.ino;
    // Leaving a mount (or ending at the root): the folders of its file system above its root
    // are not on the way up.
    if ((at_root || above.mount != here.mount) && (probe != nullptr || here.dev == tree.dev) &&
        !ShowsWholeFileSystem(here.mount, at_root)) {
      return Sameness::kUnknown;
    }
    if (at_root) return Sameness::kDistinct;
    up = std::move(parent);
    here = above;
  }
  return Sameness::kUnknown;
}

}  // namespace

void RunMv(const char* src, const char* dst, const int* dirs) {
  MvChild child(dirs);
  const pid_t pid = child.Start(src, dst);
  if (pid < 0) return;
  int status = 0;
  // A caller that ignores SIGCHLD has the system reap mv: waitpid then waits for it to end and
  // fails with ECHILD, which is as good as its status here.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Sameness DirWithin(int dir, int tree) {
  Level tree_level;
  if (!Describe(tree, &tree_level)) return Sameness::kUnknown;
  // Where either may be a view (files/fs_kind.h), the tree is also looked for by a probe.
  const bool view = !FsKindOfFile(dir).identity || !FsKindOfFile(tree).identity;
  char name[80];
  if (view) {
    UniqueFd probe(MakeProbe(tree, name, sizeof(name)));
    if (!probe.ok()) return Sameness::kUnknown;
  }
  const Sameness within = WalkUp(dir, tree_level, view ? name : nullptr);
  if (view) (void)unlinkat(tree, name, 0);
  return within;
}

void HandOverDir(int src_fd, int dst_fd, const char* name) {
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
  if (!tree.ok() || DirWithin(dst_fd, tree.get()) != Sameness::kDistinct) return;
  char src[300];
  char dst[300];
  if (snprintf(src, sizeof(src), "/proc/self/fd/3/%s", name) >= static_cast<int>(sizeof(src)) ||
      snprintf(dst, sizeof(dst), "/proc/self/fd/4/%s", name) >= static_cast<int>(sizeof(dst))) {
    return;
  }
  const int dirs[2] = {src_fd, dst_fd};
  RunMv(src, dst, dirs);
}

}  // namespace qen
