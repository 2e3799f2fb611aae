// A subcommand's messages on standard error, and the reason of a failure read from the library's
// recent lines (terminal.h keeps them).
#include "messages.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "quoting.h"
#include "terminal.h"

namespace qen_tool {
namespace {

// Error numbers the library puts in its lines: "..., errno = N" and "fail to get freesapce = N".
bool ErrnoInLine(const std::string& line, int* err) {
  static const char* const kMarkers[] = {"errno = ", "fail to get freesapce = "};
  for (const char* marker : kMarkers) {
    size_t at = line.rfind(marker);
    if (at == std::string::npos) continue;
    const char* digits = line.c_str() + at + strlen(marker);
    char* end = nullptr;
    long value = strtol(digits, &end, 10);
    if (end != digits && value > 0 && value < 4096) {
      *err = static_cast<int>(value);
      return true;
    }
  }
  return false;
}

}  // namespace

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

}  // namespace qen_tool
