#include "files/copy_helper.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "files/copy.h"

namespace qen {
namespace {

// Starts the writeback of the copy `fd` and closes it, leaving errno as it was (the walk's thread
// does this too, right after a copy).
void StartWritebackAndClose(int fd) {
  const int saved_errno = errno;
  (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  close(fd);
  errno = saved_errno;
}

}  // namespace

CopyHelper::CopyHelper() {
  walker_.Assume();
  // A copy is held open for the thread only far below the process's limit: the walk, the
  // finisher and the caller's other threads need descriptors meanwhile.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    const rlim_t spare = 256;
    descriptor_bound_ = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX
                            ? INT_MAX
                            : static_cast<int>(limit.rlim_cur > spare ? limit.rlim_cur - spare : 0);
  }
}

CopyHelper::~CopyHelper() {
  walker_.Assume();
  if (!threads_[0].started()) return;
  {
    MutexLock lock(mutex_);
    stop_ = true;
    changed_.SignalAll();
  }
  for (WorkerThread& thread : threads_) {
    if (thread.started()) thread.Join();
  }
}

bool CopyHelper::Started() {
  walker_.Assume();
  if (threads_[0].started()) return true;
  for (size_t i = 0; i < kThreads; ++i) {
    args_[i] = {this, i};
    if (!threads_[i].Start(ThreadMain, &args_[i])) break;
  }
  return threads_[0].started();
}

void CopyHelper::Listed(uint64_t number, int dir_fd, const char* name) {
  walker_.Assume();
  const size_t length = strnlen(name, NAME_MAX + 1);
  if (length > NAME_MAX || !Started()) return;
  MutexLock lock(mutex_);
  if (!hints_ || count_ == kHints) return;
  Hint& hint = hints_[(head_ + count_) % kHints];
  hint.number = number;
  hint.dir_fd = dir_fd;
  memcpy(hint.name, name, length + 1);
  ++count_;
  queued_ = true;
}

void CopyHelper::Wake() {
  walker_.Assume();
  if (!queued_) return;
  queued_ = false;
  MutexLock lock(mutex_);
  if (helpers_waiting_ > 0) changed_.SignalAll();
}

void CopyHelper::Reach(uint64_t number) {
  walker_.Assume();
  if (!threads_[0].started()) return;
  MutexLock lock(mutex_);
  reached_ = number;
}

void CopyHelper::Settle() {
  walker_.Assume();
  if (!threads_[0].started()) return;
  MutexLock lock(mutex_);
  while (InFlightReached()) {
    walk_waits_ = true;
    changed_.Wait(mutex_);
  }
  walk_waits_ = false;
}

void CopyHelper::Written(UniqueFd copy) {
  walker_.Assume();
  if (!copy.ok()) return;
  if (copy.get() < descriptor_bound_ && Started()) {
    MutexLock lock(mutex_);
    if (copies_count_ < kCopies) {
      copies_[(copies_head_ + copies_count_) % kCopies] = copy.release();
      ++copies_count_;
      if (helpers_waiting_ > 0) changed_.SignalAll();
      return;
    }
  }
  // The threads are behind (a slow device), or cannot be had: the walk's thread starts it.
  StartWritebackAndClose(copy.release());
}

bool CopyHelper::InFlightReached() const {
  for (uint64_t number : in_flight_) {
    if (number != 0 && number <= reached_) return true;
  }
  return false;
}

void* CopyHelper::ThreadMain(void* arg) {
  ThreadArg* thread = static_cast<ThreadArg*>(arg);
  thread->helper->helper_.Assume();
  thread->helper->Run(thread->index);
  return nullptr;
}

void CopyHelper::Run(size_t index) {
  Hint hint;
  mutex_.Lock();
  for (;;) {
    while (count_ == 0 && copies_count_ == 0 && !stop_) {
      ++helpers_waiting_;
      changed_.Wait(mutex_);
      --helpers_waiting_;
    }
    // The hints first, which the walk's next copies wait for, unless the copies fill up (each
    // holds a descriptor) or nothing else is left.
    if (copies_count_ > 0 && (count_ == 0 || copies_count_ >= kCopies / 2 || stop_)) {
      const int fd = copies_[copies_head_];
      copies_head_ = (copies_head_ + 1) % kCopies;
      --copies_count_;
      mutex_.Unlock();
      StartWritebackAndClose(fd);
      mutex_.Lock();
      continue;
    }
    if (stop_) break;
    hint = hints_[head_];
    head_ = (head_ + 1) % kHints;
    --count_;
    // An entry the walk has reached may be copied, and its source leased, already.
    if (hint.number <= reached_) continue;
    in_flight_[index] = hint.number;
    mutex_.Unlock();
    const int fd =
        openat(hint.dir_fd, hint.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      (void)posix_fadvise(fd, 0, kChunkSize, POSIX_FADV_WILLNEED);
      close(fd);
    }
    mutex_.Lock();
    in_flight_[index] = 0;
    if (walk_waits_) changed_.SignalAll();
  }
  mutex_.Unlock();
}

}  // namespace qen
