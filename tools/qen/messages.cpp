// A subcommand's messages on standard error, and the reason of a failure read from the library's
// recent lines (terminal.h keeps them).
#include "messages.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "library_lines.h"
#include "quoting.h"
#include "terminal.h"

namespace qen_tool {

void Complain(const Invocation& inv, const std::string& message) {
  fprintf(stderr, "qen %s: %s\n", inv.name.c_str(), message.c_str());
}

std::string LibraryReason(int saved_errno, const std::string& fallback) {
  std::vector<std::string> lines = RecentLogLines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    int err = 0;
    if (ErrnoInLine(*it, &err)) return strerror(err);
  }
  if (saved_errno != 0) return strerror(saved_errno);
  if (!lines.empty() && !lines.back().empty()) return Printable(lines.back());
  return fallback;
}

void PrintArrow(const std::string& from, const std::string& to) {
  printf("%s -> %s\n", Quoted(from).c_str(), Quoted(to).c_str());
  fflush(stdout);
}

}  // namespace qen_tool
