// The size of a file and the free space of a volume: Qen_UtilsGetFileSize64Bits and
// QEN_GetFreeSpace, and the open and measure of a file that the copy shares.
#include "files/file_size.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "Qen_utils.h"
#include "files/dir_walk.h"
#include "files/log_texts.h"
#include "platform/log.h"
#include "platform/unique_fd.h"

namespace qen {

int OpenReadOnlyAt(BorrowedFd dir_fd, const char* name) {
  return OpenRetrying(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

uint64_t MeasureFileAt(BorrowedFd dir_fd, const char* name) {
  UniqueFd fd(OpenReadOnlyAt(dir_fd, name));
  if (!fd.ok()) return 0;
  // A fresh descriptor is at offset 0 and is closed straight after: the end's offset is the
  // size, with nothing to note or restore.
  return static_cast<uint64_t>(lseek(fd.get(), 0, SEEK_END));
}

uint64_t MeasureOpenFile(BorrowedFd fd) {
  const off_t end = lseek(fd.get(), 0, SEEK_END);
  if (end > 0) (void)lseek(fd.get(), 0, SEEK_SET);
  return static_cast<uint64_t>(end);
}

}  // namespace qen

uint64_t Qen_UtilsGetFileSize64Bits(const char* path) {
  return qen::NamesSomething(path) ? qen::MeasureFileAt(AT_FDCWD, path) : 0;
}

int QEN_GetFreeSpace(const char* path, uint64_t* bytes) {
  QEN_LOG("checking freespace");
  struct statfs st;
  memset(&st, 0, sizeof(st));
  int result = -1;
  if (path != nullptr) {
    result = statfs(path, &st);
  } else {
    errno = EFAULT;  // a null path fails as statfs fails on a bad address, with the same lines
  }
  uint64_t value = *bytes;
  if (result != 0) {
    QEN_LOG(QEN_TEXT_NO_FREE_SPACE, errno);
  } else {
    value = static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_bsize);
    *bytes = value;
  }
  QEN_LOG("checking freespace don = %llu", static_cast<unsigned long long>(value));
  return result == 0 ? 0 : -1;
}
