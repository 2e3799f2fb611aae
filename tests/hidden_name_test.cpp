// add_tempdir_toEnd: a '.' before the last component, in place, one character longer.
#include <gtest/gtest.h>
#include <string.h>

#include <ostream>
#include <string>

#include "Qen_utils.h"

namespace {

struct HiddenNameCase {
  const char* given;
  const char* expected;
};

void PrintTo(const HiddenNameCase& c, std::ostream* os) { *os << '"' << c.given << '"'; }

class HiddenName : public ::testing::TestWithParam<HiddenNameCase> {};

TEST_P(HiddenName, PutsDotBeforeLastComponent) {
  const HiddenNameCase& c = GetParam();
  // The string, its terminator, one spare byte, and a guard that must stay untouched.
  const size_t length = strlen(c.given);
  char buffer[64];
  memset(buffer, '#', sizeof(buffer));
  memcpy(buffer, c.given, length + 1);
  add_tempdir_toEnd(buffer);
  EXPECT_STREQ(c.expected, buffer);
  EXPECT_EQ(length + 1, strlen(buffer));
  for (size_t i = length + 2; i < sizeof(buffer); ++i) {
    ASSERT_EQ('#', buffer[i]) << "byte " << i << " written";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HiddenName,
    ::testing::Values(HiddenNameCase{"/a/b/name", "/a/b/.name"}, HiddenNameCase{"/a/b", "/a/.b"},
                      HiddenNameCase{"/a/b/", "/a/.b/"}, HiddenNameCase{"a/b", "a/.b"},
                      HiddenNameCase{"/name", "/.name"}, HiddenNameCase{"name", ".name"},
                      HiddenNameCase{"name/", ".name/"}, HiddenNameCase{"/", "./"},
                      HiddenNameCase{"", "."}, HiddenNameCase{"//name", "//.name"},
                      HiddenNameCase{"/a/b//", "/a/b/./"}, HiddenNameCase{"/a/.b", "/a/..b"}),
    [](const auto& param_info) { return "Row" + std::to_string(param_info.index); });

TEST(HiddenNameNull, LeavesEverythingAsItWas) { add_tempdir_toEnd(nullptr); }

TEST(HiddenNameLong, MovesAWholePathOfMaximumLength) {
  std::string path = "/" + std::string(2000, 'd') + "/" + std::string(2094, 'n');
  ASSERT_EQ(4096u, path.size());
  std::string buffer = path + '\0';  // room for the one extra character
  add_tempdir_toEnd(&buffer[0]);
  EXPECT_EQ("/" + std::string(2000, 'd') + "/." + std::string(2094, 'n'),
            std::string(buffer.c_str()));
}

}  // namespace
