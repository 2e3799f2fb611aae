// The cancellable chunked copy, and the carry-over of a copy's times to a volume's raw mount.
#include "utils/copy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Qen_utils.h"
#include "utils/file_size.h"
#include "utils/log.h"
#include "utils/remove.h"
#include "utils/unique_fd.h"

namespace qen {

namespace {

constexpr size_t kChunkSize = 131072;
constexpr char kStoragePrefix[] = "/storage/";
constexpr size_t kStoragePrefixLength = sizeof(kStoragePrefix) - 1;
constexpr size_t kRawPathSize = 4096;

// The caller's flag may be set by another thread at any moment: every read is a fresh one.
bool Cancelled(const int* cancel) {
  return cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_ACQUIRE) != 0;
}

// The last component of `path` and, in `parent`, the folder that holds it ("." for none).
const char* SplitPath(const char* path, const PathBuffer& parent) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    snprintf(parent.get(), parent.size(), ".");
    return path;
  }
  const int length = slash == path ? 1 : static_cast<int>(slash - path);
  snprintf(parent.get(), parent.size(), "%.*s", length, path);
  return slash + 1;
}

// True when `dir_fd` holds an entry spelt exactly `present` and none spelt exactly `absent`.
bool HoldsOnlyFirstSpelling(int dir_fd, const char* present, const char* absent) {
  const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  UniqueDir dir(fdopendir(fd));
  if (!dir) {
    close(fd);
    return false;
  }
  bool found_present = false;
  while (const struct dirent* ent = readdir(dir.get())) {
    if (strcmp(ent->d_name, absent) == 0) return false;
    if (strcmp(ent->d_name, present) == 0) found_present = true;
  }
  return found_present;
}

// A case-insensitive volume resolves "A" to an existing "a". Where the volume's inode numbers
// are no file identity (a FUSE volume numbers each spelling on its own), that alias is found by
// name: both names in the same folder, equal but for case, and no entry of the destination's
// own spelling.
bool IsCaseAliasOfSource(int src_dir_fd, const char* src_name, const char* dst_path) {
  PathBuffer src_parent;
  PathBuffer dst_parent;
  if (!src_parent || !dst_parent) return false;
  const char* src_base = SplitPath(src_name, src_parent);
  const char* dst_base = SplitPath(dst_path, dst_parent);
  if (strcasecmp(src_base, dst_base) != 0 || strcmp(src_base, dst_base) == 0) return false;

  UniqueFd src_dir(openat(src_dir_fd, src_parent.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd dst_dir(open(dst_parent.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat ss;
  struct stat ds;
  if (!src_dir.ok() || !dst_dir.ok() || fstat(src_dir.get(), &ss) != 0 ||
      fstat(dst_dir.get(), &ds) != 0 || ss.st_dev != ds.st_dev || ss.st_ino != ds.st_ino) {
    return false;
  }
  return HoldsOnlyFirstSpelling(dst_dir.get(), src_base, dst_base);
}

// True when the two open files are one: same device and inode, or one reached by a case alias
// of the other's name.
bool SameFile(int src_fd, int dst_fd, int src_dir_fd, const char* src_name, const char* dst_path) {
  struct stat ss;
  struct stat ds;
  if (fstat(src_fd, &ss) != 0 || fstat(dst_fd, &ds) != 0) return false;
  if (ss.st_dev != ds.st_dev) return false;
  if (ss.st_ino == ds.st_ino) return true;
  return S_ISREG(ss.st_mode) && S_ISREG(ds.st_mode) &&
         IsCaseAliasOfSource(src_dir_fd, src_name, dst_path);
}

// A destination that held more than was copied loses its stale tail. False when it could not
// be cut (the destination then does not hold exactly the source's bytes).
bool CutToCopied(int fd, uint64_t copied) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (static_cast<uint64_t>(st.st_size) <= copied) return true;
  return ftruncate(fd, static_cast<off_t>(copied)) == 0;
}

// Flushes the destination's data. File systems that cannot flush (EINVAL, EROFS) count as done.
bool Flush(int fd) {
  if (fdatasync(fd) == 0) return true;
  return errno == EINVAL || errno == EROFS;
}

// __QEN_CopyStat with the source resolved relative to `src_dir_fd`; `src_name` is not followed
// when it is a link (its own times are carried over).
void CopyStatAt(int src_dir_fd, const char* src_name, const char* dst) {
  QEN_LOG("tring to change prop = %s", dst);
  if (strncmp(dst, kStoragePrefix, kStoragePrefixLength) != 0) return;
  char raw[kRawPathSize];
  snprintf(raw, kRawPathSize - 1, "/mnt/media_rw/%s", dst + kStoragePrefixLength);
  QEN_LOG("tring to change prop = %s", raw);
  struct stat st;
  if (fstatat(src_dir_fd, src_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    QEN_LOG("getstat failed = %d", errno);
    return;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (utimensat(AT_FDCWD, raw, times, 0) != 0) QEN_LOG("utimensat failed = %d", errno);
}

}  // namespace

int CopyFileAt(int src_dir_fd, const char* src_name, const char* src_path, const char* dst_path,
               int* cancel, const CopyOptions& options) {
  if (src_name == nullptr || src_path == nullptr || dst_path == nullptr) return -1;
  if (Cancelled(cancel)) {
    QEN_LOG("Copy Cancelled");
    return -1;
  }

  uint64_t total = MeasureFileAt(src_dir_fd, src_name);
  if (total == 0) QEN_LOG("file size 0, %s", src_path);

  uint64_t copied = 0;
  int result = -1;
  UniqueFd src(OpenReadOnlyAt(src_dir_fd, src_name));
  if (!src.ok()) {
    QEN_LOG("unable to open src = %s, errno = %d", src_path, errno);
  } else {
    UniqueFd dst(OpenRetrying(AT_FDCWD, dst_path, O_RDWR | O_CREAT | O_NOCTTY | O_CLOEXEC, 0777));
    if (!dst.ok()) {
      QEN_LOG("unable to open dst = %s, errno = %d", dst_path, errno);
      src.reset();
    } else if (SameFile(src.get(), dst.get(), src_dir_fd, src_name, dst_path)) {
      // Writing would destroy the very bytes being read, and a cancelled or moved copy would
      // then remove the source: refuse before anything is written.
      QEN_LOG("Copy refused : src = %s and dst = %s are the same file", src_path, dst_path);
      src.reset();
      dst.reset();
    } else {
      result = 0;
      {
        HeapBuffer<kChunkSize> buffer;
        if (buffer && !Cancelled(cancel)) {
          for (;;) {
            const ssize_t n = read(src.get(), buffer.get(), kChunkSize);
            if (n < 1) break;
            const ssize_t w = write(dst.get(), buffer.get(), static_cast<size_t>(n));
            if (w > 0) copied += static_cast<uint64_t>(w);
            if (w != n) break;
            sched_yield();
            if (Cancelled(cancel)) break;
          }
        }
      }
      src.reset();

      if (copied >= total) {
        if (!CutToCopied(dst.get(), copied)) {
          QEN_LOG("Copy : unable to cut dst = %s to %llu, errno = %d", dst_path,
                  static_cast<unsigned long long>(copied), errno);
          result = -1;
        } else if (options.sync_destination && !Flush(dst.get())) {
          QEN_LOG("Copy : unable to flush dst = %s, errno = %d", dst_path, errno);
          result = -1;
        }
      }
      dst.reset();

      if (Cancelled(cancel)) {
        QEN_LOG("Copy cancel : rm %s", dst_path);
        (void)EmptyAndRemoveAt(AT_FDCWD, dst_path, dst_path);
        QEN_LOG("Copy cancel : Deleting dst file success");
        result = -1;
      }
    }
  }

  CopyStatAt(src_dir_fd, src_name, dst_path);

  if (copied >= total) return result;
  if (result == -1) return -1;
  QEN_LOG("Copy interrupted act = %llu, tot = %llu", static_cast<unsigned long long>(copied),
          static_cast<unsigned long long>(total));
  return -1;
}

}  // namespace qen

int Qen_UtilsCopyFile(const char* src, const char* dst, int* cancel) {
  return qen::CopyFileAt(AT_FDCWD, src, src, dst, cancel, qen::CopyOptions{});
}

void __QEN_CopyStat(const char* src, const char* dst) {
  if (src == nullptr || dst == nullptr) return;
  qen::CopyStatAt(AT_FDCWD, src, dst);
}
