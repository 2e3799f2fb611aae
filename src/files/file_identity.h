// What a file was when the library read or wrote it: the status that a later step compares on the
// descriptor it acts through, so that a file saved, appended to, cut or replaced meanwhile (even
// by one that the freed inode number was given to) is never taken for the one seen.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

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

}  // namespace qen
