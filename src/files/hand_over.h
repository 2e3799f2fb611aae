// Handing a directory whole to its new place, as the move does where the destination has no
// entry of that name: one rename relative to the two open directories, or mv.
#pragma once

#include "files/same_file.h"

namespace qen {

// Runs `mv -T -- src dst` and waits until it has ended; its exit status is not examined. -T makes
// `dst` the new name itself, never a directory to move into, so that a link or directory that
// appears there after the check cannot redirect the move. `dirs`, when given, are two
// directories that reach mv as descriptors 3 and 4.
void RunMv(const char* src, const char* dst, const int* dirs = nullptr);

// Moves the directory `name` of the open directory `src_fd` to the same name in the open
// directory `dst_fd`, where nothing of that name was found. Within one file system that is one
// rename relative to the two directories, which never replaces an entry that has appeared
// meanwhile. Across file systems mv copies it, given paths through the two directories'
// descriptors in its own process, so that no directory or link swapped in on the way can
// redirect it; a directory that `dst_fd` lies within (DirWithin), or for which that cannot be
// told, stays where it is.
void HandOverDir(int src_fd, int dst_fd, const char* name);

// Returns whether the directory `dir` is the directory `tree` or lies below it (kSame), by a walk
// up from `dir` to the root, also where `tree` is seen through a view of `dir`'s volume: then a
// probe file, made in `tree` (which the caller is about to move) and removed again, is looked up
// in `dir` and each directory above it. kDistinct only where the walk reached the root without
// meeting `tree`, and every directory of the way that could be `tree` was on it. kUnknown when
// that cannot be told: no probe can be made in `tree`, a call of the walk failed (errno says
// why), or the walk left a mount that shows only a subdirectory of its file system (a bind mount
// of one), which `tree` may be above, where `tree` is on that device or a view is involved.
Sameness DirWithin(int dir, int tree);

}  // namespace qen
