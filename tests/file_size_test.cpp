// Qen_UtilsGetFileSize64Bits (the size of a file, beyond 32 bits) and QEN_GetFreeSpace (all
// free blocks of the volume times the block size, with its log lines).
#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "Qen_utils.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/volumes.h"

namespace {

using qen_test::LogCapture;
using qen_test::TempDir;
using qen_test::WriteFile;

using Strings = std::vector<std::string>;

constexpr uint64_t kFiveGiB = 5ull << 30;

// ---- Qen_UtilsGetFileSize64Bits ----

struct SizeCase {
  const char* name;
  const char* tree;
  const char* path;
  uint64_t size;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class FileSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FileSize, Rows) {
  const SizeCase& c = GetParam();
  TempDir t;
  qen_test::MakeTree(t.path(), c.tree);
  LogCapture log;
  EXPECT_EQ(c.size, Qen_UtilsGetFileSize64Bits((t / c.path).c_str()));
  EXPECT_TRUE(log.Messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, FileSize,
                         ::testing::Values(SizeCase{"Missing", "", "missing", 0},
                                           SizeCase{"Empty", "e\n", "e", 0},
                                           SizeCase{"Small", "f=12345\n", "f", 5},
                                           SizeCase{"ThroughLink", "f=123\nl->f\n", "l", 3},
                                           SizeCase{"BelowFile", "f=123\n", "f/x", 0}),
                         qen_test::RowName());

void ExpectSparseSize(const std::string& path, uint64_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(size))) << strerror(errno);
  close(fd);
  EXPECT_EQ(size, Qen_UtilsGetFileSize64Bits(path.c_str()));
}

TEST(FileSize, BeyondFourGiBOnTmpfs) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  const std::string mnt = t / "mnt";
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    // A sparse file takes no blocks: a tiny volume holds it.
    ASSERT_TRUE(qen_test::MountTmpfs(mnt, "size=1m"));
    ExpectSparseSize(mnt + "/big", kFiveGiB + 123);
    ExpectSparseSize(mnt + "/at4g", 1ull << 32);
    qen_test::Unmount(mnt);
  });
}

TEST(FileSize, BeyondFourGiBInScratchFolder) {
  TempDir t;
  ExpectSparseSize(t / "big", kFiveGiB + 7);
}

TEST(FileSize, UnreadableFileMeasuresZero) {
  if (!qen_test::IsRoot()) GTEST_SKIP() << "needs root to drop to an unprivileged user";
  TempDir t;
  WriteFile(t / "secret", "12345");
  ASSERT_EQ(0, chmod((t / "secret").c_str(), 0600));
  qen_test::RunUnprivileged(
      [&] { EXPECT_EQ(0u, Qen_UtilsGetFileSize64Bits((t / "secret").c_str())); });
}

// A FIFO without a writer would block a plain open; the measure opens it without blocking, and
// the seek to the end fails, which gives all bits set. Measured in a child with an alarm, so that
// a fault ends as a failure rather than a hung test.
TEST(FileSize, FifoDoesNotHang) {
  TempDir t;
  const std::string fifo = t / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  // A hang ends with SIGALRM, which fails the test as a child killed by a signal.
  qen_test::RunForked([&] {
    alarm(30);
    EXPECT_EQ(UINT64_MAX, Qen_UtilsGetFileSize64Bits(fifo.c_str()))
        << "a FIFO measures as all bits set";
  });
}

// ---- QEN_GetFreeSpace ----

uint64_t StatfsFree(const std::string& path) {
  struct statfs st;
  EXPECT_EQ(0, statfs(path.c_str(), &st));
  return static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_bsize);
}

TEST(FreeSpace, TmpfsFiguresAndLogLines) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  const std::string mnt = t / "mnt";
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MountTmpfs(mnt, "size=8m"));
    WriteFile(mnt + "/filler", std::string(1 << 20, 'x'));
    const uint64_t expected = StatfsFree(mnt);
    ASSERT_GT(expected, 0u);
    ASSERT_LT(expected, 8u << 20) << "the filler takes blocks";
    uint64_t bytes = 1;
    LogCapture log;
    EXPECT_EQ(0, QEN_GetFreeSpace((mnt + "/filler").c_str(), &bytes));
    EXPECT_EQ(expected, bytes);
    EXPECT_EQ((Strings{qen_test::kCheckingFreeSpace, qen_test::FreeSpaceDone(expected)}),
              log.Messages());
    for (const auto& line : log.Lines()) {
      EXPECT_EQ(ANDROID_LOG_ERROR, line.priority);
      EXPECT_EQ("qen-utils", line.tag);
    }
    qen_test::Unmount(mnt);
  });
}

struct FailCase {
  const char* name;
  const char* path;  // below a directory holding a regular file f
  int error;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class FreeSpaceFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(FreeSpaceFailure, LogsErrorAndKeepsValue) {
  const FailCase& c = GetParam();
  TempDir t;
  WriteFile(t / "f", "x");
  uint64_t bytes = 0x123456789abcull;
  LogCapture log;
  EXPECT_EQ(-1, QEN_GetFreeSpace((t / c.path).c_str(), &bytes));
  EXPECT_EQ(0x123456789abcull, bytes);
  EXPECT_EQ(qen_test::FreeSpaceFailed(c.error, 0x123456789abcull), log.Messages());
}

INSTANTIATE_TEST_SUITE_P(Rows, FreeSpaceFailure,
                         ::testing::Values(FailCase{"Missing", "missing", ENOENT},
                                           FailCase{"BelowFile", "f/x", ENOTDIR}),
                         qen_test::RowName());

// Blocks reserved for the privileged user count as free here.
TEST(FreeSpace, ReservedBlocksCountAsFree) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  const std::string image = t / "reserved.img";
  const std::string mnt = t / "mnt";
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
  ASSERT_TRUE(qen_test::MakeExt4Image(image, 32, "-m 5"));
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MountImage(image, mnt, "ext4"));
    struct statfs st;
    ASSERT_EQ(0, statfs(mnt.c_str(), &st));
    ASSERT_GT(st.f_bfree, st.f_bavail) << "the image reserves blocks";
    uint64_t bytes = 0;
    EXPECT_EQ(0, QEN_GetFreeSpace(mnt.c_str(), &bytes));
    EXPECT_EQ(static_cast<uint64_t>(st.f_bfree) * st.f_bsize, bytes);
    EXPECT_GT(bytes, static_cast<uint64_t>(st.f_bavail) * st.f_bsize);
    EXPECT_TRUE(qen_test::Unmount(mnt));
  });
}

}  // namespace
