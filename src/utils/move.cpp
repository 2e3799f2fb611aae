// Tree move and merge: each file copied from the very entry listed and its source removed only
// after a copy that reached storage; a subtree missing at the destination handed whole to mv.
#include "utils/move.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Qen_utils.h"
#include "utils/copy.h"
#include "utils/dir_walk.h"
#include "utils/remove.h"
#include "utils/unique_fd.h"

extern char** environ;

namespace qen {
namespace {

// Runs `mv -- src dst`, found on the program search path, without a shell, and waits until it
// has ended; its exit status is not examined. The child starts with an empty signal mask and
// every signal at its default action, whatever the caller blocks or ignores; the library's own
// descriptors are all close-on-exec and do not reach it.
void RunMv(const char* src, const char* dst) {
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // These two cannot have their action set; some C libraries end the child when asked to.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* const argv[] = {const_cast<char*>("mv"), const_cast<char*>("--"), const_cast<char*>(src),
                        const_cast<char*>(dst), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "mv", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return;
  int status = 0;
  // A caller that ignores SIGCHLD has the system reap mv: waitpid then waits for it to end and
  // fails with ECHILD, which is as good as its status here.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool OpensAsDirectory(const char* path) { return UniqueFd(OpenDirectoryPath(path)).ok(); }

void MoveOpened(DirWalk& dir, const char* src, const char* dst, const MoveOptions& options);

// Merges the open source directory `dir` (named `src`) into the existing directory `dst`.
void MergeLevel(DirWalk& dir, const char* src, const char* dst, const MoveOptions& options) {
  PathBuffer src_child;
  PathBuffer dst_child;
  if (!src_child || !dst_child) return;
  int cancel = 0;  // nothing sets it: a move is not cancelled from outside
  CopyOptions copy_options;
  copy_options.sync_destination = options.sync_destination;
  while (const Qen_UtilsDirEntry* entry = dir.Next()) {
    // A child path that does not fit names nothing the platform reaches; its entry stays.
    if (!JoinPath(src_child, src, entry->name) || !JoinPath(dst_child, dst, entry->name)) {
      continue;
    }
    if (entry->type == QEN_ENTRY_DIR) {
      DirWalk child = DirWalk::OpenChild(dir.fd(), entry->name);
      if (child) MoveOpened(child, src_child.get(), dst_child.get(), options);
      continue;
    }
    // The copy refuses to copy a file onto itself (a destination that is, or lies inside, the
    // source by whatever path), so such a source is never removed.
    if (CopyFileAt(dir.fd(), entry->name, src_child.get(), dst_child.get(), &cancel,
                   copy_options) == 0) {
      // The name goes first, then the data: an interruption leaves the source whole under its
      // name, or gone, never emptied beside its only whole copy (which a move run again would
      // overwrite with the empty file). A name that cannot be removed stays whole at both places.
      EmptyAndRemoveAt(dir.fd(), entry->name, src_child.get(), RemoveOrder::kNameFirst);
    }
  }
}

void MoveOpened(DirWalk& dir, const char* src, const char* dst, const MoveOptions& options) {
  if (!OpensAsDirectory(dst)) {
    RunMv(src, dst);
    return;
  }
  MergeLevel(dir, src, dst, options);
}

}  // namespace

void MoveTree(const char* src, const char* dst, const MoveOptions& options) {
  if (src == nullptr || dst == nullptr) return;
  DirWalk top = DirWalk::OpenPath(src);
  // The root ("/", "//", "/.", ...) is refused as a source that does not open: moving it would
  // copy and then delete every file of the system.
  if (!top || IsSystemRoot(top.fd())) return;
  MoveOpened(top, src, dst, options);
}

}  // namespace qen

void recursiveMove(const char* src, const char* dst) {
  qen::MoveTree(src, dst, qen::MoveOptions());
}
