// What a person at a terminal sees while qen mv runs, from threads of the tool's own: the status
// line (the files moved, bytes, percent, time left) and what Ctrl-C says of how far the move got.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>

#include "merge_choice.h"
#include "progress.h"
#include "stop_signal.h"

namespace qen_tool {

// "1 file", "12 files".
std::string Files(uint64_t n);

// The move's count, fitted to the terminal: "qen mv: 12 files moved", or without its "qen mv: "
// where that does not fit.
std::string MovedCount(uint64_t n);

// Ends the tool on Ctrl-C while a move runs, from a thread of its own, with how far it got: the
// files moved, and those whole at both places (copied, their sources waiting for the flush of
// their batch). A copy under way into a file that the move made itself (-n, -b, -i, -u) is
// removed, so that no half file is left where the next run would keep it as a namesake.
class InterruptWatch {
 public:
  explicit InterruptWatch(MergeChoice* choice) : choice_(choice) {}

  void Start();

  // The move has returned: Ctrl-C ends the tool as usual again, and the thread is gone.
  void Finish();

 private:
  MergeChoice* const choice_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The move's status line on the terminal, once the move has run for a second: fed from the
// bytes of the files dealt with and the write offset of the copy under way, against the size
// of the tree taken before the move began.
class MoveProgress {
 public:
  MoveProgress(MergeChoice* choice, uint64_t total) : choice_(choice), meter_(total) {}

  void Start();

  // The move has returned: the last count stays on screen when one was shown.
  void Finish();

 private:
  void Draw();

  MergeChoice* const choice_;
  ProgressMeter meter_;
  Clock::time_point start_;
  StopSignal stop_;
  std::atomic<bool> shown_{false};
  std::thread thread_;
};

}  // namespace qen_tool
