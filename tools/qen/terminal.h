// Where the library's log lines go while the tool runs, and the one status line (progress bar,
// move counter) that stays at the bottom of a terminal under them.
#pragma once

#include <string>
#include <vector>

namespace qen_tool {

// Installs the tool's logger through liblog's hook. Every line the library writes is counted
// (move_count.h) and shown to the watcher (when one is set), then printed by liblog's own stderr
// logger when `print` (the status line is cleared first and redrawn after), else dropped, or
// collected while a capture is open.
void InstallLogSink(bool print);

// Called with every line the library logs, printed or not, on the thread that logged it, before
// the line is printed; null for none. A watcher must not log.
using LogWatcher = void (*)(const std::string& line);
void WatchLogLines(LogWatcher watcher);

// The library's last lines (up to 32, printed or not, -q or not) since ForgetLogLines(): where a
// failure's reason is looked for.
void ForgetLogLines();
std::vector<std::string> RecentLogLines();

// While a capture is open, log lines are collected instead of printed.
void BeginLogCapture();
std::vector<std::string> EndLogCapture();

// True when standard error is a terminal: the only place a status line is drawn.
bool StderrIsTerminal();
// Columns of the terminal on standard error (80 when unknown).
int TerminalColumns();

// Draws `text` as the status line (replacing the one shown), only on a terminal.
void ShowStatus(const std::string& text);
// Ends the status line: `keep` leaves its last text on screen as an ordinary line, else it is
// erased. Nothing happens when none is shown.
void EndStatus(bool keep);

// Ends the tool from any thread, whatever the others are doing: a status line on screen is
// redrawn as `last_status` and kept, `message` is printed on a line of its own, and the process
// exits with `status` without running destructors or atexit handlers.
[[noreturn]] void ExitWithMessage(const std::string& last_status, const std::string& message,
                                  int status);

}  // namespace qen_tool
