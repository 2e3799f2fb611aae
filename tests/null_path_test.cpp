// Null and empty paths (and a null stream) at every exported operation of the directory,
// size, free-space and removal families and the hidden-name transform: the failure result, the
// log the operation writes for any failure, no crash, and nothing made or opened.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Qen_utils.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace {

using qen_test::LogCapture;
using qen_test::TempDir;

using Strings = std::vector<std::string>;

// Put in the count before each free-space call. A failing call that wrote anything to its out
// parameter, even 0, would change this value, and the expected log line carries the same number.
constexpr uint64_t kCallerBytes = 0x1234;

struct NullCase {
  const char* name;
  std::function<int64_t()> call;  // every result type fits
  int64_t result;
  Strings log;
  int error;  // errno afterwards, or 0 when the operation does not say
};

void PrintTo(const NullCase& c, std::ostream* os) { *os << c.name; }

Strings FreeSpaceFailed(int error) { return qen_test::FreeSpaceFailed(error, kCallerBytes); }

// Folds two checks into the one integer a row can compare: the call's own result comes back if the
// count was left alone, otherwise 99, which differs from the -1 both rows expect.
int64_t FreeSpace(const char* path) {
  uint64_t bytes = kCallerBytes;
  const int result = QEN_GetFreeSpace(path, &bytes);
  return bytes == kCallerBytes ? result : 99;  // the caller's count stays as it was
}

// The record starts as a file entry so that a reset to QEN_ENTRY_NONE can be told from a field
// left untouched. Without the reset the result is 99 and the row, which expects 0, fails.
int64_t ReadFromNullStream() {
  Qen_UtilsDirEntry entry;
  entry.type = QEN_ENTRY_FILE;
  const int result = Qen_UtilsReadDir(nullptr, &entry);
  return entry.type == QEN_ENTRY_NONE ? result : 99;
}

// The constant 0 carries no result of the call: the row tests that the call returns and that it
// logs nothing.
int64_t HiddenName(char* path) {
  add_tempdir_toEnd(path);
  return 0;
}

class NullAndEmptyPaths : public ::testing::TestWithParam<NullCase> {};

// Run with the working directory in an empty scratch directory: an empty path must leave it so.
TEST_P(NullAndEmptyPaths, FailWithoutTouchingAnything) {
  const NullCase& c = GetParam();
  TempDir t;
  // The old working directory is kept as a descriptor, so fchdir gets back to it without needing
  // its path.
  const int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cwd, 0);
  ASSERT_EQ(0, chdir(t.path().c_str()));
  LogCapture log;
  // Cleared so that a value left by the setup cannot pass for one set by the call. It is read
  // again directly after the call, because collecting the messages and changing directory may
  // overwrite it.
  errno = 0;
  const int64_t result = c.call();
  const int error = errno;
  const Strings messages = log.Messages();
  // Back to the old directory before the checks and before the scratch folder's object goes out of
  // scope, so later tests do not run inside that folder.
  ASSERT_EQ(0, fchdir(cwd));
  close(cwd);
  EXPECT_EQ(c.result, result);
  EXPECT_EQ(c.log, messages);
  if (c.error != 0) {
    EXPECT_EQ(c.error, error) << strerror(error);
  }
  EXPECT_TRUE(qen_test::Snapshot(t.path()).empty());
}

// Null and empty do not always agree: making a folder fails with -1 for null but gives 0 for an
// empty path, and deleting an empty file path logs two lines while null logs none. Only the two
// OpenDir rows pin errno; the free-space rows pin the error through the log line instead.
INSTANTIATE_TEST_SUITE_P(
    Calls, NullAndEmptyPaths,
    ::testing::Values(
        NullCase{"MakeDirNull", [] { return Qen_UtilsMakeDir(nullptr); }, -1, {}, 0},
        NullCase{"MakeDirEmpty", [] { return Qen_UtilsMakeDir(""); }, 0, {}, 0},
        NullCase{"CheckDirNull", [] { return Qen_UtilsCheckDir(nullptr); }, 0, {}, 0},
        NullCase{"CheckDirEmpty", [] { return Qen_UtilsCheckDir(""); }, 0, {}, 0},
        NullCase{"OpenDirNull",
                 [] { return static_cast<int64_t>(Qen_UtilsOpenDir(nullptr) != nullptr); },
                 0,
                 {},
                 EFAULT},
        NullCase{"OpenDirEmpty",
                 [] { return static_cast<int64_t>(Qen_UtilsOpenDir("") != nullptr); },
                 0,
                 {},
                 ENOENT},
        NullCase{"ReadDirNullStream", ReadFromNullStream, 0, {}, 0},
        NullCase{"ReadDirNullStreamAndRecord",
                 [] { return Qen_UtilsReadDir(nullptr, nullptr); },
                 0,
                 {},
                 0},
        NullCase{"CloseDirNull", [] { return Qen_UtilsCloseDir(nullptr); }, 1, {}, 0},
        NullCase{"FileSizeNull",
                 [] { return static_cast<int64_t>(Qen_UtilsGetFileSize64Bits(nullptr)); },
                 0,
                 {},
                 0},
        NullCase{"FileSizeEmpty",
                 [] { return static_cast<int64_t>(Qen_UtilsGetFileSize64Bits("")); },
                 0,
                 {},
                 0},
        NullCase{"FreeSpaceNull", [] { return FreeSpace(nullptr); }, -1, FreeSpaceFailed(EFAULT),
                 0},
        NullCase{"FreeSpaceEmpty", [] { return FreeSpace(""); }, -1, FreeSpaceFailed(ENOENT), 0},
        NullCase{"DeleteFileNull", [] { return Qen_UtilsDeleteFile(nullptr); }, -1, {}, 0},
        NullCase{"DeleteFileEmpty",
                 [] { return Qen_UtilsDeleteFile(""); },
                 -1,
                 {qen_test::Emptied("", -1), qen_test::kRemoveFail},
                 0},
        NullCase{"DeleteDirExNull", [] { return Qen_UtilsDeleteDirEx(nullptr); }, -1, {}, 0},
        NullCase{"DeleteDirExEmpty", [] { return Qen_UtilsDeleteDirEx(""); }, -1, {}, 0},
        NullCase{"DeleteDirNull", [] { return Qen_UtilsDeleteDir(nullptr); }, -1, {}, 0},
        NullCase{"DeleteDirEmpty", [] { return Qen_UtilsDeleteDir(""); }, -1, {}, 0},
        NullCase{"HiddenNameNull", [] { return HiddenName(nullptr); }, 0, {}, 0}),
    qen_test::RowName());

}  // namespace
