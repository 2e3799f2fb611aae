// The tree move in its internal form, with the one knob the exported recursiveMove fixes.
#pragma once

namespace qen {

struct MoveOptions {
  // Flush each copied file to its storage before its source is removed. recursiveMove always
  // does; only the benchmark turns it off, to measure what it costs.
  bool sync_destination = true;
};

// Moves the contents of the directory `src` into the directory `dst`, or hands `src` whole to
// `mv -T -- src dst` when `dst` does not exist. A source that does not open as a directory, or
// that is the file system root, and a destination that exists but does not open as a
// directory, are left alone. Below the two caller's paths both trees are walked by descriptor.
// Nothing is returned or logged here; the copy and the removal log what they do.
void MoveTree(const char* src, const char* dst, const MoveOptions& options);

}  // namespace qen
