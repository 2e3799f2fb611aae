// Why the library's copy of a file failed, told as coreutils tells it, from the copy's last
// lines (library_lines.h reads them) and the error it left.
#pragma once

#include <string>

namespace qen_tool {

// The reason of a failed copy of `src` to `dst`: which side it could not open and why, coreutils'
// way, or the error it left (`saved_errno`).
std::string CopyFailure(const std::string& src, const std::string& dst, int saved_errno);

}  // namespace qen_tool
