// What each of qen's file and text subcommands prints and does, run as a separate program: hash,
// hide, ls, size, df, mkdir, rm and mirror, with what the library logs beside it (--log).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "support/log_lines.h"
#include "support/qen_run.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace {

using qen_test::Exists;
using qen_test::IsDir;
using qen_test::Lines;
using qen_test::MakeTree;
using qen_test::Outcome;
using qen_test::Qen;
using qen_test::ReadFile;
using qen_test::Strings;
using qen_test::TempDir;

// Only the first three lines of output are pinned in full. The expected text ends in "\n0x", so it
// must be found at position 0 and asks for a fourth line without fixing the hash of "-x". That
// argument stands behind "--" so that it is taken as a string and not as an option.
TEST(QenTool, HashPrintsBothHashesOfEachString) {
  QEN_REQUIRE_TOOL();
  Outcome o = Qen({"hash", "a", "abc", "", "--", "-x"});
  EXPECT_EQ(0, o.status);
  EXPECT_EQ(0u, o.out.find("0xB953496A  a\n0x612748AB  abc\n0x00000000  \n0x")) << o.out;
  // The ELF hash shifts by four bits and adds the next character: 0x61, then 0x610 + 0x62 = 0x672,
  // then 0x6720 + 0x63 = 0x6783 for "abc". The alphabet is long enough to reach the top four bits,
  // which the hash folds back and clears, so its result stays below 0x10000000.
  Outcome elf = Qen({"hash", "--elf", "abc", "abcdefghijklmnopqrstuvwxyz"});
  EXPECT_EQ("0x00006783  abc\n0x08D1E00A  abcdefghijklmnopqrstuvwxyz\n", elf.out);
}

TEST(QenTool, HidePrintsTheHiddenName) {
  QEN_REQUIRE_TOOL();
  // The dot goes before the last component, and a final '/' does not count as an empty one:
  // "/a/b/" becomes "/a/.b/". The root has no name to hide, so the dot lands in front of the
  // slash.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/name", "/a/b/.name\n"}, {"/a/b/", "/a/.b/\n"}, {"name", ".name\n"}, {"/", "./\n"}};
  for (const auto& c : cases) EXPECT_EQ(c.second, Qen({"hide", c.first}).out) << c.first;
}

TEST(QenTool, LsListsTypeAndNameOfEveryEntry) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "d/\nf=1\nlink->d\nwith space=2\n");
  Outcome o = Qen({"ls", t.path()});
  EXPECT_EQ(0, o.status);
  // Each line is looked up by itself because a directory has no fixed order; the count of six
  // below then rules out extra entries. The link points at a folder and is still expected as
  // "file", so the type is that of the entry and not of its target.
  for (const char* line :
       {"dir\t.\n", "dir\t..\n", "dir\td\n", "file\tf\n", "file\tlink\n", "file\twith space\n"}) {
    EXPECT_NE(std::string::npos, o.out.find(line)) << line << " in\n" << o.out;
  }
  EXPECT_EQ(6u, Lines(o.out));
  Outcome missing = Qen({"ls", t / "missing"});
  EXPECT_EQ(1, missing.status);
  // '/' binds tighter than '+', so the path is joined first and then set between the two pieces of
  // text.
  EXPECT_NE(std::string::npos, missing.err.find("cannot open directory '" + t / "missing" +
                                                "': No such file or directory"))
      << missing.err;
}

TEST(QenTool, SizeTellsAnEmptyFileFromAMissingOne) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "five=12345\nempty\n");
  EXPECT_EQ("5\n", Qen({"size", t / "five"}).out);
  // Both files could be taken for size 0. What tells them apart is the exit status, and that a
  // missing file prints nothing at all on standard output.
  Outcome empty = Qen({"size", t / "empty"});
  EXPECT_EQ(0, empty.status);
  EXPECT_EQ("0\n", empty.out);
  Outcome missing = Qen({"size", t / "missing"});
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ("", missing.out);
}

TEST(QenTool, DfPrintsFreeBytesAndLogsAsTheLibraryDoes) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  Outcome o = Qen({"--log", "df", t.path()});
  EXPECT_EQ(0, o.status);
  // Under the headings, df's Avail and then the library's figure.
  const size_t library = o.out.find_last_of(' ') + 1;
  // The figure is what follows the last blank, and strtoull stops at the first character that is
  // no digit. Without a blank, npos + 1 wraps to 0 and the parse starts at the beginning, still
  // inside the string.
  EXPECT_GT(strtoull(o.out.c_str() + library, nullptr, 10), 0u) << o.out;
  EXPECT_NE(std::string::npos, o.err.find("qen-utils E ")) << "liblog's host format: " << o.err;
  // The expected log line is built from the figure just printed. A fresh measurement could differ,
  // since free space changes while the test runs.
  EXPECT_NE(std::string::npos,
            o.err.find(qen_test::FreeSpaceDone(strtoull(o.out.c_str() + library, nullptr, 10))))
      << o.err;
  Outcome quiet = Qen({"-q", "df", t / "missing"});
  EXPECT_EQ(1, quiet.status);
  EXPECT_EQ(1u, Lines(quiet.err)) << "-q leaves only the tool's own line: " << quiet.err;
}

TEST(QenTool, MkdirMakesTheChainAndReportsWhatTheLibraryReports) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "file=x\n");
  EXPECT_EQ(0, Qen({"mkdir", t / "a/b/c"}).status);
  EXPECT_TRUE(IsDir(t / "a/b/c"));
  Outcome through_file = Qen({"mkdir", t / "file/sub"});
  EXPECT_EQ(1, through_file.status);
  EXPECT_NE(std::string::npos, through_file.err.find("cannot create directory '" + t / "file/sub" +
                                                     "': Not a directory"))
      << through_file.err;
  EXPECT_FALSE(Exists(t / "file/sub"));
  // 4097 characters exceed Linux's limits for a single name (255) and for a whole path (4096), so
  // this must fail on any file system.
  EXPECT_EQ(1, Qen({"mkdir", t.path() + "/" + std::string(4097, 'x')}).status);
}

TEST(QenTool, RmRemovesTreesAndFilesButNeverThroughALink) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "tree/a/b=1\ntree/c=2\nkeep/k=3\nlink->keep\nf=4\n");
  EXPECT_EQ(0, Qen({"-q", "rm", t / "tree"}).status);
  EXPECT_FALSE(Exists(t / "tree"));
  // Here -q follows the command, while above it comes first; both places are accepted.
  EXPECT_EQ(0, Qen({"rm", "-q", t / "link"}).status);
  EXPECT_FALSE(Exists(t / "link"));
  EXPECT_EQ("3", ReadFile(t / "keep/k"));
  MakeTree(t.path(), "link2->keep\n");
  // To the kernel a path with a final '/' leads through the link to the folder behind it. The test
  // asks that the link goes and that keep/k survives.
  EXPECT_EQ(0, Qen({"rm", "-q", t / "link2/"}).status) << "a final '/' still names the link";
  EXPECT_FALSE(Exists(t / "link2"));
  EXPECT_EQ("3", ReadFile(t / "keep/k"));
  EXPECT_EQ(0, Qen({"rm", t / "f"}).status);
  Outcome missing = Qen({"--log", "rm", t / "f"});
  EXPECT_EQ(1, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find(qen_test::kRemoveFail));
}

TEST(QenTool, MirrorMakesFoldersWithOrWithoutHiddenOnes) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "s/.cache/x/\ns/data/y/\ns/file=1\n");
  Outcome plain = Qen({"--log", "mirror", t / "s", t / "m"});
  EXPECT_EQ(0, plain.status);
  EXPECT_NE(std::string::npos, plain.err.find(qen_test::IgnoreFolder(".cache")));
  // Skipping .cache drops .cache/x with it. The extra parentheses keep the macro from splitting
  // its arguments at the commas inside the braces.
  EXPECT_EQ((Strings{"data", "data/y"}), qen_test::Directories(t / "m"));
  EXPECT_EQ(0, Qen({"-q", "mirror", "--hidden", t / "s", t / "h"}).status);
  EXPECT_EQ((Strings{".cache", ".cache/x", "data", "data/y"}), qen_test::Directories(t / "h"));
  Outcome missing = Qen({"--log", "mirror", t / "missing", t / "z"});
  EXPECT_EQ(1, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find(qen_test::NotAbleToOpen(t / "missing")));
  EXPECT_FALSE(Exists(t / "z"));
}

TEST(QenTool, ListsOtherOperandsAfterOneThatFails) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "e/\n");
  Outcome o = Qen({"-q", "ls", t / "missing", t / "e"});
  EXPECT_EQ(1, o.status);
  // With two operands each listing gets a heading. The whole output is compared, so the failed
  // operand must leave no heading behind, and its failure still sets the exit status.
  EXPECT_EQ(t / "e" + ":\ndir\t.\ndir\t..\n", o.out);
}

}  // namespace
