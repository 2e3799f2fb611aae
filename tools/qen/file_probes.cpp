// What file_probes.h tells of a path, from stat, open and /proc/self/fdinfo.
#include "file_probes.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace qen_tool {

uint64_t SizeOf(const std::string& path) {
  struct stat st;
  // A failed stat and an empty file both give 0, so the result alone cannot tell them apart.
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool WriteOffsetOf(const std::string& path, uint64_t* offset) {
  struct stat target;
  if (stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  bool found = false;
  while (const struct dirent* e = readdir(fds)) {
    // Passes over "." and "..", since the descriptors are the entries named by a number.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    struct stat st;
    // Through the descriptor's link in /proc: the open file itself, whatever its name now.
    if (fstatat(dirfd(fds), e->d_name, &st, 0) != 0 || st.st_dev != target.st_dev ||
        st.st_ino != target.st_ino) {
      continue;
    }
    std::string info_path = std::string("/proc/self/fdinfo/") + e->d_name;
    FILE* info = fopen(info_path.c_str(), "re");
    // The descriptor may have been closed since readdir listed it, so the search goes on with the
    // next one.
    if (info == nullptr) continue;
    unsigned long long pos = 0;
    unsigned int flags = 0;
    bool have_pos = false;
    bool have_flags = false;
    char line[256];
    while (fgets(line, sizeof(line), info) != nullptr) {
      // The kernel writes pos in decimal but flags in octal: "flags: 0100001" masked with
      // O_ACCMODE leaves 1, O_WRONLY.
      if (sscanf(line, "pos: %llu", &pos) == 1) have_pos = true;
      if (sscanf(line, "flags: %o", &flags) == 1) have_flags = true;
    }
    fclose(info);
    // A descriptor that only reads the same file is passed over, as its offset tells nothing of
    // what was written. The first writable one listed wins, and *offset stays untouched when none
    // is found.
    if (have_pos && have_flags && (flags & O_ACCMODE) != O_RDONLY) {
      *offset = pos;
      found = true;
      break;
    }
  }
  closedir(fds);
  return found;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  // Reached only with a mode from lstat, because stat follows the link.
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

int DirectoryError(const std::string& path) {
  // O_DIRECTORY makes open fail with ENOTDIR on anything else, and O_RDONLY makes a folder without
  // read permission report EACCES.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

}  // namespace qen_tool
