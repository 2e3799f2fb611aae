// What the benchmark programs share: running a program, and the removal's tree of small files.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace qen_bench {

// Runs `args` (found on the search path, no shell) and waits; its exit status, -1 if it did
// not run or did not exit.
inline int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline constexpr int kFolders = 100;
inline constexpr int kFilesPerFolder = 1000;  // 100,000 files

// Makes `root` with kFolders folders of kFilesPerFolder files of 16 bytes each.
inline bool MakeTree(const std::string& root) {
  if (mkdir(root.c_str(), 0755) != 0) return false;
  char name[32];
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = root + "/d" + std::to_string(d);
    if (mkdir(folder.c_str(), 0755) != 0) return false;
    const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return false;
    for (int f = 0; f < kFilesPerFolder; ++f) {
      snprintf(name, sizeof(name), "file%04d.txt", f);
      const int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      const bool written = fd >= 0 && write(fd, "small file body\n", 16) == 16;
      if (fd >= 0) close(fd);
      if (!written) {
        close(dir_fd);
        return false;
      }
    }
    close(dir_fd);
  }
  return true;
}

}  // namespace qen_bench
