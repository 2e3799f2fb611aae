// Captures the library's log messages through liblog's own logger hook.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qen_test {

struct LogLine {
  int priority;
  std::string tag;
  std::string message;
  std::chrono::steady_clock::time_point at;  // when the library logged it
};

// While alive, every message sent to liblog is recorded (from any thread) instead of printed.
// Only one capture may be alive at a time; the destructor restores liblog's stderr logger.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const;
  // The message texts alone, in order.
  std::vector<std::string> Messages() const;
  void Clear();
};

}  // namespace qen_test
