// qen cp and qen mv: the long-running operations, with what a person at a terminal sees while
// they run (a progress bar fed by a watching thread; a count of moved files).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "Qen_utils.h"
#include "move_count.h"
#include "progress.h"
#include "qen.h"
#include "terminal.h"

namespace qen_tool {
namespace {

using Clock = std::chrono::steady_clock;

// The copy's cancellation flag. The library reads it afresh between chunks; the SIGINT handler
// sets it with an atomic store, which is async-signal-safe for a lock-free int.
int g_cancel = 0;

void OnInterrupt(int) { __atomic_store_n(&g_cancel, 1, __ATOMIC_SEQ_CST); }

// Wakes a watching thread early when the operation it watches has returned.
class StopSignal {
 public:
  // Waits up to `d`; true once Stop() was called.
  bool WaitFor(Clock::duration d) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, d, [this] { return stopped_; });
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The reason of a failed copy, from the library's last lines: which side it could not open and
// why, coreutils' way, or the error it left.
std::string CopyFailure(const std::string& src, const std::string& dst, int saved_errno) {
  std::vector<std::string> lines = RecentLogLines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string& line = *it;
    if (line.rfind("unable to open src = ", 0) == 0) {
      return "cannot open " + Quoted(src) + " for reading: " + LibraryReason(saved_errno, line);
    }
    if (line.rfind("unable to open dst = ", 0) == 0) {
      return "cannot create regular file " + Quoted(dst) + ": " + LibraryReason(saved_errno, line);
    }
    if (line.rfind("Copy refused", 0) == 0) {
      return Quoted(src) + " and " + Quoted(dst) + " are the same file";
    }
    if (line.rfind("Copy interrupted", 0) == 0) {
      // Reading or writing stopped early: the error the library left says why.
      struct stat st;
      if (stat(src.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return "cannot copy " + Quoted(src) + ": " +
               (S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file");
      }
      return "cannot copy " + Quoted(src) + " to " + Quoted(dst) + ": " +
             (saved_errno != 0 ? strerror(saved_errno) : line);
    }
  }
  return "cannot copy " + Quoted(src) + " to " + Quoted(dst) + ": " +
         LibraryReason(saved_errno, "the library reported failure");
}

std::string MovedCount(uint64_t n) {
  return "qen mv: " + std::to_string(n) + (n == 1 ? " file" : " files") + " moved";
}

// Ctrl-C during a move: the handler only writes a byte to a pipe, and a thread of the tool's
// own reads it and ends the tool (the move cannot be cancelled, and stopping it at any moment
// loses nothing).
int g_interrupt_pipe[2] = {-1, -1};

void OnMoveInterrupt(int) {
  int saved_errno = errno;
  char c = 'i';
  ssize_t ignored = write(g_interrupt_pipe[1], &c, 1);
  (void)ignored;
  errno = saved_errno;
}

}  // namespace

int RunCp(const Invocation& inv) {
  const std::string& src = inv.args[0];
  const std::string& dst = inv.args[1];

  OnSignal(SIGINT, OnInterrupt, SA_RESTART);

  StopSignal stop;
  std::thread watcher;
  bool terminal = StderrIsTerminal();
  // The clock starts before the copy does, so that no rate is ever taken over a span shorter
  // than the one the bytes took.
  Clock::time_point start = Clock::now();
  ProgressMeter meter(SizeOf(src));
  if (terminal) {
    watcher = std::thread([&stop, &dst, &meter, start] {
      do {
        meter.Sample(SecondsSince(start), SizeOf(dst));
        if (__atomic_load_n(&g_cancel, __ATOMIC_SEQ_CST) != 0) {
          // The clean-up empties the destination; keep the bar where the copy stopped.
          ShowStatus(meter.Line(TerminalColumns()) + "  cancelling");
          stop.WaitFor(std::chrono::hours(24));
          return;
        }
        ShowStatus(meter.Line(TerminalColumns()));
      } while (!stop.WaitFor(std::chrono::milliseconds(100)));
    });
  }

  ForgetLogLines();
  errno = 0;
  int rc = Qen_UtilsCopyFile(src.c_str(), dst.c_str(), &g_cancel);
  int saved_errno = errno;
  double seconds = SecondsSince(start);

  // From here on Ctrl-C ends the tool as usual; the copy has returned.
  signal(SIGINT, SIG_DFL);
  bool cancelled = __atomic_load_n(&g_cancel, __ATOMIC_SEQ_CST) != 0;
  stop.Stop();
  if (watcher.joinable()) {
    watcher.join();
    if (rc == 0) ShowStatus(meter.FinalLine(TerminalColumns(), seconds, SizeOf(dst)));
    EndStatus(/*keep=*/true);
  }
  if (rc == 0) {
    // A Ctrl-C after the copy's last look at the flag comes too late to stop it.
    return kExitOk;
  }
  if (cancelled) {
    bool gone = !Exists(dst);
    Complain(inv,
             std::string("cancelled; ") + Quoted(dst) + (gone ? " is gone" : " is still there"));
    return kExitInterrupted;
  }
  Complain(inv, CopyFailure(src, dst, saved_errno));
  return kExitFailed;
}

int RunMv(const Invocation& inv) {
  const std::string& src = inv.args[0];
  const std::string& dst = inv.args[1];
  if (!Qen_UtilsCheckDir(src.c_str())) {
    // recursiveMove would return without a word; say why nothing happens.
    int err = DirectoryError(src);
    Complain(inv, "cannot move " + Quoted(src) + ": " +
                      (err != 0 ? strerror(err) : "it does not open as a directory") +
                      "; nothing was moved");
    return kExitFailed;
  }

  std::atomic<bool> shown{false};
  std::atomic<bool> done{false};
  std::thread interrupt_watch;
  if (pipe2(g_interrupt_pipe, O_CLOEXEC) == 0) {
    interrupt_watch = std::thread([&done] {
      char c = 0;
      while (read(g_interrupt_pipe[0], &c, 1) < 0 && errno == EINTR) {
      }
      if (c != 'i' || done.load()) return;
      uint64_t n = RemovedFileCount();
      ExitWithMessage(MovedCount(n),
                      "qen mv: stopped after " + std::to_string(n) + (n == 1 ? " file" : " files") +
                          "; the rest are still at the source; the same command finishes the move",
                      kExitInterrupted);
    });
    OnSignal(SIGINT, OnMoveInterrupt, SA_RESTART);
  }

  StopSignal stop;
  std::thread counter;
  if (StderrIsTerminal()) {
    counter = std::thread([&stop, &shown] {
      if (stop.WaitFor(std::chrono::seconds(1))) return;
      shown = true;
      do {
        ShowStatus(MovedCount(RemovedFileCount()));
      } while (!stop.WaitFor(std::chrono::milliseconds(200)));
    });
  }

  recursiveMove(src.c_str(), dst.c_str());

  done = true;
  if (interrupt_watch.joinable()) {
    signal(SIGINT, SIG_DFL);
    char c = 'q';
    ssize_t ignored = write(g_interrupt_pipe[1], &c, 1);
    (void)ignored;
    interrupt_watch.join();
  }
  stop.Stop();
  if (counter.joinable()) {
    counter.join();
    if (shown) {
      ShowStatus(MovedCount(RemovedFileCount()));
      EndStatus(/*keep=*/true);
    }
  }

  // recursiveMove reports nothing: look at what it left.
  unsigned long long left = CountNonDirectories(src);
  if (!Qen_UtilsCheckDir(dst.c_str())) {
    Complain(inv, Quoted(dst) + " is not a directory afterwards; the move did not happen");
    return kExitFailed;
  }
  if (left > 0) {
    Complain(inv, std::to_string(left) + (left == 1 ? " entry was" : " entries were") +
                      " not moved and remain below " + Quoted(src));
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace qen_tool
