// The cancellable copy in its internal form: both ends are entries of open directories, so that the
// move copies the very entry it listed into the very directory it opened.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "files/file_identity.h"
#include "files/same_file.h"
#include "platform/unique_fd.h"

namespace qen {

inline constexpr size_t kChunkSize = 131072;

// The chunk buffer, aligned to the page: the kernel copies into and out of a page-aligned buffer
// faster than into one 16 bytes past a page boundary, which is where the heap puts a zero-filled
// block of this size (bench/NOTES.md has the figure). The block is taken one page larger and the
// buffer starts at its first page boundary: an aligned allocation of this size is served by mapping
// fresh pages on every call, a plain one from the heap once the first has been given back. Empty
// when `wanted` is false or the heap refused.
class ChunkBuffer {
 public:
  explicit ChunkBuffer(bool wanted = true)
      : page_(static_cast<size_t>(getpagesize())),
        block_(wanted ? static_cast<char*>(malloc(kChunkSize + page_)) : nullptr) {}
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  ~ChunkBuffer() { free(block_); }

  char* get() {
    if (block_ == nullptr) return nullptr;
    const uintptr_t at = reinterpret_cast<uintptr_t>(block_);
    return block_ + ((page_ - at % page_) % page_);
  }
  explicit operator bool() const { return block_ != nullptr; }

 private:
  const size_t page_;
  char* const block_;
};

// What a copy that returned 0 read and wrote, for a caller that removes its source later (the
// move): the source as it was when the copy began, and whether it was still that file when the
// copy ended (else the copy may be torn); the destination as the copy left it, times included,
// when that could be told from the descriptor it wrote through and the copy did not remove it
// (see CopyOptions::remove_unfinished).
struct WrittenCopy {
  FileIdentity source;
  bool source_steady = false;
  FileIdentity copy;
  bool written = false;
  uint64_t bytes = 0;
};

// What a copy that succeeds does to put its destination on storage.
enum class CopyFlush {
  kNone,      // nothing (Qen_UtilsCopyFile; a move onto a volume without storage)
  kNow,       // flushes it (fdatasync) before closing it; a failed flush fails the copy (EINVAL
              // and EROFS, which mean the file system cannot flush, count as done)
  kByCaller,  // only starts its writeback: the caller flushes it later, with many others
  kByVolume,  // the caller flushes it later with the whole volume (syncfs); only a large file's
              // writeback is started here (from kEarlyWritebackBytes on), a small one's by the
              // caller's take_written, or else by that flush
};

// From this size on, a copy flushed with its volume starts its own writeback: the writeback of
// a file this large costs little beside its copy, and the data is on its way while the next is
// copied.
inline constexpr uint64_t kEarlyWritebackBytes = uint64_t{1} << 20;

struct CopyOptions {
  CopyFlush flush = CopyFlush::kNone;
  // Where set, a copy written whole (WrittenCopy::written) hands its destination's descriptor to
  // `take_written(take_written_context, ...)` instead of closing it (CopyHelper::Written).
  void (*take_written)(void* context, UniqueFd copy) = nullptr;
  void* take_written_context = nullptr;
  // A chunk buffer (ChunkBuffer) that the caller lends to the copy, so that a move of many files
  // takes one buffer, not one per file (the heap hands a block of this size out by mapping fresh
  // pages each time). The copy needs one only where the kernel refuses to copy for it. Null: the
  // copy then takes its own.
  char* chunk_buffer = nullptr;
  // The destination is created by the copy (O_EXCL): a file, link or anything else that stands
  // at its name fails the copy, unopened and untouched.
  bool exclusive = false;
  // The caller keeps its source whenever the copy is not whole, or its source changed while it
  // was read (the move): a destination that the copy made is then removed, while its name is
  // still the file written and before any other copy could read it, so that no part of a file
  // is left under a real name. Nothing is logged for it. Without: what was written stays, as
  // Qen_UtilsCopyFile leaves it.
  bool remove_unfinished = false;
  // Asked, where the source's status at the copy's end is not what it was at its start, whether
  // the caller's own doing explains that (the move's removal of another name of the file moves
  // its change time and link count): `name` is the source's entry in its directory. Null: no.
  bool (*own_change)(void* context, const char* name, const FileIdentity& copied) = nullptr;
  void* own_change_context = nullptr;
};

// One end of a copy.
struct CopyEnd {
  int dir_fd;        // the directory that holds it; AT_FDCWD when `name` is a plain path
  const char* name;  // its name in that directory
  const char* path;  // its path, for messages and for the time carry-over
};

// Copies `src` to `dst` exactly as Qen_UtilsCopyFile does. The source is opened following a
// link, the destination never through a link at `dst.name`; only regular files are read and
// written. The source is locked shared while it is read and the destination exclusively while it
// is written (flock, without waiting), so that no copy reads a file that another is writing: a
// new destination is made with the sticky bit as a mark until its lock is held, and an empty
// source with that mark is refused as a locked one is. `pair`, when given, carries what is known
// of the two directories from one file to the next (see DirPair); `written`, when given, gets what
// a copy that returns 0 read and wrote. Returns 0 when the destination holds exactly the bytes read
// from the source (a copy made, with remove_unfinished, of a source that changed while it was
// read is removed; `written` says so).
int CopyFileAt(const CopyEnd& src, const CopyEnd& dst, int* cancel, const CopyOptions& options,
               DirPair* pair = nullptr, WrittenCopy* written = nullptr);

// The line for a copy at `path` that could not be put on storage, or is no longer the file
// written (errno `error`): the copy's own and the move's, whose source then stays.
void LogUnflushed(const char* path, int error);

}  // namespace qen
