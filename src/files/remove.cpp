// Emptying and removing a file, and the depth-first tree removal built on it: Qen_UtilsDeleteFile
// and Qen_UtilsDeleteDirEx (Qen_UtilsDeleteDir).
//
// Everything below the caller's own path is reached by descriptor: a child directory is opened
// relative to its parent without following a link, and files are emptied and unlinked relative
// to the directory that listed them. Joined paths only name entries in messages.
#include "files/remove.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <utility>

#include "Qen_utils.h"
#include "files/dir_walk.h"
#include "files/level_stack.h"
#include "files/log_texts.h"
#include "files/own_unlinks.h"
#include "files/remove_aside.h"
#include "files/source_lease.h"
#include "files/source_watch.h"
#include "platform/buffers.h"
#include "platform/log.h"
#include "platform/unique_fd.h"

namespace qen {

namespace {

// Whether a file of this status may be emptied: a regular file, whose data no other name holds.
bool Emptiable(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// Opens the entry for emptying when, and only when, it is a regular file with no other name:
// never through a link, never blocking on a FIFO, never opening a device, and never touching
// data that another hard link still holds. The descriptor, which is what is cut, is always
// checked; an entry of unknown type is checked before the open as well. An empty object when the
// entry is not to be emptied.
UniqueFd OpenForEmptying(BorrowedFd dir_fd, const char* name, KnownType type) {
  struct stat st;
  if (type == KnownType::kUnknown &&
      (fstatat(dir_fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))) {
    return UniqueFd();
  }
  UniqueFd fd(
      OpenRetrying(dir_fd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok() || fstat(fd.get(), &st) != 0 || !Emptiable(st)) {
    return UniqueFd();
  }
  return fd;
}

// 0 when the file behind `fd` was cut to length 0, -1 otherwise.
int Empty(const UniqueFd& fd) { return fd.ok() && ftruncate(fd.get(), 0) == 0 ? 0 : -1; }

// What the platform's remove() does, relative to a directory: unlink, or rmdir for a directory.
int RemoveAt(BorrowedFd dir_fd, const char* name) {
  if (unlinkat(dir_fd.get(), name, 0) == 0) return 0;
  if (errno != EISDIR) return -1;
  return unlinkat(dir_fd.get(), name, AT_REMOVEDIR);
}

// The lines of one file's removal: what emptying it gave (0, or -1 when it was not, or could
// not be, emptied), and a second line when the entry stayed. Returns 0 when it was removed.
int ReportRemoval(const char* path, int emptied, bool removed) {
  QEN_LOG(QEN_TEXT_REMOVED, path, emptied);
  if (removed) return 0;
  QEN_LOG(QEN_TEXT_REMOVE_FAILED);
  return -1;
}

// The two lines for a directory that does not open (or that must not be touched).
void LogNoDirectory(const char* path) {
  QEN_LOG("DeleteDirX: Directory does not exist");
  QEN_LOG(QEN_TEXT_DIR_ABSENT, path);
}

// Removes one file entry of the open directory `dir`, whose path `child` names it, and logs the
// result. `fits`: whether that path is one the platform would accept.
void RemoveFileEntry(const DirWalk& dir, const Qen_UtilsDirEntry& entry, const char* child,
                     bool fits) {
  const int result =
      fits ? EmptyAndRemoveAt(dir.fd(), entry.name, child, RemoveOrder::kEmptyFirst,
                              dir.KnownRegular() ? KnownType::kRegular : KnownType::kUnknown)
           : ReportRemoval(child, -1, false);
  QEN_LOG(QEN_TEXT_DIR_RESULT, result == 0 ? 0 : 255);
}

// Logs the end of a directory's removal; 0 when `removed`.
int FinishDirectory(const char* path, bool removed) {
  if (removed) {
    QEN_LOG(QEN_TEXT_DIR_REMOVED);
    return 0;
  }
  QEN_LOG(QEN_TEXT_DIR_UNREMOVED);
  QEN_LOG("DeleteDirX : rmdir[%s] Fail. return FALSE", path);
  return -1;
}

// One directory being removed: its walk, the entry `name` of `parent_fd` that it is (AT_FDCWD
// with the caller's path), the path that names it, and the buffer in which its entries' paths are
// joined (which names the next level down). `name` lies in the parent's walk record, which stays
// as it is while this level is on the stack.
struct RemovalDir {
  RemovalDir(DirWalk walk, int parent_dir_fd, const char* entry_name, const char* own_path)
      : dir(std::move(walk)), parent_fd(parent_dir_fd), name(entry_name), path(own_path) {}

  DirWalk dir;
  int parent_fd;
  const char* name;
  const char* path;
  PathBuffer child;
};

// Closes the walked directory and removes it; 0 when it went.
int LeaveDirectory(DirWalk& dir, BorrowedFd parent_fd, const char* name, const char* path) {
  dir.Close();
  QEN_LOG("DeleteDirX : remove Dir[%s] \n", path);
  return FinishDirectory(path, unlinkat(parent_fd.get(), name, AT_REMOVEDIR) == 0);
}

// Starts the removal of the open directory `dir` (see RemovalDir): logs it and pushes it, or,
// when there is no memory for its level, removes it at once as a directory whose walk ended.
// False when `dir` is empty (it did not open, or must not be touched): logged, nothing pushed.
bool EnterDirectory(LevelStack<RemovalDir>& levels, DirWalk dir, BorrowedFd parent_fd,
                    const char* name, const char* path, int* result) {
  if (!dir) {
    LogNoDirectory(path);
    *result = -1;
    return false;
  }
  QEN_LOG(QEN_TEXT_DIR_ENTERED, path);
  if (levels.Push(std::move(dir), parent_fd.get(), name, path) != nullptr) return true;
  // A push that the heap refused took nothing: the walk is still here.
  *result = LeaveDirectory(dir, parent_fd, name, path);  // NOLINT(bugprone-use-after-move)
  return false;
}

// Removes the open directory `top`, the entry `name` of `parent_fd`, with everything below it,
// depth first: each subdirectory completely, itself included, before the walk of its parent goes
// on; every directory is tried once, after its walk. `path` names it. An empty `top` is one that
// did not open, or that must not be touched. Results of the nested removals are only logged; the
// result is that of `top`'s own rmdir. The levels are kept on the heap, not in nested calls, so
// that the deepest tree takes no more of the caller's stack than one level; a level whose buffer
// cannot be had is removed as though its walk had ended.
int RemoveTree(DirWalk top, BorrowedFd parent_fd, const char* name, const char* path) {
  LevelStack<RemovalDir> levels;
  int result = -1;
  if (!EnterDirectory(levels, std::move(top), parent_fd, name, path, &result)) return result;
  while (!levels.empty()) {
    RemovalDir& level = levels.top();
    const Qen_UtilsDirEntry* entry = level.child ? level.dir.Next() : nullptr;
    if (entry == nullptr) {
      result = LeaveDirectory(level.dir, level.parent_fd, level.name, level.path);
      levels.Pop();
      continue;
    }
    // A joined path that the platform would refuse names nothing this removal may reach.
    const bool fits = JoinPath(level.child, level.path, entry->name);
    if (entry->type != QEN_ENTRY_DIR) {
      RemoveFileEntry(level.dir, *entry, level.child.get(), fits);
      continue;
    }
    QEN_LOG("DeleteDirX : DeleteDirX call[%s] \n", level.child.get());
    int nested = -1;
    (void)EnterDirectory(levels, fits ? DirWalk::OpenChild(level.dir.fd(), entry->name) : DirWalk(),
                         level.dir.fd(), entry->name, level.child.get(), &nested);
  }
  return result;
}

}  // namespace

int EmptyAndRemoveAt(BorrowedFd dir_fd, const char* name, const char* path, RemoveOrder order,
                     KnownType type) {
  const UniqueFd fd = OpenForEmptying(dir_fd, name, type);
  if (order == RemoveOrder::kNameFirst) {
    const bool removed = RemoveAt(dir_fd, name) == 0;
    return ReportRemoval(path, removed ? Empty(fd) : -1, removed);
  }
  const int emptied = Empty(fd);
  return ReportRemoval(path, emptied, RemoveAt(dir_fd, name) == 0);
}

namespace {

// Whether `now` is still the file copied: unchanged, or changed only by the move's own removals
// of its other names.
bool StillCopied(const FileIdentity& copied, const struct stat& now, OwnUnlinks* own) {
  return copied.Matches(now) || (own != nullptr && own->Explain(copied, now));
}

// Whether another open file holds the regular file open at `fd` by a lock that a writer takes
// (flock, a POSIX or an open-file-description record lock): what is asked where no lease is.
bool LockedByOther(BorrowedFd fd) {
  return (flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) ||
         RecordLockedByOther(fd.get());
}

// Empties the removed source open at `*fd` (for writing when `writable`, else read-only under
// the lease `leased`): a read-only descriptor gives up its lease for a writer of the file's own,
// which empties it only while, leased anew, no other open file has it. Closes `*fd`. 0 when it
// was emptied.
int EmptyRemoved(UniqueFd* fd, bool writable, bool leased) {
  if (writable) return Empty(*fd);
  if (leased) ReleaseLease(fd->get());
  char self[32];
  snprintf(self, sizeof(self), "/proc/self/fd/%d", fd->get());
  const UniqueFd writer(OpenRetrying(AT_FDCWD, self, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  fd->reset();
  if (!writer.ok() || (leased && TakeWriteLease(writer.get()) != LeaseResult::kTaken)) return -1;
  return Empty(writer);
}

}  // namespace

void PrepareSourceRemoval(BorrowedFd dir_fd, const char* name, const FileIdentity& copied,
                          bool listed_regular, const SourceChecks& checks, PendingRemoval* out) {
  PendingRemoval& p = *out;
  p.step = PendingRemoval::Step::kKept;
  p.leased = false;
  // Opened for writing where it may be emptied and that copies nothing; else read-only, enough to
  // look and to lease; else (a link, a file the caller may not read) as a path, which is enough
  // to look at it and opens nothing. A file that another holds a lease of does not open at all.
  const bool may_write = !checks.writing_copies_up;
  UniqueFd& fd = p.fd;
  fd.reset();
  if (may_write) {
    fd.reset(OpenRetrying(dir_fd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  }
  p.writable = fd.ok();
  if (!fd.ok() && (!may_write || errno != EWOULDBLOCK)) {
    fd.reset(OpenRetrying(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  }
  p.opened = fd.ok();
  if (!fd.ok() && errno == EWOULDBLOCK) return;
  if (!fd.ok()) fd.reset(OpenRetrying(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat& st = p.st;
  if (!fd.ok() || !StatNow(fd.get(), &st)) {
    p.step = PendingRemoval::Step::kFailed;
    return;
  }
  // A file with other names, or one that no longer looks as copied, may be one whose other name
  // a removal still in flight is unlinking: those finish first, and it is looked at again.
  if (checks.wait_until_idle != nullptr && (st.st_nlink > 1 || !copied.Matches(st))) {
    checks.wait_until_idle(checks.wait_until_idle_arg);
    if (!StatNow(fd.get(), &st)) {
      p.step = PendingRemoval::Step::kFailed;
      return;
    }
  }
  const bool link = S_ISLNK(st.st_mode);
  // Another name keeps the data of a multiply-linked file: removing this one loses nothing, and
  // the move's copy of another name may be reading it meanwhile.
  const bool guarded = p.opened && S_ISREG(st.st_mode) && st.st_nlink == 1;
  // The lease first: from then on no other open can reach the file until it is released, so
  // that what is looked at next stays so through the unlink.
  if (guarded && checks.may_lease) {
    const LeaseResult lease = TakeWriteLease(fd.get());
    if (lease == LeaseResult::kInUse) return;
    p.leased = lease == LeaseResult::kTaken;
  }
  const SourceWatch::Verdict seen = link || checks.watch == nullptr
                                        ? SourceWatch::Verdict::kUnknown
                                        : checks.watch->Check(name, st.st_nlink > 1);
  // A change between the first look and the lease is what the watch, read after it, reports;
  // where it cannot tell, the file is looked at again.
  const bool looked_again =
      !p.leased || seen != SourceWatch::Verdict::kUnknown || StatNow(fd.get(), &st);
  const bool kept = !looked_again || (link ? listed_regular
                                           : !StillCopied(copied, st, checks.own) ||
                                                 seen == SourceWatch::Verdict::kTouched ||
                                                 (guarded && !p.leased && LockedByOther(fd.get())));
  if (kept) return;
  // The name goes first, then the data (see RemoveOrder::kNameFirst).
  switch (SetCheckedNameAside(dir_fd.get(), name, st, p.aside)) {
    case AsideStep::kChanged:
      return;
    case AsideStep::kFailed:
      p.step = PendingRemoval::Step::kNotRemoved;
      return;
    case AsideStep::kRemoved:
      p.step = PendingRemoval::Step::kRemoved;
      break;
    case AsideStep::kAside:
      p.step = PendingRemoval::Step::kAside;
      break;
  }
  // From here on the name's events are the removal's own, even where the file is put back.
  if (checks.watch != nullptr) checks.watch->RemovedOwn(name);
}

int CompleteSourceRemoval(BorrowedFd dir_fd, const char* name, const char* path,
                          PendingRemoval* pending, OwnUnlinks* own) {
  PendingRemoval& p = *pending;
  // A name still aside is unlinked now, unless another thread did that already.
  UnlinkPendingAside(dir_fd, name, pending);
  bool removed = false;
  switch (p.step) {
    case PendingRemoval::Step::kKept:
      p.fd.reset();
      LogKeptSource(path);
      return -1;
    case PendingRemoval::Step::kFailed:
      p.fd.reset();
      return ReportRemoval(path, -1, false);
    case PendingRemoval::Step::kNotRemoved:
      break;
    case PendingRemoval::Step::kRemoved:
      removed = true;
      break;
    case PendingRemoval::Step::kAside:  // taken away above
      break;
  }
  struct stat after;
  if (removed && p.st.st_nlink > 1 && own != nullptr && StatNow(p.fd.get(), &after)) {
    own->Note(p.st, after);
  }
  // An open that waits for the lease finds the file as it was: emptying it would take the data
  // from under a reader (a mapping's next access would fault).
  const bool emptied = removed && p.opened && Emptiable(p.st) &&
                       !(p.leased && LeaseBroken(p.fd.get())) &&
                       EmptyRemoved(&p.fd, p.writable, p.leased) == 0;
  p.fd.reset();
  return ReportRemoval(path, emptied ? 0 : -1, removed);
}

void UnlinkPendingAside(BorrowedFd dir_fd, const char* name, PendingRemoval* pending) {
  PendingRemoval& p = *pending;
  if (p.step != PendingRemoval::Step::kAside) return;
  bool changed = false;
  const bool removed = UnlinkAside(dir_fd, p.aside, name, p.leased ? p.fd.get() : -1, &changed);
  if (changed) {
    // Put back: kept, with its one line.
    p.fd.reset();
    p.step = PendingRemoval::Step::kKept;
    return;
  }
  p.step = removed ? PendingRemoval::Step::kRemoved : PendingRemoval::Step::kNotRemoved;
}

int RemoveCopiedSource(BorrowedFd dir_fd, const char* name, const char* path,
                       const FileIdentity& copied, bool listed_regular,
                       const SourceChecks& checks) {
  PendingRemoval pending;
  PrepareSourceRemoval(dir_fd, name, copied, listed_regular, checks, &pending);
  return CompleteSourceRemoval(dir_fd, name, path, &pending, checks.own);
}

bool WritingCopiesUp(BorrowedFd dir_fd) {
  struct statfs fs;
  return fstatfs(dir_fd.get(), &fs) == 0 &&
         static_cast<uint32_t>(fs.f_type) == OVERLAYFS_SUPER_MAGIC;
}

void LogKeptSource(const char* path) { QEN_LOG(QEN_TEXT_KEPT_SOURCE, path); }

int EmptyAndRemoveOpenedAt(BorrowedFd dir_fd, const char* name, const char* path, BorrowedFd fd) {
  struct stat opened;
  struct stat entry;
  const bool same = fstat(fd.get(), &opened) == 0 &&
                    fstatat(dir_fd.get(), name, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                    opened.st_dev == entry.st_dev && opened.st_ino == entry.st_ino;
  const bool emptied = same && Emptiable(opened) && ftruncate(fd.get(), 0) == 0;
  // The name goes aside before its unlink (a file renamed over it meanwhile stays), checked
  // against the file as emptying left it.
  bool changed = false;
  const bool removed =
      same && StatNow(fd, &opened) && RemoveCheckedName(dir_fd.get(), name, opened, &changed);
  return ReportRemoval(path, emptied ? 0 : -1, removed);
}

}  // namespace qen

int Qen_UtilsDeleteFile(const char* path) {
  // A null path names nothing to remove, and nothing to log.
  if (path == nullptr) return -1;
  return qen::EmptyAndRemoveAt(AT_FDCWD, path, path);
}

int Qen_UtilsDeleteDirEx(const char* path) {
  if (path == nullptr || path[0] == '\0') return -1;
  // A path longer than the library accepts is refused whole, as one that does not open: cut, and
  // its trailing separator dropped, it would name another directory (the one above the named path).
  if (strnlen(path, QEN_PATH_MAX + 1) > QEN_PATH_MAX) {
    qen::LogNoDirectory(path);
    return -1;
  }
  qen::PathBuffer dir_path;
  if (!dir_path) return -1;
  snprintf(dir_path.get(), dir_path.size(), "%s", path);
  // Only the caller's path loses one trailing separator; entries of the tree keep their names.
  const size_t length = strlen(dir_path.get());
  if (dir_path.get()[length - 1] == '/' || dir_path.get()[length - 1] == '\\') {
    dir_path.get()[length - 1] = '\0';
  }
  // The caller's own path may be a link that is followed; nothing below it is. The file system
  // root is never emptied, whichever spelling reached it ("//", "/.", ...).
  qen::DirWalk dir = qen::DirWalk::OpenPath(dir_path.get());
  if (dir && qen::IsSystemRoot(dir.fd())) dir = qen::DirWalk();
  return qen::RemoveTree(std::move(dir), AT_FDCWD, dir_path.get(), dir_path.get());
}

int Qen_UtilsDeleteDir(const char* path) { return Qen_UtilsDeleteDirEx(path); }
