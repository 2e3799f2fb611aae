#include "platform/worker_thread.h"

#include <pthread.h>
#include <signal.h>

namespace qen {

bool WorkerThread::Start(void* (*main)(void*), void* arg) {
  if (started_) return true;
  if (failed_) return false;
  // The new thread inherits the mask in force while it is made.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  started_ = pthread_create(&thread_, nullptr, main, arg) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  failed_ = !started_;
  return started_;
}

void WorkerThread::Join() { pthread_join(thread_, nullptr); }

}  // namespace qen
