// Qen_UtilsMakeDir: a directory chain with every missing parent, 0 only when the whole chain
// exists as directories; -1 on failure or a path over 4,096 characters; -2 when space runs out.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Qen_utils.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/volumes.h"

namespace {

using qen_test::Exists;
using qen_test::IsDir;
using qen_test::LogCapture;
using qen_test::MakeTree;
using qen_test::Snapshot;
using qen_test::TempDir;

using Strings = std::vector<std::string>;

struct ChainCase {
  const char* name;
  const char* tree;  // MakeTree description of what exists before the call
  const char* path;  // below the scratch directory
  int result;
  Strings dirs;    // directories that must exist afterwards
  Strings absent;  // paths that must not exist afterwards
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class MakeDirChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(MakeDirChain, ResultAndDirectories) {
  const ChainCase& c = GetParam();
  TempDir t;
  MakeTree(t.path(), c.tree);
  const auto before = Snapshot(t.path());
  LogCapture log;
  EXPECT_EQ(c.result, Qen_UtilsMakeDir((t / c.path).c_str()));
  EXPECT_TRUE(log.Messages().empty()) << "the chain is made silently";
  for (const std::string& d : c.dirs) EXPECT_TRUE(IsDir(t / d)) << d;
  for (const std::string& a : c.absent) EXPECT_FALSE(Exists(t / a)) << a;
  if (c.result != 0) {
    EXPECT_EQ(before, Snapshot(t.path())) << "a refused chain creates nothing here";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MakeDirChain,
    ::testing::Values(ChainCase{"OnlyFirstPresent", "a/\n", "a/b/c", 0, {"a/b", "a/b/c"}, {}},
                      ChainCase{"AllPresent", "a/b/c/\n", "a/b/c", 0, {"a/b/c"}, {}},
                      ChainCase{"NonePresent", "", "x/y/z", 0, {"x", "x/y", "x/y/z"}, {}},
                      ChainCase{"TrailingSlash", "", "x/y/", 0, {"x/y"}, {}},
                      ChainCase{"DoubledSlash", "", "x//y", 0, {"x/y"}, {}},
                      ChainCase{"ThroughLinkToDirectory", "d/\nl->d\n", "l/x/y", 0, {"d/x/y"}, {}},
                      // A regular file in the way is a failure, not a chain that "already exists".
                      ChainCase{"FirstComponentIsFile", "f=data\n", "f/x/y", -1, {}, {"f/x"}},
                      ChainCase{"InnerComponentIsFile", "a/f=data\n", "a/f/x", -1, {}, {"a/f/x"}},
                      ChainCase{"PathIsFile", "a/f=data\n", "a/f", -1, {}, {}},
                      ChainCase{"PathIsFileWithSlash", "a/f=data\n", "a/f/", -1, {}, {}},
                      ChainCase{"ThroughDanglingLink", "l->missing\n", "l/x", -1, {}, {"missing"}},
                      ChainCase{"ThroughFifo", "p|\n", "p/x", -1, {}, {}},
                      ChainCase{"DotAndDotDot", "a/\n", "a/./b/../c/.", 0, {"a/b", "a/c"}, {}},
                      ChainCase{"DotDotBelowMissing", "", "x/y/../z", 0, {"x/y", "x/z"}, {}},
                      ChainCase{"ManySlashes", "", "x///y//", 0, {"x/y"}, {}},
                      ChainCase{
                          "LinkDeepInExistingPart", "d/e/\nl->d\n", "l/e/x/y", 0, {"d/e/x/y"}, {}},
                      ChainCase{"LinkToFileInExistingPart", "f=data\nl->f\n", "l/x", -1, {}, {}},
                      ChainCase{"LastIsLinkToDirectory", "d/\nl->d\n", "l", 0, {"d"}, {}},
                      ChainCase{"LastIsDanglingLink", "l->missing\n", "l", -1, {}, {"missing"}}),
    qen_test::RowName());

TEST(MakeDir, AbsoluteAndRelativeSpellingsMakeTheSameChain) {
  TempDir t;
  const int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cwd, 0);
  ASSERT_EQ(0, chdir(t.path().c_str()));
  const int relative = Qen_UtilsMakeDir("r/s/t");
  const int dotted = Qen_UtilsMakeDir("./r/../u/v");
  ASSERT_EQ(0, fchdir(cwd));
  close(cwd);
  EXPECT_EQ(0, relative);
  EXPECT_EQ(0, dotted);
  EXPECT_EQ(0, Qen_UtilsMakeDir((t / "r/s/t/w").c_str()));
  EXPECT_EQ((Strings{"r", "r/s", "r/s/t", "r/s/t/w", "u", "u/v"}), qen_test::Directories(t.path()));
}

// The part of the path that exists is the caller's own and a link there is followed; from the
// first component that had to be made on, nothing is followed, so that a link met there (or
// swapped in while the chain is made) cannot lead the chain elsewhere.
TEST(MakeDir, LinkBelowAMadeComponentIsNotFollowed) {
  TempDir t;
  MakeTree(t.path(), "d/\nl->d\n");
  EXPECT_EQ(-1, Qen_UtilsMakeDir((t / "m/../l/y").c_str()));
  EXPECT_TRUE(IsDir(t / "m"));
  EXPECT_FALSE(Exists(t / "d/y"));
  EXPECT_EQ(0, Qen_UtilsMakeDir((t / "m/../d/y").c_str())) << "a directory there is fine";
  EXPECT_TRUE(IsDir(t / "d/y"));
}

// One thread keeps exchanging the chain's first component, as soon as the call has made it,
// with a link to a directory outside; whatever the call meets, nothing is made outside.
TEST(MakeDir, ComponentSwappedForALinkWhileTheChainIsMadeNeverLeadsOutside) {
  TempDir t;
  const std::string outside = t / "outside";
  const std::string work = t / "w";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  ASSERT_EQ(0, mkdir(work.c_str(), 0755));
  const std::string a = work + "/a";
  const std::string l = work + "/l";
  const std::string chain = a + "/b/c/d/e";
  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> pause{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (pause.load()) {
        paused.store(true);
        while (pause.load() && !stop.load()) std::this_thread::yield();
        paused.store(false);
        continue;
      }
      if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE) == 0) {
        swaps.fetch_add(1);
      }
    }
  });
  int made = 0;
  for (int round = 0; round < 3000; ++round) {
    ASSERT_EQ(0, symlink(outside.c_str(), l.c_str()));
    pause.store(false);
    if (Qen_UtilsMakeDir(chain.c_str()) == 0) ++made;
    pause.store(true);
    while (!paused.load()) std::this_thread::yield();
    ASSERT_TRUE(Snapshot(outside).empty()) << "round " << round;
    qen_test::RemoveAll(a);
    qen_test::RemoveAll(l);
  }
  stop.store(true);
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(made, 0);
}

TEST(MakeDir, RootIsSuccess) { EXPECT_EQ(0, Qen_UtilsMakeDir("/")); }

TEST(MakeDir, EmptyPathIsSuccessAndTouchesNothing) {
  TempDir t;
  const int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cwd, 0);
  ASSERT_EQ(0, chdir(t.path().c_str()));
  EXPECT_EQ(0, Qen_UtilsMakeDir(""));
  ASSERT_EQ(0, fchdir(cwd));
  close(cwd);
  EXPECT_TRUE(Snapshot(t.path()).empty());
}

TEST(MakeDir, RelativeChainBelowWorkingDirectory) {
  TempDir t;
  const int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cwd, 0);
  ASSERT_EQ(0, chdir(t.path().c_str()));
  const int result = Qen_UtilsMakeDir("a/b/");
  ASSERT_EQ(0, fchdir(cwd));
  close(cwd);
  EXPECT_EQ(0, result);
  EXPECT_EQ((Strings{"a", "a/b"}), qen_test::Directories(t.path()));
  EXPECT_EQ(2u, Snapshot(t.path()).size());
}

// A path below `base` of exactly `length` characters, in components of at most 200 bytes.
std::string PathOfLength(const std::string& base, size_t length) {
  std::string path = base;
  while (length - path.size() > 256) path += "/" + std::string(200, 'd');
  path += "/" + std::string(length - path.size() - 1, 'e');
  return path;
}

TEST(MakeDir, PathOverLimitCreatesNothing) {
  TempDir t;
  const std::string path = PathOfLength(t.path(), 4097);
  ASSERT_EQ(4097u, path.size());
  EXPECT_EQ(-1, Qen_UtilsMakeDir(path.c_str()));
  EXPECT_TRUE(Snapshot(t.path()).empty());
}

TEST(MakeDir, PathAtLimitMakesPrefixesThenFails) {
  TempDir t;
  const std::string path = PathOfLength(t.path(), 4096);
  ASSERT_EQ(4096u, path.size());
  EXPECT_EQ(-1, Qen_UtilsMakeDir(path.c_str()));
  const size_t slash = path.rfind('/');
  const std::string parent = path.substr(0, slash);
  EXPECT_TRUE(IsDir(parent)) << "every prefix is made";
  const int parent_fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(parent_fd, 0);
  struct stat st;
  EXPECT_NE(0, fstatat(parent_fd, path.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW))
      << "the full path names nothing the platform accepts";
  close(parent_fd);
}

// A directory the caller may look up but not read does not stop the chain: the result then
// depends only on whether the caller may create below it.
struct LockedCase {
  const char* name;
  mode_t mode;  // of a root-owned directory on the way
  int result;
};

void PrintTo(const LockedCase& c, std::ostream* os) { *os << c.name; }

class MakeDirThroughUnreadable : public ::testing::TestWithParam<LockedCase> {};

TEST_P(MakeDirThroughUnreadable, GoesOn) {
  if (!qen_test::IsRoot()) GTEST_SKIP() << "needs root to drop to an unprivileged user";
  const LockedCase& c = GetParam();
  TempDir t;
  const std::string locked = t / "locked";
  ASSERT_EQ(0, mkdir(locked.c_str(), 0755));
  ASSERT_EQ(0, chmod(locked.c_str(), c.mode));
  const std::string path = locked + "/x/y";
  qen_test::RunUnprivileged([&] {
    ASSERT_EQ(0, access(t.path().c_str(), X_OK)) << "the scratch folder must be reachable";
    ASSERT_EQ(0, Qen_UtilsCheckDir(locked.c_str())) << "the directory must not open here";
    EXPECT_EQ(c.result, Qen_UtilsMakeDir(path.c_str()));
  });
  if (c.result == 0) {
    EXPECT_TRUE(IsDir(path));
  } else {
    EXPECT_FALSE(Exists(locked + "/x"));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, MakeDirThroughUnreadable,
                         ::testing::Values(LockedCase{"WritableNotReadable", 0733, 0},
                                           LockedCase{"SearchOnly", 0711, -1}),
                         qen_test::RowName());

TEST(MakeDir, FullFileSystemGivesMinusTwoAndKeepsEarlierComponents) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  const std::string mnt = t / "mnt";
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    // The root takes one inode: room for a few directories, not for five.
    ASSERT_TRUE(qen_test::MountTmpfs(mnt, "size=64k,nr_inodes=4"));
    const std::string path = mnt + "/a/b/c/d/e";
    EXPECT_EQ(-2, Qen_UtilsMakeDir(path.c_str()));
    std::string made = mnt;
    int depth = 0;
    for (const char* name : {"a", "b", "c", "d", "e"}) {
      if (!IsDir(made + "/" + name)) break;
      made += std::string("/") + name;
      ++depth;
    }
    EXPECT_GE(depth, 1) << "the components made before stay";
    EXPECT_LT(depth, 5);
    const auto before = Snapshot(mnt);
    EXPECT_EQ(-2, Qen_UtilsMakeDir(path.c_str())) << "and again";
    EXPECT_EQ(before, Snapshot(mnt));
    EXPECT_EQ(0, Qen_UtilsMakeDir(made.c_str())) << "what exists needs no space";
    qen_test::Unmount(mnt);
  });
}

// Several threads make overlapping chains at once: each must see its whole chain made.
TEST(MakeDir, ConcurrentOverlappingChainsAllComplete) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  TempDir t;
  for (int round = 0; round < kRounds; ++round) {
    const std::string base = t / ("r" + std::to_string(round));
    std::vector<std::string> paths;
    for (int k = 0; k < kThreads; ++k) {
      // Half share the full chain, half branch off below it at different depths.
      std::string p = base + "/a/b/c/d/e/f";
      if (k % 2 == 1) p += "/g" + std::to_string(k) + "/h";
      if (k % 4 == 2) p = base + "/a/b/c/x" + std::to_string(k);
      paths.push_back(p);
    }
    std::atomic<int> ready{0};
    std::vector<int> results(kThreads, 99);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
      threads.emplace_back([&, k] {
        ready.fetch_add(1);
        // Yield while waiting: with more threads than cores a bare spin starves the rest.
        while (ready.load() < kThreads) std::this_thread::yield();
        results[k] = Qen_UtilsMakeDir(paths[k].c_str());
      });
    }
    for (auto& th : threads) th.join();
    for (int k = 0; k < kThreads; ++k) {
      ASSERT_EQ(0, results[k]) << "round " << round << " " << paths[k];
      ASSERT_TRUE(IsDir(paths[k])) << "round " << round << " " << paths[k];
    }
  }
}

}  // namespace
