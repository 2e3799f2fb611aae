// Whether any other open file holds a source the move is about to remove: a write lease, which
// the kernel grants only while no other descriptor or mapping of the file exists and which holds
// off every open for as long as it is held, and, where no lease can be had, the record locks.
#pragma once

#include "platform/unique_fd.h"

namespace qen {

enum class LeaseResult {
  kTaken,       // held: no other open file has it, and none can open it until it is released
  kInUse,       // another open file (a reader, a writer, a mapping) has it: the source must stay
  kNotOffered,  // no lease there (not the owner, a file system without leases): fall back
};

// Takes a write lease of the regular file open (read-only) at `fd`. A break of it (another
// process opening the file meanwhile) is signalled to the calling thread alone, which must block
// SIGIO for as long as the lease may be held; the opener waits until it is released.
LeaseResult TakeWriteLease(BorrowedFd fd);

// Whether another open of the file waits for the lease held at `fd` to be given up.
bool LeaseBroken(BorrowedFd fd);

// Gives the lease at `fd` up.
void ReleaseLease(BorrowedFd fd);

// Whether a record lock of another open file (POSIX, F_SETLK, or open-file-description,
// F_OFD_SETLK) covers any byte of the file open at `fd`. False where the file system cannot say.
bool RecordLockedByOther(BorrowedFd fd);

// Whether the calling thread blocks SIGIO, as a thread that takes leases must.
bool ThreadBlocksSigio();

}  // namespace qen
