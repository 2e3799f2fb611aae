// The carry-over of a copy's times to a volume's raw mount: CopyStatAt, which the copy uses, and
// __QEN_CopyStat.
#include "files/copy_stat.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "Qen_utils.h"
#include "platform/log.h"

namespace qen {

namespace {

constexpr char kStoragePrefix[] = "/storage/";
constexpr size_t kStoragePrefixLength = sizeof(kStoragePrefix) - 1;
constexpr char kRawPrefix[] = "/mnt/media_rw/";
// The raw path is formed in QEN_PATH_MAX bytes with a limit of one less: at most
// QEN_PATH_MAX - 2 characters.
constexpr int kRawPathLongest = QEN_PATH_MAX - 2;

// True when a component of `path` is "." or "..".
bool HasDotComponent(const char* path) {
  for (const char* p = path; *p != '\0';) {
    while (*p == '/') ++p;
    const char* end = strchrnul(p, '/');
    const size_t length = static_cast<size_t>(end - p);
    if ((length == 1 && p[0] == '.') || (length == 2 && p[0] == '.' && p[1] == '.')) return true;
    p = end;
  }
  return false;
}

}  // namespace

void CopyStatAt(BorrowedFd src_dir_fd, const char* src_name, const char* dst, int utimensat_flags) {
  QEN_LOG("tring to change prop = %s", dst);
  if (strncmp(dst, kStoragePrefix, kStoragePrefixLength) != 0) return;
  char raw[QEN_PATH_MAX];
  const int length = snprintf(raw, sizeof(raw) - 1, "%s%s", kRawPrefix, dst + kStoragePrefixLength);
  if (length < 0 || length > kRawPathLongest || HasDotComponent(raw)) return;
  QEN_LOG("tring to change prop = %s", raw);
  struct stat st;
  if (fstatat(src_dir_fd.get(), src_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    QEN_LOG("getstat failed = %d", errno);
    return;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (utimensat(AT_FDCWD, raw, times, utimensat_flags) != 0)
    QEN_LOG("utimensat failed = %d", errno);
}

}  // namespace qen

void __QEN_CopyStat(const char* src, const char* dst) {
  if (src == nullptr || dst == nullptr) return;
  qen::CopyStatAt(AT_FDCWD, src, dst, 0);
}
