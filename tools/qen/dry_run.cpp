// The dry runs of qen mv and qen mirror: the same walk in name order as a person reads it, each
// line what the real run would do to one entry.
#include "dry_run.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "file_probes.h"
#include "path_names.h"
#include "quoting.h"

namespace qen_tool {

// What the rules do with the file `src` whose namesake `dst` stands there (`there`): the words of
// a dry run.
std::string DryRunChoice(const MergeRules& rules, const std::string& src, const std::string& dst,
                         const struct stat& there) {
  if (S_ISLNK(there.st_mode)) {
    return "would leave " + Quoted(src) + ": " + Quoted(dst) +
           " is a symbolic link, which is never written through";
  }
  if (!S_ISREG(there.st_mode)) {
    return "would leave " + Quoted(src) + ": " + Quoted(dst) + " is " + KindOf(there.st_mode);
  }
  if (rules.no_clobber) return "would keep " + Quoted(src) + ": " + Quoted(dst) + " exists";
  struct stat st;
  if (rules.update && (stat(src.c_str(), &st) != 0 || st.st_mtim.tv_sec < there.st_mtim.tv_sec ||
                       (st.st_mtim.tv_sec == there.st_mtim.tv_sec &&
                        st.st_mtim.tv_nsec <= there.st_mtim.tv_nsec))) {
    return "would keep " + Quoted(src) + ": " + Quoted(dst) + " is not older";
  }
  std::string line = (rules.interactive ? "would ask whether to replace " : "would replace ") +
                     Quoted(dst) + " by " + Quoted(src);
  if (rules.backup) line += " (the old one kept as " + Quoted(dst + "~") + ")";
  return line;
}

// qen mv --dry-run of the directory `src` into the directory `dst`: what the merge would do, entry
// by entry, in name order, on standard output.
void DryRunMerge(const MergeRules& rules, const std::string& src, const std::string& dst) {
  std::vector<std::string> names;
  if (!SortedNames(src, &names)) {
    printf("would leave %s: %s\n", Quoted(src).c_str(), strerror(errno));
    return;
  }
  for (const std::string& name : names) {
    const std::string from = Below(src, name);
    const std::string to = Below(dst, name);
    struct stat entry;
    struct stat there;
    if (lstat(from.c_str(), &entry) != 0) continue;
    const bool stands = lstat(to.c_str(), &there) == 0;
    if (S_ISDIR(entry.st_mode)) {
      if (!stands) {
        printf("would move %s -> %s (the folder whole)\n", Quoted(from).c_str(),
               Quoted(to).c_str());
      } else if (S_ISDIR(there.st_mode)) {
        DryRunMerge(rules, from, to);
      } else {
        printf("would leave %s: %s is %s where the source has a folder\n", Quoted(from).c_str(),
               Quoted(to).c_str(), KindOf(there.st_mode));
      }
    } else if (stands) {
      printf("%s\n", DryRunChoice(rules, from, to, there).c_str());
    } else {
      printf("would move %s -> %s\n", Quoted(from).c_str(), Quoted(to).c_str());
    }
  }
}

// qen mirror --dry-run: the directories below `src` that would be made below `dst`, parents first.
void DryRunMirror(bool hidden, const std::string& src, const std::string& dst) {
  if (!IsDirectory(dst)) printf("would make %s\n", Quoted(dst).c_str());
  std::vector<std::string> names;
  if (!SortedNames(src, &names)) return;
  for (const std::string& name : names) {
    const std::string from = Below(src, name);
    struct stat st;
    if (lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (name[0] == '.' && !hidden) {
      printf("would leave out %s (hidden; --hidden takes it in)\n", Quoted(from).c_str());
      continue;
    }
    DryRunMirror(hidden, from, Below(dst, name));
  }
}

}  // namespace qen_tool
