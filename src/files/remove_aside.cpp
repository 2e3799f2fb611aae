// Taking a name aside before its unlink, and putting back what an interrupted removal left aside.
#include "files/remove_aside.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "files/file_identity.h"
#include "files/source_lease.h"

namespace qen {
namespace {

// The kernel's RENAME_NOREPLACE, by number: the C library's wrapper and its constant are younger
// than some of the platforms this library runs on.
constexpr unsigned kRenameNoReplace = 1;

// Renames `from` to `to` in `dir_fd` only where `to` does not exist: 0, or -1 with errno (EEXIST
// when it does). A file system that cannot rename without replacing (EINVAL; exFAT through FUSE)
// gets a plain rename once `to` was found missing, which leaves a moment in which a file made
// under `to` would be replaced: the best such a file system allows.
int RenameNoReplace(BorrowedFd dir_fd, const char* from, const char* to) {
  if (syscall(SYS_renameat2, dir_fd.get(), from, dir_fd.get(), to, kRenameNoReplace) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st;
  if (fstatat(dir_fd.get(), to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return renameat(dir_fd.get(), from, dir_fd.get(), to);
}

// This process's id, asked once: a removal names a file aside on every unlink. A fork's child
// forgets it (pthread_atfork) and so asks again.
std::atomic<pid_t> cached_pid{0};
pthread_once_t forget_pid_in_child = PTHREAD_ONCE_INIT;

void ForgetPid() { cached_pid.store(0, std::memory_order_relaxed); }

void ForgetPidInChildren() { (void)pthread_atfork(nullptr, nullptr, ForgetPid); }

pid_t OwnPid() {
  pid_t pid = cached_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  (void)pthread_once(&forget_pid_in_child, ForgetPidInChildren);
  pid = getpid();
  cached_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

// The tag of this process's aside names: drawn once per process (again after a fork, so that a
// child's names are not its parent's), from the clock and the process id.
uint32_t OwnTag() {
  static std::atomic<uint64_t> state{0};
  const uint64_t pid = static_cast<uint32_t>(OwnPid());
  uint64_t seen = state.load(std::memory_order_acquire);
  if (seen != 0 && seen >> 32 == pid) return static_cast<uint32_t>(seen);
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // splitmix64's finaliser: neighbouring moments and ids give unrelated tags.
  uint64_t x = (static_cast<uint64_t>(now.tv_sec) * 1000000000u + now.tv_nsec) ^ (pid << 40);
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  x ^= x >> 31;
  const uint64_t wanted = pid << 32 | static_cast<uint32_t>(x);
  // Two threads drawing at once: the first one's tag is the process's.
  if (state.compare_exchange_strong(seen, wanted, std::memory_order_acq_rel)) {
    return static_cast<uint32_t>(wanted);
  }
  return seen >> 32 == pid ? static_cast<uint32_t>(seen) : static_cast<uint32_t>(wanted);
}

// Writes the aside name of `name` for this process into `out` (NAME_MAX + 1 bytes); false when
// there is none (a name too long, or one that is not a single component).
bool AsideName(const char* name, char* out) {
  const size_t length = strnlen(name, kAsideNameLongest + 1);
  if (length == 0 || length > kAsideNameLongest || strchr(name, '/') != nullptr) return false;
  snprintf(out, NAME_MAX + 1, "%s%08x.%s", kAsidePrefix, OwnTag(), name);
  return true;
}

// The file's own name in the aside name `name`, with the tag of the process that made it in
// `*tag`; null when `name` is no aside name.
const char* OriginalOf(const char* name, uint32_t* tag) {
  if (strncmp(name, kAsidePrefix, kAsidePrefixLength) != 0) return nullptr;
  const char* p = name + kAsidePrefixLength;
  uint32_t value = 0;
  for (int i = 0; i < 8; ++i, ++p) {
    const char c = *p;
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return nullptr;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  if (*p++ != '.') return nullptr;
  if (p[0] == '\0' || strcmp(p, ".") == 0 || strcmp(p, "..") == 0) return nullptr;
  if (strlen(p) > kAsideNameLongest) return nullptr;
  *tag = value;
  return p;
}

// Writes into `out` (NAME_MAX + 1 bytes) the `n`th visible name (n from 1) under which a file set
// aside as `name` is kept when `name` has been taken: " (kept)" or " (kept n)" before the last
// extension, so that it sorts beside `name` and opens as the same kind of file.
void KeptName(const char* name, int n, char* out) {
  const char* dot = strrchr(name, '.');
  const size_t stem =
      dot != nullptr && dot != name ? static_cast<size_t>(dot - name) : strlen(name);
  char mark[16];
  if (n == 1) {
    snprintf(mark, sizeof(mark), " (kept)");
  } else {
    snprintf(mark, sizeof(mark), " (kept %d)", n);
  }
  snprintf(out, NAME_MAX + 1, "%.*s%s%s", static_cast<int>(stem), name, mark, name + stem);
}

// Renames the aside name `aside` of `dir_fd` back to `name`, or, where `name` is taken, to the
// first free kept name beside it; the name it got is written to `out` (NAME_MAX + 1 bytes) unless
// that is null. False, with the file left aside, when neither could be had.
[[gnu::noinline]] bool PutBack(int dir_fd, const char* aside, const char* name, char* out) {
  if (RenameNoReplace(dir_fd, aside, name) == 0) {
    if (out != nullptr) snprintf(out, NAME_MAX + 1, "%s", name);
    return true;
  }
  if (errno != EEXIST) return false;
  char kept[NAME_MAX + 1];
  for (int n = 1; n <= 9; ++n) {
    KeptName(name, n, kept);
    if (RenameNoReplace(dir_fd, aside, kept) == 0) {
      if (out != nullptr) snprintf(out, NAME_MAX + 1, "%s", kept);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// The file under the aside name `aside` of `dir_fd` is the one checked, unchanged but for the
// change time that the rename itself moved.
bool StillChecked(BorrowedFd dir_fd, const char* aside, const struct stat& checked) {
  struct stat st;
  return StatNow(dir_fd, aside, AT_SYMLINK_NOFOLLOW, &st) && st.st_dev == checked.st_dev &&
         st.st_ino == checked.st_ino && st.st_size == checked.st_size &&
         st.st_mtim.tv_sec == checked.st_mtim.tv_sec &&
         st.st_mtim.tv_nsec == checked.st_mtim.tv_nsec && st.st_nlink == checked.st_nlink &&
         st.st_mode == checked.st_mode;
}

// Where no aside name can be had: the name is looked at once more just before the unlink.
[[gnu::noinline]] bool LookThenUnlink(int dir_fd, const char* name, const struct stat& checked,
                                      bool* changed) {
  struct stat named;
  if (!StatNow(dir_fd, name, AT_SYMLINK_NOFOLLOW, &named)) return false;
  *changed = named.st_dev != checked.st_dev || named.st_ino != checked.st_ino;
  return !*changed && unlinkat(dir_fd, name, 0) == 0;
}

}  // namespace

AsideStep SetCheckedNameAside(BorrowedFd dir_fd, const char* name, const struct stat& checked,
                              char* aside) {
  if (!AsideName(name, aside)) {
    bool changed = false;
    if (LookThenUnlink(dir_fd.get(), name, checked, &changed)) return AsideStep::kRemoved;
    return changed ? AsideStep::kChanged : AsideStep::kFailed;
  }
  if (RenameNoReplace(dir_fd, name, aside) != 0) {
    // Gone already: nothing to remove, and nothing changed that a look would have shown.
    if (errno == ENOENT) return AsideStep::kFailed;
    // Refused (a name too long for this file system, say, or one of this process's own in
    // flight under the same aside name): the removal as it can be had.
    bool changed = false;
    if (LookThenUnlink(dir_fd.get(), name, checked, &changed)) return AsideStep::kRemoved;
    return changed ? AsideStep::kChanged : AsideStep::kFailed;
  }
  if (StillChecked(dir_fd, aside, checked)) return AsideStep::kAside;
  // Another file came under the name before it went aside, or the file changed: what went aside
  // is put back, and kept.
  (void)PutBack(dir_fd.get(), aside, name, nullptr);
  return AsideStep::kChanged;
}

bool UnlinkAside(BorrowedFd dir_fd, const char* aside, const char* name, int leased,
                 bool* changed) {
  *changed = false;
  if (leased < 0 || !LeaseBroken(leased)) {
    if (unlinkat(dir_fd.get(), aside, 0) == 0) return true;
    const int error = errno;
    (void)PutBack(dir_fd.get(), aside, name, nullptr);
    errno = error;
    return false;
  }
  // Another process is opening it: put back, and kept.
  *changed = true;
  (void)PutBack(dir_fd.get(), aside, name, nullptr);
  return false;
}

bool RemoveCheckedName(BorrowedFd dir_fd, const char* name, const struct stat& checked,
                       bool* changed, int leased) {
  *changed = false;
  char aside[NAME_MAX + 1];
  switch (SetCheckedNameAside(dir_fd, name, checked, aside)) {
    case AsideStep::kRemoved:
      return true;
    case AsideStep::kChanged:
      *changed = true;
      return false;
    case AsideStep::kFailed:
      return false;
    case AsideStep::kAside:
      break;
  }
  return UnlinkAside(dir_fd, aside, name, leased, changed);
}

AsideEntry PutBackAside(BorrowedFd dir_fd, const char* listed, char* out) {
  uint32_t tag = 0;
  const char* original = OriginalOf(listed, &tag);
  if (original == nullptr) return AsideEntry::kOrdinary;
  // This process's own: a removal that is still between its rename and its unlink.
  if (tag == OwnTag()) return AsideEntry::kPassOver;
  return PutBack(dir_fd.get(), listed, original, out) ? AsideEntry::kPutBack
                                                      : AsideEntry::kPassOver;
}

AsideRecovery::~AsideRecovery() {
  free(names_);
  free(put_back_);
}

bool AsideRecovery::Remember(const char* name) {
  const size_t length = strlen(name) + 1;
  if (used_ + length > capacity_) {
    const size_t capacity = capacity_ == 0 ? 1024 : capacity_ * 2;
    char* grown = static_cast<char*>(realloc(names_, capacity));
    if (grown == nullptr) return false;
    names_ = grown;
    capacity_ = capacity;
  }
  memcpy(names_ + used_, name, length);
  used_ += length;
  return true;
}

const Qen_UtilsDirEntry* AsideRecovery::TakeListed(int dir_fd, const Qen_UtilsDirEntry& entry) {
  for (size_t at = 0; at < used_; at += strlen(names_ + at) + 1) {
    if (strcmp(names_ + at, entry.name) == 0) return nullptr;
  }
  if (put_back_ == nullptr) {
    put_back_ = static_cast<Qen_UtilsDirEntry*>(calloc(1, sizeof(Qen_UtilsDirEntry)));
    if (put_back_ == nullptr) return nullptr;
  }
  switch (PutBackAside(dir_fd, entry.name, put_back_->name)) {
    case AsideEntry::kOrdinary:
      return &entry;
    case AsideEntry::kPassOver:
      return nullptr;
    case AsideEntry::kPutBack:
      break;
  }
  // Without room to remember it, a name listed again is copied again, which is harmless.
  (void)Remember(put_back_->name);
  put_back_->type = entry.type;
  return put_back_;
}

}  // namespace qen
