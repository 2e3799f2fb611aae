// __ProcesRmpDir and __ProcesRmpDirIncludeHidden: the directory structure of a tree reproduced
// below a destination, hidden names left out or taken in, files never copied.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "Qen_utils.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/volumes.h"

namespace {

using qen_test::Directories;
using qen_test::Exists;
using qen_test::IgnoreFolder;
using qen_test::IncludeHiddenFolder;
using qen_test::LogCapture;
using qen_test::MakeTree;
using qen_test::NotAbleToOpen;
using qen_test::Snapshot;
using qen_test::TempDir;

using Strings = std::vector<std::string>;

Strings Sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Mirror, MissingSourceIsLoggedAndDestinationNotMade) {
  TempDir t;
  LogCapture log;
  __ProcesRmpDir((t / "missing").c_str(), (t / "d").c_str());
  __ProcesRmpDirIncludeHidden((t / "missing").c_str(), (t / "d").c_str());
  EXPECT_EQ((Strings{NotAbleToOpen(t / "missing"), NotAbleToOpen(t / "missing")}), log.Messages());
  EXPECT_FALSE(Exists(t / "d"));
}

TEST(Mirror, SourceOfFilesOnlyGivesEmptyDestinationWithParents) {
  TempDir t;
  MakeTree(t / "s", "f=1\ng=22\n");
  LogCapture log;
  __ProcesRmpDir((t / "s").c_str(), (t / "x/y/d").c_str());
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_TRUE(qen_test::IsDir(t / "x/y/d"));
  EXPECT_TRUE(Snapshot(t / "x/y/d").empty());
  EXPECT_EQ(2u, Snapshot(t / "s").size()) << "the source is left alone";
}

struct HiddenCase {
  const char* name;
  void (*mirror)(const char*, const char*);
  Strings messages;
  Strings dirs;
};

void PrintTo(const HiddenCase& c, std::ostream* os) { *os << c.name; }

class MirrorHidden : public ::testing::TestWithParam<HiddenCase> {};

TEST_P(MirrorHidden, HiddenNamesByVariant) {
  const HiddenCase& c = GetParam();
  TempDir t;
  MakeTree(t / "s", R"(
    .cache/x/
    data/y/
    data/.inner/z/
    data/file=not copied
    .hidden=a hidden file
    plain=a file
  )");
  const auto before = Snapshot(t / "s");
  LogCapture log;
  c.mirror((t / "s").c_str(), (t / "d").c_str());
  EXPECT_EQ(Sorted(c.messages), Sorted(log.Messages()));
  EXPECT_EQ(c.dirs, Directories(t / "d"));
  for (const auto& [path, what] : Snapshot(t / "d")) {
    EXPECT_EQ("<dir>", what) << path << ": only directories are made";
  }
  EXPECT_EQ(before, Snapshot(t / "s"));
}

INSTANTIATE_TEST_SUITE_P(
    Variants, MirrorHidden,
    ::testing::Values(
        HiddenCase{"LeavesOut",
                   __ProcesRmpDir,
                   {IgnoreFolder(".cache"), IgnoreFolder(".hidden"), IgnoreFolder(".inner")},
                   {"data", "data/y"}},
        HiddenCase{"TakesIn",
                   __ProcesRmpDirIncludeHidden,
                   {IncludeHiddenFolder(".cache"), IncludeHiddenFolder(".hidden"),
                    IncludeHiddenFolder(".inner")},
                   {".cache", ".cache/x", "data", "data/.inner", "data/.inner/z", "data/y"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct SlashCase {
  const char* name;
  const char* src_suffix;
  const char* dst_suffix;
};

void PrintTo(const SlashCase& c, std::ostream* os) {
  *os << "s" << c.src_suffix << " d" << c.dst_suffix;
}

class MirrorJoin : public ::testing::TestWithParam<SlashCase> {};

// The joined child paths show in the message for a subdirectory that does not open: an
// unprivileged caller cannot read "locked"; its siblings are mirrored all the same.
TEST_P(MirrorJoin, ChildPathsJoinedWithOneSlash) {
  const SlashCase& c = GetParam();
  TempDir t;
  MakeTree(t / "s", "a/b/\nlocked/inner/\nz/\n");
  ASSERT_EQ(0, chmod((t / "s/locked").c_str(), 0));
  ASSERT_EQ(0, mkdir((t / "out").c_str(), 0777));
  ASSERT_EQ(0, chmod((t / "out").c_str(), 0777));
  const std::string src = t / "s" + c.src_suffix;
  const std::string dst = t / "out/d" + c.dst_suffix;
  qen_test::RunUnprivileged([&] {
    LogCapture log;
    __ProcesRmpDir(src.c_str(), dst.c_str());
    EXPECT_EQ(Strings{NotAbleToOpen(t / "s/locked")}, log.Messages());
  });
  EXPECT_EQ((Strings{"a", "a/b", "z"}), Directories(t / "out/d"));
}

INSTANTIATE_TEST_SUITE_P(Slashes, MirrorJoin,
                         ::testing::Values(SlashCase{"SourceWithSlash", "/", ""},
                                           SlashCase{"DestinationWithSlash", "", "/"},
                                           SlashCase{"NeitherWithSlash", "", ""}),
                         qen_test::RowName());

TEST(Mirror, ExistingStructureIsLeftAsItIs) {
  TempDir t;
  MakeTree(t / "s", "a/b/\n.h/\nc/\n");
  __ProcesRmpDir((t / "s").c_str(), (t / "d").c_str());
  MakeTree(t / "d", "a/keep=mine\n");
  struct stat before;
  ASSERT_EQ(0, stat((t / "d/a").c_str(), &before));
  LogCapture log;
  __ProcesRmpDir((t / "s").c_str(), (t / "d").c_str());
  EXPECT_EQ(Strings{IgnoreFolder(".h")}, log.Messages());
  EXPECT_EQ((Strings{"a", "a/b", "c"}), Directories(t / "d"));
  EXPECT_EQ("mine", qen_test::ReadFile(t / "d/a/keep"));
  struct stat after;
  ASSERT_EQ(0, stat((t / "d/a").c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST(Mirror, RelativeDestinationIsMadeBelowWorkingFolder) {
  TempDir t;
  MakeTree(t / "s", "p/q/\nr/\n");
  ASSERT_EQ(0, mkdir((t / "work").c_str(), 0755));
  const int saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(0, chdir((t / "work").c_str()));
  __ProcesRmpDir("../s", "a/b/c");
  ASSERT_EQ(0, fchdir(saved));
  close(saved);
  EXPECT_EQ((Strings{"a", "a/b", "a/b/c", "a/b/c/p", "a/b/c/p/q", "a/b/c/r"}),
            Directories(t / "work"));
}

TEST(Mirror, LinkToDirectoryIsNotFollowed) {
  TempDir t;
  MakeTree(t / "s", "real/sub/\nlink->real\n");
  MakeTree(t.path(), "elsewhere/deep/\n");
  ASSERT_EQ(0, symlink((t / "elsewhere").c_str(), (t / "s/outside").c_str()));
  __ProcesRmpDirIncludeHidden((t / "s").c_str(), (t / "d").c_str());
  EXPECT_EQ((Strings{"real", "real/sub"}), Directories(t / "d"));
}

// A destination inside its source is the mirror's own output: the walk does not go into it,
// however it is named, so the mirror ends instead of repeating itself down to the path limit.
struct InsideCase {
  const char* name;
  const char* dst;  // below the test directory; "s" is the source, "ln" a link to it
  Strings dirs;     // of the source afterwards
};

void PrintTo(const InsideCase& c, std::ostream* os) { *os << c.dst; }

class MirrorInside : public ::testing::TestWithParam<InsideCase> {};

TEST_P(MirrorInside, DestinationIsNotMirroredAgain) {
  const InsideCase& c = GetParam();
  TempDir t;
  MakeTree(t / "s", "a/b/\nf=file\n.h/\n");
  ASSERT_EQ(0, symlink("s", (t / "ln").c_str()));
  LogCapture log;
  __ProcesRmpDirIncludeHidden((t / "s").c_str(), (t / c.dst).c_str());
  EXPECT_EQ(c.dirs, Directories(t / "s"));
  EXPECT_EQ("file", qen_test::ReadFile(t / "s/f"));
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, MirrorInside,
    ::testing::Values(
        InsideCase{"Child", "s/m", {".h", "a", "a/b", "m", "m/.h", "m/a", "m/a/b"}},
        InsideCase{"Grandchild",
                   "s/m/n",
                   {".h", "a", "a/b", "m", "m/n", "m/n/.h", "m/n/a", "m/n/a/b", "m/n/m"}},
        InsideCase{"ThroughLink", "ln/m", {".h", "a", "a/b", "m", "m/.h", "m/a", "m/a/b"}},
        InsideCase{"Itself", "s", {".h", "a", "a/b"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Mirror, DestinationInsideSourceOnABindMount) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  MakeTree(t / "s", "a/b/\n");
  ASSERT_EQ(0, mkdir((t / "view").c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    ASSERT_EQ(0, qen_test::Shell("mount --bind '" + t / "s" + "' '" + t / "view" + "'"));
    __ProcesRmpDir((t / "s").c_str(), (t / "view/m").c_str());
    EXPECT_EQ((Strings{"a", "a/b", "m", "m/a", "m/a/b"}), Directories(t / "s"));
    EXPECT_TRUE(qen_test::Unmount(t / "view"));
  });
}

// Below the caller's destination, a counterpart that is a link, a file or a FIFO is never
// followed nor made into a directory: that subtree is not mirrored, the log names the destination
// path that could not be reached, and nothing outside changes.
struct BlockedCase {
  const char* name;
  const char* destination;  // below d; "outside" is a directory beside both
};

void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }

class MirrorBlocked : public ::testing::TestWithParam<BlockedCase> {};

TEST_P(MirrorBlocked, CounterpartThatIsNoFolderIsNeitherFollowedNorReplaced) {
  TempDir t;
  MakeTree(t / "s", "a/b/c/\nother/x/\n");
  MakeTree(t / "outside", "keep=1\n");
  ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
  MakeTree(t / "d", GetParam().destination);
  const auto outside = Snapshot(t / "outside");
  LogCapture log;
  __ProcesRmpDir((t / "s").c_str(), (t / "d").c_str());
  EXPECT_EQ(Strings{NotAbleToOpen(t / "d/a")}, log.Messages());
  EXPECT_EQ(outside, Snapshot(t / "outside"));
  EXPECT_TRUE(Exists(t / "d/other/x"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, MirrorBlocked,
                         ::testing::Values(BlockedCase{"LinkToOutsideFolder", "a->../outside\n"},
                                           BlockedCase{"DanglingLink", "a->../outside/none\n"},
                                           BlockedCase{"File", "a=file\n"},
                                           BlockedCase{"Fifo", "a|\n"}),
                         qen_test::RowName());

// The names in one directory, sorted (the root's system directories are not walked).
Strings Entries(const std::string& dir) {
  Strings names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const struct dirent* ent = readdir(d)) names.push_back(ent->d_name);
  closedir(d);
  return Sorted(names);
}

// An empty destination names nothing: nothing is made, least of all in the file system root,
// where joining "" and a name would lead.
TEST(Mirror, EmptyDestinationMakesNothing) {
  QEN_REQUIRE_ROOT();
  qen_test::RunInScratchRoot([] {
    MakeTree("/src", "a/b/\n.h/\n");
    const Strings before = Entries("/");
    for (auto* mirror : {&__ProcesRmpDir, &__ProcesRmpDirIncludeHidden}) {
      LogCapture log;
      mirror("/src", "");
      EXPECT_EQ(Strings{NotAbleToOpen("")}, log.Messages());
    }
    EXPECT_EQ(before, Entries("/"));
    EXPECT_FALSE(Exists("/a"));
  });
}

}  // namespace
