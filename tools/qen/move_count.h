// How many files the library has removed so far, read from its log lines: the move logs nothing
// else per file, and qen mv's counter and Ctrl-C message are built on this count.
#pragma once

#include <stdint.h>

namespace qen_tool {

// Looks at one line the library logged (every line goes through here, printed or not).
void CountRemoval(const char* message);

// Files the library has emptied and removed so far, less the removals that failed. The move
// removes each source file this way once it is copied.
uint64_t RemovedFileCount();

}  // namespace qen_tool
