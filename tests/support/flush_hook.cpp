/*
 * Takes the place of the C library's sync_file_range and syncfs, running a pending action before
 * the raw system call.
 */
#include "support/flush_hook.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<std::function<void(int)>*> g_at_next_wait{nullptr};

}  // namespace

extern "C" int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
  if ((flags & SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
    // The slot is emptied before the call, so a flush inside the action cannot run it again.
    if (std::function<void(int)>* action = g_at_next_wait.exchange(nullptr)) (*action)(fd);
  }
  return static_cast<int>(syscall(SYS_sync_file_range, fd, offset, nbytes, flags));
}

extern "C" int syncfs(int fd) {
  if (std::function<void(int)>* action = g_at_next_wait.exchange(nullptr)) (*action)(fd);
  // Calling syncfs by name here would re-enter this function.
  return static_cast<int>(syscall(SYS_syncfs, fd));
}

namespace qen_test {

void RunAtNextFlushWait(std::function<void(int fd)>* action) { g_at_next_wait.store(action); }

}  // namespace qen_test
