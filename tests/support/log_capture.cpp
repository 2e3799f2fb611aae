/*
 * Routes liblog's messages into a list that exists only while a LogCapture does. The constructor
 * creates the list before installing the logger, and the destructor takes them down in reverse.
 * g_mutex guards the list, since messages may come from any thread.
 */
#include "support/log_capture.h"

#include <android/log.h>

#include <mutex>

namespace qen_test {
namespace {

std::mutex g_mutex;
std::vector<LogLine>* g_lines = nullptr;

void CaptureLogger(const struct __android_logger_data* data, const char* message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // A call already under way when the capture ends may get here after the list is gone; its
  // message is dropped.
  if (g_lines == nullptr) return;
  g_lines->push_back({data->priority, data->tag != nullptr ? data->tag : "", message,
                      std::chrono::steady_clock::now()});
}

}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines = new std::vector<LogLine>();
  }
  // Outside g_mutex: liblog calls the logger with its own lock held, which then takes g_mutex.
  __android_log_set_logger(CaptureLogger);
}

LogCapture::~LogCapture() {
  __android_log_set_logger(__android_log_stderr_logger);
  std::lock_guard<std::mutex> lock(g_mutex);
  delete g_lines;
  g_lines = nullptr;
}

std::vector<LogLine> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Returns a copy made under the lock, so callers can walk it while logging goes on.
  return *g_lines;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> messages;
  for (const LogLine& line : Lines()) messages.push_back(line.message);
  return messages;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines->clear();
}

}  // namespace qen_test
