// Qen_UtilsDeleteDirEx and Qen_UtilsDeleteDir: depth-first tree removal, its log sequence, the
// trailing-separator rule, links inside the tree, the root guard, a tree swapped under the walk,
// an entry that changed since the stream listed it, and the deepest tree the path-length rule
// allows on a thread with Android's default stack.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Qen_utils.h"
#include "files/dir_walk.h"
#include "files/remove.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/log_search.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace {

using qen_test::Append;
using qen_test::Begin;
using qen_test::Call;
using qen_test::Emptied;
using qen_test::End;
using qen_test::EndsWithLines;
using qen_test::Exists;
using qen_test::FileLines;
using qen_test::HasConsecutiveLines;
using qen_test::IsDir;
using qen_test::LogCapture;
using qen_test::MakeTree;
using qen_test::NoDir;
using qen_test::ReadFile;
using qen_test::Snapshot;
using qen_test::TempDir;

using Strings = std::vector<std::string>;

// The names of `dir` in the order its stream gives them, "." and ".." left out.
Strings StreamOrder(const std::string& dir) {
  Strings names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

TEST(DeleteDir, SmallTreeIsRemovedWithEveryMessageInOrder) {
  TempDir t;
  const std::string root = t / "T";
  MakeTree(root, "f=one\ns/g=two\n");
  Strings expected = {Begin(root)};
  for (const std::string& name : StreamOrder(root)) {
    if (name == "f") {
      Append(expected, FileLines(root + "/f", 0, true));
    } else {
      expected.push_back(Call(root + "/s"));
      expected.push_back(Begin(root + "/s"));
      Append(expected, FileLines(root + "/s/g", 0, true));
      Append(expected, End(root + "/s", true));
    }
  }
  Append(expected, End(root, true));
  ASSERT_EQ(11u, expected.size());

  LogCapture log;
  EXPECT_EQ(0, Qen_UtilsDeleteDirEx(root.c_str()));
  EXPECT_EQ(expected, log.Messages());
  EXPECT_FALSE(Exists(root));
}

TEST(DeleteDir, DeleteDirGivesTheSameResultAndMessages) {
  TempDir t;
  for (const char* name : {"T", "missing"}) {
    const std::string root = t / name;
    int ex = 0;
    Strings ex_messages;
    MakeTree(t / "T", "a=1\nb/c/d=2\n");
    {
      LogCapture log;
      ex = Qen_UtilsDeleteDirEx(root.c_str());
      ex_messages = log.Messages();
    }
    MakeTree(t / "T", "a=1\nb/c/d=2\n");
    LogCapture log;
    EXPECT_EQ(ex, Qen_UtilsDeleteDir(root.c_str())) << name;
    EXPECT_EQ(ex_messages, log.Messages()) << name;
  }
}

TEST(DeleteDir, EmptyPathLogsNothing) {
  LogCapture log;
  EXPECT_EQ(-1, Qen_UtilsDeleteDirEx(""));
  EXPECT_TRUE(log.Messages().empty());
}

TEST(DeleteDir, RegularFileOrMissingPathIsNotADirectory) {
  TempDir t;
  qen_test::WriteFile(t / "f", "keep");
  for (const std::string& path : {t / "f", t / "missing"}) {
    LogCapture log;
    EXPECT_EQ(-1, Qen_UtilsDeleteDirEx(path.c_str()));
    EXPECT_EQ(NoDir(path), log.Messages());
  }
  EXPECT_EQ("keep", ReadFile(t / "f"));
}

struct SeparatorCase {
  const char* name;
  const char* suffix;  // appended to the directory's path by the caller
  const char* worked;  // what the removal works on, appended to the directory's path
};

void PrintTo(const SeparatorCase& c, std::ostream* os) { *os << c.name; }

class DeleteDirSeparators : public ::testing::TestWithParam<SeparatorCase> {};

TEST_P(DeleteDirSeparators, OneTrailingSeparatorIsDropped) {
  const SeparatorCase& c = GetParam();
  TempDir t;
  MakeTree(t / "dir", "f=1\n");
  const std::string d = t / "dir" + c.worked;
  const std::string given = t / "dir" + c.suffix;
  Strings expected = {Begin(d)};
  Append(expected, FileLines(t / "dir/f", 0, true));  // never a doubled '/'
  Append(expected, End(d, true));
  LogCapture log;
  EXPECT_EQ(0, Qen_UtilsDeleteDirEx(given.c_str()));
  EXPECT_EQ(expected, log.Messages());
  EXPECT_FALSE(Exists(t / "dir"));
}

INSTANTIATE_TEST_SUITE_P(Cases, DeleteDirSeparators,
                         ::testing::Values(SeparatorCase{"None", "", ""},
                                           SeparatorCase{"Slash", "/", ""},
                                           SeparatorCase{"Backslash", "\\", ""},
                                           SeparatorCase{"TwoSlashes", "//", "/"}),
                         qen_test::RowName());

// Only the caller's path loses a trailing separator: an entry of the tree is removed by the
// name it has.
TEST(DeleteDir, SubdirectoryWhoseNameEndsInBackslashIsRemoved) {
  TempDir t;
  const std::string root = t / "T";
  MakeTree(root, "a\\/x=1\n");
  Strings expected = {Begin(root), Call(root + "/a\\"), Begin(root + "/a\\")};
  Append(expected, FileLines(root + "/a\\/x", 0, true));
  Append(expected, End(root + "/a\\", true));
  Append(expected, End(root, true));
  LogCapture log;
  EXPECT_EQ(0, Qen_UtilsDeleteDirEx(root.c_str()));
  EXPECT_EQ(expected, log.Messages());
  EXPECT_FALSE(Exists(root));
}

TEST(DeleteDir, LinksInTheTreeAreRemovedAsLinksAndTargetsStayWhole) {
  TempDir t;
  MakeTree(t / "outside", "file=precious data\ndir/inner=more\ndir/deeper/x=y\n");
  const auto before = Snapshot(t / "outside");
  MakeTree(t / "T", "to_file->" + t / "outside/file" + "\nto_dir->" + t / "outside/dir" +
                        "\nsub/to_dir->../../outside/dir\n");
  LogCapture log;
  EXPECT_EQ(0, Qen_UtilsDeleteDirEx((t / "T").c_str()));
  EXPECT_FALSE(Exists(t / "T"));
  EXPECT_EQ(before, Snapshot(t / "outside"));
  struct stat st;
  ASSERT_EQ(0, stat((t / "outside/file").c_str(), &st));
  EXPECT_EQ(static_cast<off_t>(strlen("precious data")), st.st_size);
  // Each link was handed to the file removal (emptying refused: -1) and removed.
  for (const std::string& link : {t / "T/to_file", t / "T/to_dir", t / "T/sub/to_dir"}) {
    ASSERT_TRUE(HasConsecutiveLines(log.Messages(), FileLines(link, -1, true))) << link;
  }
}

// The caller's own path may be a link: it is followed, its target's contents go, and the
// final rmdir on the link fails.
TEST(DeleteDir, TopPathThatIsALinkIsFollowed) {
  TempDir t;
  MakeTree(t / "real", "f=1\n");
  ASSERT_EQ(0, symlink((t / "real").c_str(), (t / "link").c_str()));
  LogCapture log;
  EXPECT_EQ(-1, Qen_UtilsDeleteDirEx((t / "link").c_str()));
  EXPECT_TRUE(IsDir(t / "real"));
  EXPECT_FALSE(Exists(t / "real/f"));
  EXPECT_TRUE(Exists(t / "link"));
}

TEST(DeleteDir, FileThatCannotBeRemovedKeepsTheFoldersOnItsWay) {
  TempDir t;
  const std::string root = t / "T";
  MakeTree(root, "a=1\nb/c=2\nb/locked/x=secret\nb/locked/y/\nb/z/w=3\nd/e=4\n");
  ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
  ASSERT_EQ(0, qen_test::Shell("chown -R 65534:65534 '" + root + "'"));
  ASSERT_EQ(0, chmod((root + "/b/locked").c_str(), 0555));
  qen_test::RunUnprivileged([&root] {
    LogCapture log;
    EXPECT_EQ(-1, Qen_UtilsDeleteDirEx(root.c_str()));
    const Strings m = log.Messages();
    // x is emptied (the nobody user owns it) but stays in its read-only directory: 255.
    EXPECT_TRUE(HasConsecutiveLines(m, FileLines(root + "/b/locked/x", 0, false)));
    // y is an empty directory in the read-only directory: its rmdir fails.
    EXPECT_TRUE(HasConsecutiveLines(m, End(root + "/b/locked/y", false)));
    EXPECT_TRUE(EndsWithLines(m, End(root, false)));
  });
  chmod((root + "/b/locked").c_str(), 0755);
  EXPECT_EQ(
      (std::map<std::string, std::string>{
          {"b", "<dir>"}, {"b/locked", "<dir>"}, {"b/locked/x", ""}, {"b/locked/y", "<dir>"}}),
      Snapshot(root));
}

// A joined path that the platform would refuse (4,096 characters or more) is not reached: the
// directory below it counts as one that does not open.
TEST(DeleteDir, DescentStopsWherePathsBecomeTooLong) {
  TempDir t;
  const std::string root = t / "T";
  ASSERT_EQ(0, mkdir(root.c_str(), 0755));
  const std::string name(250, 'n');
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string path = root;
  size_t reachable = 1;  // the root itself
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(0, mkdirat(fd, name.c_str(), 0755));
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    path += "/" + name;
    if (path.size() < 4096) ++reachable;
  }
  close(fd);
  ASSERT_LT(reachable, 21u);
  LogCapture log;
  EXPECT_EQ(-1, Qen_UtilsDeleteDirEx(root.c_str()));
  // The platform log cuts long messages, so count them by their beginnings.
  size_t begun = 0;
  size_t not_open = 0;
  for (const std::string& line : log.Messages()) {
    if (line.rfind(qen_test::kBeginPrefix, 0) == 0) ++begun;
    if (line == NoDir("").front()) ++not_open;
  }
  EXPECT_EQ(reachable, begun);
  EXPECT_EQ(1u, not_open);
  EXPECT_TRUE(IsDir(root + "/" + name));
}

// One thread keeps exchanging a subdirectory of the tree with a link to a directory outside it
// while the tree is removed. Whichever the walk meets, nothing outside is touched.
TEST(DeleteDir, SubdirectorySwappedForALinkNeverLeadsOutside) {
  TempDir t;
  std::string outside_tree;
  for (int i = 0; i < 20; ++i) outside_tree += "f" + std::to_string(i) + "=keep\n";
  outside_tree += "inner/g=keep\n";
  MakeTree(t / "outside", outside_tree);
  const auto before = Snapshot(t / "outside");
  const std::string root = t / "T";

  std::string tree;
  for (int i = 0; i < 40; ++i) tree += "sub/f" + std::to_string(i) + "=x\n";
  tree += "sub/inner/g=x\nsub/inner/h/i=x\n";

  int swaps = 0;
  for (int round = 0; round < 150; ++round) {
    MakeTree(root, tree);
    ASSERT_EQ(0, symlink((t / "outside").c_str(), (root + "/lnk").c_str()));
    std::atomic<bool> stop{false};
    std::atomic<bool> swapped{false};
    std::thread swapper([&] {
      const std::string a = root + "/sub";
      const std::string b = root + "/lnk";
      while (!stop.load()) {
        if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
          ++swaps;
          swapped.store(true);
        } else if (errno == ENOENT) {
          // The removal took one of the two: offer the link again under the other name.
          (void)symlink((t / "outside").c_str(), (IsDir(a) ? b : a).c_str());
        }
      }
    });
    while (!swapped.load()) std::this_thread::yield();
    {
      LogCapture log;  // keeps the many lines out of the test's output
      (void)Qen_UtilsDeleteDirEx(root.c_str());
    }
    stop.store(true);
    swapper.join();
    ASSERT_EQ(before, Snapshot(t / "outside")) << "round " << round;
    qen_test::RemoveAll(root);
  }
  EXPECT_GT(swaps, 0);
}

// --- an entry that changed since the stream listed it ---------------------------------------

// The stream listed a regular file; before it is emptied, something else takes its name. Trusted
// or not, the listed type never lets the removal empty anything but that regular file itself.
struct StaleCase {
  const char* name;
  bool needs_root;
  // Puts something else at `victim`; `outside` is a file outside the tree holding "keep".
  // Returns a descriptor to close once the entry is removed, or -1.
  std::function<int(const std::string& victim, const std::string& outside)> swap;
  int emptied;  // the emptying result logged
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

void ReplaceWith(const std::string& victim, const std::function<void(const std::string&)>& make) {
  const std::string fresh = victim + ".new";
  make(fresh);
  ASSERT_EQ(0, rename(fresh.c_str(), victim.c_str())) << strerror(errno);
}

class RemoveListedAsRegular : public ::testing::TestWithParam<StaleCase> {};

TEST_P(RemoveListedAsRegular, EmptiesOnlyTheRegularFileItself) {
  const StaleCase& c = GetParam();
  if (c.needs_root && !qen_test::IsRoot()) GTEST_SKIP() << "needs root to make a device node";
  for (const qen::KnownType type : {qen::KnownType::kRegular, qen::KnownType::kUnknown}) {
    for (const qen::RemoveOrder order :
         {qen::RemoveOrder::kEmptyFirst, qen::RemoveOrder::kNameFirst}) {
      SCOPED_TRACE(std::string(type == qen::KnownType::kRegular ? "regular" : "unknown") +
                   (order == qen::RemoveOrder::kEmptyFirst ? ", empty first" : ", name first"));
      TempDir t;
      const std::string outside = t / "outside";
      qen_test::WriteFile(outside, "keep");
      const std::string dir = t / "T";
      MakeTree(dir, "victim=data\n");
      qen::DirWalk walk = qen::DirWalk::OpenPath(dir.c_str());
      const Qen_UtilsDirEntry* entry = walk.Next();
      ASSERT_NE(nullptr, entry);
      ASSERT_STREQ("victim", entry->name);
      if (!walk.KnownRegular()) GTEST_SKIP() << "the scratch file system records no types";
      const std::string victim = dir + "/victim";
      const int keep_open = c.swap(victim, outside);
      LogCapture log;
      EXPECT_EQ(0, qen::EmptyAndRemoveAt(walk.fd(), "victim", victim.c_str(), order, type));
      EXPECT_EQ((Strings{Emptied(victim, c.emptied)}), log.Messages());
      EXPECT_FALSE(Exists(victim));
      EXPECT_EQ("keep", ReadFile(outside));
      if (keep_open >= 0) close(keep_open);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, RemoveListedAsRegular,
    ::testing::Values(StaleCase{"Unchanged", false,
                                [](const std::string&, const std::string&) { return -1; }, 0},
                      StaleCase{"LinkToFileOutside", false,
                                [](const std::string& victim, const std::string& outside) {
                                  ReplaceWith(victim, [&](const std::string& p) {
                                    ASSERT_EQ(0, symlink(outside.c_str(), p.c_str()));
                                  });
                                  return -1;
                                },
                                -1},
                      StaleCase{"HardLinkOfFileOutside", false,
                                [](const std::string& victim, const std::string& outside) {
                                  ReplaceWith(victim, [&](const std::string& p) {
                                    ASSERT_EQ(0, link(outside.c_str(), p.c_str()));
                                  });
                                  return -1;
                                },
                                -1},
                      StaleCase{"FifoWithoutReader", false,
                                [](const std::string& victim, const std::string&) {
                                  ReplaceWith(victim, [](const std::string& p) {
                                    ASSERT_EQ(0, mkfifo(p.c_str(), 0644));
                                  });
                                  return -1;
                                },
                                -1},
                      // A reader holds the FIFO open: the open for writing succeeds at once, and
                      // the descriptor check refuses it; nothing is written, nothing waits.
                      StaleCase{"FifoWithReader", false,
                                [](const std::string& victim, const std::string&) {
                                  ReplaceWith(victim, [](const std::string& p) {
                                    ASSERT_EQ(0, mkfifo(p.c_str(), 0644));
                                  });
                                  return open(victim.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                                },
                                -1},
                      StaleCase{"CharacterDevice", true,
                                [](const std::string& victim, const std::string&) {
                                  ReplaceWith(victim, [](const std::string& p) {
                                    ASSERT_EQ(0, mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)));
                                  });
                                  return -1;
                                },
                                -1},
                      StaleCase{"Directory", false,
                                [](const std::string& victim, const std::string&) {
                                  EXPECT_EQ(0, unlink(victim.c_str()));
                                  EXPECT_EQ(0, mkdir(victim.c_str(), 0755));
                                  return -1;
                                },
                                -1}),
    qen_test::RowName());

// --- the deepest tree ------------------------------------------------------------------------

struct DeepRemoval {
  std::string root;
  int result = 1;
};

void* RunDeepRemoval(void* arg) {
  auto* job = static_cast<DeepRemoval*>(arg);
  job->result = Qen_UtilsDeleteDirEx(job->root.c_str());
  return nullptr;
}

TEST(DeleteDir, DeepestTreeIsRemovedOnAOneMebibyteStack) {
  TempDir t;
  const std::string root = t / "T";
  // Every level adds "/d"; the deepest path stays below the platform's 4,096.
  const int levels = static_cast<int>((4095 - root.size()) / 2);
  ASSERT_GT(levels, 1500) << "the scratch folder's path is too long for this test";

  // The removal holds a descriptor a level: it runs in a child whose soft limit is the hard one.
  struct rlimit limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  if (limit.rlim_max < static_cast<rlim_t>(levels) + 64) {
    GTEST_SKIP() << "descriptor limit " << limit.rlim_max << " below the tree's depth";
  }

  ASSERT_EQ(0, mkdir(root.c_str(), 0755));
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(0, mkdirat(fd, "d", 0755)) << i;
    if (i % 100 == 0) {  // some files on the way, too
      const int f = openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(f, 0);
      ASSERT_EQ(3, write(f, "abc", 3));
      close(f);
    }
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  close(fd);

  qen_test::RunForked(qen_test::Limit(RLIMIT_NOFILE, limit.rlim_max), [&] {
    DeepRemoval job{root};
    pthread_attr_t attr;
    ASSERT_EQ(0, pthread_attr_init(&attr));
    ASSERT_EQ(0, pthread_attr_setstacksize(&attr, 1 << 20));
    pthread_t thread;
    {
      LogCapture log;
      ASSERT_EQ(0, pthread_create(&thread, &attr, RunDeepRemoval, &job));
      ASSERT_EQ(0, pthread_join(thread, nullptr));
      const Strings m = log.Messages();
      ASSERT_FALSE(m.empty());
      EXPECT_EQ(End(root, true).back(), m.back());
      // Each level: call (not for the top), begin, remove, success; each file: two lines.
      EXPECT_EQ(static_cast<size_t>(4 * levels + 3 + 2 * ((levels + 99) / 100)), m.size());
    }
    pthread_attr_destroy(&attr);
    EXPECT_EQ(0, job.result);
  });
  EXPECT_FALSE(Exists(root));
}

// --- the root guard, where a mistake cannot hurt --------------------------------------------

TEST(DeleteDir, FileSystemRootIsRefusedHoweverItIsSpelt) {
  QEN_REQUIRE_ROOT();
  qen_test::RunInScratchRoot([] {
    MakeTree("/", "marker=keep\ntmp/inside=keep\nsome/dir/f=keep\n");
    const auto before = Snapshot("/some");
    struct Case {
      const char* given;
      const char* logged;
    };
    for (const Case& c : {Case{"/", ""}, Case{"//", "/"}, Case{"/.", "/."}, Case{"/./", "/."},
                          Case{"/tmp/..", "/tmp/.."}, Case{"/tmp/../", "/tmp/.."},
                          Case{"/some/..//", "/some/../"}}) {
      LogCapture log;
      EXPECT_EQ(-1, Qen_UtilsDeleteDirEx(c.given)) << c.given;
      EXPECT_EQ(NoDir(c.logged), log.Messages()) << c.given;
      EXPECT_EQ(-1, Qen_UtilsDeleteDir(c.given)) << c.given;
    }
    EXPECT_EQ("keep", ReadFile("/marker"));
    EXPECT_EQ("keep", ReadFile("/tmp/inside"));
    EXPECT_EQ(before, Snapshot("/some"));
    // Below the root, removal works as anywhere else.
    LogCapture log;
    EXPECT_EQ(0, Qen_UtilsDeleteDirEx("/some/"));
    EXPECT_FALSE(Exists("/some"));
  });
}

}  // namespace
