// A mutex and a condition variable that Clang's thread-safety analysis follows
// (platform/thread_annotations.h): members marked GUARDED_BY a Mutex are then read and written
// only where the compiler sees it held.
#pragma once

#include <pthread.h>

#include "platform/thread_annotations.h"

namespace qen {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() { pthread_mutex_init(&mutex_, nullptr); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex() { pthread_mutex_destroy(&mutex_); }

  void Lock() ACQUIRE() { pthread_mutex_lock(&mutex_); }
  void Unlock() RELEASE() { pthread_mutex_unlock(&mutex_); }

 private:
  friend class CondVar;
  pthread_mutex_t mutex_;
};

// Holds `mutex` for as long as it lives.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() RELEASE() { mutex_.Unlock(); }

 private:
  Mutex& mutex_;
};

class CondVar {
 public:
  CondVar() { pthread_cond_init(&cond_, nullptr); }
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  ~CondVar() { pthread_cond_destroy(&cond_); }

  // Gives `mutex` back until another thread signals (or the system wakes the waiter early: a
  // caller waits in a loop on its own condition), and returns holding it again.
  void Wait(Mutex& mutex) REQUIRES(mutex) { pthread_cond_wait(&cond_, &mutex.mutex_); }
  // Wakes every thread that waits.
  void SignalAll() { pthread_cond_broadcast(&cond_); }

 private:
  pthread_cond_t cond_;
};

}  // namespace qen
