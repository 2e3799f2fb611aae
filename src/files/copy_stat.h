// The carry-over of a copy's access and modification times to the same file under a volume's raw
// mount (/storage/... to /mnt/media_rw/...), which the copy does after every copy.
#pragma once

#include "platform/unique_fd.h"

namespace qen {

// __QEN_CopyStat with the source resolved relative to `src_dir_fd` (its own times when it is a
// link). The times go only to a raw path that fits whole and climbs nowhere: a cut path, or one
// with "." or "..", may name another file than the copy's. `utimensat_flags` is 0 to follow a
// link at the raw path, AT_SYMLINK_NOFOLLOW to stamp the link itself.
void CopyStatAt(BorrowedFd src_dir_fd, const char* src_name, const char* dst, int utimensat_flags);

}  // namespace qen
