// The tool's logger and status line. One mutex orders everything written to standard error, so
// that a log line from the library never lands in the middle of a progress bar.
#include "terminal.h"

#include <android/log.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "move_count.h"

namespace qen_tool {
namespace {

std::mutex g_mutex;
bool g_print = false;
std::atomic<LogWatcher> g_watcher{nullptr};
bool g_capturing = false;
std::vector<std::string> g_captured;
std::string g_status;              // the status line on screen, empty when none
std::deque<std::string> g_recent;  // the last lines, for the reason of a failure
constexpr size_t kRecentLines = 32;

// While a status line is shown the terminal echoes nothing typed: a Ctrl-C echoed as "^C" at the
// end of a full-width line would wrap and leave a stale frame above the tool's last line, and
// keys typed ahead would cut into the frame. The terminal's own settings come back when the
// status line ends (before a question of -i, say), and at exit.
struct termios g_saved_termios;
bool g_echo_changed = false;

void RestoreEchoLocked() {
  if (!g_echo_changed) return;
  (void)tcsetattr(STDERR_FILENO, TCSANOW, &g_saved_termios);
  g_echo_changed = false;
}

void RestoreEchoAtExit() {
  std::lock_guard<std::mutex> lock(g_mutex);
  RestoreEchoLocked();
}

void QuietControlEchoLocked() {
  static bool registered = false;
  struct termios t;
  if (g_echo_changed || tcgetattr(STDERR_FILENO, &t) != 0 || (t.c_lflag & ECHO) == 0) return;
  g_saved_termios = t;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOCTL);
  if (tcsetattr(STDERR_FILENO, TCSANOW, &t) != 0) return;
  g_echo_changed = true;
  if (!registered) registered = atexit(RestoreEchoAtExit) == 0;
}

void EraseStatusLocked() {
  if (!g_status.empty()) fputs("\r\033[K", stderr);
}

void DrawStatusLocked() {
  if (!g_status.empty()) {
    fputs("\r\033[K", stderr);
    fputs(g_status.c_str(), stderr);
    fflush(stderr);
  }
}

void Sink(const struct __android_logger_data* data, const char* message) {
  // The library may still look at errno after it logged; printing must not change it.
  int saved_errno = errno;
  CountRemoval(message);
  std::string line(message);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  LogWatcher watcher = g_watcher.load();
  if (watcher != nullptr) watcher(line);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_recent.push_back(line);
  if (g_recent.size() > kRecentLines) g_recent.pop_front();
  if (g_capturing) {
    g_captured.push_back(line);
  } else if (g_print) {
    EraseStatusLocked();
    __android_log_stderr_logger(data, message);
    DrawStatusLocked();
  }
  errno = saved_errno;
}

}  // namespace

void InstallLogSink(bool print) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_print = print;
  }
  __android_log_set_logger(Sink);
}

void WatchLogLines(LogWatcher watcher) { g_watcher.store(watcher); }

void ForgetLogLines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_recent.clear();
}

std::vector<std::string> RecentLogLines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return std::vector<std::string>(g_recent.begin(), g_recent.end());
}

void BeginLogCapture() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_captured.clear();
  g_capturing = true;
}

std::vector<std::string> EndLogCapture() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_capturing = false;
  std::vector<std::string> lines;
  lines.swap(g_captured);
  return lines;
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

int TerminalColumns() {
  struct winsize ws = {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void ShowStatus(const std::string& text) {
  if (!StderrIsTerminal()) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  QuietControlEchoLocked();
  g_status = text.empty() ? " " : text;
  DrawStatusLocked();
}

void EndStatus(bool keep) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_status.empty()) return;
  if (keep) {
    fputs("\n", stderr);
  } else {
    EraseStatusLocked();
  }
  fflush(stderr);
  g_status.clear();
  RestoreEchoLocked();
}

void ExitWithMessage(const std::string& last_status, const std::string& message, int status) {
  // The lock is never given back: no log line or status can follow the message.
  g_mutex.lock();
  if (!g_status.empty()) {
    fputs("\r\033[K", stderr);
    fputs(last_status.c_str(), stderr);
    fputs("\n", stderr);
  }
  fputs(message.c_str(), stderr);
  fputs("\n", stderr);
  fflush(stderr);
  RestoreEchoLocked();
  _exit(status);
}

}  // namespace qen_tool
