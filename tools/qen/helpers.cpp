// The shared pieces of helpers.h that touch the file system or the process.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "qen.h"

namespace qen_tool {
namespace {

// nftw's callback takes no argument of the caller's: the walk in progress on this thread.
thread_local const TreeVisitor* t_visitor = nullptr;

int VisitEntry(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  return (*t_visitor)(path, *st, type, ftw->level);
}

// Folders nftw keeps open at once, as it goes down.
constexpr int kOpenFolders = 16;

}  // namespace

uint64_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool WriteOffsetOf(const std::string& path, uint64_t* offset) {
  struct stat target;
  if (stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  bool found = false;
  while (const struct dirent* e = readdir(fds)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    struct stat st;
    // Through the descriptor's link in /proc: the open file itself, whatever its name now.
    if (fstatat(dirfd(fds), e->d_name, &st, 0) != 0 || st.st_dev != target.st_dev ||
        st.st_ino != target.st_ino) {
      continue;
    }
    std::string info_path = std::string("/proc/self/fdinfo/") + e->d_name;
    FILE* info = fopen(info_path.c_str(), "re");
    if (info == nullptr) continue;
    unsigned long long pos = 0;
    unsigned int flags = 0;
    bool have_pos = false;
    bool have_flags = false;
    char line[256];
    while (fgets(line, sizeof(line), info) != nullptr) {
      if (sscanf(line, "pos: %llu", &pos) == 1) have_pos = true;
      if (sscanf(line, "flags: %o", &flags) == 1) have_flags = true;
    }
    fclose(info);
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
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

int DirectoryError(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

int WalkTree(const std::string& root, int flags, const TreeVisitor& visit) {
  const TreeVisitor* outer = t_visitor;
  t_visitor = &visit;
  int rc = nftw(root.c_str(), VisitEntry, kOpenFolders, flags | FTW_PHYS);
  t_visitor = outer;
  return rc;
}

unsigned long long CountNonDirectories(const std::string& path) {
  if (DirectoryError(path) != 0) return Exists(path) ? 1 : 0;
  // `path` itself may be a link to the folder to count in: "/." makes the walk start beyond it.
  unsigned long long count = 0;
  WalkTree(path + "/.", 0, [&count](const char*, const struct stat&, int type, int) {
    // A folder that cannot be read counts as left behind; an entry that cannot be looked at
    // (FTW_NS) is passed over.
    if (type != FTW_D && type != FTW_NS) ++count;
    return 0;
  });
  return count;
}

void OnSignal(int signal, void (*handler)(int), int flags) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  sigaction(signal, &sa, nullptr);
}

}  // namespace qen_tool
