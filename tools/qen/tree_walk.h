// The one tree walk of the tool (nftw, never following a link), and the count built on it of the
// entries below a directory that are not directories (how the demo checks that a move left none).
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

namespace qen_tool {

// The one tree walk of the tool: nftw over `root` and everything below it, never following a
// link (FTW_PHYS, plus `flags`, e.g. FTW_DEPTH for the entries of a directory before the
// directory). `visit` is given what nftw gives (the type is FTW_F, FTW_D, FTW_DNR, FTW_SL, FTW_NS,
// ...); a result other than 0 ends the walk with that result. Returns nftw's result (-1 when `root`
// cannot be looked at). One walk at a time per thread.
using TreeVisitor =
    std::function<int(const char* path, const struct stat& st, int type, int level)>;
int WalkTree(const std::string& root, int flags, const TreeVisitor& visit);

// Number of entries below `path` that are not directories (links count as entries and are not
// followed; a directory that cannot be read counts as one); 0 when `path` does not exist, 1 when it
// is no directory.
unsigned long long CountNonDirectories(const std::string& path);

}  // namespace qen_tool
