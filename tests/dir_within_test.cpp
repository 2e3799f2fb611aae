// Whether a directory lies within a tree, as the move asks before it hands a directory to mv across
// file systems: only a walk up that reached the root and saw every directory that could be the tree
// answers "distinct"; one that left a bind mount of a subfolder of the tree's own device, or
// whose calls failed, cannot tell, so that the directory stays where it is.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "files/hand_off.h"
#include "support/child.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/volumes.h"

namespace qen {
void PrintTo(Within w, std::ostream* os) {
  *os << (w == Within::kInside ? "kInside" : w == Within::kOutside ? "kOutside" : "kUnknown");
}
}  // namespace qen

namespace {

using qen::Within;
using qen_test::MakeTree;
using qen_test::TempDir;

// How the check is asked.
enum class Asked {
  kAsIs,
  kNoDescriptorLeft,  // the descriptor limit reached: the walk cannot open a directory (EMFILE)
  kUnprivileged,      // by a user who may not search the directory (EACCES)
};

struct WithinCase {
  const char* name;
  // All paths below the test directory, laid out as kLayout says: "tmp" is a tmpfs of its own, and
  // on the empty directory "bind" the directory `bind` is bound (null: nothing).
  const char* bind;
  const char* folder;  // the destination directory
  const char* tree;    // the directory about to be handed over
  Asked asked;
  Within want;
};

void PrintTo(const WithinCase& c, std::ostream* os) { *os << c.name; }

constexpr char kLayout[] = "s/a/b/c/\ns/other/\nelsewhere/x/\ntmp/\nbind/\n";

class DirWithin : public ::testing::TestWithParam<WithinCase> {};

TEST_P(DirWithin, AnswersOnlyWhatTheWalkSaw) {
  QEN_REQUIRE_ROOT();
  const WithinCase& c = GetParam();
  TempDir t;
  MakeTree(t.path(), kLayout);
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MountTmpfs(t / "tmp"));
    MakeTree(t / "tmp", "y/\nz/\n");
    if (c.bind != nullptr) {
      ASSERT_EQ(0, mount((t / c.bind).c_str(), (t / "bind").c_str(), nullptr, MS_BIND, nullptr))
          << strerror(errno);
    }
    const int folder = open((t / c.folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int tree = open((t / c.tree).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0) << c.folder;
    ASSERT_GE(tree, 0) << c.tree;
    switch (c.asked) {
      case Asked::kAsIs:
        EXPECT_EQ(c.want, qen::DirWithin(folder, tree));
        break;
      case Asked::kNoDescriptorLeft: {
        struct rlimit old;
        ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
        const int lowest_free = dup(0);
        ASSERT_GE(lowest_free, 0);
        close(lowest_free);
        const struct rlimit none { static_cast<rlim_t>(lowest_free), old.rlim_max };
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &none));
        const Within got = qen::DirWithin(folder, tree);
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
        EXPECT_EQ(c.want, got);
        break;
      }
      case Asked::kUnprivileged:
        ASSERT_EQ(0, chmod((t / c.folder).c_str(), 0700));
        qen_test::RunUnprivileged([&] { EXPECT_EQ(c.want, qen::DirWithin(folder, tree)); });
        break;
    }
    close(folder);
    close(tree);
    if (c.bind != nullptr) {
      EXPECT_TRUE(qen_test::Unmount(t / "bind"));
    }
    EXPECT_TRUE(qen_test::Unmount(t / "tmp"));
  });
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DirWithin,
    ::testing::Values(
        WithinCase{"TheTreeItself", nullptr, "s", "s", Asked::kAsIs, Within::kInside},
        WithinCase{"BelowTheTree", nullptr, "s/a/b/c", "s/a", Asked::kAsIs, Within::kInside},
        WithinCase{"BesideTheTree", nullptr, "elsewhere/x", "s", Asked::kAsIs, Within::kOutside},
        // An ordinary hand-off across file systems: a mount of a whole file system.
        WithinCase{"OnAnotherFileSystem", nullptr, "tmp/y", "s/a", Asked::kAsIs, Within::kOutside},
        // A bind mount of a subfolder of the tree: the walk up from it never meets the tree.
        WithinCase{"BindMountOfASubfolderOfTheTree", "s/a/b", "bind", "s/a", Asked::kAsIs,
                   Within::kUnknown},
        WithinCase{"BelowABindMountOfASubfolderOfTheTree", "s/a/b", "bind/c", "s", Asked::kAsIs,
                   Within::kUnknown},
        // A bind mount of a subfolder elsewhere on the tree's device: the walk cannot tell it
        // from one of the tree's own.
        WithinCase{"BindMountOfASubfolderOnTheTreesDevice", "elsewhere/x", "bind", "s",
                   Asked::kAsIs, Within::kUnknown},
        // One of another device, with no view involved, cannot be below the tree.
        WithinCase{"BindMountOfASubfolderOfAnotherDevice", "tmp/y", "bind", "s", Asked::kAsIs,
                   Within::kOutside},
        WithinCase{"NoDescriptorLeft", nullptr, "tmp/y", "s/a", Asked::kNoDescriptorLeft,
                   Within::kUnknown},
        WithinCase{"FolderThatMayNotBeSearched", nullptr, "tmp/y", "s/a", Asked::kUnprivileged,
                   Within::kUnknown}),
    qen_test::RowName());

}  // namespace
