// Runs the qen tool as a separate program, as a person would: with its output captured through
// pipes, or as the foreground job of a pseudo-terminal that the test reads and types into.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace qen_test {

using Strings = std::vector<std::string>;

// The tool built beside the tests: <build>/tools/qen/qen.
std::string QenPath();

struct QenOutcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// How the tool is started, beyond its arguments.
struct QenOptions {
  std::string cwd;    // the working folder, when not empty
  std::string input;  // standard input (else /dev/null)
  int umask = -1;     // the umask, when not negative
};

// Runs qen with `args`; standard output and error captured.
QenOutcome RunQen(const Strings& args, const QenOptions& options = QenOptions());

struct TerminalRun {
  int status = -1;
  std::string screen;  // everything the tool wrote to the terminal ("\n" arrives as "\r\n")
  std::string typed;   // everything typed into it
};

// Runs qen as the foreground job of a new pseudo-terminal of `columns` columns. After each read,
// `type` (when given) is shown the screen so far and returns what to type now ("" for nothing;
// "\x03" is Ctrl-C).
TerminalRun RunQenInTerminal(const Strings& args, const QenOptions& options, int columns,
                             const std::function<std::string(const std::string&)>& type = {});

// The frames of the status line: what follows each "\r\033[K", the last one without its "\r\n".
Strings StatusFrames(const std::string& screen);

}  // namespace qen_test

#define QEN_REQUIRE_QEN()                                                 \
  do {                                                                    \
    if (access(::qen_test::QenPath().c_str(), X_OK) != 0)                 \
      GTEST_SKIP() << "the qen tool is not built (QEN_BUILD_TOOLS=OFF): " \
                   << ::qen_test::QenPath();                              \
  } while (0)
