// elfhash and hash: the worked values, unsigned bytes, the fold of the top four bits.
#include <gtest/gtest.h>
#include <stdint.h>

#include <ostream>
#include <random>
#include <string>

#include "Qen_utils.h"

namespace {

struct HashCase {
  const char* name;
  std::string input;
  uint32_t elf;
  uint32_t finalised;
};

void PrintTo(const HashCase& c, std::ostream* os) { *os << c.name; }

class HashValues : public ::testing::TestWithParam<HashCase> {};

TEST_P(HashValues, MatchTheWorkedValues) {
  const HashCase& c = GetParam();
  EXPECT_EQ(c.elf, elfhash(c.input.c_str()));
  EXPECT_EQ(c.finalised, hash(c.input.c_str()));
}

INSTANTIATE_TEST_SUITE_P(Table, HashValues,
                         ::testing::Values(HashCase{"Empty", "", 0x00000000u, 0x00000000u},
                                           HashCase{"A", "a", 0x00000061u, 0xB953496Au},
                                           HashCase{"Abc", "abc", 0x00006783u, 0x612748ABu},
                                           HashCase{"Alphabet", "abcdefghijklmnopqrstuvwxyz",
                                                    0x08D1E00Au, 0xE3D3C359u},
                                           HashCase{"ByteE9", "\xE9", 0x000000E9u, 0x0E186CA8u}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Hash, TakesHighBytesUnsigned) {
  // Sign extension would give 0xFFFFFFE9 for the first step and a different hash.
  EXPECT_EQ(0xE9u, elfhash("\xE9"));
  EXPECT_EQ(0xFFu, elfhash("\xFF"));
  EXPECT_EQ((0x80u << 4) + 0x81u, elfhash("\x80\x81"));
}

TEST(Hash, FoldsTheTopBitsFirstAtTheSeventhCharacter) {
  // With a first byte of 0x10 or more, six characters still fit in 28 bits and the seventh
  // pushes bits into the top four, which fold into bits 4..7 and are cleared.
  const std::string six = "\x10\x01\x01\x01\x01\x01";
  EXPECT_EQ(0x01011111u, elfhash(six.c_str()));
  const std::string seven = six + "\x01";
  // (0x01011111 << 4) + 1 = 0x10111111; top nibble 0x1 folds in as 0x10 and is cleared.
  EXPECT_EQ(0x00111101u, elfhash(seven.c_str()));

  const std::string letters = "zzzzzz";
  uint32_t unfolded = 0;
  for (char ch : letters) unfolded = (unfolded << 4) + static_cast<unsigned char>(ch);
  EXPECT_EQ(unfolded, elfhash(letters.c_str()));
  EXPECT_NE(((unfolded << 4) + 'z') & 0x0FFFFFFFu, elfhash("zzzzzzz"));
}

TEST(Hash, ElfHashNeverSetsTheTopFourBits) {
  std::mt19937 random(20261222);
  std::uniform_int_distribution<int> length(1, 300);
  std::uniform_int_distribution<int> byte(1, 255);
  for (int i = 0; i < 20000; ++i) {
    std::string s(static_cast<size_t>(length(random)), '\0');
    for (char& ch : s) ch = static_cast<char>(byte(random));
    ASSERT_EQ(0u, elfhash(s.c_str()) & 0xF0000000u) << "input " << i;
  }
}

TEST(Hash, IsTheFinalisedElfHash) {
  // Strings with the same ELF hash share the finalised hash; an ELF hash of 0 finalises to 0.
  EXPECT_EQ(elfhash("ab"), elfhash("`r"));
  EXPECT_EQ(hash("ab"), hash("`r"));
  EXPECT_EQ(0u, elfhash("ef9l9ph3p"));
  EXPECT_EQ(0u, hash("ef9l9ph3p"));
}

}  // namespace
