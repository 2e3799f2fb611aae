// A path of 4,097 characters at every exported operation that takes one: each refuses it with its
// failure result and the lines it writes for a path that does not open, and touches nothing, also
// where the path cut at 4,096 characters would name a real directory (once a trailing separator is
// dropped, the directory above the one named). The hidden-name transform, which touches no file,
// rewrites it as for any other path.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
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

constexpr uint64_t kCallerBytes = 0x1234;
// The platform log keeps the first 1,023 characters of a message.
constexpr size_t kLogLineLongest = 1023;

// Makes below `base` a chain of directories whose path has exactly 4,095 characters (the longest
// the platform reaches by path), the last one empty (so that a removal of it would go through);
// returns that path.
std::string MakeLongestFolder(const std::string& base) {
  std::string path = base;
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t left = QEN_PATH_MAX - 1 - base.size(); left > 0;) {
    size_t length = left - 1 < 200 ? left - 1 : 200;
    if (left - (length + 1) == 1) --length;
    const std::string name(length, 'c');
    EXPECT_EQ(0, mkdirat(fd, name.c_str(), 0755));
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    path += "/" + name;
    left -= length + 1;
  }
  close(fd);
  EXPECT_EQ(static_cast<size_t>(QEN_PATH_MAX - 1), path.size());
  return path;
}

// The paths of 4,097 characters made from the longest directory F: each cut at 4,096 characters
// ends in a separator after F, so that dropping it would leave F.
struct Shape {
  const char* name;
  const char* tail;  // after F
};
const Shape kShapes[] = {
    {"SlashAtTheCut", "/k"}, {"TwoSlashes", "//"}, {"BackslashAtTheCut", "\\k"}};

// An operation called with the long path `p`; `valid` is a directory that exists,
// holding a file "f" and a directory "sub".
struct LongCase {
  const char* name;
  std::function<int64_t(const std::string& p, const std::string& valid)> call;
  int64_t result;
  std::function<Strings(const std::string& p, const std::string& valid)> log;
};
void PrintTo(const LongCase& c, std::ostream* os) { *os << c.name; }

int64_t FreeSpace(const std::string& p) {
  uint64_t bytes = kCallerBytes;
  const int result = QEN_GetFreeSpace(p.c_str(), &bytes);
  return bytes == kCallerBytes ? result : 99;
}

// add_tempdir_toEnd's result as specified: a '.' after the last '/' that a character follows.
std::string Hidden(const std::string& p) {
  size_t start = 0;
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] == '/') start = i + 1;
  }
  return p.substr(0, start) + "." + p.substr(start);
}

int64_t HiddenNameMatches(const std::string& p) {
  std::vector<char> buffer(p.begin(), p.end());
  buffer.push_back('\0');
  buffer.push_back('\0');
  add_tempdir_toEnd(buffer.data());
  return std::string(buffer.data()) == Hidden(p) ? 0 : 99;
}

Strings None(const std::string&, const std::string&) { return {}; }

class LongPath : public ::testing::TestWithParam<LongCase> {};

TEST_P(LongPath, IsRefusedAndNothingIsTouched) {
  const LongCase& c = GetParam();
  TempDir t;
  const std::string longest = MakeLongestFolder(t.path());
  const std::string valid = t / "valid";
  qen_test::MakeTree(t.path(), "valid/f=valid\nvalid/sub/");
  const auto before = qen_test::Snapshot(t.path());
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const std::string p = longest + shape.tail;
    ASSERT_EQ(static_cast<size_t>(QEN_PATH_MAX + 1), p.size());
    LogCapture log;
    EXPECT_EQ(c.result, c.call(p, valid));
    Strings expected;
    for (const std::string& line : c.log(p, valid))
      expected.push_back(line.substr(0, kLogLineLongest));
    EXPECT_EQ(expected, log.Messages());
    EXPECT_TRUE(before == qen_test::Snapshot(t.path())) << "the tree changed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, LongPath,
    ::testing::Values(
        LongCase{"MakeDir", [](auto& p, auto&) { return Qen_UtilsMakeDir(p.c_str()); }, -1, None},
        LongCase{"CheckDir", [](auto& p, auto&) { return Qen_UtilsCheckDir(p.c_str()); }, 0, None},
        LongCase{"OpenDir",
                 [](auto& p, auto&) -> int64_t {
                   DIR* dir = Qen_UtilsOpenDir(p.c_str());
                   if (dir == nullptr) return 0;
                   Qen_UtilsCloseDir(dir);
                   return 1;
                 },
                 0, None},
        LongCase{"FileSize",
                 [](auto& p, auto&) {
                   return static_cast<int64_t>(Qen_UtilsGetFileSize64Bits(p.c_str()));
                 },
                 0, None},
        LongCase{
            "FreeSpace", [](auto& p, auto&) { return FreeSpace(p); }, -1,
            [](auto&, auto&) { return qen_test::FreeSpaceFailed(ENAMETOOLONG, kCallerBytes); }},
        LongCase{"DeleteFile", [](auto& p, auto&) { return Qen_UtilsDeleteFile(p.c_str()); }, -1,
                 [](auto& p, auto&) {
                   return Strings{qen_test::Emptied(p, -1), qen_test::kRemoveFail};
                 }},
        LongCase{"DeleteDirEx", [](auto& p, auto&) { return Qen_UtilsDeleteDirEx(p.c_str()); }, -1,
                 [](auto& p, auto&) { return qen_test::NoDir(p); }},
        LongCase{"DeleteDir", [](auto& p, auto&) { return Qen_UtilsDeleteDir(p.c_str()); }, -1,
                 [](auto& p, auto&) { return qen_test::NoDir(p); }},
        LongCase{"CopyFileFrom",
                 [](auto& p, auto& valid) {
                   int cancel = 0;
                   return Qen_UtilsCopyFile(p.c_str(), (valid + "/copy").c_str(), &cancel);
                 },
                 -1,
                 [](auto& p, auto& valid) {
                   return Strings{qen_test::SizeZero(p),
                                  qen_test::UnableToOpen("src", p, ENAMETOOLONG),
                                  qen_test::Prop(valid + "/copy")};
                 }},
        LongCase{
            "CopyFileTo",
            [](auto& p, auto& valid) {
              int cancel = 0;
              return Qen_UtilsCopyFile((valid + "/f").c_str(), p.c_str(), &cancel);
            },
            -1,
            [](auto& p, auto&) {
              return Strings{qen_test::UnableToOpen("dst", p, ENAMETOOLONG), qen_test::Prop(p)};
            }},
        LongCase{"CopyStatFrom",
                 [](auto& p, auto& valid) {
                   __QEN_CopyStat(p.c_str(), (valid + "/f").c_str());
                   return 0;
                 },
                 0, [](auto&, auto& valid) { return Strings{qen_test::Prop(valid + "/f")}; }},
        LongCase{"CopyStatTo",
                 [](auto& p, auto& valid) {
                   __QEN_CopyStat((valid + "/f").c_str(), p.c_str());
                   return 0;
                 },
                 0, [](auto& p, auto&) { return Strings{qen_test::Prop(p)}; }},
        LongCase{"MoveFrom",
                 [](auto& p, auto& valid) {
                   recursiveMove(p.c_str(), valid.c_str());
                   return 0;
                 },
                 0, None},
        LongCase{"MoveTo",
                 [](auto& p, auto& valid) {
                   recursiveMove(valid.c_str(), p.c_str());
                   return 0;
                 },
                 0, None},
        LongCase{"MirrorFrom",
                 [](auto& p, auto& valid) {
                   __ProcesRmpDir(p.c_str(), valid.c_str());
                   return 0;
                 },
                 0, [](auto& p, auto&) { return Strings{qen_test::NotAbleToOpen(p)}; }},
        LongCase{"MirrorTo",
                 [](auto& p, auto& valid) {
                   __ProcesRmpDir(valid.c_str(), p.c_str());
                   return 0;
                 },
                 0, [](auto& p, auto&) { return Strings{qen_test::NotAbleToOpen(p)}; }},
        LongCase{"MirrorIncludeHiddenFrom",
                 [](auto& p, auto& valid) {
                   __ProcesRmpDirIncludeHidden(p.c_str(), valid.c_str());
                   return 0;
                 },
                 0, [](auto& p, auto&) { return Strings{qen_test::NotAbleToOpen(p)}; }},
        LongCase{"MirrorIncludeHiddenTo",
                 [](auto& p, auto& valid) {
                   __ProcesRmpDirIncludeHidden(valid.c_str(), p.c_str());
                   return 0;
                 },
                 0, [](auto& p, auto&) { return Strings{qen_test::NotAbleToOpen(p)}; }},
        LongCase{"HiddenName", [](auto& p, auto&) { return HiddenNameMatches(p); }, 0, None}),
    qen_test::RowName());

}  // namespace
