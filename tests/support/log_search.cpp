#include "support/log_search.h"

#include <algorithm>

namespace qen_test {

std::vector<std::string> WithPrefix(const std::vector<std::string>& lines,
                                    const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qen_test
