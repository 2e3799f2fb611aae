// Move-only owners for descriptors and directory streams, so that no path of a function can leak
// one, a borrowed descriptor for a function that only uses one it is lent, and the open retried
// on EINTR. close() is never retried on EINTR: the descriptor is gone either way.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <utility>

namespace qen {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  explicit operator bool() const { return ok(); }

  // Keeps errno: a line logged after a close (a destructor's, say) reports the error that
  // happened before it, not the close's.
  void reset(int fd = -1) {
    const int saved_errno = errno;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    errno = saved_errno;
  }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A descriptor lent to a function for the length of the call: never closed through it, never
// kept after it. Made implicitly from a plain descriptor (AT_FDCWD included) or from a UniqueFd
// that stays its owner, so that a parameter of this type says the caller keeps the descriptor.
class BorrowedFd {
 public:
  BorrowedFd(int fd) : fd_(fd) {}
  BorrowedFd(const UniqueFd& fd) : fd_(fd.get()) {}

  int get() const { return fd_; }

 private:
  int fd_;
};

// openat(), retried when a signal interrupts it (an open can then be tried again unchanged).
inline int OpenRetrying(BorrowedFd dir_fd, const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir_fd.get(), path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

class UniqueDir {
 public:
  UniqueDir() = default;
  explicit UniqueDir(DIR* dir) : dir_(dir) {}
  UniqueDir(UniqueDir&& other) noexcept : dir_(other.release()) {}
  UniqueDir& operator=(UniqueDir&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueDir(const UniqueDir&) = delete;
  UniqueDir& operator=(const UniqueDir&) = delete;
  ~UniqueDir() { reset(); }

  DIR* get() const { return dir_; }
  explicit operator bool() const { return dir_ != nullptr; }
  int fd() const { return dir_ != nullptr ? ::dirfd(dir_) : -1; }

  // Keeps errno, as UniqueFd::reset does.
  void reset(DIR* dir = nullptr) {
    const int saved_errno = errno;
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = dir;
    errno = saved_errno;
  }
  [[nodiscard]] DIR* release() { return std::exchange(dir_, nullptr); }

 private:
  DIR* dir_ = nullptr;
};

// Hands an open directory descriptor over to a stream. When no stream can be made, the
// descriptor is closed and the result is empty.
inline UniqueDir Fdopendir(UniqueFd&& fd) {
  UniqueFd owned(std::move(fd));
  if (!owned.ok()) return UniqueDir();
  DIR* dir = ::fdopendir(owned.get());
  if (dir != nullptr) (void)owned.release();
  return UniqueDir(dir);
}

}  // namespace qen
