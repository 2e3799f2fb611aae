// What qen rm tells about a tree removal, read from the library's lines as they come: a line for
// each entry removed (-v), and, when the tree stays, each entry that is the cause of it (one
// that could not be removed or read, not the directories above it that stayed only because of it).
#pragma once

#include <string>

#include "qen.h"

namespace qen_tool {

// Watches the library's lines while one Qen_UtilsDeleteDirEx runs (terminal.h's watcher); not
// reentrant, one at a time.
class RemovalReport {
 public:
  // `verbose`: "removed 'P'" and "removed directory 'D'" on standard output as each goes.
  RemovalReport(const Invocation& inv, bool verbose);
  ~RemovalReport();
  RemovalReport(const RemovalReport&) = delete;
  RemovalReport& operator=(const RemovalReport&) = delete;

  // Whether an entry below the directory asked for was told as a cause ("cannot remove ...").
  bool told_below() const;
};

// Why the entry `path` could not be removed, as far as can be seen now without touching it: the
// error number of its directory's permissions (EACCES, EROFS), EPERM in a sticky directory of
// another owner, ENOTEMPTY for a directory that still holds entries; 0 when none of these.
int RemovalError(const std::string& path);

}  // namespace qen_tool
