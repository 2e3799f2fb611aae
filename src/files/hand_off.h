// Handing a directory off to its new place, as the move does where the destination has no entry of
// that name: one rename without replacing, or, across file systems, a new directory for the merge.
#pragma once

#include "platform/unique_fd.h"

namespace qen {

// Where a directory goes: the entry `src_name` of `src_dir` is renamed to `dst_name` of `dst_dir`
// (AT_FDCWD with a caller's own paths, resolved as given), and, where it cannot be renamed, the
// new directory is made as `make_name` of the open directory `make_dir` (the directory that holds
// `dst_name`, and its last component).
struct HandOffEnds {
  int src_dir;
  const char* src_name;
  int dst_dir;
  const char* dst_name;
  int make_dir;
  const char* make_name;
};

enum class HandOff {
  kRenamed,  // the directory is in its new place, renamed whole
  kMade,     // a new, empty directory is made for it, to merge it into
  kExists,   // the destination name appeared meanwhile: merge into whatever is there now
  kStays,    // the directory stays where it is, and nothing was made
};

// Hands the directory `ends.src_name`, open as `tree`, off to the destination name, where nothing
// of that name was found. Within one file system that is one rename that never replaces what
// has appeared meanwhile (where the file system cannot rename so, a rename over an empty directory
// made for it first, which fails once anything is put into that directory). Across file systems
// the directory is made (mkdirat, `tree`'s permission bits, set again after the umask) and returned
// open in `made`, for the caller to merge `tree` into with the merge's own checks and flushes;
// with `flush_parent`, the new directory's entry is flushed to storage first (where the flush of a
// batch does not take the whole volume). With `check_within`, a directory that `make_dir` lies
// within (DirWithin), or for which that cannot be told, stays: merged into a directory made inside
// itself (one volume reached through a view of the other, say), it would copy its own output
// again and again until the path grew too long. A caller may leave that check out below a directory
// it made itself, since a new directory holds nothing.
HandOff HandOffDir(const HandOffEnds& ends, int tree, bool check_within, bool flush_parent,
                   UniqueFd* made);

enum class Within {
  kInside,   // the directory is the tree, or lies below it
  kOutside,  // the walk up reached the root without meeting the tree
  kUnknown,  // the walk cannot tell (errno says why where a call failed)
};

// Returns whether the directory `dir` is the directory `tree` or lies below it (kInside), by a walk
// up from `dir` to the root, also where `tree` is seen through a view of `dir`'s volume: then a
// probe file, made in `tree` (which the caller is about to move) and removed again, is looked up
// in `dir` and each directory above it. kOutside only where the walk reached the root without
// meeting `tree`, and every directory of the way that could be `tree` was on it. kUnknown when
// that cannot be told: no probe can be made in `tree`, a call of the walk failed (errno says
// why), or the walk left a mount that shows only a subdirectory of its file system (a bind mount
// of one), which `tree` may be above, where `tree` is on that device or a view is involved.
Within DirWithin(int dir, int tree);

}  // namespace qen
