// The move's own removals of names of multiply-linked files: each moves the change time (and
// the link count) of the file's other names, which is then no sign that another process wrote it.
#pragma once

#include <stddef.h>
#include <sys/stat.h>

#include "files/file_identity.h"
#include "platform/buffers.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace qen {

// Shared by the threads of one move that remove its sources (one at a time; each step under the
// mutex).
class OwnUnlinks {
 public:
  // Notes that the move removed a name of the file whose status was `before` (checked, just
  // before) and is `after` (on its descriptor, just after).
  void Note(const struct stat& before, const struct stat& after) EXCLUDES(mutex_);

  // Whether `now` is the file `copied` but for the change times that the move's own removals
  // gave it since.
  bool Explain(const FileIdentity& copied, const struct stat& now) EXCLUDES(mutex_);

 private:
  struct Step {
    dev_t dev;
    ino_t ino;
    struct timespec before;
    struct timespec after;
  };
  static constexpr size_t kSteps = 256;

  Mutex mutex_;
  HeapBuffer<sizeof(Step) * kSteps> steps_ GUARDED_BY(mutex_);
  size_t next_ GUARDED_BY(mutex_) = 0;  // the oldest step is overwritten first
  size_t count_ GUARDED_BY(mutex_) = 0;
};

}  // namespace qen
