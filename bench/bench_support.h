// What the benchmark programs share: running a program, the removal's tree of small files, a
// scratch directory on tmpfs and the library's log written to a file.
#pragma once

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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

// Makes a new directory "<name>.XXXXXX" inside `within` (when null or empty, the directory of the
// running program) and returns its path; empty when it cannot be made. A benchmark writes and
// removes only below it, whatever directory it was pointed at.
inline std::string MakeOwnDir(const char* within, const char* name) {
  std::string parent;
  if (within != nullptr && within[0] != '\0') {
    parent = within;
  } else {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return std::string();
    exe[n] = '\0';
    parent = dirname(exe);
  }
  std::string path = parent + "/" + name + ".XXXXXX";
  return mkdtemp(path.data()) != nullptr ? path : std::string();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline constexpr int kFolders = 100;
inline constexpr int kFilesPerFolder = 1000;  // 100,000 files

// Makes `root` with kFolders directories of kFilesPerFolder files of 16 bytes each.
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

// A benchmark's scratch directory: `given` when not empty, else a fresh directory below /dev/shm
// named after `program`, removed at the end (once emptied). Not ok() after saying why.
class ScratchDir {
 public:
  ScratchDir(const std::string& given, const char* program) : path_(given) {
    if (path_.empty()) {
      std::string pattern = "/dev/shm/" + std::string(program) + ".XXXXXX";
      if (mkdtemp(&pattern[0]) == nullptr) {
        perror("mkdtemp");
        return;
      }
      path_ = pattern;
      made_ = true;
    }
    struct statfs fs;
    if (statfs(path_.c_str(), &fs) != 0) {
      perror(path_.c_str());
      return;
    }
    constexpr unsigned kTmpfsMagic = 0x01021994;
    on_tmpfs_ = static_cast<unsigned>(fs.f_type) == kTmpfsMagic;
    ok_ = true;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    if (made_) rmdir(path_.c_str());
  }

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  const char* kind() const { return on_tmpfs_ ? "tmpfs" : "not tmpfs"; }

 private:
  std::string path_;
  bool made_ = false;
  bool ok_ = false;
  bool on_tmpfs_ = false;
};

// While alive, every message the library logs goes to the file `path` ("TAG: message" a line), as
// a device's log daemon would take it. Not ok() after saying why. At the end the log goes to
// standard error again and the file is removed.
class FileLog {
 public:
  explicit FileLog(const std::string& path) : path_(path), file_(fopen(path.c_str(), "we")) {
    if (file_ == nullptr) {
      perror(path.c_str());
      return;
    }
    open_file() = file_;
    __android_log_set_logger(Write);
  }
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;
  ~FileLog() {
    if (file_ == nullptr) return;
    __android_log_set_logger(__android_log_stderr_logger);
    open_file() = nullptr;
    fclose(file_);
    unlink(path_.c_str());
  }

  bool ok() const { return file_ != nullptr; }
  void Flush() { fflush(file_); }
  // Empties the file for the next run; false when it cannot.
  bool Clear() { return ftruncate(fileno(file_), 0) == 0 && fseek(file_, 0, SEEK_SET) == 0; }
  // The bytes written so far.
  long long Size() {
    Flush();
    struct stat st;
    return fstat(fileno(file_), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  }

 private:
  static FILE*& open_file() {
    static FILE* file = nullptr;
    return file;
  }
  static void Write(const struct __android_logger_data* data, const char* message) {
    fprintf(open_file(), "%s: %s\n", data->tag != nullptr ? data->tag : "", message);
  }

  std::string path_;
  FILE* file_;
};

}  // namespace qen_bench
