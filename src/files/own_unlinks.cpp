// The chain of change times that the move's own removals gave a multiply-linked file.
#include "files/own_unlinks.h"

namespace qen {
namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

void OwnUnlinks::Note(const struct stat& before, const struct stat& after) {
  MutexLock lock(mutex_);
  if (!steps_) return;
  Step* steps = reinterpret_cast<Step*>(steps_.get());
  steps[next_] = Step{after.st_dev, after.st_ino, before.st_ctim, after.st_ctim};
  next_ = (next_ + 1) % kSteps;
  if (count_ < kSteps) ++count_;
}

bool OwnUnlinks::Explain(const FileIdentity& copied, const struct stat& now) {
  if (now.st_dev != copied.dev || now.st_ino != copied.ino || now.st_size != copied.size ||
      !SameTime(now.st_mtim, copied.mtime)) {
    return false;
  }
  MutexLock lock(mutex_);
  if (!steps_) return false;
  const Step* steps = reinterpret_cast<const Step*>(steps_.get());
  // Follows the steps from the time copied, each one that starts where the last ended; a file
  // of n names has n - 1 of them at most.
  struct timespec at = copied.ctime;
  for (size_t hops = 0; hops <= count_; ++hops) {
    if (SameTime(at, now.st_ctim)) return true;
    const Step* next = nullptr;
    for (size_t i = 0; i < count_ && next == nullptr; ++i) {
      const Step& step = steps[i];
      if (step.dev == now.st_dev && step.ino == now.st_ino && SameTime(step.before, at) &&
          !SameTime(step.after, at)) {
        next = &step;
      }
    }
    if (next == nullptr) return false;
    at = next->after;
  }
  return false;
}

}  // namespace qen
