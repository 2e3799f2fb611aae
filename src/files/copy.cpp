// The cancellable chunked copy: CopyFileAt, which the move uses, and Qen_UtilsCopyFile.
#include "files/copy.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "Qen_utils.h"
#include "files/copy_stat.h"
#include "files/dir_walk.h"
#include "files/file_size.h"
#include "files/log_texts.h"
#include "files/remove.h"
#include "platform/buffers.h"
#include "platform/log.h"
#include "platform/unique_fd.h"

namespace qen {

namespace {

// The caller's flag may be set by another thread at any moment: every read is a fresh one.
bool Cancelled(const int* cancel) {
  return cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_ACQUIRE) != 0;
}

// The two ends, open: the source for reading, the destination for writing from offset 0.
struct OpenFiles {
  UniqueFd src;
  UniqueFd dst;
  struct stat src_st;
  struct stat dst_st;
};

// Takes an advisory lock of the whole file at `fd` without waiting: shared to read it, exclusive
// to write it. Two copies of the library at once (two moves in opposite directions, say) then
// never write a file that the other is reading, which would tear both copies and leave neither
// file whole. False only when another holds a lock that excludes this one; a file system that
// has no such locks (ENOLCK, EINVAL, EOPNOTSUPP) is copied without.
bool Lock(int fd, int operation) {
  int result;
  do {
    result = flock(fd, operation | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0 || errno != EWOULDBLOCK;
}

// Takes the source that CopyFileAt opened (`open_error` tells why it did not open), logging why
// it cannot be read: only a regular file is read, and only one that no other copy is writing
// (both checked before the destination is made, so a refused source leaves nothing behind).
bool OpenSource(const CopyEnd& src, int open_error, OpenFiles* files) {
  if (!files->src.ok()) {
    QEN_LOG("unable to open src = %s, errno = %d", src.path, open_error);
    return false;
  }
  if (!StatNow(files->src.get(), &files->src_st) || !S_ISREG(files->src_st.st_mode)) {
    QEN_LOG("Copy refused : src = %s is not a regular file", src.path);
    return false;
  }
  if (!Lock(files->src.get(), LOCK_SH)) {
    QEN_LOG("unable to open src = %s, errno = %d", src.path, EWOULDBLOCK);
    return false;
  }
  return true;
}

// Opens or makes the destination for writing from offset 0, logging why when it cannot: a link
// at its name is never followed, and only a regular file is written (checked before any byte
// is). An empty one is locked as it is written into (see OpenEnds).
bool OpenDestination(const CopyEnd& dst, bool exclusive, OpenFiles* files) {
  files->dst.reset(OpenRetrying(
      dst.dir_fd, dst.name,
      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (exclusive ? O_EXCL : 0),
      0777));
  if (!files->dst.ok()) {
    QEN_LOG("unable to open dst = %s, errno = %d", dst.path, errno);
    return false;
  }
  if (fstat(files->dst.get(), &files->dst_st) != 0 || !S_ISREG(files->dst_st.st_mode)) {
    QEN_LOG("Copy refused : dst = %s is not a regular file", dst.path);
    return false;
  }
  return true;
}

// Opens both ends; a destination that is the source under another name is refused. Returns
// whether the copy may go on.
bool OpenEnds(const CopyEnd& src, int src_error, const CopyEnd& dst, bool exclusive, DirPair* pair,
              OpenFiles* files) {
  if (!OpenSource(src, src_error, files) || !OpenDestination(dst, exclusive, files)) return false;
  const OpenEnd src_end{src.dir_fd, src.name, files->src.get(), &files->src_st};
  const OpenEnd dst_end{dst.dir_fd, dst.name, files->dst.get(), &files->dst_st};
  switch (CompareEnds(src_end, dst_end, pair)) {
    case Sameness::kDistinct:
      // Only once the two are known to be distinct files: the source's own lock would exclude
      // this one. An empty destination holds nothing that writing into it could tear.
      if (files->dst_st.st_size > 0 && !Lock(files->dst.get(), LOCK_EX)) {
        QEN_LOG("unable to open dst = %s, errno = %d", dst.path, EWOULDBLOCK);
        return false;
      }
      return true;
    case Sameness::kSame:
      // Writing would destroy the very bytes being read, and a cancelled or moved copy would
      // then remove the source.
      QEN_LOG("Copy refused : src = %s and dst = %s are the same file", src.path, dst.path);
      return false;
    case Sameness::kUnknown:
      QEN_LOG("Copy refused : unable to tell src = %s from dst = %s, errno = %d", src.path,
              dst.path, errno);
      return false;
  }
  return false;
}

// One chunk through the process: a read into `buffer` and one write of what it read. Returns the
// bytes written, 0 at the source's end, -1 when the chunk did not go whole (the copy ends).
ssize_t ChunkThroughBuffer(int src, int dst, char* buffer, uint64_t* copied) {
  const ssize_t n = read(src, buffer, kChunkSize);
  if (n < 1) return n;
  const ssize_t w = write(dst, buffer, static_cast<size_t>(n));
  if (w > 0) *copied += static_cast<uint64_t>(w);
  return w == n ? w : -1;
}

// Moves the data chunk by chunk, with a yield and a look at the flag after every chunk written
// whole. A chunk goes from page cache to page cache in the kernel (sendfile; the system call
// filters of the platform's processes admit it, where they may not admit copy_file_range), at
// about the speed of cp and without passing through the process. Where the kernel will not
// (a file system that cannot splice, any failure at all), that chunk and the rest go through the
// buffer, which then also gives the real answer to a failing read or write. The buffer is the
// one lent, else taken only then. Returns the count of bytes written.
uint64_t CopyChunks(int src, int dst, const int* cancel, char* lent) {
  uint64_t copied = 0;
  if (Cancelled(cancel)) return copied;
  std::optional<ChunkBuffer> own;
  char* buffer = nullptr;
  for (;;) {
    // Both files' offsets advance by what was written, so the buffer carries on from there.
    ssize_t n = buffer == nullptr ? sendfile(dst, src, nullptr, kChunkSize) : -1;
    if (n > 0) {
      copied += static_cast<uint64_t>(n);
    } else if (n < 0) {
      if (buffer == nullptr) buffer = lent != nullptr ? lent : own.emplace().get();
      if (buffer == nullptr) break;
      n = ChunkThroughBuffer(src, dst, buffer, &copied);
    }
    if (n < 1) break;
    sched_yield();
    if (Cancelled(cancel)) break;
  }
  return copied;
}

// Leaves the destination holding exactly the `copied` bytes (an older, longer file loses its
// tail) and, when asked, on storage. Returns 0, or -1 after logging why not.
int FinishDestination(const OpenFiles& files, uint64_t copied, const char* dst_path,
                      const CopyOptions& options) {
  struct stat st;
  // A file that was empty when opened holds only what was written to it.
  if (files.dst_st.st_size > 0 && (fstat(files.dst.get(), &st) != 0 ||
                                   (static_cast<uint64_t>(st.st_size) > copied &&
                                    ftruncate(files.dst.get(), static_cast<off_t>(copied)) != 0))) {
    QEN_LOG("Copy : unable to cut dst = %s to %llu, errno = %d", dst_path,
            static_cast<unsigned long long>(copied), errno);
    return -1;
  }
  if (options.flush_later) {
    // The caller flushes; the device can start on the data meanwhile.
    (void)sync_file_range(files.dst.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return 0;
  }
  // File systems that cannot flush a regular file (EINVAL, EROFS) count as done.
  if (options.sync_destination && fdatasync(files.dst.get()) != 0 && errno != EINVAL &&
      errno != EROFS) {
    LogUnflushed(dst_path, errno);
    return -1;
  }
  return 0;
}

// A cancelled copy removes what it wrote: the file it opened, relative to the folder it opened
// it in, and only while that entry is still that file.
void RemoveCancelled(const CopyEnd& dst, const OpenFiles& files) {
  QEN_LOG("Copy cancel : rm %s", dst.path);
  (void)EmptyAndRemoveOpenedAt(dst.dir_fd, dst.name, dst.path, files.dst.get());
  QEN_LOG("Copy cancel : Deleting dst file success");
}

// The copy once it is past its first look at the flag, into `files`; `copied` gets the count
// written. Returns the pending result.
int CopyOpened(const CopyEnd& src, int src_error, const CopyEnd& dst, int* cancel,
               const CopyOptions& options, DirPair* pair, uint64_t total, uint64_t* copied,
               OpenFiles* files, WrittenCopy* written) {
  if (!OpenEnds(src, src_error, dst, options.exclusive, pair, files)) return -1;
  *copied = CopyChunks(files->src.get(), files->dst.get(), cancel, options.chunk_buffer);
  if (written != nullptr) {
    // The source as the copy ends, on the descriptor it read: a save, an append or a rewrite
    // while it was read may have torn the copy.
    struct stat end;
    written->source = FileIdentity::Of(files->src_st);
    written->source_steady = StatNow(files->src.get(), &end) && written->source.Matches(end);
  }
  files->src.reset();
  int result = 0;
  if (*copied >= total) result = FinishDestination(*files, *copied, dst.path, options);
  if (Cancelled(cancel)) {
    RemoveCancelled(dst, *files);
    result = -1;
  }
  return result;
}

// The destination as the copy left it (its times carried over), on the descriptor it wrote.
void NoteCopy(const OpenFiles& files, uint64_t copied, WrittenCopy* written) {
  struct stat st;
  written->written = StatNow(files.dst.get(), &st) && st.st_dev == files.dst_st.st_dev &&
                     st.st_ino == files.dst_st.st_ino &&
                     static_cast<uint64_t>(st.st_size) == copied;
  if (written->written) written->copy = FileIdentity::Of(st);
  written->bytes = copied;
}

}  // namespace

void LogUnflushed(const char* path, int error) { QEN_LOG(QEN_TEXT_UNFLUSHED, path, error); }

int CopyFileAt(const CopyEnd& src, const CopyEnd& dst, int* cancel, const CopyOptions& options,
               DirPair* pair, WrittenCopy* written) {
  if (src.name == nullptr || src.path == nullptr || dst.name == nullptr || dst.path == nullptr) {
    return -1;
  }
  if (Cancelled(cancel)) {
    QEN_LOG("Copy Cancelled");
    return -1;
  }
  // The source is measured through the descriptor that the copy then reads, as
  // Qen_UtilsGetFileSize64Bits measures it; one that does not open measures 0.
  OpenFiles files;
  files.src.reset(OpenReadOnlyAt(src.dir_fd, src.name));
  const int src_error = errno;
  const uint64_t total = files.src.ok() ? MeasureOpenFile(files.src.get()) : 0;
  if (total == 0) QEN_LOG("file size 0, %s", src.path);

  uint64_t copied = 0;
  const int result =
      CopyOpened(src, src_error, dst, cancel, options, pair, total, &copied, &files, written);
  // The copy never wrote through a link at the destination; nor do its times.
  CopyStatAt(src.dir_fd, src.name, dst.path, AT_SYMLINK_NOFOLLOW);
  if (written != nullptr && result == 0 && copied >= total) NoteCopy(files, copied, written);

  if (copied >= total || result == -1) return copied >= total ? result : -1;
  QEN_LOG("Copy interrupted act = %llu, tot = %llu", static_cast<unsigned long long>(copied),
          static_cast<unsigned long long>(total));
  return -1;
}

}  // namespace qen

int Qen_UtilsCopyFile(const char* src, const char* dst, int* cancel) {
  if (src == nullptr || dst == nullptr) return -1;
  // The destination's folder is the caller's path, resolved as given; the copy works in it. A
  // last component that names no new entry ("", "." or ".."), a folder that does not open, or a
  // path longer than the platform takes (which it refuses whole, however its folder is reached)
  // leaves the whole path to the copy, which then fails with the platform's own reason.
  const bool fits = qen::PathFits(strlen(dst));
  const qen::ParentDir parent(AT_FDCWD, fits ? dst : "");
  const char* base = parent.base();
  const bool by_dir =
      fits && parent.ok() && base[0] != '\0' && strcmp(base, ".") != 0 && strcmp(base, "..") != 0;
  return qen::CopyFileAt({AT_FDCWD, src, src},
                         {by_dir ? parent.fd() : AT_FDCWD, by_dir ? base : dst, dst}, cancel,
                         qen::CopyOptions{});
}
