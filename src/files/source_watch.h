// The kernel's word on a source directory: an inotify watch, set before a batch's first copy, that
// tells the batch's removals which names another process wrote, cut, renamed or touched since,
// whatever the volume's clock shows (a 2 s slot, a coarse device clock, `touch -r`, a mapping).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "files/remove_aside.h"
#include "platform/buffers.h"
#include "platform/unique_fd.h"

namespace qen {

// One source directory watched. Armed on the thread that copies, read on the one that removes: the
// two never use it at once (the batch that owns it is submitted under the finisher's mutex).
class SourceWatch {
 public:
  enum class Verdict {
    kCleared,  // the watch saw nothing of the name (nor, asked for, of any other) since armed
    kTouched,  // another process did something to it since: the source must stay
    kUnknown,  // no watch, or events were lost: the caller falls back to its own checks
  };

  SourceWatch() = default;
  SourceWatch(SourceWatch&&) = default;
  SourceWatch& operator=(SourceWatch&&) = default;

  // Starts watching the directory open at `dir_fd` afresh, forgetting what was seen before. False
  // (and every Check then kUnknown) when no instance, watch or memory can be had. The instance
  // is kept for the next directory, and the watch for the next batch of the same directory: closing
  // an instance waits for the kernel to retire its marks (a grace period; bench/NOTES.md), and
  // setting a watch visits every entry of the directory the kernel has in memory.
  bool Arm(BorrowedFd dir_fd);
  bool armed() const { return wd_ >= 0; }
  // Stops watching (the instance stays until the object goes).
  void Disarm();

  // What the watch saw of the entry `name` since it was armed. `any_name`: a multiply-linked file
  // can be written through any of its names, so every name counts, but for those the caller
  // removed itself.
  Verdict Check(const char* name, bool any_name);

  // The caller removed (or renamed aside) the entry `name` itself after its Check: the events
  // that follow for that name are its own.
  void RemovedOwn(const char* name);

 private:
  // One slot of the table of names seen: the name's hash (0: free), and what was seen of it.
  struct Slot {
    uint64_t hash;
    uint32_t state;
  };
  static constexpr size_t kSlots = 4096;
  static constexpr uint32_t kSeen = 1;  // an event of another process's for this name
  static constexpr uint32_t kOwn = 2;   // removed by the caller: its later events are its own

  // Reads every event queued; false when events were lost or the watch ended.
  bool Drain();
  void Note(const char* name, uint32_t mask);
  Slot* Find(uint64_t hash, bool add);

  // Drops every event queued; false when the watch set ended meanwhile.
  bool Discard();
  void Forget();

  UniqueFd fd_;
  int wd_ = -1;
  dev_t dev_ = 0;  // the directory watched
  ino_t ino_ = 0;
  HeapBuffer<sizeof(Slot) * kSlots> slots_;
  size_t used_ = 0;
  bool lost_ = false;
  // Events for names not removed by the caller, of any name: what an `any_name` check reads.
  uint64_t foreign_ = 0;
};

}  // namespace qen
