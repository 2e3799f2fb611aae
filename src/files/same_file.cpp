// The same-file check of the copy: device and inode where they are an identity, a probe of the
// two folders where a view file system makes them none.
#include "files/same_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "files/dir_walk.h"
#include "files/fs_kind.h"
#include "platform/unique_fd.h"

namespace qen {
namespace {

// Whether the file system of `fd` may show another file system's files under numbers of its own
// (files/fs_kind.h): there device and inode are no identity.
bool MayBeView(int fd) { return !FsKindOfFile(fd).identity; }

// Makes a new, uniquely named empty file in `dir`, its name in `name`. -1 with errno when none
// can be made there.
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

// Returns whether a new file made in `made_in` shows up in `looked_in`: kSame when it does,
// kUnknown (with errno) when no probe could be made. The probe's name is new to both folders, so
// no cached entry of a view can answer for it.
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

// The probe goes into the destination's folder, which the copy writes anyway, or, where the
// caller may not make a file there, into the source's.
Sameness ProbeFolders(int src, int dst) {
  const Sameness made_in_destination = Probe(dst, src);
  if (made_in_destination != Sameness::kUnknown) return made_in_destination;
  const int error = errno;
  const Sameness made_in_source = Probe(src, dst);
  if (made_in_source == Sameness::kUnknown) errno = error;
  return made_in_source;
}

Sameness CompareFolders(const ParentFolder& src, const ParentFolder& dst) {
  if (!src.ok() || !dst.ok()) return Sameness::kUnknown;
  struct stat ss;
  struct stat ds;
  if (fstatat(src.fd(), "", &ss, AT_EMPTY_PATH) != 0 ||
      fstatat(dst.fd(), "", &ds, AT_EMPTY_PATH) != 0) {
    return Sameness::kUnknown;
  }
  if (ss.st_dev == ds.st_dev && ss.st_ino == ds.st_ino) return Sameness::kSame;
  return ProbeFolders(src.fd(), dst.fd());
}

// Returns whether the folder `dir` lists an entry spelt exactly `name`: kUnknown when it cannot
// be read.
Sameness Lists(int dir, const char* name) {
  DirWalk walk =
      DirWalk::FromFd(UniqueFd(OpenRetrying(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!walk) return Sameness::kUnknown;
  while (const Qen_UtilsDirEntry* entry = walk.Next()) {
    if (strcmp(entry->name, name) == 0) return Sameness::kSame;
  }
  return Sameness::kDistinct;
}

// The path by which the open file `fd` was reached, with every link resolved, into `out`.
// False when the system cannot tell (no /proc, a file removed since).
bool ResolvedPath(int fd, const PathBuffer& out) {
  char link[32];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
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

// Whether the entry `src_base` and the destination `dst` of one folder are one file.
Sameness CompareInOneFolder(const char* src_base, const ParentFolder& dst) {
  const char* dst_base = dst.base();
  if (strcmp(src_base, dst_base) == 0) return Sameness::kSame;
  // Two spellings. Names of letters, digits and signs of ASCII that differ beyond case are two
  // files on every volume. Otherwise the destination was opened, or made, under its own
  // spelling: when the folder does not list it, the volume resolved it to an existing entry of
  // another spelling. With names equal but for case, or with other letters, whose case the
  // volume may fold by its own table, that entry is taken to be the source, so that no source is
  // ever copied onto.
  if (IsAscii(src_base) && IsAscii(dst_base) && strcasecmp(src_base, dst_base) != 0) {
    return Sameness::kDistinct;
  }
  switch (Lists(dst.fd(), dst_base)) {
    case Sameness::kSame:
      return Sameness::kDistinct;
    case Sameness::kDistinct:
      return Sameness::kSame;
    case Sameness::kUnknown:
      break;
  }
  return Sameness::kUnknown;
}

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

Sameness FolderWithin(int folder, int tree) {
  Level tree_level;
  if (!Describe(tree, &tree_level)) return Sameness::kUnknown;
  const bool view = MayBeView(folder) || MayBeView(tree);
  char name[80];
  if (view) {
    UniqueFd probe(MakeProbe(tree, name, sizeof(name)));
    if (!probe.ok()) return Sameness::kUnknown;
  }
  const Sameness within = WalkUp(folder, tree_level, view ? name : nullptr);
  if (view) (void)unlinkat(tree, name, 0);
  return within;
}

bool FolderPair::ViewInvolved(const OpenEnd& src, const OpenEnd& dst) {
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

Sameness FolderPair::Folders(const ParentFolder& src, const ParentFolder& dst) {
  struct stat st;
  if (!src.ok() || fstatat(src.fd(), "", &st, AT_EMPTY_PATH) != 0) return Sameness::kUnknown;
  if (!folders_known_ || folder_dev_ != st.st_dev || folder_ino_ != st.st_ino) {
    folders_ = CompareFolders(src, dst);
    folders_errno_ = errno;
    folders_known_ = true;
    folder_dev_ = st.st_dev;
    folder_ino_ = st.st_ino;
  }
  errno = folders_errno_;
  return folders_;
}

Sameness CompareEnds(const OpenEnd& src, const OpenEnd& dst, FolderPair* pair) {
  if (src.st->st_dev == dst.st->st_dev && src.st->st_ino == dst.st->st_ino) return Sameness::kSame;
  FolderPair local;
  if (pair == nullptr) pair = &local;
  // Local file systems give a file one device and inode, whatever name or mount reaches it.
  if (!pair->ViewInvolved(src, dst)) return Sameness::kDistinct;
  if (src.st->st_nlink > 1 && dst.st->st_nlink > 1) return CompareLinked(src, dst);
  // The source is compared where it really is: a link to it, here or in another folder, is
  // resolved by the open file's own path.
  PathBuffer resolved;
  const bool by_path = resolved && ResolvedPath(src.fd, resolved);
  const char* spelling = by_path ? resolved.get() : src.name;
  const ParentFolder src_folder(by_path ? AT_FDCWD : src.dir_fd, spelling);
  const ParentFolder dst_folder(dst.dir_fd, dst.name);
  const Sameness folders = pair->Folders(src_folder, dst_folder);
  if (folders != Sameness::kSame) return folders;
  return CompareInOneFolder(src_folder.base(), dst_folder);
}

}  // namespace qen
