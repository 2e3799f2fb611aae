/*
 * Makes, fills, reads and deletes the scratch files that tests work on. ScratchRoot picks a base
 * directory, TempDir makes a unique directory below it, and its destructor hands that to
 * RemoveAll. MakeTree turns each line of text into one entry, using MakeParents and WriteFile. A
 * failed ASSERT_ here records a fatal failure but returns only from the helper, so the caller runs
 * on unless it checks.
 */
#include "support/temp_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <sstream>

namespace qen_test {
namespace {

// Deletes depth first, naming each entry relative to its parent's descriptor. Errors are ignored:
// whatever cannot be removed stays, and so do the directories above it, since AT_REMOVEDIR takes
// only empty ones.
void RemoveAt(int parent_fd, const char* name) {
  struct stat st;
  if (fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A test may have taken permissions away; without them an unprivileged owner could neither
    // list nor empty the directory.
    fchmodat(parent_fd, name, 0700, 0);
    int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      DIR* dir = fdopendir(fd);
      if (dir != nullptr) {
        while (const struct dirent* ent = readdir(dir)) {
          if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
          RemoveAt(dirfd(dir), ent->d_name);
        }
        // closedir also closes `fd`, so the explicit close is only for a failed fdopendir.
        closedir(dir);
      } else {
        close(fd);
      }
    }
    unlinkat(parent_fd, name, AT_REMOVEDIR);
  } else {
    unlinkat(parent_fd, name, 0);
  }
}

}  // namespace

// True when every directory above `path`, up to (not including) the root, can be searched by
// others, so that a test child dropped to an unprivileged user reaches `path`.
bool SearchableAbove(std::string path) {
  // For "/a/b/c" this checks "/a/b", then "/a"; "c" itself is not checked. A directory that is
  // missing counts as unreachable.
  for (;;) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return true;
    path.resize(slash);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
}

// A device has no /tmp: its test programs' scratch space is /data/local/tmp.
#ifdef __ANDROID__
constexpr char kSystemTmp[] = "/data/local/tmp";
#else
constexpr char kSystemTmp[] = "/tmp";
#endif

std::string ScratchRoot() {
  const char* dir = getenv("QEN_TEST_TMPDIR");
  std::string root = dir != nullptr && dir[0] != '\0' ? dir : std::string(kSystemTmp) + "/qen-test";
  // A build tree that others cannot reach (below a mode-700 home, say) keeps its scratch space
  // in /tmp instead, under a name made from its own; the suite's clean-up removes it.
  if (!SearchableAbove(root)) {
    // "/home/u/out" becomes "qen-test-home-u-out", so different build trees normally get different
    // directories.
    std::string name = "qen-test" + root;
    std::replace(name.begin(), name.end(), '/', '-');
    root = std::string(kSystemTmp) + "/" + name;
  }
  // Usually fails because the directory exists, which is fine. Only the last level is made, so its
  // parent must exist.
  mkdir(root.c_str(), 0755);
  return root;
}

TempDir::TempDir() {
  std::string pattern = ScratchRoot() + "/t.XXXXXX";
  // mkdtemp writes the chosen name over the Xs, hence the writable buffer.
  char* made = mkdtemp(&pattern[0]);
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << strerror(errno);
  }
  path_ = pattern;
  // mkdtemp creates the directory with mode 0700, which would shut out a child running as another
  // user.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() { RemoveAll(path_); }

void RemoveAll(const std::string& path) {
  if (path.empty()) return;
  RemoveAt(AT_FDCWD, path.c_str());
}

void WriteFile(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << "open " << path << ": " << strerror(errno);
  size_t done = 0;
  // write may take fewer bytes than asked, so each round resumes at `done`.
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    ASSERT_GT(n, 0) << "write " << path << ": " << strerror(errno);
    done += static_cast<size_t>(n);
  }
  close(fd);
}

void WriteSparseFile(const std::string& path, off_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << "open " << path << ": " << strerror(errno);
  const int result = ftruncate(fd, size);
  // Saved first because close may overwrite errno.
  const int error = errno;
  close(fd);
  ASSERT_EQ(0, result) << "ftruncate " << path << ": " << strerror(error);
}

std::string ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // ReadAll closes `fd`. Only a failed open gives "<missing>"; a directory opens but cannot be
  // read, giving "".
  return fd < 0 ? "<missing>" : ReadAll(fd);
}

std::string ReadAll(int fd) {
  std::string content;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) content.append(buffer, static_cast<size_t>(n));
  close(fd);
  return content;
}

std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  // i * 131 alone repeats every 256 bytes; i / 4099 shifts the values so that misplaced blocks
  // show. With seed 1, byte 0 is 7, byte 1 is 138 and byte 4099 is 145.
  for (size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>((i * 131 + seed * 7 + i / 4099) & 0xff);
  return s;
}

std::string Bytes(size_t size, unsigned seed) {
  // The standard fixes mt19937's output, so a seed gives the same bytes with any library.
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen());
  return bytes;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static void MakeParents(const std::string& path) {
  // Makes each prefix that ends before a slash: "/t/a/b" makes "/t" and "/t/a", while "/t/a/"
  // makes "/t/a" too.
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
}

void MakeTree(const std::string& root, const std::string& description) {
  std::istringstream in(description);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    line = line.substr(start);
    std::string target;
    size_t arrow = line.find("->");
    size_t equals = line.find('=');
    // The order of these tests matters: "l->a=b" is a link to "a=b", and "f=x/" is a file holding
    // "x/". Content therefore cannot contain "->".
    if (arrow != std::string::npos) {
      std::string path = root + "/" + line.substr(0, arrow);
      MakeParents(path);
      ASSERT_EQ(0, symlink(line.substr(arrow + 2).c_str(), path.c_str())) << path;
    } else if (equals != std::string::npos) {
      std::string path = root + "/" + line.substr(0, equals);
      MakeParents(path);
      WriteFile(path, line.substr(equals + 1));
    } else if (line.back() == '/') {
      std::string path = root + "/" + line;
      // The trailing slash makes MakeParents create the directory itself.
      MakeParents(path);
      ASSERT_TRUE(IsDir(path)) << path;
    } else if (line.back() == '|') {
      std::string path = root + "/" + line.substr(0, line.size() - 1);
      MakeParents(path);
      ASSERT_EQ(0, mkfifo(path.c_str(), 0644)) << path;
    } else {
      std::string path = root + "/" + line;
      MakeParents(path);
      WriteFile(path, "");
    }
  }
}

}  // namespace qen_test
