// recursiveMove into a destination that is not what it seems: a link, a file, a FIFO or a
// directory that does not open where a directory is merged, descriptors running out, and a
// destination that is, or lies inside, the source.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "Qen_utils.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/log_search.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/volumes.h"

namespace {

using qen_test::Exists;
using qen_test::FileContents;
using qen_test::LogCapture;
using qen_test::MakeTree;
using qen_test::ReadFile;
using qen_test::RunForked;
using qen_test::Snapshot;
using qen_test::TempDir;
using qen_test::WithPrefix;

using Strings = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;

// --- what the destination holds ---------------------------------------------------------

// Below the caller's destination, the destination tree is never followed through a link nor
// taken for a directory when it is none: what the source has there stays at the source, and
// nothing outside both trees changes. A directory that the destination already has in some form
// is never renamed over nor made anew.
struct DestinationCase {
  const char* name;
  const char* source;       // below s
  const char* destination;  // below d; "outside" is a directory beside both
  const char* stays;        // below s: what must still be there afterwards
};

void PrintTo(const DestinationCase& c, std::ostream* os) { *os << c.name; }

class MoveDestination : public ::testing::TestWithParam<DestinationCase> {};

TEST_P(MoveDestination, LeavesWhatItCannotMergeAtTheSource) {
  const DestinationCase& c = GetParam();
  TempDir t;
  MakeTree(t / "outside", "o=outside\nsub/x=outside x\n");
  MakeTree(t / "s", c.source);
  ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
  MakeTree(t / "d", c.destination);
  const Tree outside = Snapshot(t / "outside");
  const Tree destination = Snapshot(t / "d");
  recursiveMove((t / "s").c_str(), (t / "d").c_str());
  EXPECT_EQ(outside, Snapshot(t / "outside"));
  EXPECT_EQ(destination, Snapshot(t / "d"));
  const Tree source = Snapshot(t / "s");
  EXPECT_EQ(1u, source.count(c.stays)) << c.stays;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MoveDestination,
    ::testing::Values(
        DestinationCase{"FileNameIsLinkToOutsideFile", "f=src\n", "f->../outside/o\n", "f"},
        DestinationCase{"FileNameIsDanglingLink", "f=src\n", "f->../outside/none\n", "f"},
        DestinationCase{"FolderNameIsLinkToOutsideFolder", "sub/x=src x\nsub/y=src y\n",
                        "sub->../outside/sub\n", "sub/x"},
        DestinationCase{"FolderNameIsDanglingLink", "sub/x=src\n", "sub->../outside/none\n",
                        "sub/x"},
        DestinationCase{"FolderNameIsFile", "sub/x=src\n", "sub=a file\n", "sub/x"},
        DestinationCase{"FolderNameIsFifo", "sub/x=src\n", "sub|\n", "sub/x"},
        DestinationCase{"FileNameIsFifo", "f=src\n", "f|\n", "f"},
        DestinationCase{"FileNameIsLinkToDevNull", "f=src\n", "f->/dev/null\n", "f"},
        DestinationCase{"DeeperFolderIsLink", "a/b/x=src\n", "a/b->../../outside/sub\n", "a/b/x"}),
    qen_test::RowName());

// Only regular files are copied: a device node in the source (here one that reads as endless
// zeros) is neither copied, which would fill the volume, nor removed; nor is a FIFO. Device
// nodes work only on a file system of the test's own (no nodev).
TEST(Move, DeviceNodeAndFifoInTheSourceStayAndAreNotCopied) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "vol").c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MountTmpfs(t / "vol", "size=1m"));
    MakeTree(t / "vol/s", "f=file\np|\n");
    ASSERT_EQ(0, mknod((t / "vol/s/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)));
    ASSERT_EQ(0, mkdir((t / "vol/d").c_str(), 0755));
    LogCapture log;
    recursiveMove((t / "vol/s").c_str(), (t / "vol/d").c_str());
    struct stat st;
    ASSERT_EQ(0, lstat((t / "vol/s/zero").c_str(), &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(0, lstat((t / "vol/s/p").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(Exists(t / "vol/s/f"));
    EXPECT_EQ((Tree{{"f", "file"}}), Snapshot(t / "vol/d"));
    const Strings lines = log.Messages();
    EXPECT_TRUE(qen_test::HasLineOnce(lines, qen_test::NotRegular("src", t / "vol/s/zero")));
    EXPECT_TRUE(qen_test::Unmount(t / "vol"));
  });
}

// The caller's own destination may be a link that is followed, as the caller's source may.
TEST(Move, DestinationThatIsALinkAtTheTopIsFollowed) {
  TempDir t;
  MakeTree(t.path(), "s/f=src\nreal/\nd->real\n");
  recursiveMove((t / "s").c_str(), (t / "d").c_str());
  EXPECT_EQ("src", ReadFile(t / "real/f"));
  EXPECT_FALSE(Exists(t / "s/f"));
}

// A regular file at the caller's destination is never replaced, whichever way the source is
// named (through a link, a rename could put that link in the file's place).
TEST(Move, RegularFileAtTheDestinationIsNeverReplaced) {
  TempDir t;
  MakeTree(t.path(), "s/f=src\nln->s\nd=precious\n");
  for (const char* src : {"s", "ln"}) {
    recursiveMove((t / src).c_str(), (t / "d").c_str());
    EXPECT_EQ("precious", ReadFile(t / "d")) << src;
    EXPECT_EQ("src", ReadFile(t / "s/f")) << src;
  }
}

// A destination directory that the caller may not open is there all the same: handing the source
// directory over to that name would put it inside, one level too deep.
TEST(Move, DestinationFolderThatCannotBeOpenedIsNotHandedOver) {
  TempDir t;
  MakeTree(t / "s", "sub/x=src\nf=moved\n");
  MakeTree(t / "d", "sub/\n");
  ASSERT_EQ(0, qen_test::Shell("chmod -R a+rwX '" + t.path() + "'"));
  ASSERT_EQ(0, chmod((t / "d/sub").c_str(), 0333));  // write and search, no read
  qen_test::RunUnprivileged([&] { recursiveMove((t / "s").c_str(), (t / "d").c_str()); });
  ASSERT_EQ(0, chmod((t / "d/sub").c_str(), 0755));
  EXPECT_EQ("src", ReadFile(t / "s/sub/x"));
  EXPECT_FALSE(Exists(t / "d/sub/sub"));
  EXPECT_EQ("moved", ReadFile(t / "d/f"));
}

// With descriptors running out, a destination directory that exists but cannot be opened stays
// as it is: nothing is nested one level too deep, and every file is whole at one place.
TEST(Move, DescriptorsRunningOutNestNothingAndLoseNothing) {
  TempDir t;
  std::string chain;
  std::string files;
  for (int level = 0; level < 12; ++level) {
    chain += "l" + std::to_string(level) + "/";
    files += chain + "f=" + std::to_string(level) + "\n";
  }
  MakeTree(t / "s", files);
  MakeTree(t / "d", chain + "\n");
  const Strings contents = FileContents(Snapshot(t / "s"));
  const std::vector<std::string> folders = qen_test::Directories(t / "d");
  // Room for a few levels only (each holds its source stream and its destination directory).
  RunForked(qen_test::SpareDescriptors(9), [&] {
    LogCapture log;
    recursiveMove((t / "s").c_str(), (t / "d").c_str());
  });
  EXPECT_EQ(folders, qen_test::Directories(t / "d"));
  Strings after = FileContents(Snapshot(t / "s"));
  const Strings at_destination = FileContents(Snapshot(t / "d"));
  after.insert(after.end(), at_destination.begin(), at_destination.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(contents, after);
  EXPECT_EQ("0", ReadFile(t / "d/l0/f"));
  EXPECT_EQ("11", ReadFile(t / "s/" + chain + "f"));
}

// --- a destination that is, or lies inside, the source ----------------------------------------

struct SelfCase {
  const char* name;
  const char* dst;  // below the test directory: "s" is the source, "ln" a link to it
};

void PrintTo(const SelfCase& c, std::ostream* os) { *os << c.dst; }

class MoveOntoItself : public ::testing::TestWithParam<SelfCase> {};

TEST_P(MoveOntoItself, LosesNothing) {
  TempDir t;
  MakeTree(t / "s", "f=first\ng=\nsub/h=third\nsub/deep/i=fourth\n.j=fifth\n");
  ASSERT_EQ(0, symlink("s", (t / "ln").c_str()));
  ASSERT_EQ(0, mkdir((t / "x").c_str(), 0755));
  const Tree before = Snapshot(t / "s");
  LogCapture log;
  recursiveMove((t / "s").c_str(), (t / GetParam().dst).c_str());
  EXPECT_EQ(before, Snapshot(t / "s"));
  EXPECT_TRUE(qen_test::LacksLineStartingWith(log.Messages(), qen_test::kDeleteFilePrefix));
}

INSTANTIATE_TEST_SUITE_P(Paths, MoveOntoItself,
                         ::testing::Values(SelfCase{"SamePath", "s"}, SelfCase{"Slash", "s/"},
                                           SelfCase{"Dot", "s/."}, SelfCase{"DotDot", "x/../s"},
                                           SelfCase{"Link", "ln"}, SelfCase{"LinkSlash", "ln/"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(MoveOntoItselfMount, BindMountOfTheSourceLosesNothing) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  MakeTree(t / "s", "f=first\nsub/h=third\nsub/deep/i=fourth\n");
  ASSERT_EQ(0, mkdir((t / "view").c_str(), 0755));
  const Tree before = Snapshot(t / "s");
  qen_test::RunInMountNamespace([&] {
    ASSERT_EQ(0, qen_test::Shell("mount --bind '" + t / "s" + "' '" + t / "view" + "'"));
    recursiveMove((t / "s").c_str(), (t / "view").c_str());
    recursiveMove((t / "view").c_str(), (t / "s").c_str());
    EXPECT_EQ(before, Snapshot(t / "s"));
    EXPECT_TRUE(qen_test::Unmount(t / "view"));
  });
  EXPECT_EQ(before, Snapshot(t / "s"));
}

// Files of the source go into the destination below it; the destination itself, which would be
// renamed or merged into itself, stays where it is; every byte is still in the tree.
TEST(MoveIntoItself, DestinationInsideSourceLosesNothing) {
  for (const char* dst : {"s/d", "ln/d", "s/d/e"}) {
    SCOPED_TRACE(dst);
    TempDir t;
    MakeTree(t / "s", "f=first\nsub/g=second\nd/h=third\nd/e/i=fourth\nd/e/j=fifth\n");
    ASSERT_EQ(0, symlink("s", (t / "ln").c_str()));
    const Tree before = Snapshot(t / "s");
    recursiveMove((t / "s").c_str(), (t / dst).c_str());
    const Tree after = Snapshot(t / "s");
    EXPECT_EQ(FileContents(before), FileContents(after));
    EXPECT_FALSE(Exists(t / "s/f"));
    EXPECT_EQ("first", ReadFile(t / dst + "/f"));
    EXPECT_EQ("second", ReadFile(t / dst + "/sub/g"));
  }
}

}  // namespace
