// The one directory walker of the tree operations (removal, move, mirror), the path join, and
// the checks and opens of a caller's own path that the listing, the file size and the tree
// operations share.
//
// A level owns an open directory descriptor and its stream. Children are opened relative to
// that descriptor without following links, and callers do their file work relative to fd();
// joined paths are for messages and for the path-length rule only, never re-resolved.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "Qen_utils.h"
#include "platform/buffers.h"
#include "platform/unique_fd.h"

namespace qen {

// Joins `name` below `base` into `out` ("%s%s" when name starts with '/' or base ends in '/',
// else "%s/%s"), cut to 4,096 characters. Returns false when the joined path has 4,096
// characters or more: the platform refuses such a path (ENAMETOOLONG), so it names nothing that
// a tree operation may reach, even by descriptor.
bool JoinPath(PathBuffer& out, const char* base, const char* name);

// Copies the name of `ent` into `entry` whole and terminated (zero-filling the rest of the
// entry's record length) and sets its type from d_type. Only for DT_UNKNOWN does it ask the
// file system, with one status call relative to `dir_fd` that does not follow a link.
void FillDirEntry(BorrowedFd dir_fd, const struct dirent* ent, Qen_UtilsDirEntry* entry);

// False, with errno as the platform would set it (EFAULT, ENOENT), for a null or an empty path:
// neither names anything, and neither reaches a system call.
bool NamesSomething(const char* path);

// Opens `path` read-only as a directory, close-on-exec, following a link at `path` itself
// (a caller's own top path may be a link). -1 with errno on failure.
int OpenDirectoryPath(const char* path);

// Opens the child directory `name` of the open directory `dir_fd` read-only and close-on-exec,
// never through a link: a link, a file or a missing entry does not open. Empty, with errno, on
// failure. The walk's children, and the destination directories below a caller's own path, are
// opened so.
UniqueFd OpenChildDir(BorrowedFd dir_fd, const char* name);

// True when the open directory `dir_fd` is the file system root (same device and inode as "/").
// Tree operations refuse to work on it, as rm --preserve-root does.
bool IsSystemRoot(BorrowedFd dir_fd);

// The directory that holds the entry `name` of `dir_fd` (AT_FDCWD for a plain path), and the
// entry's last component: `dir_fd` itself for a name without '/', else the leading part of
// `name`, resolved as the caller's path (links followed) and opened as a path (O_PATH).
class ParentDir {
 public:
  ParentDir(BorrowedFd dir_fd, const char* name);
  ParentDir(const ParentDir&) = delete;
  ParentDir& operator=(const ParentDir&) = delete;

  // False when the leading part does not open (errno tells why).
  bool ok() const { return fd_ != -1; }
  int fd() const { return fd_; }
  const char* base() const { return base_; }

 private:
  UniqueFd owned_;
  int fd_;
  const char* base_;
};

class DirWalk {
 public:
  // The caller's top path; a link there is followed.
  static DirWalk OpenPath(const char* path);
  // The child `name` of the directory `parent_fd`; a link is never followed.
  static DirWalk OpenChild(BorrowedFd parent_fd, const char* name);
  // Takes over an open directory descriptor.
  static DirWalk FromFd(UniqueFd fd);

  DirWalk() = default;
  DirWalk(DirWalk&&) = default;
  DirWalk& operator=(DirWalk&&) = default;

  explicit operator bool() const { return static_cast<bool>(dir_) && static_cast<bool>(entry_); }
  int fd() const { return dir_.fd(); }

  // The next entry other than "." and "..", or null at the end of the directory (or on a read
  // error). The record is this walk's own and is overwritten by the next call.
  const Qen_UtilsDirEntry* Next();

  // True when the stream itself reported the entry that Next() gave last as a regular file
  // (DT_REG); false for every other type, DT_UNKNOWN included.
  bool KnownRegular() const { return d_type_ == DT_REG; }
  // The type the stream reported for that entry (a DT_ value; DT_UNKNOWN where it gave none).
  unsigned char Type() const { return d_type_; }

  // Device and inode of the directory itself.
  bool Stat(struct stat* st) const;

  // Closes the stream early (the object is then empty).
  void Close() { dir_.reset(); }

 private:
  UniqueDir dir_;
  HeapBuffer<sizeof(Qen_UtilsDirEntry)> entry_;
  unsigned char d_type_ = DT_UNKNOWN;
};

}  // namespace qen
