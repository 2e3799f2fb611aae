// What a thread that watches a long operation waits on: the clock it measures with, and the
// signal that wakes it early when the operation has returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qen_tool {

using Clock = std::chrono::steady_clock;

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

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace qen_tool
