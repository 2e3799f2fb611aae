// The watchers of a move. Ctrl-C's handler only writes a byte to a pipe; the watching thread
// reads it and ends the tool (the move cannot be cancelled, and stopping it at any moment loses
// nothing). The status line is drawn under the merge choice's screen lock, so that it never
// interleaves with a question of -i.
#include "move_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "file_probes.h"
#include "move_count.h"
#include "qen.h"
#include "signals.h"
#include "status_fields.h"
#include "terminal.h"

namespace qen_tool {
namespace {

// Ctrl-C's pipe: its handler writes to the one end, the watching thread reads the other.
int g_interrupt_pipe[2] = {-1, -1};

void OnMoveInterrupt(int) {
  int saved_errno = errno;
  char c = 'i';
  ssize_t ignored = write(g_interrupt_pipe[1], &c, 1);
  (void)ignored;
  errno = saved_errno;
}

// The move's status line: the files moved, then as much of the bar (bytes, percent, time left)
// as the terminal leaves room for.
std::string MoveFrame(uint64_t moved, const ProgressMeter& meter) {
  const int columns = TerminalColumns();
  const std::string head = MovedCount(moved);
  return head + meter.Line(columns - static_cast<int>(head.size()));
}

}  // namespace

std::string Files(uint64_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

std::string MovedCount(uint64_t n) {
  return FitFields(
      TerminalColumns(),
      {{"qen mv: ", 1}, {std::to_string(n) + (n == 1 ? " file" : " files") + " moved", 2}});
}

void InterruptWatch::Start() {
  if (pipe2(g_interrupt_pipe, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this] {
    char c = 0;
    while (read(g_interrupt_pipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    if (c != 'i' || done_.load()) return;
    bool exclusive = false;
    const std::string current = choice_->Current(&exclusive);
    uint64_t offset = 0;
    // Only while a descriptor of this process still writes it: the copy's own file.
    if (exclusive && !current.empty() && WriteOffsetOf(current, &offset)) {
      (void)unlink(current.c_str());
    }
    const uint64_t n = RemovedFileCount();
    const size_t whole = choice_->WholeAtBothPlaces();
    ExitWithMessage(MovedCount(n),
                    "qen mv: stopped after " + Files(n) +
                        "; the rest are still at the source; the same command finishes the "
                        "move\nqen mv: " +
                        Files(whole) + (whole == 1 ? " is" : " are") +
                        " whole at both places (copied; the source not yet removed)",
                    kExitInterrupted);
  });
  OnSignal(SIGINT, OnMoveInterrupt, SA_RESTART);
}

void InterruptWatch::Finish() {
  done_ = true;
  if (!thread_.joinable()) return;
  signal(SIGINT, SIG_DFL);
  char c = 'q';
  ssize_t ignored = write(g_interrupt_pipe[1], &c, 1);
  (void)ignored;
  thread_.join();
}

void MoveProgress::Start() {
  if (!StderrIsTerminal()) return;
  start_ = Clock::now();
  thread_ = std::thread([this] {
    if (stop_.WaitFor(std::chrono::seconds(1))) return;
    shown_ = true;
    do {
      Draw();
    } while (!stop_.WaitFor(std::chrono::milliseconds(200)));
  });
}

void MoveProgress::Finish() {
  stop_.Stop();
  if (!thread_.joinable()) return;
  thread_.join();
  if (shown_) {
    const std::lock_guard<std::mutex> lock(choice_->screen());
    const std::string head = MovedCount(RemovedFileCount());
    ShowStatus(head + meter_.FinalLine(TerminalColumns() - static_cast<int>(head.size()),
                                       SecondsSince(start_), choice_->DoneBytes()));
    EndStatus(/*keep=*/true);
  }
}

void MoveProgress::Draw() {
  const std::lock_guard<std::mutex> lock(choice_->screen());
  uint64_t done = choice_->DoneBytes();
  const std::string current = choice_->Current(nullptr);
  uint64_t offset = 0;
  if (!current.empty() && WriteOffsetOf(current, &offset)) done += offset;
  meter_.Sample(SecondsSince(start_), done);
  ShowStatus(MoveFrame(RemovedFileCount(), meter_));
}

}  // namespace qen_tool
