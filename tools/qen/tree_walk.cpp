// The tool's tree walk over nftw, and the count of what a move left, built on it.
#include "tree_walk.h"

#include <ftw.h>

#include "file_probes.h"

namespace qen_tool {
namespace {

// nftw's callback takes no argument of the caller's: the walk in progress on this thread.
thread_local const TreeVisitor* t_visitor = nullptr;

int VisitEntry(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  return (*t_visitor)(path, *st, type, ftw->level);
}

// Directories nftw keeps open at once, as it goes down.
constexpr int kOpenFolders = 16;

}  // namespace

int WalkTree(const std::string& root, int flags, const TreeVisitor& visit) {
  const TreeVisitor* outer = t_visitor;
  t_visitor = &visit;
  int rc = nftw(root.c_str(), VisitEntry, kOpenFolders, flags | FTW_PHYS);
  t_visitor = outer;
  return rc;
}

unsigned long long CountNonDirectories(const std::string& path) {
  if (DirectoryError(path) != 0) return Exists(path) ? 1 : 0;
  // `path` itself may be a link to the directory to count in: "/." makes the walk start beyond it.
  unsigned long long count = 0;
  WalkTree(path + "/.", 0, [&count](const char*, const struct stat&, int type, int) {
    // A directory that cannot be read counts as left behind; an entry that cannot be looked at
    // (FTW_NS) is passed over.
    if (type != FTW_D && type != FTW_NS) ++count;
    return 0;
  });
  return count;
}

}  // namespace qen_tool
