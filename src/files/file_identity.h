// What a file was when the library read or wrote it: the status that a later step compares on the
// descriptor it acts through, so that a file saved, appended to, cut or replaced meanwhile (even
// by one that the freed inode number was given to) is never taken for the one seen.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "platform/unique_fd.h"

namespace qen {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {};
  struct timespec ctime = {};

  static FileIdentity Of(const struct stat& st) {
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }

  // True when `st` is this file, unchanged: every write, cut, rename or change of its links or
  // mode moves its change time.
  bool Matches(const struct stat& st) const {
    return st.st_dev == dev && st.st_ino == ino && st.st_size == size && Same(st.st_mtim, mtime) &&
           Same(st.st_ctim, ctime);
  }

 private:
  static bool Same(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }
};

// The status of the entry `name` of `dir_fd` ("" with AT_EMPTY_PATH in `flags`: of `dir_fd`
// itself) as the file system holds it now, not as a cache in front of it remembers it: a FUSE
// view (a volume's /storage) may otherwise answer with what it saw before another process changed
// the file through the raw mount. Only the fields that a FileIdentity and the library's type and
// link checks read are filled. False with errno when the status cannot be had.
bool StatNow(BorrowedFd dir_fd, const char* name, int flags, struct stat* st);

// StatNow of the open file `fd`.
inline bool StatNow(BorrowedFd fd, struct stat* st) { return StatNow(fd, "", AT_EMPTY_PATH, st); }

}  // namespace qen
