// Leases and record locks, asked of the kernel on a source's own read-only descriptor.
#include "files/source_lease.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qen {

namespace {

pid_t ThisThread() {
  static thread_local pid_t tid = 0;
  if (tid == 0) tid = static_cast<pid_t>(syscall(SYS_gettid));
  return tid;
}

}  // namespace

LeaseResult TakeWriteLease(BorrowedFd fd) {
  // A lease's break is signalled to the descriptor's owner, which setting the lease makes the
  // process (SIGIO, whose default ends it) unless an owner is set already: this thread, which
  // stays the owner when another thread closes the descriptor later (the move's threads that
  // take leases block every signal, and outlive every descriptor they leased).
  struct f_owner_ex owner = {F_OWNER_TID, ThisThread()};
  if (fcntl(fd.get(), F_SETOWN_EX, &owner) != 0) return LeaseResult::kNotOffered;
  if (fcntl(fd.get(), F_SETLEASE, F_WRLCK) == 0) return LeaseResult::kTaken;
  // EAGAIN: another descriptor or mapping of the file exists (or a lease of another's).
  return errno == EAGAIN || errno == EBUSY ? LeaseResult::kInUse : LeaseResult::kNotOffered;
}

bool LeaseBroken(BorrowedFd fd) { return fcntl(fd.get(), F_GETLEASE) != F_WRLCK; }

void ReleaseLease(BorrowedFd fd) { (void)fcntl(fd.get(), F_SETLEASE, F_UNLCK); }

bool RecordLockedByOther(BorrowedFd fd) {
  // Asked as an open-file description's lock of its own, which every other description's lock
  // and every process's POSIX lock (this one's too) conflicts with.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (fcntl(fd.get(), F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

bool ThreadBlocksSigio() {
  sigset_t mask;
  return pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, SIGIO) == 1;
}

}  // namespace qen
