// How many files the library has removed so far, read from its log lines: the move logs nothing
// else per file, and qen mv's counter and Ctrl-C message are built on this count.
#pragma once

#include <stdint.h>

#include <string>

namespace qen_tool {

// Looks at one line the library logged (every line goes through here, printed or not).
void CountRemoval(const char* message);

// Files the library has emptied and removed so far, less the removals that failed. The move
// removes each source file this way once it is copied.
uint64_t RemovedFileCount();

// Has `observer` told, from any thread, of each file the library removes from now on (the path
// its line names), until it is called again with null.
void WatchRemovals(void (*observer)(void* context, const std::string& path), void* context);

// Whether the library kept the source file `path` because it changed after it was copied
// ("Move : src = %s changed since it was copied, kept").
bool KeptAsChanged(const std::string& path);

}  // namespace qen_tool
