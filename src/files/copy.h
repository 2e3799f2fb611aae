// The cancellable copy in its internal form: both ends are entries of open folders, so that the
// move copies the very entry it listed into the very folder it opened.
#pragma once

#include "files/same_file.h"
#include "platform/unique_fd.h"

namespace qen {

struct CopyOptions {
  // Flush the destination to its storage (fdatasync) before closing it; a failed flush fails the
  // copy (EINVAL and EROFS, which mean the file system cannot flush, count as done).
  bool sync_destination = false;
  // When set, a copy that succeeds starts its destination's writeback and hands the open
  // destination over here instead of closing it, so that the caller can flush many copies
  // together (sync_destination is then not looked at).
  UniqueFd* keep_destination = nullptr;
};

// One end of a copy.
struct CopyEnd {
  int dir_fd;        // the folder that holds it; AT_FDCWD when `name` is a plain path
  const char* name;  // its name in that folder
  const char* path;  // its path, for messages and for the time carry-over
};

// Copies `src` to `dst` exactly as Qen_UtilsCopyFile does. The source is opened following a
// link, the destination never through a link at `dst.name`; only regular files are read and
// written. `pair`, when given, carries what is known of the two folders from one file to the
// next (see FolderPair). Returns 0 when the destination holds exactly the source's bytes.
int CopyFileAt(const CopyEnd& src, const CopyEnd& dst, int* cancel, const CopyOptions& options,
               FolderPair* pair = nullptr);

}  // namespace qen
