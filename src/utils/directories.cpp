// Directory chains, directory listing, file size and free space.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "Qen_utils.h"
#include "utils/dir_walk.h"
#include "utils/file_size.h"
#include "utils/log.h"
#include "utils/unique_fd.h"

namespace qen {

// O_NONBLOCK lets the open of a FIFO with no writer return at once instead of hanging, and
// O_NOCTTY keeps a terminal from becoming the controlling one.
int OpenReadOnlyAt(int dir_fd, const char* name) {
  return OpenRetrying(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// An empty file and one that does not open both give 0, so a caller cannot tell them apart by the
// result.
uint64_t MeasureFileAt(int dir_fd, const char* name) {
  UniqueFd fd(OpenReadOnlyAt(dir_fd, name));
  if (!fd.ok()) return 0;
  // A fresh descriptor is at offset 0 and is closed straight after: the end's offset is the
  // size, with nothing to note or restore.
  return static_cast<uint64_t>(lseek(fd.get(), 0, SEEK_END));
}

}  // namespace qen

// Makes each missing directory of the chain by cutting one copy of the path at every separator in
// turn: "/a/b" is tried as "/a" (i = 2), then as "/a/b" (i = 4, the terminator). Returns 0, -2
// when storage is full, or -1; directories made before a failure stay.
int Qen_UtilsMakeDir(const char* path) {
  const size_t n = strlen(path);
  if (n > QEN_PATH_MAX) return -1;
  char* copy = strdup(path);
  if (copy == nullptr) return -1;
  int result = 0;
  // Starting at 1 keeps a leading '/' from being cut to an empty path.
  for (size_t i = 1; i <= n; ++i) {
    if (copy[i] != '/' && copy[i] != '\0') continue;
    const char saved = copy[i];
    copy[i] = '\0';
    errno = 0;
    qen::UniqueFd existing(qen::OpenDirectoryPath(copy));
    if (!existing.ok() && mkdir(copy, 0755) != 0) {
      const int error = errno;
      struct stat st;
      // Another creator (or an unreadable directory) is fine as long as it is a directory.
      if (error == EEXIST && stat(copy, &st) == 0 && S_ISDIR(st.st_mode)) {
        // The separator must be back before the next round, or the longer prefix would still end
        // here.
        copy[i] = saved;
        continue;
      }
      result = error == ENOSPC ? -2 : -1;
      break;
    }
    copy[i] = saved;
  }
  free(copy);
  return result;
}

int Qen_UtilsCheckDir(const char* path) {
  qen::UniqueFd fd(qen::OpenDirectoryPath(path));
  return fd.ok() ? 1 : 0;
}

DIR* Qen_UtilsOpenDir(const char* path) {
  qen::UniqueFd fd(qen::OpenDirectoryPath(path));
  if (!fd.ok()) return nullptr;
  DIR* dir = fdopendir(fd.get());
  // The stream now owns the descriptor; without the release it would be closed on return, under
  // the stream.
  if (dir != nullptr) (void)fd.release();
  return dir;
}

// Returns 1 with the entry filled, or 0 with its type QEN_ENTRY_NONE, at the end and on a read
// error alike.
int Qen_UtilsReadDir(DIR* dir, Qen_UtilsDirEntry* entry) {
  if (entry == nullptr) return 0;
  entry->type = QEN_ENTRY_NONE;
  const struct dirent* ent = readdir(dir);
  if (ent == nullptr) return 0;
  qen::FillDirEntry(dirfd(dir), ent, entry);
  return 1;
}

int Qen_UtilsCloseDir(DIR* dir) {
  closedir(dir);
  return 1;
}

uint64_t Qen_UtilsGetFileSize64Bits(const char* path) { return qen::MeasureFileAt(AT_FDCWD, path); }

int QEN_GetFreeSpace(const char* path, uint64_t* bytes) {
  QEN_LOG("checking freespace");
  struct statfs st;
  memset(&st, 0, sizeof(st));
  const int result = statfs(path, &st);
  // Starts from the caller's value, which a failed statfs leaves untouched and the last line logs.
  uint64_t value = *bytes;
  if (result != 0) {
    QEN_LOG("fail to get freesapce = %d", errno);
  } else {
    // Widened before multiplying, so the product cannot wrap at 32 bits; f_bfree also counts
    // blocks reserved for privileged users.
    value = static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_bsize);
    *bytes = value;
  }
  QEN_LOG("checking freespace don = %llu", static_cast<unsigned long long>(value));
  return result == 0 ? 0 : -1;
}
