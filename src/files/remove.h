// Emptying and removing a file: the one primitive that the removal, the copy and the move use.
#pragma once

#include <limits.h>
#include <sys/stat.h>

#include "files/file_identity.h"
#include "platform/unique_fd.h"

namespace qen {

class OwnUnlinks;
class SourceWatch;

enum class RemoveOrder {
  // Empty, then remove: a failed removal leaves the file emptied.
  kEmptyFirst,
  // Remove the name, then empty the data through a descriptor opened before. A name that cannot
  // be removed is not emptied, and an interruption at any moment leaves the file whole under its
  // name or gone: never an empty file under the name of one whose only whole copy is elsewhere.
  kNameFirst,
};

// What the walk that found an entry knows of its type.
enum class KnownType {
  // Nothing (a plain path, or DT_UNKNOWN): the type is checked before the open, so that nothing
  // but a regular file is opened, and again on the descriptor.
  kUnknown,
  // The directory stream reported a regular file (DT_REG): only the descriptor is checked. An
  // entry swapped for something else since the listing is still never emptied, and the open
  // (without following a link, non-blocking) can neither follow a link nor wait on a FIFO.
  kRegular,
};

// Empties the entry `name` of the directory `dir_fd` (AT_FDCWD for a plain path) and removes
// it, logging "DeleteFile : ..." with `path` naming it. Only a regular file with a single link
// is emptied; a link, a FIFO, a directory or a multiply-linked file is removed untouched (its
// emptying result logged as -1). Returns 0 when the entry was removed, -1 otherwise. Both
// orders write the same lines in the same order.
int EmptyAndRemoveAt(BorrowedFd dir_fd, const char* name, const char* path,
                     RemoveOrder order = RemoveOrder::kEmptyFirst,
                     KnownType type = KnownType::kUnknown);

// Empties and removes the file open at `fd`, found as the entry `name` of `dir_fd`, with the same
// lines as EmptyAndRemoveAt. Only while that entry is still the open file (same device and inode)
// is anything done: a file put in its place, or reached by a swapped directory, is never touched,
// nor is one renamed over the name while it goes (it goes by way of an aside name, see
// files/remove_aside.h). Returns 0 when the entry was removed, -1 otherwise.
int EmptyAndRemoveOpenedAt(BorrowedFd dir_fd, const char* name, const char* path, BorrowedFd fd);

// What a move's removal of its copied sources asks besides the file's status, where it has it:
// the watch on their directory, set before their copies, the move's own removals of other names of
// the same files, whether this thread may take leases (it blocks SIGIO), and whether opening a
// file of their directory for writing would copy it (WritingCopiesUp).
struct SourceChecks {
  SourceWatch* watch = nullptr;
  OwnUnlinks* own = nullptr;
  bool may_lease = false;
  bool writing_copies_up = false;
  // Where removals already checked may still be in flight on another thread: waits until they
  // are done (null: none ever are).
  void (*wait_until_idle)(void*) = nullptr;
  void* wait_until_idle_arg = nullptr;
};

// Whether opening a file of the directory `dir_fd` for writing would copy it: an overlay copies a
// file of its lower layer up, data and all, to give it a writer.
bool WritingCopiesUp(BorrowedFd dir_fd);

// Removes the source `name` of `dir_fd` (named `path`) of a copy that read `copied`, name first,
// with the lines of EmptyAndRemoveAt, only while it is still that file, unchanged, and no other
// open file has it: looked at through a read-only descriptor (which copies nothing up from an
// overlay's lower layer), under a write lease where one is offered (else no lock of another's
// may cover it), just before its name goes aside, and under the aside name before that is
// unlinked (files/remove_aside.h). A source that was saved anew, appended to, rewritten or
// replaced since, that the watch saw touched, or that another process has open, mapped or
// locked is kept, with one line that names it. A name of a multiply-linked file goes without a
// lease or lock, since its data stays with the other names. A link is removed untouched where the
// walk listed one (`listed_regular` false; the copy read its target), and kept where a regular
// file was listed. Returns 0 when the entry was removed.
int RemoveCopiedSource(BorrowedFd dir_fd, const char* name, const char* path,
                       const FileIdentity& copied, bool listed_regular,
                       const SourceChecks& checks = SourceChecks());

// RemoveCopiedSource in its two stages, for a caller that finishes removals on another thread:
// the first checks the source and takes its name aside, logging nothing; the second, given what
// the first left, unlinks the aside name, empties the file, and writes every line of the
// removal. Between the two, the file is under its aside name, held open (and leased) by `fd`.
struct PendingRemoval {
  enum class Step {
    kKept,        // kept: its one line is all that is left
    kFailed,      // could not be looked at: nothing removed
    kNotRemoved,  // checked, but its name could not be removed
    kRemoved,     // its name is gone (no aside name could be had): the data is left
    kAside,       // under its aside name: the unlink and the data are left
  };
  Step step = Step::kKept;
  UniqueFd fd;
  struct stat st;
  bool writable = false;
  bool opened = false;
  bool leased = false;
  char aside[NAME_MAX + 1];
};
void PrepareSourceRemoval(BorrowedFd dir_fd, const char* name, const FileIdentity& copied,
                          bool listed_regular, const SourceChecks& checks, PendingRemoval* out);
int CompleteSourceRemoval(BorrowedFd dir_fd, const char* name, const char* path,
                          PendingRemoval* pending, OwnUnlinks* own);
// Takes the name of the source `name` that PrepareSourceRemoval left aside (kAside) away at once,
// on the calling thread: the unlink that CompleteSourceRemoval would make, after the same look at
// the lease; CompleteSourceRemoval then empties and logs it as ever. Any other step is left as
// it is. For a thread that prepares removals faster than another completes them.
void UnlinkPendingAside(BorrowedFd dir_fd, const char* name, PendingRemoval* pending);

// The line for a source that is kept because it is no longer the file that was copied.
void LogKeptSource(const char* path);

}  // namespace qen
