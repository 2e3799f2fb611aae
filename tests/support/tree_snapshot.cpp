/*
 * Reads a whole tree into a sorted map that tests can compare with one equality. Snapshot() opens
 * the root and Walk() goes down from there, each level opening its entries relative to its
 * parent's descriptor and adding to the same map. Directories() and FileContents() then select
 * from such a map by its marker values.
 */
#include "support/tree_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/temp_dir.h"

namespace qen_test {
namespace {

std::string ReadAt(int dir_fd, const char* name) {
  const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  return fd < 0 ? "<unreadable>" : ReadAll(fd);
}

// Takes over dir_fd and closes it on both paths, so a caller must not use it again.
void Walk(int dir_fd, const std::string& prefix, std::map<std::string, std::string>* out) {
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    close(dir_fd);
    return;
  }
  while (const struct dirent* ent = readdir(dir)) {
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    const std::string rel = prefix + ent->d_name;
    struct stat st;
    // The type must be known before anything is opened: opening a FIFO for reading would wait
    // until a writer came.
    if (fstatat(dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      (*out)[rel] = "<unreadable>";
    } else if (S_ISDIR(st.st_mode)) {
      (*out)[rel] = "<dir>";
      // The folder is already in the map, so one that cannot be opened still shows up, without its
      // contents.
      int child = openat(dirfd(dir), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) Walk(child, rel + "/", out);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlinkat(dirfd(dir), ent->d_name, target, sizeof(target) - 1);
      (*out)[rel] = "-> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISFIFO(st.st_mode)) {
      (*out)[rel] = "<fifo>";
    } else {
      (*out)[rel] = ReadAt(dirfd(dir), ent->d_name);
    }
  }
  closedir(dir);
}

}  // namespace

std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) Walk(fd, "", &out);
  return out;
}

std::vector<std::string> Directories(const std::string& root) {
  std::vector<std::string> dirs;
  for (const auto& [path, what] : Snapshot(root)) {
    if (what == "<dir>") dirs.push_back(path);
  }
  return dirs;
}

// Paths are dropped and duplicates kept, so a renamed file changes nothing, but losing one of two
// files that both hold x turns x, x into x.
std::vector<std::string> FileContents(const std::map<std::string, std::string>& tree) {
  std::vector<std::string> out;
  for (const auto& [path, what] : tree) {
    if (what != "<dir>" && what != "<fifo>" && what.compare(0, 3, "-> ") != 0) out.push_back(what);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qen_test
