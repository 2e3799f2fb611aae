// How the qen tool fails, run as a separate program: the whole of standard error and exit status 1
// for each operand it refuses or cannot handle, leaving alone what it refused; and a standard
// output that is closed or cannot be written.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/qen_run.h"
#include "support/table.h"
#include "support/temp_dir.h"

namespace {

using qen_test::Exists;
using qen_test::Expand;
using qen_test::IsDir;
using qen_test::MakeTree;
using qen_test::Outcome;
using qen_test::Qen;
using qen_test::RunOptions;
using qen_test::Strings;
using qen_test::TempDir;

// A failing command: the whole of standard error (one line per failing operand, with -q), exit
// status 1, and what is still there or gone afterwards.
struct FailureCase {
  const char* name;
  // An empty string stands for the temporary directory itself. Rows with relative operands, such
  // as ".." run in d/sub, depend on this field.
  const char* cwd;  // below $T
  // "$T" stands for the temporary directory, whose path is known only once the test runs; Expand
  // puts it in here and in err.
  Strings args;     // -q is put in front
  std::string err;
  // May also name what the command itself has to make: the row with three mkdir operands lists n1
  // and n2/m here, though the tree does not start with them.
  Strings kept;  // below $T
  // Holds for things removed and for things that must never appear, such as the destination x of a
  // copy whose source is missing.
  Strings gone;  // below $T
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the struct. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Carries the parameter type only; each case builds its own tree in the test body, so cases share
// no state.
class QenFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(QenFailure, SaysWhyForEachOperandAndTouchesNothingItRefused) {
  QEN_REQUIRE_TOOL();
  const FailureCase& c = GetParam();
  TempDir t;
  // One tree serves every row: a folder with a file and a subfolder, three plain files and a FIFO.
  // Changing an entry can affect any row that names it in its operands or its lists.
  MakeTree(t.path(), "d/f=1\nd/sub/g=2\nf=x\na=1\nb=2\nfifo|\n");
  RunOptions options;
  options.cwd = t / c.cwd;
  Strings args = {"-q"};
  for (const std::string& a : Expand(c.args, t.path())) args.push_back(a);
  Outcome o = Qen(args, options);
  EXPECT_EQ(1, o.status) << o.err;
  // The whole text is compared, so a second line, or one for an operand that succeeded, fails the
  // case. Names with control characters are expected in shell quoting on a single line, such as
  // '$T/new'$'\n''line'.
  EXPECT_EQ(Expand(c.err, t.path()), o.err);
  // Exit status and message alone would not show a partial removal, so the tree is looked at as
  // well. A row that refuses one operand among several checks both sides: d/f is kept while a and
  // b are gone.
  for (const std::string& k : c.kept) EXPECT_TRUE(Exists(t / k)) << k << " should still be there";
  for (const std::string& g : c.gone) EXPECT_FALSE(Exists(t / g)) << g << " should be gone";
}

// One row a case, as wide as it is: the formatter leaves the table alone.
// clang-format off
const FailureCase kFailures[] = {
    {"RmDotBelowAFolder", "", {"rm", "$T/d/."}, "qen rm: refusing to remove '.' or '..' directory: skipping '$T/d/.'\n", {"d/f", "d/sub/g"}, {}},
    {"RmDotDotBelowAFolder", "", {"rm", "$T/d/sub/.."}, "qen rm: refusing to remove '.' or '..' directory: skipping '$T/d/sub/..'\n", {"d/f", "d/sub/g"}, {}},
    {"RmDotWithFinalSlash", "", {"rm", "$T/d/./"}, "qen rm: refusing to remove '.' or '..' directory: skipping '$T/d/./'\n", {"d/f", "d/sub/g"}, {}},
    {"RmDotDotOfTheWorkingFolder", "d/sub", {"rm", ".."}, "qen rm: refusing to remove '.' or '..' directory: skipping '..'\n", {"d/f", "d/sub/g"}, {}},
    {"RmDotDotBehindDot", "d/sub", {"rm", "./.."}, "qen rm: refusing to remove '.' or '..' directory: skipping './..'\n", {"d/f", "d/sub/g"}, {}},
    {"RmTheWorkingFolderAsDot", "d", {"rm", "."}, "qen rm: refusing to remove '.' or '..' directory: skipping '.'\n", {"d/f", "d/sub/g"}, {}},
    {"RmRefusesOneOperandAndRemovesTheOthers", "", {"rm", "$T/a", "$T/d/..", "$T/b"}, "qen rm: refusing to remove '.' or '..' directory: skipping '$T/d/..'\n", {"d/f", "f"}, {"a", "b"}},
    {"RmMissingAmongOthers", "", {"rm", "$T/missing", "$T/a"}, "qen rm: cannot remove '$T/missing': No such file or directory\n", {"b"}, {"a"}},
    {"SizeOfADirectory", "", {"size", "$T/d"}, "qen size: cannot measure '$T/d': Is a directory\n", {"d"}, {}},
    {"SizeOfAFifo", "", {"size", "$T/fifo"}, "qen size: cannot measure '$T/fifo': not a regular file (a FIFO)\n", {"fifo"}, {}},
    {"SizeOfNothing", "", {"size", "$T/missing"}, "qen size: cannot measure '$T/missing': No such file or directory\n", {}, {}},
    {"CpIntoAMissingFolder", "", {"cp", "$T/f", "$T/nodir/x"}, "qen cp: cannot create regular file '$T/nodir/x': No such file or directory\n", {"f"}, {"nodir"}},
    {"CpFromNothing", "", {"cp", "$T/missing", "$T/x"}, "qen cp: cannot open '$T/missing' for reading: No such file or directory\n", {}, {"x"}},
    {"CpOntoItself", "", {"cp", "$T/f", "$T/f"}, "qen cp: '$T/f' and '$T/f' are the same file\n", {"f"}, {}},
    {"CpFromAFolderGivesTheLibrarysReason", "", {"cp", "$T/d", "$T/x"}, "qen cp: cannot copy '$T/d': not a regular file (a directory)\n", {"d/f"}, {"x"}},
    {"CpOntoDevNull", "", {"cp", "$T/f", "/dev/null"}, "qen cp: cannot copy to '/dev/null': not a regular file (a character device)\n", {"f"}, {}},
    {"CpOntoDevFull", "", {"cp", "$T/f", "/dev/full"}, "qen cp: cannot copy to '/dev/full': not a regular file (a character device)\n", {"f"}, {}},
    {"CpFromDevNull", "", {"cp", "/dev/null", "$T/x"}, "qen cp: cannot copy '/dev/null': not a regular file (a character device)\n", {}, {"x"}},
    {"CpOntoAFifo", "", {"cp", "$T/f", "$T/fifo"}, "qen cp: cannot copy to '$T/fifo': not a regular file (a FIFO)\n", {"f", "fifo"}, {}},
    {"CpFromAFifo", "", {"cp", "$T/fifo", "$T/x"}, "qen cp: cannot copy '$T/fifo': not a regular file (a FIFO)\n", {"fifo"}, {"x"}},
    {"RmANameWithANewlineOnOneLine", "", {"rm", "$T/new\nline"}, "qen rm: cannot remove '$T/new'$'\\n''line': No such file or directory\n", {}, {}},
    {"RmANameWithAnEscapeSequence", "", {"rm", "\033[2J\033[31mred"}, "qen rm: cannot remove ''$'\\033''[2J'$'\\033''[31mred': No such file or directory\n", {}, {}},
    {"MkdirThroughAFileWithATab", "", {"mkdir", "$T/f/a\tb"}, "qen mkdir: cannot create directory '$T/f/a'$'\\t''b': Not a directory\n", {"f"}, {}},
    {"CpOfSeveralOntoAFile", "", {"cp", "$T/a", "$T/b", "$T/f"}, "qen cp: target '$T/f' is not a directory\n", {"a", "b", "f"}, {}},
    {"MkdirThroughAFile", "", {"mkdir", "$T/f/sub"}, "qen mkdir: cannot create directory '$T/f/sub': Not a directory\n", {"f"}, {}},
    {"MkdirOverAFile", "", {"mkdir", "$T/f"}, "qen mkdir: cannot create directory '$T/f': File exists\n", {"f"}, {}},
    {"MkdirMakesTheOtherOperands", "", {"mkdir", "$T/n1", "$T/f/sub", "$T/n2/m"}, "qen mkdir: cannot create directory '$T/f/sub': Not a directory\n", {"n1", "n2/m"}, {}},
    {"LsOfNothing", "", {"ls", "$T/missing"}, "qen ls: cannot open directory '$T/missing': No such file or directory\n", {}, {}},
    {"LsOfAFile", "", {"ls", "$T/f"}, "qen ls: cannot open directory '$T/f': Not a directory\n", {}, {}},
    {"LsListsTheOtherOperands", "", {"ls", "$T/missing", "$T/d"}, "qen ls: cannot open directory '$T/missing': No such file or directory\n", {}, {}},
    {"DfOfNothing", "", {"df", "$T/missing"}, "qen df: cannot read the free space of '$T/missing': No such file or directory\n", {}, {}},
    {"MvFromNothing", "", {"mv", "$T/missing", "$T/d"}, "qen mv: cannot move '$T/missing': No such file or directory; nothing was moved\n", {"d/f"}, {}},
    {"MvIntoItsOwnSubfolder", "", {"mv", "$T/d", "$T/d/sub"}, "qen mv: cannot move '$T/d' to a subdirectory of itself, '$T/d/sub'\n", {"d/f", "d/sub/g"}, {"d/sub/f"}},
    {"MvIntoANewFolderBelowItself", "d", {"mv", ".", "sub/new/x"}, "qen mv: cannot move '.' to a subdirectory of itself, 'sub/new/x'\n", {"d/f", "d/sub/g"}, {"d/sub/new"}},
    {"MvOntoItself", "", {"mv", "$T/d", "$T/d/sub/.."}, "qen mv: '$T/d' and '$T/d/sub/..' are the same file\n", {"d/f", "d/sub/g"}, {}},
    {"MirrorOfAFile", "", {"mirror", "$T/f", "$T/m"}, "qen mirror: cannot mirror '$T/f': Not a directory; nothing was made\n", {"f"}, {"m"}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, QenFailure, ::testing::ValuesIn(kFailures), qen_test::RowName());

// A closed standard output fails only a command that wrote to it, as with coreutils.
TEST(QenTool, ClosedStandardOutputFailsOnlyACommandThatWritesToIt) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "f=123\n");
  RunOptions closed;
  // The tool starts without an open descriptor 1, so a write to it fails with EBADF, the "Bad file
  // descriptor" expected further down.
  closed.close_stdout = true;
  // The order matters: cp makes x and rm then removes it, so rm would fail if it came first. None
  // of the three has anything to say on standard output, hence status 0 and an empty standard
  // error.
  for (const Strings& args : {Strings{"-q", "cp", t / "f", t / "x"}, Strings{"mkdir", t / "m/n"},
                              Strings{"-q", "rm", t / "x"}}) {
    Outcome o = Qen(args, closed);
    EXPECT_EQ(0, o.status) << args[args.size() - 2] << ": " << o.err;
    EXPECT_EQ("", o.err);
  }
  // Shows that mkdir did its work and did not merely exit with 0.
  EXPECT_TRUE(IsDir(t / "m/n"));
  // These two exist to print a result, so losing it has to count as a failure even though the hash
  // or the size was worked out correctly.
  for (const Strings& args : {Strings{"hash", "abc"}, Strings{"size", t / "f"}}) {
    Outcome o = Qen(args, closed);
    EXPECT_EQ(1, o.status) << args[0];
    EXPECT_EQ("qen " + args[0] + ": write error: Bad file descriptor\n", o.err);
  }
}

// A command whose standard output cannot be written fails as coreutils' do; the same command
// writing to a pipe succeeds.
struct WriteErrorCase {
  const char* name;
  // May contain "$T", which is expanded in the test.
  Strings args;
  // The name that begins the error message. It is plain "qen" when no command comes first, as with
  // "--help", and for the help command; "rm --help" fails as "qen rm".
  const char* prefix;  // "qen ls" or "qen"
};

void PrintTo(const WriteErrorCase& c, std::ostream* os) { *os << c.name; }

class QenWriteError : public ::testing::TestWithParam<WriteErrorCase> {};

TEST_P(QenWriteError, ExitsWithOneAndSaysWriteError) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "f=12345\nd/\n");
  Strings args = Expand(GetParam().args, t.path());
  // The run into a pipe comes first as a control. It shows that the command works and does print
  // something; otherwise a failure on /dev/full could have another cause, or there would be no
  // write to fail.
  Outcome ok = Qen(args);
  ASSERT_EQ(0, ok.status) << ok.err;
  ASSERT_NE("", ok.out);
  RunOptions full;
  // On Linux every write to /dev/full fails with ENOSPC, "No space left on device". A short output
  // held in a buffer meets that error only when the buffer is flushed, so the tool has to notice a
  // failure that late too.
  full.stdout_path = "/dev/full";
  Outcome o = Qen(args, full);
  EXPECT_EQ(1, o.status);
  EXPECT_EQ(std::string(GetParam().prefix) + ": write error: No space left on device\n", o.err);
}

// Gives an output too long for one small buffer, so that a write fails while hash is still
// printing and not only at the end. A line takes 10 characters of hash, two blanks, "string-", the
// number and a newline: 20 plus the digits. Over 2000 lines that is 40000 + 6890 = 46890 bytes.
Strings ManyStrings() {
  Strings args = {"hash"};
  for (int i = 0; i < 2000; ++i) args.push_back("string-" + std::to_string(i));
  return args;
}

// The rows mix output of a few bytes, help and version texts and the long list, because each may
// reach standard output by a different path through the tool. ManyStrings has to be defined above,
// as it is called while this table is initialised.
const WriteErrorCase kWriteErrors[] = {
    {"Ls", {"-q", "ls", "$T"}, "qen ls"},
    {"LsNull", {"-q", "ls", "-0", "$T", "$T/d"}, "qen ls"},
    {"Hash", {"hash", "abc"}, "qen hash"},
    {"HashMoreThanABuffer", ManyStrings(), "qen hash"},
    {"Size", {"size", "$T/f"}, "qen size"},
    {"Df", {"-q", "df", "$T"}, "qen df"},
    {"Hide", {"hide", "/a/b"}, "qen hide"},
    {"Help", {"--help"}, "qen"},
    {"HelpOfACommand", {"help", "cp"}, "qen"},
    {"CommandHelp", {"rm", "--help"}, "qen rm"},
    {"Version", {"--version"}, "qen"},
    {"CommandVersion", {"ls", "--version"}, "qen ls"},
};

// The prefix "Cases" is also used for QenFailure; the fixture's name keeps the full test names
// apart.
INSTANTIATE_TEST_SUITE_P(Cases, QenWriteError, ::testing::ValuesIn(kWriteErrors),
                         qen_test::RowName());

}  // namespace
