// Each of the copy's failures has its message; the copy's lines are read newest first, and the
// first that tells a failure gives it.
#include "copy_failure.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "file_probes.h"
#include "library_lines.h"
#include "messages.h"
#include "quoting.h"
#include "terminal.h"

namespace qen_tool {
namespace {

// " (a FIFO)" and the like for what `path` names, a link followed; empty when that is not known.
std::string KindInParentheses(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
  const char* kind = KindOf(st.st_mode);
  return strcmp(kind, "not a regular file") == 0 ? "" : std::string(" (") + kind + ")";
}

}  // namespace

std::string CopyFailure(const std::string& src, const std::string& dst, int saved_errno) {
  std::vector<std::string> lines = RecentLogLines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string& line = *it;
    switch (CopyLineOf(line)) {
      case CopyLine::kOther:
        continue;
      case CopyLine::kSrcUnopened:
        return "cannot open " + Quoted(src) + " for reading: " + LibraryReason(saved_errno, line);
      case CopyLine::kDstUnopened: {
        struct stat st;
        if (lstat(dst.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
          return Quoted(dst) + " is a symbolic link; not written through";
        }
        return "cannot create regular file " + Quoted(dst) + ": " +
               LibraryReason(saved_errno, line);
      }
      case CopyLine::kSrcNotRegular:
        return "cannot copy " + Quoted(src) + ": not a regular file" + KindInParentheses(src);
      case CopyLine::kDstNotRegular:
        return "cannot copy to " + Quoted(dst) + ": not a regular file" + KindInParentheses(dst);
      case CopyLine::kUntold:
        return "cannot copy " + Quoted(src) + " to " + Quoted(dst) +
               ": cannot tell whether they are the same file (" + LibraryReason(saved_errno, line) +
               ")";
      case CopyLine::kRefused:
        return Quoted(src) + " and " + Quoted(dst) + " are the same file";
      case CopyLine::kInterrupted: {
        // Reading or writing stopped early: the error the library left says why.
        struct stat st;
        if (stat(src.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
          return "cannot copy " + Quoted(src) + ": " +
                 (S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file");
        }
        return "cannot copy " + Quoted(src) + " to " + Quoted(dst) + ": " +
               (saved_errno != 0 ? strerror(saved_errno) : Printable(line));
      }
    }
  }
  return "cannot copy " + Quoted(src) + " to " + Quoted(dst) + ": " +
         LibraryReason(saved_errno, "the library reported failure");
}

}  // namespace qen_tool
