// The same-file check of the copy: device and inode where they are an identity, a probe of the
// two directories where a view file system makes them none.
#include "files/same_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "files/dir_walk.h"
#include "files/fs_kind.h"
#include "platform/unique_fd.h"

namespace qen {
namespace {

// Whether the file system of `fd` may show another file system's files under numbers of its own
// (files/fs_kind.h): there device and inode are no identity.
bool MayBeView(BorrowedFd fd) { return !FsKindOfFile(fd).identity; }

// Returns whether a new file made in `made_in` shows up in `looked_in`: kSame when it does,
// kUnknown (with errno) when no probe could be made. The probe's name is new to both directories,
// so no cached entry of a view can answer for it.
Sameness Probe(int made_in, int looked_in) {
  char name[80];
  UniqueFd probe(MakeProbe(made_in, name, sizeof(name)));
  if (!probe.ok()) return Sameness::kUnknown;
  probe.reset();
  struct stat st;
  const bool seen = fstatat(looked_in, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  const int error = errno;
  (void)unlinkat(made_in, name, 0);
  if (seen) return Sameness::kSame;
  errno = error;
  return error == ENOENT ? Sameness::kDistinct : Sameness::kUnknown;
}

// The probe goes into the destination's directory, which the copy writes anyway, or, where the
// caller may not make a file there, into the source's.
Sameness ProbeDirs(int src, int dst) {
  const Sameness made_in_destination = Probe(dst, src);
  if (made_in_destination != Sameness::kUnknown) return made_in_destination;
  const int error = errno;
  const Sameness made_in_source = Probe(src, dst);
  if (made_in_source == Sameness::kUnknown) errno = error;
  return made_in_source;
}

Sameness CompareDirs(const ParentDir& src, const ParentDir& dst) {
  if (!src.ok() || !dst.ok()) return Sameness::kUnknown;
  struct stat ss;
  struct stat ds;
  if (fstatat(src.fd(), "", &ss, AT_EMPTY_PATH) != 0 ||
      fstatat(dst.fd(), "", &ds, AT_EMPTY_PATH) != 0) {
    return Sameness::kUnknown;
  }
  if (ss.st_dev == ds.st_dev && ss.st_ino == ds.st_ino) return Sameness::kSame;
  return ProbeDirs(src.fd(), dst.fd());
}

enum class Listing {
  kListed,     // the directory lists an entry spelt so
  kNotListed,  // the directory was read to its end without one
  kUnknown,    // the directory cannot be read
};

// Returns whether the directory `dir` lists an entry spelt exactly `name`.
Listing Lists(int dir, const char* name) {
  DirWalk walk =
      DirWalk::FromFd(UniqueFd(OpenRetrying(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!walk) return Listing::kUnknown;
  while (const Qen_UtilsDirEntry* entry = walk.Next()) {
    if (strcmp(entry->name, name) == 0) return Listing::kListed;
  }
  return Listing::kNotListed;
}

// The path by which the open file `fd` was reached, with every link resolved, into `out`.
// False when the system cannot tell (no /proc, a file removed since).
bool ResolvedPath(BorrowedFd fd, PathBuffer& out) {
  char link[32];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd.get());
  const ssize_t n = readlink(link, out.get(), out.size() - 1);
  if (n <= 0 || static_cast<size_t>(n) >= out.size() - 1 || out.get()[0] != '/') return false;
  out.get()[n] = '\0';
  static constexpr char kDeleted[] = " (deleted)";
  const size_t deleted = sizeof(kDeleted) - 1;
  return !(static_cast<size_t>(n) > deleted && strcmp(out.get() + n - deleted, kDeleted) == 0);
}

bool IsAscii(const char* name) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    if (*p >= 0x80) return false;
  }
  return true;
}

// Two multiply-linked files across views: nothing tells another name of one file apart from
// another file, so they are one unless their numbers differ.
Sameness CompareLinked(const OpenEnd& src, const OpenEnd& dst) {
  if (src.st->st_ino == dst.st->st_ino && src.st->st_size == dst.st->st_size) {
    return Sameness::kSame;
  }
  errno = EMLINK;
  return Sameness::kUnknown;
}

// Whether the entry `src_base` and the destination `dst` of one directory are one file.
Sameness CompareInOneDir(const char* src_base, const ParentDir& dst) {
  const char* dst_base = dst.base();
  if (strcmp(src_base, dst_base) == 0) return Sameness::kSame;
  // Two spellings. Names of letters, digits and signs of ASCII that differ beyond case are two
  // files on every volume. Otherwise the destination was opened, or made, under its own
  // spelling: when the directory does not list it, the volume resolved it to an existing entry of
  // another spelling. With names equal but for case, or with other letters, whose case the
  // volume may fold by its own table, that entry is taken to be the source, so that no source is
  // ever copied onto.
  if (IsAscii(src_base) && IsAscii(dst_base) && strcasecmp(src_base, dst_base) != 0) {
    return Sameness::kDistinct;
  }
  switch (Lists(dst.fd(), dst_base)) {
    case Listing::kListed:
      return Sameness::kDistinct;
    case Listing::kNotListed:
      return Sameness::kSame;
    case Listing::kUnknown:
      break;
  }
  return Sameness::kUnknown;
}

}  // namespace

int MakeProbe(int dir, char* name, size_t size) {
  static std::atomic<unsigned> sequence{0};
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  for (int attempt = 0; attempt < 4; ++attempt) {
    snprintf(name, size, ".qen-same-file-probe-%d-%u-%ld", static_cast<int>(getpid()),
             sequence.fetch_add(1, std::memory_order_relaxed), static_cast<long>(now.tv_nsec));
    const int fd =
        OpenRetrying(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool DirPair::ViewInvolved(const OpenEnd& src, const OpenEnd& dst) {
  if (!view_known_ || src_dev_ != src.st->st_dev || dst_dev_ != dst.st->st_dev) {
    // One device is one file system, whose kind decides; two are two files only between two
    // file systems that are no view.
    view_ = MayBeView(dst.fd) || (src.st->st_dev != dst.st->st_dev && MayBeView(src.fd));
    src_dev_ = src.st->st_dev;
    dst_dev_ = dst.st->st_dev;
    view_known_ = true;
  }
  return view_;
}

Sameness DirPair::Dirs(const ParentDir& src, const ParentDir& dst) {
  struct stat st;
  if (!src.ok() || fstatat(src.fd(), "", &st, AT_EMPTY_PATH) != 0) return Sameness::kUnknown;
  if (!dirs_known_ || dir_dev_ != st.st_dev || dir_ino_ != st.st_ino) {
    dirs_ = CompareDirs(src, dst);
    dirs_errno_ = errno;
    dirs_known_ = true;
    dir_dev_ = st.st_dev;
    dir_ino_ = st.st_ino;
  }
  errno = dirs_errno_;
  return dirs_;
}

Sameness CompareEnds(const OpenEnd& src, const OpenEnd& dst, DirPair* pair) {
  if (src.st->st_dev == dst.st->st_dev && src.st->st_ino == dst.st->st_ino) return Sameness::kSame;
  DirPair local;
  if (pair == nullptr) pair = &local;
  // Local file systems give a file one device and inode, whatever name or mount reaches it.
  if (!pair->ViewInvolved(src, dst)) return Sameness::kDistinct;
  if (src.st->st_nlink > 1 && dst.st->st_nlink > 1) return CompareLinked(src, dst);
  // The source is compared where it really is: a link to it, here or in another directory, is
  // resolved by the open file's own path.
  PathBuffer resolved;
  const bool by_path = resolved && ResolvedPath(src.fd, resolved);
  const char* spelling = by_path ? resolved.get() : src.name;
  const ParentDir src_dir(by_path ? AT_FDCWD : src.dir_fd, spelling);
  const ParentDir dst_dir(dst.dir_fd, dst.name);
  const Sameness folders = pair->Dirs(src_dir, dst_dir);
  if (folders != Sameness::kSame) return folders;
  return CompareInOneDir(src_dir.base(), dst_dir);
}

}  // namespace qen
