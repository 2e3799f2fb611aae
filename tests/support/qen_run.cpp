// The runs of the qen tool: fork, exec (through the emulator of a cross build, named in
// qen.launcher beside the tool), and the reading of what it writes.
#include "support/qen_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/temp_dir.h"

namespace qen_test {
namespace {

const Strings& Launcher() {
  static const Strings launcher = [] {
    Strings words;
    std::string text = ReadFile(QenPath() + ".launcher");
    if (text == "<missing>") return words;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      if (end > start) words.push_back(text.substr(start, end - start));
    }
    return words;
  }();
  return launcher;
}

std::vector<char*> Argv(const Strings& args, Strings* store) {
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

void Prepare(const QenOptions& options) {
  if (options.umask >= 0) umask(static_cast<mode_t>(options.umask));
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
}

int Wait(pid_t pid) {
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  return ExitStatus(ws);
}

}  // namespace

std::string QenPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "qen";
  std::string path(self, static_cast<size_t>(n));
  path = path.substr(0, path.rfind('/'));
  path = path.substr(0, path.rfind('/'));
  return path + "/tools/qen/qen";
}

QenOutcome RunQen(const Strings& args, const QenOptions& options) {
  Strings store;
  std::vector<char*> argv = Argv(args, &store);
  int out_pipe[2];
  int err_pipe[2];
  int in_pipe[2];
  QenOutcome o;
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0) {
    return o;
  }
  pid_t pid = fork();
  if (pid < 0) return o;
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    dup2(in_pipe[0], STDIN_FILENO);
    Prepare(options);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  // The input is small: it fits the pipe whole.
  if (!options.input.empty()) {
    ssize_t ignored = write(in_pipe[1], options.input.data(), options.input.size());
    (void)ignored;
  }
  close(in_pipe[1]);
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
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  o.status = Wait(pid);
  return o;
}

TerminalRun RunQenInTerminal(const Strings& args, const QenOptions& options, int columns,
                             const std::function<std::string(const std::string&)>& type) {
  TerminalRun o;
  Strings store;
  std::vector<char*> argv = Argv(args, &store);
  struct winsize ws = {};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = 24;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return o;
  if (pid == 0) {
    Prepare(options);
    execv(argv[0], argv.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 5) > 0) {
      char buf[4096];
      ssize_t n = read(master, buf, sizeof(buf));
      if (n <= 0) break;  // EIO once the child has closed its side
      o.screen.append(buf, static_cast<size_t>(n));
    }
    if (type) {
      const std::string keys = type(o.screen);
      if (!keys.empty() &&
          write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size())) {
        o.typed += keys;
      }
    }
  }
  if (std::chrono::steady_clock::now() >= deadline) kill(pid, SIGKILL);
  o.status = Wait(pid);
  close(master);
  return o;
}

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

}  // namespace qen_test
