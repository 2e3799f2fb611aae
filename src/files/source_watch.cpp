// The inotify watch on a batch's source directory, and the table of the names it saw.
#include "files/source_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qen {
namespace {

// Every change to a child's data, size, times, mode or links, and every name made or renamed:
// what another process does to a source between its copy and its removal. A name removed needs
// no event: the removal finds it gone, or another file under it, which was made or renamed
// there. Not asked for: the reads of the move's own copies (IN_ACCESS, IN_OPEN,
// IN_CLOSE_NOWRITE), and whatever happens to a file after its name was removed (the move's own
// emptying of it), so that the move's own removals queue no event at all.
constexpr uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_CREATE | IN_DELETE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// FNV-1a, never 0 (0 marks a free slot).
uint64_t HashName(const char* name) {
  uint64_t hash = 14695981039346656037ull;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != '\0'; ++c) {
    hash = (hash ^ *c) * 1099511628211ull;
  }
  return hash == 0 ? 1 : hash;
}

// The largest event a read can return: a name of NAME_MAX bytes, its end and the padding after.
constexpr size_t kLargestEvent = sizeof(struct inotify_event) + NAME_MAX + 1;

bool IsAside(const char* name) { return strncmp(name, kAsidePrefix, kAsidePrefixLength) == 0; }

}  // namespace

bool SourceWatch::Arm(BorrowedFd dir_fd) {
  Forget();
  if (!slots_) slots_ = HeapBuffer<sizeof(Slot) * kSlots>();
  struct stat dir;
  if (!slots_ || fstat(dir_fd.get(), &dir) != 0) {
    Disarm();
    return false;
  }
  if (!fd_.ok()) fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_.ok()) return false;
  if (Discard() && wd_ >= 0 && dir.st_dev == dev_ && dir.st_ino == ino_) return true;
  Disarm();
  // A watch takes a path; the directory's own descriptor names it, whatever became of its path.
  char self[32];
  snprintf(self, sizeof(self), "/proc/self/fd/%d", dir_fd.get());
  wd_ = inotify_add_watch(fd_.get(), self, kMask);
  dev_ = dir.st_dev;
  ino_ = dir.st_ino;
  return wd_ >= 0;
}

void SourceWatch::Disarm() {
  if (wd_ >= 0) (void)inotify_rm_watch(fd_.get(), wd_);
  wd_ = -1;
  Forget();
}

void SourceWatch::Forget() {
  if (used_ != 0) memset(slots_.get(), 0, slots_.size());
  used_ = 0;
  lost_ = false;
  foreign_ = 0;
}

bool SourceWatch::Discard() {
  alignas(struct inotify_event) char buffer[4096];
  bool alive = true;
  ssize_t n;
  while ((n = read(fd_.get(), buffer, sizeof(buffer))) > 0) {
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const struct inotify_event* event =
          reinterpret_cast<const struct inotify_event*>(buffer + at);
      // The directory went (its inode number may be another directory's now), or was unmounted.
      if (event->wd == wd_ && (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) != 0) {
        alive = false;
      }
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
  return alive;
}

SourceWatch::Slot* SourceWatch::Find(uint64_t hash, bool add) {
  Slot* slots = reinterpret_cast<Slot*>(slots_.get());
  for (size_t i = hash % kSlots, probes = 0; probes < kSlots; i = (i + 1) % kSlots, ++probes) {
    if (slots[i].hash == hash) return &slots[i];
    if (slots[i].hash != 0) continue;
    // A table kept at most three quarters full keeps the probes short; past that, the names
    // seen are forgotten, which the caller learns as lost events.
    if (!add || used_ >= kSlots / 4 * 3) return nullptr;
    ++used_;
    slots[i] = Slot{hash, 0};
    return &slots[i];
  }
  return nullptr;
}

void SourceWatch::Note(const char* name, uint32_t mask) {
  if ((mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) != 0) {
    lost_ = true;
    return;
  }
  if (name[0] == '\0' || IsAside(name)) return;
  Slot* slot = Find(HashName(name), true);
  if (slot == nullptr) {
    lost_ = true;
    return;
  }
  if ((slot->state & kOwn) != 0) return;
  slot->state |= kSeen;
  ++foreign_;
}

bool SourceWatch::Drain() {
  if (wd_ < 0) return false;
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd_.get(), buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) lost_ = true;
      break;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const struct inotify_event* event =
          reinterpret_cast<const struct inotify_event*>(buffer + at);
      // An overflow has no watch; an earlier directory's events (its watch's end among them) are
      // of no directory watched now.
      if (event->wd == wd_ || (event->mask & IN_Q_OVERFLOW) != 0) {
        Note(event->len > 0 ? event->name : "", event->mask);
      }
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
    // A read stops short only at an event that does not fit: room left for the largest one
    // means the queue was empty, which saves the read that would say so.
    if (sizeof(buffer) - static_cast<size_t>(n) >= kLargestEvent) break;
  }
  return !lost_;
}

SourceWatch::Verdict SourceWatch::Check(const char* name, bool any_name) {
  if (!Drain()) return Verdict::kUnknown;
  if (any_name) return foreign_ == 0 ? Verdict::kCleared : Verdict::kTouched;
  const Slot* slot = Find(HashName(name), false);
  return slot != nullptr && (slot->state & kSeen) != 0 ? Verdict::kTouched : Verdict::kCleared;
}

void SourceWatch::RemovedOwn(const char* name) {
  if (wd_ < 0) return;
  if (Slot* slot = Find(HashName(name), true)) {
    slot->state |= kOwn;
  } else {
    lost_ = true;
  }
}

}  // namespace qen
