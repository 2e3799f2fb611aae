// The status of a file as its file system holds it now.
#include "files/file_identity.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace qen {

bool StatNow(BorrowedFd dir_fd, const char* name, int flags, struct stat* st) {
  struct statx sx;
  if (statx(dir_fd.get(), name, flags | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) != 0) {
    // A kernel without statx: the cached status is all there is.
    return errno == ENOSYS && fstatat(dir_fd.get(), name, st, flags) == 0;
  }
  memset(st, 0, sizeof(*st));
  st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->st_ino = static_cast<ino_t>(sx.stx_ino);
  st->st_mode = sx.stx_mode;
  st->st_nlink = sx.stx_nlink;
  st->st_uid = sx.stx_uid;
  st->st_gid = sx.stx_gid;
  st->st_size = static_cast<off_t>(sx.stx_size);
  st->st_mtim = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
  st->st_ctim = {static_cast<time_t>(sx.stx_ctime.tv_sec), static_cast<long>(sx.stx_ctime.tv_nsec)};
  return true;
}

}  // namespace qen
