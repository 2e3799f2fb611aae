// File-system kinds: one table from a file system's type (statfs f_type) to each decision the
// library takes on it.
#pragma once

#include <stdint.h>

#include "platform/unique_fd.h"

namespace qen {

struct FsKind {
  // Device and inode identify a file there: the file system shows only its own files, under
  // numbers of its own, so a file on another device is another file. False wherever the type may
  // be a view of another file system's files (FUSE, sdcardfs, overlayfs, network file systems,
  // and every type the table does not know): there the same-file check makes its probe.
  bool identity;
  // A batch of copies is flushed by one flush of the volume (syncfs), which there commits every
  // name and writes every file's data to storage and flushes the device's cache. False: each
  // copy is flushed on its own, then their directory.
  bool volume_flush;
  // Files there are kept on storage. False on memory file systems (tmpfs, ramfs), where a flush
  // reaches nothing and a batch's copies and directories are not flushed at all.
  bool storage;
};

// The kind of the file system of type `type` (statfs f_type; only its low 32 bits are read, so
// that a type sign-extended by a 32-bit f_type reads the same). Unknown types get neither of the
// first two, and are taken to have storage.
FsKind FsKindOf(uint64_t type);

// The kind of the file system that holds the open file `fd`; that of an unknown type when
// fstatfs fails.
FsKind FsKindOfFile(BorrowedFd fd);

}  // namespace qen
