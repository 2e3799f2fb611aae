// Emptying and removing a file: the one primitive that the removal, the copy and the move use.
#pragma once

namespace qen {

// Empties the entry `name` of the directory `dir_fd` (AT_FDCWD for a plain path) and removes
// it, logging "DeleteFile : ..." with `path` naming it. Only a regular file with a single link
// is emptied; a link, a FIFO, a directory or a multiply-linked file is removed untouched (its
// emptying result logged as -1). Returns 0 when the entry was removed, -1 otherwise.
int EmptyAndRemoveAt(int dir_fd, const char* name, const char* path);

}  // namespace qen
