// add_tempdir_toEnd: a '.' before the last component, in place, one character longer.
#include <gtest/gtest.h>
#include <string.h>

#include <ostream>
#include <string>

#include "Qen_utils.h"
#include "support/table.h"

namespace {

struct HiddenNameCase {
  const char* name;
  const char* given;
  const char* expected;
};

// The quotes keep the row with the empty path visible in a failure message.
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
  // The result takes length + 1 characters and a terminator, so the guard starts at length + 2:
  // "/a/b" has 4 characters, its result fills bytes 0 to 4, the terminator is byte 5 and byte 6
  // must still be '#'.
  for (size_t i = length + 2; i < sizeof(buffer); ++i) {
    ASSERT_EQ('#', buffer[i]) << "byte " << i << " written";
  }
}

// The rows fit one rule: leave out a single slash at the end, then put the dot after the last
// slash that remains, or at the start when there is none. So "/a/b//" counts as "/a/b/" and gets
// its dot between the two slashes, and "/" counts as empty and becomes "./".
INSTANTIATE_TEST_SUITE_P(
    Table, HiddenName,
    ::testing::Values(HiddenNameCase{"LastOfThree", "/a/b/name", "/a/b/.name"},
                      HiddenNameCase{"LastOfTwo", "/a/b", "/a/.b"},
                      HiddenNameCase{"LastOfTwoWithSlash", "/a/b/", "/a/.b/"},
                      HiddenNameCase{"Relative", "a/b", "a/.b"},
                      HiddenNameCase{"BelowTheRoot", "/name", "/.name"},
                      HiddenNameCase{"NameAlone", "name", ".name"},
                      HiddenNameCase{"NameAloneWithSlash", "name/", ".name/"},
                      HiddenNameCase{"TheRoot", "/", "./"}, HiddenNameCase{"Empty", "", "."},
                      HiddenNameCase{"DoubledSlashAtTheStart", "//name", "//.name"},
                      HiddenNameCase{"DoubledSlashAtTheEnd", "/a/b//", "/a/b/./"},
                      HiddenNameCase{"AlreadyHidden", "/a/.b", "/a/..b"}),
    qen_test::RowName());

TEST(HiddenNameNull, LeavesEverythingAsItWas) { add_tempdir_toEnd(nullptr); }

TEST(HiddenNameLong, MovesAWholePathOfMaximumLength) {
  std::string path = "/" + std::string(2000, 'd') + "/" + std::string(2094, 'n');
  ASSERT_EQ(4096u, path.size());
  // The added '\0' at index 4096 is overwritten by the last 'n'; the moved terminator then lands
  // at index 4097, where the string keeps its own.
  std::string buffer = path + '\0';  // room for the one extra character
  add_tempdir_toEnd(&buffer[0]);
  EXPECT_EQ("/" + std::string(2000, 'd') + "/." + std::string(2094, 'n'),
            std::string(buffer.c_str()));
}

}  // namespace
