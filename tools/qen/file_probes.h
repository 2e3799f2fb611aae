// Looks at what a path names without changing it: its size, whether something stands there, what
// kind of entry it is, why it does not open as a directory, and how far a copy of this process
// has written into it.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <string>

namespace qen_tool {

// Size in bytes of what `path` names, a link followed; 0 when it cannot be looked at.
uint64_t SizeOf(const std::string& path);

// The file offset of a descriptor of this process that is open for writing on the regular file
// at `path` (the same device and inode), from /proc/self/fdinfo: how far a copy into it has
// written. False when there is no such descriptor.
bool WriteOffsetOf(const std::string& path, uint64_t* offset);

// True when something, a dangling link included, stands at `path`.
bool Exists(const std::string& path);

// What a path names, for "not a regular file" messages: "a FIFO", "a socket", ...
const char* KindOf(mode_t mode);

// Why `path` does not open as a directory: the error number, or 0 when it does open.
int DirectoryError(const std::string& path);

}  // namespace qen_tool
