// The frame: records, logging through liblog, the property stand-in, the debug-level flag, and
// the descriptor owner's keeping of errno across a close.
#include <android/log.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "Qen_utils.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "platform/unique_fd.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using qen_test::LogCapture;
using qen_test::TempDir;
using qen_test::WriteFile;

// SetUp points QEN_PROPERTIES at a build.prop in the test's own folder but does not create it: a
// test writes what it needs. The environment belongs to the whole process, so TearDown removes the
// variable again.
class PropertyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_ / "build.prop";
    setenv("QEN_PROPERTIES", file_.c_str(), 1);
  }
  void TearDown() override { unsetenv("QEN_PROPERTIES"); }

  std::string Get(const char* key, const char* def = "dflt") {
    char value[qen::kPropertyValueMax];
    // The fill keeps a buffer that PropertyGet left unwritten from passing by luck for an empty or
    // a right value.
    memset(value, 'x', sizeof(value));
    qen::PropertyGet(key, value, def);
    return value;
  }

  TempDir dir_;
  std::string file_;
};

TEST(Records, SizesAndOffsets) {
  EXPECT_EQ(4104u, sizeof(Qen_UtilsDirEntry));
  EXPECT_EQ(64u, sizeof(Command));
  EXPECT_EQ(80u, sizeof(OsclMemTraceRec));
  EXPECT_EQ(8504u, sizeof(Qen_UtilsFdNode));
  EXPECT_EQ(8u, sizeof(Qen_UtilsTimeVal));
}

TEST(Log, GoesToLiblogAtErrorPriorityWithTag) {
  LogCapture capture;
  errno = 42;
  QEN_LOG("value %d and %s", 7, "name");
  EXPECT_EQ(42, errno) << "logging must keep errno";
  auto lines = capture.Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(ANDROID_LOG_ERROR, lines[0].priority);
  EXPECT_EQ("qen-utils", lines[0].tag);
  EXPECT_EQ("value 7 and name", lines[0].message);
}

TEST(Log, CapturesMessagesFromManyThreads) {
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) QEN_LOG("thread %d line %d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads times 500 lines is 4000. The joins come first, so that no thread is still logging
  // when the lines are counted.
  EXPECT_EQ(4000u, capture.Lines().size());
}

// The second ro.debug_level line wins and keeps its outer spaces. A line splits at its first '=',
// so other gives a=b, and only the newline ends it, so the carriage return stays in the value. A
// line starting with # defines no key.
TEST_F(PropertyFile, ServesTheLastLineOfAKeyUntrimmed) {
  WriteFile(file_,
            "# comment=1\n"
            "\n"
            "ro.debug_level=first\n"
            "ro.debug_level= 0x4948 \n"
            "other=a=b\n"
            "cr=value\r\n");
  EXPECT_EQ(" 0x4948 ", Get("ro.debug_level"));
  EXPECT_EQ("a=b", Get("other"));
  EXPECT_EQ("value\r", Get("cr"));
  EXPECT_EQ("dflt", Get("# comment"));
  EXPECT_EQ("dflt", Get("missing"));
}

// The last line wins even when it is empty: the earlier value does not come back, and the empty
// one turns into the default.
TEST_F(PropertyFile, EmptyValueMissingFileOrVariableGiveTheDefault) {
  WriteFile(file_, "ro.debug_level=set\nro.debug_level=\n");
  EXPECT_EQ("dflt", Get("ro.debug_level"));
  setenv("QEN_PROPERTIES", (dir_ / "absent").c_str(), 1);
  EXPECT_EQ("dflt", Get("ro.debug_level"));
  unsetenv("QEN_PROPERTIES");
  EXPECT_EQ("dflt", Get("ro.debug_level"));
}

TEST_F(PropertyFile, CutsValuesTo91Bytes) {
  WriteFile(file_, "long=" + std::string(200, 'v') + "\n");
  EXPECT_EQ(std::string(91, 'v'), Get("long"));
}

TEST_F(PropertyFile, LogLevelFlagFollowsTheExactValue) {
  // logLevelHigh outlives a test, so this holds only while nothing earlier in the process has left
  // it at 1, as the last row below does.
  EXPECT_EQ(0, logLevelHigh) << "0 before any loadLogLevel";
  struct Case {
    const char* line;
    int expected;
  };
  // The text is compared, not the number: 18760 equals 0x4948 yet gives 0, as does a capital X.
  // The last row shows that a final line needs no newline.
  const Case cases[] = {
      {"ro.debug_level=0x4948\n", 1},  {"ro.debug_level=0X4948\n", 0},
      {"ro.debug_level=0x494\n", 0},   {"ro.debug_level=0x49488\n", 0},
      {"ro.debug_level= 0x4948\n", 0}, {"ro.debug_level=0x4948 \n", 0},
      {"ro.debug_level=18760\n", 0},   {"ro.debug_level=x4948\n", 0},
      {"ro.debug_level=\n", 0},        {"other=0x4948\n", 0},
      {"ro.debug_level=0x4948", 1},
  };
  for (const Case& c : cases) {
    WriteFile(file_, c.line);
    loadLogLevel();
    EXPECT_EQ(c.expected, logLevelHigh) << c.line;
  }
}

TEST_F(PropertyFile, LogLevelKeepsItsValueUntilTheNextLoad) {
  LogCapture capture;
  WriteFile(file_, "ro.debug_level=0x4948\n");
  loadLogLevel();
  EXPECT_EQ(1, logLevelHigh);
  WriteFile(file_, "ro.debug_level=0\n");
  EXPECT_EQ(1, logLevelHigh);
  loadLogLevel();
  EXPECT_EQ(0, logLevelHigh);
  unsetenv("QEN_PROPERTIES");
  loadLogLevel();
  EXPECT_EQ(0, logLevelHigh);
  EXPECT_TRUE(capture.Lines().empty()) << "loadLogLevel logs nothing";
}

// A number that was a descriptor a moment ago and is none now: closing it fails with EBADF.
int ClosedDescriptor() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
  // The number stays free only until the next open, which may get it again, so a test must open
  // nothing between this call and the close it expects to fail.
  return fd;
}

// A close, by reset() or by the destructor, leaves errno as it was even when the close itself
// fails, so that the error a caller logs next is the one that happened before it.
TEST(UniqueFd, ResetKeepsErrnoWhenTheCloseFails) {
  const int gone = ClosedDescriptor();
  ASSERT_GE(gone, 0);
  qen::UniqueFd fd(gone);
  // Set after the owner is built, and different from EBADF, so that an errno leaking out of the
  // failed close would show.
  errno = ENOENT;
  fd.reset();
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(fd.ok());
}

TEST(UniqueFd, DestructorKeepsErrnoWhenTheCloseFails) {
  const int gone = ClosedDescriptor();
  ASSERT_GE(gone, 0);
  {
    // The inner block ends the owner's life before the check, with nothing but the destructor
    // running after errno is set.
    const qen::UniqueFd fd(gone);
    errno = EROFS;
  }
  EXPECT_EQ(errno, EROFS);
}

TEST(UniqueDir, ClosingKeepsErrnoWhenTheCloseFails) {
  DIR* dir = opendir("/");
  ASSERT_NE(nullptr, dir);
  // The stream's descriptor closed behind its back: closedir then fails (EBADF).
  ASSERT_EQ(0, close(dirfd(dir)));
  {
    const qen::UniqueDir owned(dir);
    errno = ENOENT;
  }
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
