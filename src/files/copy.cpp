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

// The two ends, open: the source for reading, the destination for writing from offset 0, and
// whether the copy made the destination (it was not there).
struct OpenFiles {
  UniqueFd src;
  UniqueFd dst;
  struct stat src_st;
  struct stat dst_st;
  bool made = false;
  // The source's shared lock was had, and its status read once it was (into src_st).
  bool src_locked = false;
  bool src_stat = false;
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

// The mark of a file that a copy has just made and not yet locked (see MakeLocked): the sticky
// bit, which means nothing on a regular file to Linux. A file is taken for one being made only
// while it is empty.
constexpr mode_t kBeingMade = S_ISVTX;
bool BeingMade(const struct stat& st) { return (st.st_mode & kBeingMade) != 0 && st.st_size == 0; }

// Locks the source just opened into `files` (shared: see Lock) and reads its status once the lock
// is held, a status that no copy of the library changes while it holds the lock; then measures it
// as MeasureOpenFile would, where a regular file's status gives its end without two seeks.
// OpenSource then decides on what was found.
uint64_t LockAndMeasureSource(OpenFiles* files) {
  const int fd = files->src.get();
  files->src_locked = Lock(fd, LOCK_SH);
  files->src_stat = StatNow(fd, &files->src_st);
  if (files->src_stat && S_ISREG(files->src_st.st_mode)) {
    return static_cast<uint64_t>(files->src_st.st_size);
  }
  return MeasureOpenFile(fd);
}

// Takes the source that CopyFileAt opened (`open_error` tells why it did not open), logging why
// it cannot be read: only a regular file is read, and only one that no other copy is writing
// (both checked before the destination is made, so a refused source leaves nothing behind).
bool OpenSource(const CopyEnd& src, int open_error, OpenFiles* files) {
  if (!files->src.ok()) {
    QEN_LOG(QEN_TEXT_SRC_UNOPENED, src.path, open_error);
    return false;
  }
  if (!files->src_locked) {
    QEN_LOG(QEN_TEXT_SRC_UNOPENED, src.path, EWOULDBLOCK);
    return false;
  }
  if (!files->src_stat || !S_ISREG(files->src_st.st_mode)) {
    QEN_LOG(QEN_TEXT_SRC_NOT_REGULAR, src.path);
    return false;
  }
  // A new file that another copy is about to write is refused as though it held its lock.
  if (BeingMade(files->src_st)) {
    QEN_LOG(QEN_TEXT_SRC_UNOPENED, src.path, EWOULDBLOCK);
    return false;
  }
  // A file without a name by then was removed after it was opened, and may have been emptied
  // (the removal of a source that another move copied takes its name first): as though the open
  // had found no file.
  if (files->src_st.st_nlink == 0) {
    QEN_LOG(QEN_TEXT_SRC_UNOPENED, src.path, ENOENT);
    return false;
  }
  return true;
}

// How the destination is opened: for writing from offset 0, never through a link at its name,
// never waiting on a FIFO, never taking a terminal.
constexpr int kDestinationFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Removes the entry `name` of `dir_fd` while it is still the file open at `fd` (same device and
// inode), without a line: a destination the copy made and must not leave behind. Keeps errno.
void RemoveMade(int dir_fd, const char* name, int fd) {
  const int saved_errno = errno;
  struct stat opened;
  struct stat named;
  if (fstat(fd, &opened) == 0 && fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
    (void)unlinkat(dir_fd, name, 0);
  }
  errno = saved_errno;
}

// Makes the destination `name` of `dir_fd` as a new file (exclusively: the copy then knows that
// it made it) and locks it before any byte is written. Another opener can reach it between the
// two calls, and a copy that read it then would take an empty file for the whole: so it is made
// with the mark kBeingMade, which a copy refuses in a source as it refuses a locked one, and the
// mark goes once the lock is held. (Where the file system keeps no such bit, as vfat and exFAT,
// that moment stays.) When another opener took a lock of it in between, the (still empty) file
// is removed again. Returns its descriptor, locked, with its status in `st`; or -1 with errno:
// EEXIST where the name is taken, EWOULDBLOCK where another locked the new file first.
int MakeLocked(int dir_fd, const char* name, struct stat* st) {
  UniqueFd made(
      OpenRetrying(dir_fd, name, kDestinationFlags | O_CREAT | O_EXCL, 0777 | kBeingMade));
  if (!made.ok()) return -1;
  const bool locked = Lock(made.get(), LOCK_EX);
  if (!locked || fstat(made.get(), st) != 0) {
    if (!locked) errno = EWOULDBLOCK;
    RemoveMade(dir_fd, name, made.get());
    return -1;
  }
  // The file keeps the bits asked for, less the process umask, but for the mark.
  if ((st->st_mode & kBeingMade) != 0 &&
      fchmod(made.get(), st->st_mode & 07777 & ~kBeingMade) == 0) {
    st->st_mode &= ~kBeingMade;
  }
  return made.release();
}

// Makes or opens the destination, logging why when it cannot: only a regular file is written
// (checked before any byte is). A name that another made, or removed, between the two tries is
// tried again. With `exclusive`, a name that is taken fails the copy, its file unopened.
bool OpenDestination(const CopyEnd& dst, bool exclusive, OpenFiles* files) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    files->dst.reset(MakeLocked(dst.dir_fd, dst.name, &files->dst_st));
    files->made = files->dst.ok();
    if (files->made || errno != EEXIST || exclusive) break;
    files->dst.reset(OpenRetrying(dst.dir_fd, dst.name, kDestinationFlags));
    if (files->dst.ok() || errno != ENOENT) break;
  }
  if (!files->dst.ok()) {
    QEN_LOG(QEN_TEXT_DST_UNOPENED, dst.path, errno);
    return false;
  }
  if ((!files->made && fstat(files->dst.get(), &files->dst_st) != 0) ||
      !S_ISREG(files->dst_st.st_mode)) {
    QEN_LOG(QEN_TEXT_DST_NOT_REGULAR, dst.path);
    return false;
  }
  return true;
}

// Opens both ends; a destination that is the source under another name is refused. Returns
// whether the copy may go on.
bool OpenEnds(const CopyEnd& src, int src_error, const CopyEnd& dst, bool exclusive, DirPair* pair,
              OpenFiles* files) {
  if (!OpenSource(src, src_error, files) || !OpenDestination(dst, exclusive, files)) return false;
  // A file the copy made is no other file, and is locked already.
  if (files->made) return true;
  const OpenEnd src_end{src.dir_fd, src.name, files->src.get(), &files->src_st};
  const OpenEnd dst_end{dst.dir_fd, dst.name, files->dst.get(), &files->dst_st};
  switch (CompareEnds(src_end, dst_end, pair)) {
    case Sameness::kDistinct:
      // Only once the two are known to be distinct files: the source's own lock would exclude
      // this one. An empty one is locked too: another copy may be making it.
      if (!Lock(files->dst.get(), LOCK_EX)) {
        QEN_LOG(QEN_TEXT_DST_UNOPENED, dst.path, EWOULDBLOCK);
        return false;
      }
      return true;
    case Sameness::kSame:
      // Writing would destroy the very bytes being read, and a cancelled or moved copy would
      // then remove the source.
      QEN_LOG(QEN_TEXT_SAME_FILE, src.path, dst.path);
      return false;
    case Sameness::kUnknown:
      QEN_LOG(QEN_TEXT_UNTOLD, src.path, dst.path, errno);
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
    QEN_LOG(QEN_TEXT_UNCUT, dst_path, static_cast<unsigned long long>(copied), errno);
    return -1;
  }
  if (options.flush == CopyFlush::kByCaller ||
      (options.flush == CopyFlush::kByVolume && copied >= kEarlyWritebackBytes)) {
    // The caller flushes; the device can start on the data meanwhile.
    (void)sync_file_range(files.dst.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return 0;
  }
  if (options.flush == CopyFlush::kByVolume) return 0;
  // File systems that cannot flush a regular file (EINVAL, EROFS) count as done.
  if (options.flush == CopyFlush::kNow && fdatasync(files.dst.get()) != 0 && errno != EINVAL &&
      errno != EROFS) {
    LogUnflushed(dst_path, errno);
    return -1;
  }
  return 0;
}

// A cancelled copy removes what it wrote: the file it opened, relative to the directory it opened
// it in, and only while that entry is still that file.
void RemoveCancelled(const CopyEnd& dst, const OpenFiles& files) {
  QEN_LOG("Copy cancel : rm %s", dst.path);
  (void)EmptyAndRemoveOpenedAt(dst.dir_fd, dst.name, dst.path, files.dst.get());
  QEN_LOG("Copy cancel : Deleting dst file success");
}

// The copy once it is past its first look at the flag, into `files`; `copied` gets the count
// written, `source_steady` whether the source was still the file opened when the copy ended
// (looked at only for `written`, or for a caller that does not keep an unfinished copy). Returns
// the pending result.
int CopyOpened(const CopyEnd& src, int src_error, const CopyEnd& dst, int* cancel,
               const CopyOptions& options, DirPair* pair, uint64_t total, uint64_t* copied,
               OpenFiles* files, WrittenCopy* written, bool* source_steady) {
  if (!OpenEnds(src, src_error, dst, options.exclusive, pair, files)) return -1;
  *copied = CopyChunks(files->src.get(), files->dst.get(), cancel, options.chunk_buffer);
  if (written != nullptr || options.remove_unfinished) {
    // The source as the copy ends, on the descriptor it read: a save, an append or a rewrite
    // while it was read may have torn the copy.
    struct stat end;
    const FileIdentity source = FileIdentity::Of(files->src_st);
    *source_steady =
        StatNow(files->src.get(), &end) &&
        (source.Matches(end) || (options.own_change != nullptr &&
                                 options.own_change(options.own_change_context, src.name, source)));
    if (written != nullptr) {
      written->source = source;
      written->source_steady = *source_steady;
    }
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
  const uint64_t total = files.src.ok() ? LockAndMeasureSource(&files) : 0;
  if (total == 0) QEN_LOG("file size 0, %s", src.path);

  uint64_t copied = 0;
  bool source_steady = true;
  const int result = CopyOpened(src, src_error, dst, cancel, options, pair, total, &copied, &files,
                                written, &source_steady);
  // The copy never wrote through a link at the destination; nor do its times.
  CopyStatAt(src.dir_fd, src.name, dst.path, AT_SYMLINK_NOFOLLOW);
  const bool whole = result == 0 && copied >= total;
  // Still locked: no other copy has read what is removed here.
  if (files.made && options.remove_unfinished && (!whole || !source_steady)) {
    RemoveMade(dst.dir_fd, dst.name, files.dst.get());
  } else if (written != nullptr && whole) {
    NoteCopy(files, copied, written);
    if (written->written && options.take_written != nullptr) {
      options.take_written(options.take_written_context, std::move(files.dst));
    }
  }

  if (copied >= total || result == -1) return copied >= total ? result : -1;
  QEN_LOG(QEN_TEXT_INTERRUPTED, static_cast<unsigned long long>(copied),
          static_cast<unsigned long long>(total));
  return -1;
}

}  // namespace qen

int Qen_UtilsCopyFile(const char* src, const char* dst, int* cancel) {
  if (src == nullptr || dst == nullptr) return -1;
  // The destination's directory is the caller's path, resolved as given; the copy works in it. A
  // last component that names no new entry ("", "." or ".."), a directory that does not open, or a
  // path longer than the platform takes (which it refuses whole, however its directory is reached)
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
