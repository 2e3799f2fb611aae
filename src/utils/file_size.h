// Measuring a file the way Qen_UtilsGetFileSize64Bits does; shared with the copy.
#pragma once

#include <stdint.h>

namespace qen {

// Opens `path` read-only (non-blocking), notes the offset, seeks to the end and back. 0 when it
// cannot be opened; all bits set when the seek to the end fails (a FIFO, say).
uint64_t MeasureFile(const char* path);

}  // namespace qen
