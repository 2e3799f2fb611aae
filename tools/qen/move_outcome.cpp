// The entries left below the source are walked; each is counted, and the first few are named
// with what the library said of it, what the merge's choice met, or what stands at both places.
#include "move_outcome.h"

#include <ftw.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "Qen_utils.h"
#include "file_probes.h"
#include "messages.h"
#include "move_count.h"
#include "quoting.h"
#include "tree_walk.h"

namespace qen_tool {
namespace {

// What stands at `path` (not followed), for a reason: "a file", "a symbolic link", "a FIFO", ...;
// null when nothing does.
const char* WhatIsAt(const std::string& path, struct stat* st) {
  if (lstat(path.c_str(), st) != 0) return nullptr;
  return S_ISREG(st->st_mode) ? "a file" : KindOf(st->st_mode);
}

// Why the move left the entry `rel` (below `src`, with `st` and nftw's `type`) behind, from what
// stands at the destination and at the source now.
std::string WhyLeft(const std::string& src, const std::string& dst, const std::string& rel,
                    const struct stat& st, int type) {
  if (type == FTW_DNR) return "a folder that cannot be read";
  struct stat at;
  if (S_ISDIR(st.st_mode)) {
    const std::string there = dst + "/" + rel;
    const char* what = WhatIsAt(there, &at);
    return Quoted(there) + " is " + (what != nullptr ? what : "not a folder") +
           " where the source has a folder";
  }
  // A directory of the source whose place at the destination holds something else.
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    std::string above = dst + "/" + rel.substr(0, slash);
    const char* what = WhatIsAt(above, &at);
    if (what == nullptr) break;
    if (!S_ISDIR(at.st_mode)) {
      return Quoted(above) + " is " + what + " where the source has a folder";
    }
  }
  const std::string there = dst + "/" + rel;
  const char* what = WhatIsAt(there, &at);
  if (what != nullptr && S_ISLNK(at.st_mode)) {
    return Quoted(there) + " is a symbolic link, which is never written through";
  }
  if (what != nullptr && !S_ISREG(at.st_mode)) return Quoted(there) + " is " + what;
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    if (stat((src + "/" + rel).c_str(), &target) != 0) return "a symbolic link that leads nowhere";
    return std::string("a symbolic link to ") +
           (S_ISREG(target.st_mode) ? "a file" : KindOf(target.st_mode));
  }
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file (") + KindOf(st.st_mode) + ")";
  return "its copy did not complete, or the source changed while it was copied (the same command "
         "tries it again)";
}

}  // namespace

std::string NotWrittenOver(const std::string& there) {
  return Quoted(there) +
         " stands there and was not written over (it appeared while the move ran), or the copy "
         "into it did not complete";
}

namespace {

// Entries the move left behind that are named in its message; the others are counted.
constexpr size_t kNamedLeft = 5;

// Why the move left the entry `rel` below `src` (`shown` in messages) behind: what the library
// said of it, what the choice met, or what stands at both places now.
std::string LeftBecause(const MergeChoice& choice, const std::string& src, const std::string& dst,
                        const std::string& rel, const struct stat& st, int type) {
  const std::string shown = src + (src.back() == '/' ? "" : "/") + rel;
  if (KeptAsChanged(shown)) {
    return "it changed after it was copied (another process wrote it), so it stays; the same "
           "command moves it";
  }
  std::string backup_failure = choice.BackupFailure(shown);
  if (!backup_failure.empty()) return backup_failure;
  if (choice.Exclusive(shown) && Exists(dst + "/" + rel)) return NotWrittenOver(dst + "/" + rel);
  return WhyLeft(src, dst, rel, st, type);
}

}  // namespace

int MoveOutcome(const Invocation& inv, const MergeChoice& choice) {
  const std::string& src = inv.args[0];
  const std::string& dst = inv.args[1];
  unsigned long long left = 0;
  std::vector<std::string> named;
  if (DirectoryError(src) != 0) {
    left = Exists(src) ? 1 : 0;
  } else {
    // "/." makes the walk start beyond `src` when that is a link to the directory.
    const std::string root = src + "/.";
    std::string clash;  // a directory of the source whose place at the destination holds a file
    WalkTree(root, 0, [&](const char* path, const struct stat& st, int type, int) {
      // An entry that cannot be looked at (FTW_NS) is passed over.
      if (type == FTW_NS) return 0;
      std::string rel = std::string(path).substr(std::min(strlen(path), root.size() + 1));
      std::string shown = src + (src.back() == '/' ? "" : "/") + rel;
      if (type == FTW_D) {
        // An empty directory (or one of directories only) that could not be merged is an entry
        // left.
        struct stat at;
        if (rel.empty() || (!clash.empty() && rel.compare(0, clash.size(), clash) == 0)) return 0;
        const std::string there = dst + "/" + rel;
        if (lstat(there.c_str(), &at) != 0 || S_ISDIR(at.st_mode)) return 0;
        clash = rel + "/";
        if (CountNonDirectories(path) != 0) return 0;
      } else if (choice.Kept(shown)) {
        return 0;
      }
      ++left;
      if (named.size() < kNamedLeft) {
        named.push_back(Quoted(shown) + ": " + LeftBecause(choice, src, dst, rel, st, type));
      }
      return 0;
    });
  }
  if (!Qen_UtilsCheckDir(dst.c_str())) {
    Complain(inv, Quoted(dst) + " is not a directory afterwards; the move did not happen");
    return kExitFailed;
  }
  if (left > 0) {
    Complain(inv, std::to_string(left) +
                      (left == 1 ? " entry was not moved and remains below "
                                 : " entries were not moved and remain below ") +
                      Quoted(src));
    for (const std::string& n : named) Complain(inv, "not moved: " + n);
    if (left > named.size()) {
      Complain(inv, "and " + std::to_string(left - named.size()) + " more not moved");
    }
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace qen_tool
