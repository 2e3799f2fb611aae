// Qen_UtilsDeleteFile: emptying and removing one path, with its two messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Qen_utils.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace {

using qen_test::Emptied;
using qen_test::Exists;
using qen_test::kRemoveFail;
using qen_test::LogCapture;
using qen_test::MakeTree;
using qen_test::ReadFile;
using qen_test::Snapshot;
using qen_test::TempDir;

using Strings = std::vector<std::string>;

// One table row: a tree to build, the path to delete in it, and what the log, the result and the
// remaining tree must then be.
struct DeleteFileCase {
  const char* name;
  const char* tree;    // below the scratch directory
  const char* target;  // the path handed over, relative to the scratch directory
  // 0 or -1. A -1 here does not imply that removal fails: "EmptyDirectory" logs -1 and is still
  // removed.
  int emptied;         // the emptying result logged
  bool removed;        // result 0 and the path gone
  const char* kept;    // the entries expected afterwards (one "path -> content" per entry)
};

// GoogleTest prints a failing row through this; without it the parameter would appear as raw
// bytes.
std::ostream& operator<<(std::ostream& os, const DeleteFileCase& c) { return os << c.name; }

class DeleteFileTable : public ::testing::TestWithParam<DeleteFileCase> {};

// The map iterates in path order, so a row's `kept` must list its entries sorted, as in "d
// <dir>\nd/x 1\n". An empty tree gives "".
std::string Describe(const std::map<std::string, std::string>& snapshot) {
  std::string out;
  for (const auto& [path, content] : snapshot) out += path + " " + content + "\n";
  return out;
}

TEST_P(DeleteFileTable, LogsEmptyingResultAndRemovesWhatItCan) {
  const DeleteFileCase& c = GetParam();
  TempDir t;
  MakeTree(t.path(), c.tree);
  const std::string target = t / c.target;
  LogCapture log;
  const int result = Qen_UtilsDeleteFile(target.c_str());
  // The emptying message is expected first in every row, whatever its result; the removal message
  // follows only on failure. "Missing" thus expects two messages and -1, "EmptyDirectory" one
  // message and 0.
  Strings expected = {Emptied(target, c.emptied)};
  if (!c.removed) expected.push_back(kRemoveFail);
  EXPECT_EQ(expected, log.Messages());
  EXPECT_EQ(c.removed ? 0 : -1, result);
  if (c.removed) {
    EXPECT_FALSE(Exists(target));
  }
  // Comparing the whole tree, not just the target, shows damage elsewhere: "LinkToFile" must still
  // leave "t keep\n".
  EXPECT_EQ(c.kept, Describe(Snapshot(t.path())));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteFileTable,
    ::testing::Values(
        DeleteFileCase{"RegularFile", "f=data\n", "f", 0, true, ""},
        DeleteFileCase{"EmptyFile", "f\n", "f", 0, true, ""},
        DeleteFileCase{"Missing", "", "missing", -1, false, ""},
        DeleteFileCase{"EmptyDirectory", "d/\n", "d", -1, true, ""},
        DeleteFileCase{"NonEmptyDirectory", "d/x=1\n", "d", -1, false, "d <dir>\nd/x 1\n"},
        // A link is removed as a link: its target is neither emptied nor removed.
        DeleteFileCase{"LinkToFile", "t=keep\nl->t\n", "l", -1, true, "t keep\n"},
        DeleteFileCase{"LinkToDirectory", "d/x=1\nl->d\n", "l", -1, true, "d <dir>\nd/x 1\n"},
        DeleteFileCase{"DanglingLink", "l->nowhere\n", "l", -1, true, ""},
        // A FIFO is removed without being opened for a blocking write.
        DeleteFileCase{"Fifo", "p|\n", "p", -1, true, ""},
        DeleteFileCase{"TrailingSlashOnFile", "f=1\n", "f/", -1, false, "f 1\n"}),
    qen_test::RowName());

TEST(DeleteFile, ReaderThatHoldsTheFileOpenFindsItEmpty) {
  TempDir t;
  qen_test::WriteFile(t / "f", "some bytes");
  // Opened before the deletion because the descriptor keeps the inode alive once the name is gone,
  // so fstat can still inspect it.
  const int fd = open((t / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LogCapture log;
  EXPECT_EQ(0, Qen_UtilsDeleteFile((t / "f").c_str()));
  struct stat st;
  ASSERT_EQ(0, fstat(fd, &st));
  // Size 0 proves the data was cut, and a link count of 0 that the last name went; removal alone
  // would leave the 10 bytes readable here.
  EXPECT_EQ(0, st.st_size);
  EXPECT_EQ(0u, st.st_nlink);
  close(fd);
  EXPECT_EQ(Strings{Emptied(t / "f", 0)}, log.Messages());
}

TEST(DeleteFile, HardLinkedFileIsUnlinkedWithoutEmptyingTheOtherName) {
  TempDir t;
  qen_test::WriteFile(t / "a", "shared data");
  // Both names share one inode, so truncating through "a" would also empty "b". Hence the logged
  // -1 beside a result of 0.
  ASSERT_EQ(0, link((t / "a").c_str(), (t / "b").c_str()));
  LogCapture log;
  EXPECT_EQ(0, Qen_UtilsDeleteFile((t / "a").c_str()));
  EXPECT_EQ(Strings{Emptied(t / "a", -1)}, log.Messages());
  EXPECT_FALSE(Exists(t / "a"));
  EXPECT_EQ("shared data", ReadFile(t / "b"));
}

// Truncating needs write permission on the file, unlinking needs it on the folder. Modes 0666 and
// 0755 grant another user only the first.
TEST(DeleteFile, FileInUnwritableFolderIsEmptiedButStays) {
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "ro").c_str(), 0755));
  qen_test::WriteFile(t / "ro/f", "data");
  ASSERT_EQ(0, chmod((t / "ro/f").c_str(), 0666));
  // The other user needs search permission on the scratch directory to reach anything below it.
  ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
  const std::string path = t / "ro/f";
  // Root bypasses these permission checks, so the call has to run without privileges for the modes
  // to matter.
  qen_test::RunUnprivileged([&path] {
    LogCapture log;
    EXPECT_EQ(-1, Qen_UtilsDeleteFile(path.c_str()));
    EXPECT_EQ((Strings{Emptied(path, 0), kRemoveFail}), log.Messages());
  });
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ("", ReadFile(path));
}

// The reverse permissions: 0444 refuses the emptying, while the folder's 0777 allows the unlink,
// so the result is 0.
TEST(DeleteFile, ReadOnlyFileInWritableFolderIsRemovedWithoutEmptying) {
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "rw").c_str(), 0755));
  // Set separately because mkdir's mode is reduced by the umask: with 022, 0777 would become 0755
  // and the unlink would be refused.
  ASSERT_EQ(0, chmod((t / "rw").c_str(), 0777));
  qen_test::WriteFile(t / "rw/f", "data");
  ASSERT_EQ(0, chmod((t / "rw/f").c_str(), 0444));
  ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
  const std::string path = t / "rw/f";
  qen_test::RunUnprivileged([&path] {
    LogCapture log;
    EXPECT_EQ(0, Qen_UtilsDeleteFile(path.c_str()));
    EXPECT_EQ(Strings{Emptied(path, -1)}, log.Messages());
  });
  EXPECT_FALSE(Exists(path));
}

}  // namespace
