// The cancellable copy in its internal form: the source is resolved relative to an open
// directory, so that the move copies the very entry it listed.
#pragma once

namespace qen {

struct CopyOptions {
  // Flush the destination to its storage (fdatasync) before closing it; a failed flush fails the
  // copy (EINVAL and EROFS, which mean the file system cannot flush, count as done).
  bool sync_destination = false;
};

// Copies the entry `src_name` of directory `src_dir_fd` (AT_FDCWD with a plain path) to
// `dst_path`, exactly as Qen_UtilsCopyFile does; `src_path` names the source in messages and in
// the time carry-over. Returns 0 when the destination holds exactly the source's bytes.
int CopyFileAt(int src_dir_fd, const char* src_name, const char* src_path, const char* dst_path,
               int* cancel, const CopyOptions& options);

}  // namespace qen
