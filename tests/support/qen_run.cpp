// The qen tool run as a program: captured through pipes, or in a pseudo-terminal.
#include "support/qen_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/temp_dir.h"

namespace qen_test {
namespace {

// What runs before the tool's own path: the emulator of a cross build (qen.launcher beside the
// tool, one argument a line), or nothing.
const Strings& Launcher() {
  static const Strings launcher = [] {
    Strings words;
    std::string text = ReadFile(QenPath() + ".launcher");
    if (text == "<missing>") return words;
    size_t start = 0;
    // Only text that ends in a newline becomes a word, and blank lines are skipped: "a\n\n-b\n"
    // gives "a" and "-b".
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      if (end > start) words.push_back(text.substr(start, end - start));
    }
    return words;
  }();
  return launcher;
}

}  // namespace

// Drops two components from the running test's own path: /b/tests/t becomes /b, which gives
// /b/tools/qen/qen. readlink adds no terminating zero, hence the string built from its length. If
// the link cannot be read, the bare name "qen" is returned.
std::string QenPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "qen";
  std::string path(self, static_cast<size_t>(n));
  path = path.substr(0, path.rfind('/'));
  path = path.substr(0, path.rfind('/'));
  return path + "/tools/qen/qen";
}

// The returned pointers point into the strings of store, so store must outlive the argv and stay
// unchanged while it is in use. What store held before is replaced.
std::vector<char*> QenArgv(const Strings& args, Strings* store) {
  *store = Launcher();
  store->push_back(QenPath());
  store->insert(store->end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : *store) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return argv;
}

int ExitStatus(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Changes the calling process itself, so it belongs between fork and exec, where only the child is
// affected. A working directory that cannot be entered ends the child with 126, distinct from the
// 127 its callers use for a failed exec.
void PrepareChild(const RunOptions& options) {
  if (!options.tmpdir.empty()) setenv("TMPDIR", options.tmpdir.c_str(), 1);
  for (const std::string& e : options.env) {
    // Only the first equals sign splits, so "A=b=c" sets A to "b=c".
    size_t eq = e.find('=');
    setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  if (options.umask >= 0) umask(static_cast<mode_t>(options.umask));
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
}

Outcome Qen(const Strings& args, const RunOptions& options) {
  Strings store;
  QenArgv(args, &store);
  return RunProgram(store, options);
}

Outcome RunProgram(const Strings& program, const RunOptions& options) {
  Strings store = program;
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  int out_pipe[2];
  int err_pipe[2];
  int in_pipe[2];
  Outcome o;
  // Close-on-exec keeps the pipe ends out of the program, while the copies dup2 makes on
  // descriptors 0 to 2 do not inherit the flag and survive the exec. When a pipe cannot be made,
  // the outcome keeps its status of -1.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0) {
    return o;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    if (!options.stdout_path.empty()) {
      int fd = open(options.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) _exit(126);
      dup2(fd, STDOUT_FILENO);
    }
    dup2(err_pipe[1], STDERR_FILENO);
    if (options.input.empty()) {
      int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      dup2(null_fd, STDIN_FILENO);
    } else {
      dup2(in_pipe[0], STDIN_FILENO);
    }
    // Comes after the redirections, since a later dup2 onto standard output would open it again.
    if (options.close_stdout) close(STDOUT_FILENO);
    PrepareChild(options);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must drop its copies of the write ends, or the reads below would never see the end
  // of the output.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (!options.input.empty()) {
    ssize_t ignored = write(in_pipe[1], options.input.data(), options.input.size());
    (void)ignored;
  }
  close(in_pipe[1]);
  // Both pipes are polled together: reading one to its end first could hang, with the child
  // blocked on the other once that is full.
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores a negative descriptor, so a finished pipe drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  o.status = ExitStatus(ws);
  return o;
}

Outcome Qen(const Strings& args, const std::string& tmpdir) {
  RunOptions options;
  options.tmpdir = tmpdir;
  return Qen(args, options);
}

pid_t StartQen(const Strings& args, const RunOptions& options, int out_fd, int err_fd) {
  Strings store;
  std::vector<char*> argv = QenArgv(args, &store);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null_fd, STDIN_FILENO);
    dup2(out_fd >= 0 ? out_fd : null_fd, STDOUT_FILENO);
    dup2(err_fd >= 0 ? err_fd : null_fd, STDERR_FILENO);
    PrepareChild(options);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int WaitStatus(pid_t pid) {
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  return ws;
}

size_t Lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

bool Drain(int fd, std::string* screen, int wait_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  // A timeout or an interrupted poll counts as nothing new yet, not as the end.
  if (poll(&p, 1, wait_ms) <= 0) return true;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof(buf));
  if (n <= 0) return false;  // EIO once the child has closed its side of a terminal
  screen->append(buf, static_cast<size_t>(n));
  return true;
}

// Alternates short reads with typing until the terminal closes or 120 seconds pass, then reaps the
// child. A failed fork leaves the status at -1.
TerminalOutcome TypeInTerminal(const Strings& args, const RunOptions& options, int columns,
                               const std::function<std::string(const std::string&)>& type) {
  TerminalOutcome o;
  Strings store;
  std::vector<char*> argv = QenArgv(args, &store);
  struct winsize ws = {};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = 24;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return o;
  if (pid == 0) {
    PrepareChild(options);
    execv(argv[0], argv.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Drain(master, &o.screen, 5)) break;
    if (!type) continue;
    // Asked even when the 5 ms wait brought nothing new, so the callback can see the same screen
    // again and must itself remember what it has already typed.
    const std::string keys = type(o.screen);
    if (!keys.empty() &&
        write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size())) {
      o.typed += keys;
      if (keys.find('\x03') != std::string::npos) o.interrupted = true;
    }
  }
  // A child still running at the deadline is killed so that the wait below returns; it then
  // reports 128 + 9 = 137.
  if (std::chrono::steady_clock::now() >= deadline) kill(pid, SIGKILL);
  int ws_status = 0;
  while (waitpid(pid, &ws_status, 0) < 0 && errno == EINTR) {
  }
  close(master);
  o.status = ExitStatus(ws_status);
  return o;
}

TerminalOutcome InTerminal(const Strings& args, const RunOptions& options, int columns,
                           const std::function<bool(const std::string&)>& interrupt) {
  // An empty predicate would throw when called from the callback; passing nullptr makes the loop
  // only read.
  if (!interrupt) return TypeInTerminal(args, options, columns, nullptr);
  bool typed = false;
  return TypeInTerminal(args, options, columns, [&](const std::string& screen) {
    if (typed || !interrupt(screen)) return std::string();
    typed = true;
    return std::string("\x03");
  });
}

// Text before the first clear sequence belongs to no frame, and empty frames are dropped. Writing
// C for that sequence, "xCabCCcd\r\nend" gives "ab" and "cd".
Strings StatusFrames(const std::string& screen) {
  Strings frames;
  const std::string clear = "\r\033[K";
  for (size_t at = screen.find(clear); at != std::string::npos;) {
    size_t next = screen.find(clear, at + clear.size());
    std::string frame =
        screen.substr(at + clear.size(),
                      next == std::string::npos ? std::string::npos : next - at - clear.size());
    size_t end = frame.find("\r\n");
    if (end != std::string::npos) frame.resize(end);
    if (!frame.empty()) frames.push_back(frame);
    at = next;
  }
  return frames;
}

std::string Expand(std::string text, const std::string& root) {
  // The version comes from the CMake cache of the build the test runs in and is read once; a
  // missing key gives a visible marker instead.
  static const std::string version = [] {
    std::string cache = QenPath();
    cache = cache.substr(0, cache.rfind("/tools/qen/qen")) + "/CMakeCache.txt";
    std::string values = ReadFile(cache);
    const std::string key = "CMAKE_PROJECT_VERSION:STATIC=";
    size_t at = values.find(key);
    if (at == std::string::npos) return std::string("<no version in CMakeCache.txt>");
    at += key.size();
    return values.substr(at, values.find('\n', at) - at);
  }();
  // The search starts over after each replacement, so root must not itself contain "$T".
  for (size_t at; (at = text.find("$T")) != std::string::npos;) text.replace(at, 2, root);
  for (size_t at; (at = text.find("$V")) != std::string::npos;) text.replace(at, 2, version);
  return text;
}

Strings Expand(const Strings& words, const std::string& root) {
  Strings out;
  for (const std::string& w : words) out.push_back(Expand(w, root));
  return out;
}

}  // namespace qen_test
