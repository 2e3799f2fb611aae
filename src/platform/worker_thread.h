// A thread of the library's own beside a caller's thread, for an object that runs its work there
// (the move's finisher and remover, its copy helper).
#pragma once

#include <pthread.h>

namespace qen {

// A thread that blocks every signal: those meant for the process go to the caller's threads, and
// a lease's SIGIO aimed at it stays pending, harmless. Started on first need, never tried again
// once it could not be had, and joined by its owner.
class WorkerThread {
 public:
  // Starts `main(arg)` unless the thread runs already; false when it cannot be had.
  bool Start(void* (*main)(void*), void* arg);
  bool started() const { return started_; }
  // Waits for the thread to return (it was started).
  void Join();

 private:
  pthread_t thread_{};
  bool started_ = false;
  bool failed_ = false;
};

}  // namespace qen
