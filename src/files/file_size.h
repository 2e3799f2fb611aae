// Opening and measuring a file the way Qen_UtilsGetFileSize64Bits does (the copy measures its
// source so).
#pragma once

#include <stdint.h>

#include "platform/unique_fd.h"

namespace qen {

// Opens the entry `name` of the directory `dir_fd` (AT_FDCWD for a plain path) read-only,
// non-blocking and close-on-exec, so that a FIFO can hang neither the open nor a read. -1 with
// errno on failure.
int OpenReadOnlyAt(BorrowedFd dir_fd, const char* name);

// Opens the entry as OpenReadOnlyAt does and seeks to its end. 0 when it cannot be opened; all
// bits set when the seek fails (a FIFO, say).
uint64_t MeasureFileAt(BorrowedFd dir_fd, const char* name);

// Measures the file open at `fd` (opened as OpenReadOnlyAt does, at offset 0) as MeasureFileAt
// does, and leaves it at offset 0 again.
uint64_t MeasureOpenFile(BorrowedFd fd);

}  // namespace qen
