/*
 * Defines sendfile in the program itself, counting down the calls let through before forwarding by
 * raw system call. With 2 allowed, the count goes 2, 1, 0 and the third call fails.
 */
#include "support/kernel_copy_hook.h"

#include <errno.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<int> g_allowed{-1};  // calls still let through; -1: all
std::atomic<int> g_error{0};

}  // namespace

extern "C" ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count) {
  int allowed = g_allowed.load();
  while (allowed > 0 && !g_allowed.compare_exchange_weak(allowed, allowed - 1)) {
  }
  if (allowed == 0) {
    errno = g_error.load();
    return -1;
  }
  return static_cast<ssize_t>(syscall(SYS_sendfile, out_fd, in_fd, offset, count));
}

namespace qen_test {

void RefuseKernelCopy(int allowed, int error) {
  // Stored before the count, so a thread that sees the new count also finds its error.
  g_error.store(error);
  g_allowed.store(allowed);
}

}  // namespace qen_test
