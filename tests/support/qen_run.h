// Runs the qen tool as a separate program, the way a person or a script does: with its output
// captured, or as the foreground job of a pseudo-terminal, with the environment, working directory
// and umask a case asks for.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace qen_test {

using Strings = std::vector<std::string>;

// The tool is built beside the tests: <build>/tests/<test>, <build>/tools/qen/qen.
std::string QenPath();

// The program to exec and its arguments for the tool with `args`: the emulator of a cross build
// first when there is one. The strings live in `store`.
std::vector<char*> QenArgv(const Strings& args, Strings* store);

// The exit status of a wait status, or 128 + the signal that ended the process.
int ExitStatus(int wait_status);

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// How the tool is started, beyond its arguments.
struct RunOptions {
  std::string tmpdir;         // becomes $TMPDIR
  std::string cwd;            // the working directory, when not empty
  std::string stdout_path;    // standard output goes to this file (e.g. /dev/full), not captured
  int umask = -1;             // the umask, when not negative
  Strings env;                // "NAME=value", added to the environment
  bool close_stdout = false;  // standard output closed, as ">&-" does
  std::string input;          // standard input (else /dev/null); small enough to fit a pipe
};

// In the child, before the exec: the environment, umask and working directory of `options`.
void PrepareChild(const RunOptions& options);

// Runs the program `argv` (argv[0] its path), standard output and error captured (standard
// input is `options.input`).
Outcome RunProgram(const Strings& argv, const RunOptions& options);

// Runs qen with `args`, as RunProgram does.
Outcome Qen(const Strings& args, const RunOptions& options);
// The same; `tmpdir` becomes $TMPDIR.
Outcome Qen(const Strings& args, const std::string& tmpdir = "");

// Starts qen with `args` in the background and returns its process id (-1 when it could not be
// started): standard output on `out_fd` and standard error on `err_fd` (-1 for /dev/null, as
// standard input is), with the environment, umask and working directory of `options`. For a test
// that reads the tool's output while it runs and acts on it (a reader that goes away, a signal).
pid_t StartQen(const Strings& args, const RunOptions& options, int out_fd, int err_fd);

// Waits for the child `pid` to end, across interrupted waits; its wait status.
int WaitStatus(pid_t pid);

// Newlines in `text`.
size_t Lines(const std::string& text);

// Reads what `fd` gives within `wait_ms`, appending to `screen`. False at its end.
bool Drain(int fd, std::string* screen, int wait_ms);

struct TerminalOutcome {
  int status = -1;
  std::string screen;  // everything the tool wrote to the terminal ("\n" arrives as "\r\n")
  bool interrupted = false;
  std::string typed;  // everything typed into it
};

// Runs qen as the foreground job of a new pseudo-terminal of `columns` columns. After each read
// `interrupt` (when given) is asked, with what the terminal shows so far, whether to type Ctrl-C
// now; it is typed once at most.
TerminalOutcome InTerminal(const Strings& args, const RunOptions& options, int columns,
                           const std::function<bool(const std::string&)>& interrupt = nullptr);

// The same, typing: after each read `type` is shown the screen so far and returns what to type
// now ("" for nothing; "\x03" is Ctrl-C).
TerminalOutcome TypeInTerminal(const Strings& args, const RunOptions& options, int columns,
                               const std::function<std::string(const std::string&)>& type);

// The frames of a status line on `screen`: what follows each "\r\033[K", the last one without
// its "\r\n".
Strings StatusFrames(const std::string& screen);

// "$T" in `text` stands for `root` (a test's own directory), "$V" for the library's version.
std::string Expand(std::string text, const std::string& root);
Strings Expand(const Strings& words, const std::string& root);

}  // namespace qen_test

#define QEN_REQUIRE_TOOL()                                                \
  do {                                                                    \
    if (access(::qen_test::QenPath().c_str(), X_OK) != 0)                 \
      GTEST_SKIP() << "the qen tool is not built (QEN_BUILD_TOOLS=OFF): " \
                   << ::qen_test::QenPath();                              \
  } while (0)
