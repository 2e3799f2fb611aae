// Searches of the lines a LogCapture took (support/log_capture.h).
#pragma once

#include <string>
#include <vector>

namespace qen_test {

// The lines that begin with `prefix`, sorted.
std::vector<std::string> WithPrefix(const std::vector<std::string>& lines,
                                    const std::string& prefix);

}  // namespace qen_test
