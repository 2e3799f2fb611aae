// The tree move in its internal form, with the one knob the exported recursiveMove fixes.
#pragma once

namespace qen {

struct MoveOptions {
  // Flush each copied file to its storage before its source is removed. recursiveMove always
  // does; only the benchmark turns it off, to measure what it costs.
  bool sync_destination = true;
  // The flush of a whole volume that a batch of copies uses in place of one flush per copy
  // (files/batch_finisher.h). Null: as files/fs_kind.h says for the destination's file system.
  // Set, it is used on any file system (the power-cut test, whose file system records it as a
  // flush of every file).
  int (*flush_volume)(int fd) = nullptr;
};

// Moves the contents of the directory `src` into the directory `dst`, or hands `src` whole to
// `mv -T -- src dst` when `dst` does not exist. A source that does not open as a directory, or
// that is the file system root, and a destination that exists but does not open as a
// directory, are left alone. Below the two caller's paths both trees are walked by descriptor.
// Nothing is returned or logged here; the copy and the removal log what they do.
void MoveTree(const char* src, const char* dst, const MoveOptions& options);

}  // namespace qen
