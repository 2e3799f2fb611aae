// Whether the two ends of a copy are one file, also where device and inode are no identity:
// two views of one volume (a FUSE view such as /storage/<volume> over /mnt/media_rw/<volume>),
// or a FUSE volume that numbers each spelling of a name on its own (exfat-fuse: "a" and "A").
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "files/dir_walk.h"
#include "platform/unique_fd.h"

namespace qen {

// One end of a copy: the open file and its status, and where it was found (the entry `name` of
// the directory `dir_fd`; AT_FDCWD with a plain path).
struct OpenEnd {
  int dir_fd;
  const char* name;
  int fd;
  const struct stat* st;
};

enum class Sameness {
  kDistinct,  // writing the destination cannot change the source
  kSame,      // the destination is the source, or another name of it
  kUnknown,   // a view is involved and the check could not be made (errno tells why)
};

// What is known of one pair of directories: kept by a caller that copies many files between the
// same two open directories (a level of the move), so that the costly checks run once per pair.
// Only valid for as long as both directory descriptors stay open.
class DirPair {
 public:
  DirPair() = default;
  DirPair(const DirPair&) = delete;
  DirPair& operator=(const DirPair&) = delete;

 private:
  friend Sameness CompareEnds(const OpenEnd& src, const OpenEnd& dst, DirPair* pair);

  // Whether a view file system holds either end (known once per pair of devices).
  bool ViewInvolved(const OpenEnd& src, const OpenEnd& dst);
  // Whether the source's directory `src` and the destination's directory `dst` are one, known once
  // for each source directory (errno set as the check left it).
  Sameness Dirs(const ParentDir& src, const ParentDir& dst);

  // Whether a view file system is involved, for files on the devices noted.
  bool view_known_ = false;
  dev_t src_dev_ = 0;
  dev_t dst_dev_ = 0;
  bool view_ = false;
  // Whether the two directories are one (only asked when a view is involved), for the source
  // directory of the device and inode noted.
  Sameness dirs_ = Sameness::kUnknown;
  dev_t dir_dev_ = 0;
  ino_t dir_ino_ = 0;
  bool dirs_known_ = false;
  int dirs_errno_ = 0;
};

// Makes a new, uniquely named empty file in the directory `dir`, its name in `name` (`size`
// bytes): the probe that the check below, and DirWithin (files/hand_off.h), look up elsewhere and
// then remove. Returns its descriptor, or -1 with errno when none can be made there.
int MakeProbe(int dir, char* name, size_t size);

// Returns whether `src` and `dst` are one file. Where device and inode are an identity
// (files/fs_kind.h) they decide, at the cost of one fstatfs (two when the ends are on different
// devices). Where a view file system is involved, the two directories are compared by a probe: a
// new, uniquely named file is made in the destination's directory, looked up in the source's and
// removed again. The directories being one, equal names are one file, and so is a destination
// spelling that its directory does not list (a case-insensitive volume resolved it to an existing
// entry).
Sameness CompareEnds(const OpenEnd& src, const OpenEnd& dst, DirPair* pair);

}  // namespace qen
