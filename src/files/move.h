// The tree move in its internal form, with the one knob the exported recursiveMove fixes.
#pragma once

namespace qen {

// What becomes of one file of a move, as MoveOptions::choose decides it.
enum class CopyChoice {
  kCopy,          // copied, over a file of that name at the destination too
  kKeep,          // left at the source; the destination is not touched
  kCopyIfAbsent,  // copied into a file that the copy creates (O_EXCL): one that stands there,
                  // however late it came, is never written, and the source then stays
};

struct MoveOptions {
  // Flush each copied file to its storage before its source is removed. recursiveMove always
  // does; only the benchmark turns it off, to measure what it costs.
  bool flush_copies = true;
  // The flush of a whole volume that a batch of copies uses in place of one flush per copy
  // (files/batch_finisher.h). Null: as files/fs_kind.h says for the destination's file system.
  // Set, it is used on any file system (the power-cut test, whose file system records it as a
  // flush of every file).
  int (*flush_volume)(int fd) = nullptr;
  // Asked before each file is copied, with the open destination directory, the file's name there
  // and both paths (for messages); the caller may look at what stands there, or move it aside.
  // Null: every file is copied, over a file of that name too. The qen tool's -n, -i, -b and -u.
  CopyChoice (*choose)(void* context, int dst_dir_fd, const char* name, const char* src_path,
                       const char* dst_path) = nullptr;
  void* choose_context = nullptr;
};

// Moves the contents of the directory `src` into the directory `dst`. Where `dst` does not exist,
// `src` is renamed to it (one rename that replaces nothing; a `src` that is a link to a directory
// is renamed as the link), or, on another file system, `dst` is made with `src`'s permission bits,
// `src` merged into it, and `src` removed if it is empty then; the same holds for every directory
// below that the destination lacks. Across file systems a `src` that is a link to a directory has
// that directory's contents merged into the new `dst`; the link, and the directory emptied, stay. A
// source that does not open as a directory, or that is the file system root, and a destination
// that exists but does not open as a directory, are left alone. Below the two caller's paths
// both trees are walked by descriptor. No other program is run. The calling thread cannot be
// cancelled (pthread_cancel) during the call; its own state is restored before it returns.
// Nothing is returned or logged here; the copy and the removal log what they do.
void MoveTree(const char* src, const char* dst, const MoveOptions& options);

// Moves the one file `src` to the path `dst` (the new name itself, never a directory to move into)
// as the merge moves each of its files: copied from the entry of `src`'s directory into `dst`'s
// directory, never through a link at `dst`, flushed, checked, and only then its source removed.
// Nothing is returned or logged here; the copy and the removal log what they do.
void MoveOneFile(const char* src, const char* dst, const MoveOptions& options);

}  // namespace qen
