// qen cp and qen mv: the long-running operations, with what a person at a terminal sees while
// they run (a progress bar fed by a watching thread; a count of moved files).
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "Qen_utils.h"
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

uint64_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// "[#######>      ]  45%  1.2 GiB / 2.6 GiB  850.3 MiB/s", fitted to the terminal's width.
std::string ProgressLine(uint64_t done, uint64_t total, double seconds) {
  double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  if (fraction > 1.0) fraction = 1.0;
  char numbers[128];
  snprintf(numbers, sizeof(numbers), " %3d%%  %s / %s  %s/s", static_cast<int>(fraction * 100),
           HumanBytes(static_cast<double>(done)).c_str(),
           HumanBytes(static_cast<double>(total)).c_str(),
           HumanBytes(seconds > 0 ? static_cast<double>(done) / seconds : 0).c_str());
  int width = TerminalColumns() - static_cast<int>(strlen(numbers)) - 3;
  if (width > 40) width = 40;
  std::string line;
  if (width >= 5) {
    int filled = static_cast<int>(fraction * width);
    line = "[" + std::string(filled, '#');
    if (filled < width) line += ">" + std::string(width - filled - 1, ' ');
    line += "]";
  }
  return line + numbers;
}

}  // namespace

int RunCp(const Invocation& inv) {
  int status = kExitOk;
  if (!ExpectFlags(inv, {}, &status) || !ExpectArgs(inv, 2, "SRC and DST", &status)) return status;
  const std::string& src = inv.args[0];
  const std::string& dst = inv.args[1];

  struct sigaction sa = {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);

  StopSignal stop;
  std::thread watcher;
  if (StderrIsTerminal()) {
    uint64_t total = SizeOf(src);
    watcher = std::thread([&stop, &dst, total] {
      Clock::time_point start = Clock::now();
      uint64_t done = 0;
      do {
        if (__atomic_load_n(&g_cancel, __ATOMIC_SEQ_CST) != 0) {
          // The clean-up empties the destination; keep the bar where the copy stopped.
          std::chrono::duration<double> elapsed = Clock::now() - start;
          ShowStatus(ProgressLine(done, total, elapsed.count()) + "  cancelling");
          stop.WaitFor(std::chrono::hours(24));
          return;
        }
        done = std::max(done, SizeOf(dst));
        std::chrono::duration<double> elapsed = Clock::now() - start;
        ShowStatus(ProgressLine(done, total, elapsed.count()));
      } while (!stop.WaitFor(std::chrono::milliseconds(100)));
    });
  }

  int rc = Qen_UtilsCopyFile(src.c_str(), dst.c_str(), &g_cancel);

  // From here on Ctrl-C ends the tool as usual; the copy has returned.
  signal(SIGINT, SIG_DFL);
  bool cancelled = __atomic_load_n(&g_cancel, __ATOMIC_SEQ_CST) != 0;
  stop.Stop();
  if (watcher.joinable()) {
    watcher.join();
    EndStatus(/*keep=*/true);
  }
  if (rc == 0) {
    // A Ctrl-C after the copy's last look at the flag comes too late to stop it.
    return kExitOk;
  }
  if (cancelled) {
    struct stat st;
    bool gone = lstat(dst.c_str(), &st) != 0;
    Complain(inv, std::string("cancelled; ") + "'" + dst + "'" +
                      (gone ? " is gone" : " is still there"));
    return kExitInterrupted;
  }
  Complain(inv, "the copy of '" + src + "' to '" + dst + "' failed");
  return kExitFailed;
}

int RunMv(const Invocation& inv) {
  int status = kExitOk;
  if (!ExpectFlags(inv, {}, &status) || !ExpectArgs(inv, 2, "SRC and DST", &status)) return status;
  const std::string& src = inv.args[0];
  const std::string& dst = inv.args[1];
  if (!Qen_UtilsCheckDir(src.c_str())) {
    // recursiveMove would return without a word; say why nothing happens.
    Complain(inv, "'" + src + "' does not open as a directory; nothing was moved");
    return kExitFailed;
  }

  StopSignal stop;
  std::thread counter;
  bool shown = false;
  if (StderrIsTerminal()) {
    counter = std::thread([&stop, &shown] {
      if (stop.WaitFor(std::chrono::seconds(1))) return;
      shown = true;
      do {
        uint64_t n = RemovedFileCount();
        ShowStatus("qen mv: " + std::to_string(n) + (n == 1 ? " file" : " files") + " moved");
      } while (!stop.WaitFor(std::chrono::milliseconds(200)));
    });
  }

  recursiveMove(src.c_str(), dst.c_str());

  stop.Stop();
  if (counter.joinable()) {
    counter.join();
    if (shown) {
      uint64_t n = RemovedFileCount();
      ShowStatus("qen mv: " + std::to_string(n) + (n == 1 ? " file" : " files") + " moved");
      EndStatus(/*keep=*/true);
    }
  }

  // recursiveMove reports nothing: look at what it left.
  unsigned long long left = CountNonDirectories(src);
  if (!Qen_UtilsCheckDir(dst.c_str())) {
    Complain(inv, "'" + dst + "' is not a directory afterwards; the move did not happen");
    return kExitFailed;
  }
  if (left > 0) {
    Complain(inv, std::to_string(left) + (left == 1 ? " entry was" : " entries were") +
                      " not moved and remain below '" + src + "'");
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace qen_tool
