// The directory chain maker behind Qen_UtilsMakeDir, for the library's own callers (the mirror
// makes its destination with it), so that none of them goes through an exported entry point.
#pragma once

namespace qen {

// Makes the directory `path` with every missing parent, each component made and opened relative
// to the one before it. Results as Qen_UtilsMakeDir: 0 when the whole chain exists as
// directories, -2 when the file system has no space, -1 otherwise.
int MakeDir(const char* path);

}  // namespace qen
