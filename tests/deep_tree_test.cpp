// The deepest tree that the path-length rule allows, on the stack a caller's thread may have:
// the merge, the hand-off of a missing subtree (within one file system and across two), both
// mirrors and the removal each handle it on a thread with a 512 KiB stack.
//
// The trees are chains of directories named "d", as deep as a path relative to the working
// directory can be, so they are made and read by descriptor, one level at a time. Each case runs in
// a forked child (an overflow is a failure of its case, not the end of the suite), with the working
// directory in the scratch directory and the descriptor limit raised (an operation holds a
// descriptor or two a level).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "Qen_utils.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/small_stack.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/volumes.h"

namespace {

using qen_test::TempDir;

constexpr size_t kStack = 512 * 1024;

// Every level adds "/d" to "s" (or "d"), and the bottom directory holds the file "f": the longest
// path, "s/d/.../d/f", has 4,095 characters, the most the platform accepts.
constexpr int kLevels = (QEN_PATH_MAX - 1 - 1 - 2) / 2;

// Levels that hold the file "f" in the source: a few on the way, and the bottom.
const std::vector<int> kFileLevels = {0, 1, 511, 1023, 1535, kLevels - 8, kLevels};

// The levels at the bottom that a hand-off case's destination lacks.
constexpr int kHandedOff = 16;

std::string Content(int level) { return "level " + std::to_string(level); }

// A chain as it is found: how many "d" levels lie below its root (-1: no root), the file "f" of
// each level that has one, and anything else, by level.
struct Chain {
  int depth = -1;
  std::map<int, std::string> files;
  std::vector<std::string> others;

  bool operator==(const Chain& o) const {
    return depth == o.depth && files == o.files && others == o.others;
  }
};

std::ostream& operator<<(std::ostream& os, const Chain& c) {
  if (c.depth < 0) return os << "(no tree)";
  os << c.depth << " levels; files at";
  for (const auto& [level, content] : c.files) os << " " << level << " (\"" << content << "\")";
  for (const std::string& other : c.others) os << "; " << other;
  return os;
}

// A chain of `depth` levels below the entry `root` of the working directory, with the source's
// files at those of `file_levels` that it reaches.
Chain Expected(int depth, bool with_files) {
  Chain c;
  c.depth = depth;
  for (int level : kFileLevels) {
    if (with_files && level <= depth) c.files[level] = Content(level);
  }
  return c;
}

std::string ReadAt(int dir_fd, const char* name) {
  const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  return fd < 0 ? "<unreadable>" : qen_test::ReadAll(fd);
}

// Reads the chain below `root` by descriptor, one open directory at a time.
Chain ReadChain(const char* root) {
  Chain c;
  int fd = openat(AT_FDCWD, root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  for (int level = 0; fd >= 0; ++level) {
    c.depth = level;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
      c.others.push_back("level " + std::to_string(level) + " not listed");
      break;
    }
    bool deeper = false;
    while (const struct dirent* ent = readdir(dir)) {
      const std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      if (name == "d") {
        deeper = true;
      } else if (name == "f") {
        c.files[level] = ReadAt(dirfd(dir), "f");
      } else {
        c.others.push_back("level " + std::to_string(level) + " holds " + name);
      }
    }
    fd = deeper ? openat(dirfd(dir), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (deeper && fd < 0) c.others.push_back("level " + std::to_string(level + 1) + " not opened");
    closedir(dir);
  }
  return c;
}

// Makes the chain `root` in the working directory: `depth` levels below it, with the source's files
// when `with_files`.
void MakeChain(const char* root, int depth, bool with_files) {
  // A root may be there already: the mount point of another volume.
  ASSERT_TRUE(mkdir(root, 0755) == 0 || errno == EEXIST) << root << ": " << strerror(errno);
  int fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << root << ": " << strerror(errno);
  for (int level = 0;; ++level) {
    if (with_files &&
        std::find(kFileLevels.begin(), kFileLevels.end(), level) != kFileLevels.end()) {
      const int f = openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      const std::string content = Content(level);
      const bool written = f >= 0 && write(f, content.data(), content.size()) ==
                                         static_cast<ssize_t>(content.size());
      if (f >= 0) close(f);
      if (!written) close(fd);
      ASSERT_TRUE(written) << root << " level " << level << ": " << strerror(errno);
    }
    if (level == depth) break;
    const int next = mkdirat(fd, "d", 0755) == 0
                         ? openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                         : -1;
    close(fd);
    ASSERT_GE(next, 0) << root << " level " << level + 1 << ": " << strerror(errno);
    fd = next;
  }
  close(fd);
}

struct DeepCase {
  const char* name;
  // Levels of the destination chain "d" before the operation; -1: no destination.
  int destination_depth;
  // Runs on the small stack, in the working directory that holds "s" (and "d"); returns the
  // operation's result, 0 for those that give none.
  int (*operation)();
  Chain source_after;
  Chain destination_after;
  int result = 0;
  // "d" is a tmpfs of its own: every directory the destination lacks is made there and merged
  // into, and every source directory so emptied is removed.
  bool destination_elsewhere = false;
};

void PrintTo(const DeepCase& c, std::ostream* os) { *os << c.name; }

class DeepTree : public ::testing::TestWithParam<DeepCase> {};

TEST_P(DeepTree, DeepestTreeFitsAHalfMebibyteStack) {
  const DeepCase& c = GetParam();
  TempDir t;
  struct rlimit limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  constexpr rlim_t kDescriptors = 4 * kLevels + 64;
  if (limit.rlim_max < kDescriptors) {
    GTEST_SKIP() << "descriptor limit " << limit.rlim_max << " below " << kDescriptors
                 << ", which the tree's depth needs";
  }
  const auto run = [&] {
    ASSERT_EQ(0, chdir(t.path().c_str())) << strerror(errno);
    MakeChain("s", kLevels, true);
    if (c.destination_depth >= 0) MakeChain("d", c.destination_depth, false);
    int result = 1;
    size_t reached;
    {
      qen_test::LogCapture log;  // thousands of lines, by the operations' own rules
      reached = qen_test::RunOnSmallStack(kStack, [&] { result = c.operation(); });
    }
    ASSERT_GT(reached, 0u) << "no thread with a small stack";
    printf("%s: %zu bytes of a %zu-byte stack for %d levels (%zu a level)\n", c.name, reached,
           kStack, kLevels, reached / kLevels);
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.source_after, ReadChain("s"));
    EXPECT_EQ(c.destination_after, ReadChain("d"));
  };
  if (!c.destination_elsewhere) {
    qen_test::RunForked(qen_test::Limit(RLIMIT_NOFILE, limit.rlim_max), run);
  } else {
    if (!qen_test::CanUseMountNamespaces()) GTEST_SKIP() << "needs root with mount namespaces";
    ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
    qen_test::RunInMountNamespace([&] {
      struct rlimit raised = limit;
      raised.rlim_cur = limit.rlim_max;
      ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
      ASSERT_TRUE(qen_test::MountTmpfs(t / "d"));
      run();
    });
  }
  // Whatever the case left, however deep, goes; the removal may hold a descriptor a level.
  struct rlimit raised_limit = limit;
  raised_limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised_limit));
  qen_test::RemoveAll(t / "s");
  qen_test::RemoveAll(t / "d");
  EXPECT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
}

INSTANTIATE_TEST_SUITE_P(
    Operations, DeepTree,
    ::testing::Values(
        // Every level present at both ends: each file is copied into its level and removed from
        // the source, whose directories stay.
        DeepCase{"Merge", kLevels,
                 [] {
                   recursiveMove("s", "d");
                   return 0;
                 },
                 Expected(kLevels, false), Expected(kLevels, true)},
        // The destination lacks the bottom levels: the merge reaches them and hands the missing
        // subtree over whole, the bottom file with it.
        DeepCase{"HandOff", kLevels - kHandedOff,
                 [] {
                   recursiveMove("s", "d");
                   return 0;
                 },
                 Expected(kLevels - kHandedOff, false), Expected(kLevels, true)},
        // The same across file systems: each missing level is made on the other volume and
        // merged into, then removed at the source once emptied.
        DeepCase{"HandOffAcrossFileSystems", kLevels - kHandedOff,
                 [] {
                   recursiveMove("s", "d");
                   return 0;
                 },
                 Expected(kLevels - kHandedOff, false), Expected(kLevels, true), 0, true},
        DeepCase{"MergeIntoNewFoldersAcrossFileSystems", 0,
                 [] {
                   recursiveMove("s", "d");
                   return 0;
                 },
                 Expected(0, false), Expected(kLevels, true), 0, true},
        DeepCase{"Mirror", -1,
                 [] {
                   __ProcesRmpDir("s", "d");
                   return 0;
                 },
                 Expected(kLevels, true), Expected(kLevels, false)},
        DeepCase{"MirrorIncludeHidden", -1,
                 [] {
                   __ProcesRmpDirIncludeHidden("s", "d");
                   return 0;
                 },
                 Expected(kLevels, true), Expected(kLevels, false)},
        DeepCase{"Removal", -1, [] { return Qen_UtilsDeleteDirEx("s"); }, Chain(), Chain()}),
    qen_test::RowName());

}  // namespace
