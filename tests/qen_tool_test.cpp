// The qen command-line tool, run as a separate program: exit statuses, usage errors, the help of
// every subcommand that qen --help lists, what each subcommand prints, the demo, and a Ctrl-C in
// a pseudo-terminal during a long copy.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child.h"
#include "support/log_lines.h"
#include "support/qen_run.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/volumes.h"

namespace {

using qen_test::Drain;
using qen_test::Exists;
using qen_test::ExitStatus;
using qen_test::Expand;
using qen_test::InTerminal;
using qen_test::IsDir;
using qen_test::Lines;
using qen_test::MakeTree;
using qen_test::Outcome;
using qen_test::Qen;
using qen_test::QenArgv;
using qen_test::ReadFile;
using qen_test::RunOptions;
using qen_test::Snapshot;
using qen_test::TempDir;
using qen_test::TerminalOutcome;
using Strings = std::vector<std::string>;

// One command line that qen must refuse before doing any work. A row that leaves out the last
// value gets status 2 from the member's initializer; the rows for cp, mv, mkdir and rm spell out
// 1.
struct UsageCase {
  const char* name;
  // The words after the program's name. An empty list runs qen bare, as the NoCommand row does.
  Strings args;
  const char* message;  // part of the one line on stderr
  int status = 2;       // 1 for the commands whose coreutils tool says 1
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of its type. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class QenUsage : public ::testing::TestWithParam<UsageCase> {};

// The message is looked for as a substring, so a row need not repeat the prefix the tool puts
// before it. The line count and the empty standard output are what keep the tool from adding a
// help text or printing a result next to the complaint.
TEST_P(QenUsage, ExitsWithItsUsageStatusAndOneLineNamingTheProblem) {
  QEN_REQUIRE_TOOL();
  Outcome o = Qen(GetParam().args);
  EXPECT_EQ(GetParam().status, o.status);
  EXPECT_EQ(1u, Lines(o.err)) << o.err;
  EXPECT_NE(std::string::npos, o.err.find(GetParam().message)) << o.err;
  EXPECT_EQ("", o.out);
}

// The rows also fix how words are read. In "-rx" the r is accepted and only x is named. "-h" is an
// unknown option both before a command, with status 2, and after mkdir, with that command's status
// 1. After "--" the next word is the command whatever it looks like, so "--help" there is an
// unknown command and prints no help.
INSTANTIATE_TEST_SUITE_P(
    Cases, QenUsage,
    ::testing::Values(
        UsageCase{"NoCommand", {}, "no command given"},
        UsageCase{"UnknownCommand", {"frobnicate"}, "unknown command 'frobnicate'"},
        UsageCase{"UnknownCommonOption", {"--frob"}, "unknown option '--frob'"},
        UsageCase{"CpOneOperand", {"cp", "only-one"}, "expected SRC and DST, got 1 operand", 1},
        UsageCase{
            "MvThreeOperands", {"mv", "a", "b", "c"}, "expected SRC and DST, got 3 operands", 1},
        UsageCase{"MkdirNoOperand", {"mkdir"}, "expected at least one PATH, got none", 1},
        UsageCase{"MirrorUnknownOption", {"mirror", "--deep", "a", "b"}, "unknown option '--deep'"},
        UsageCase{"LsUnknownOption", {"ls", "-y", "x"}, "unknown option '-y'"},
        UsageCase{"HashNoString", {"hash"}, "expected at least one STRING"},
        UsageCase{"DemoOperand", {"demo", "extra"}, "expected no operands, got 1 operand"},
        UsageCase{"RmNoOperand", {"rm"}, "expected at least one PATH, got none", 1},
        UsageCase{"UnknownLetterAmongCombinedFlags", {"rm", "-rx", "a"}, "unknown option '-x'", 1},
        UsageCase{"DashHIsNoHelp", {"-h"}, "unknown option '-h'"},
        UsageCase{"DashHIsNoHelpOfACommand", {"mkdir", "-h", "x"}, "unknown option '-h'", 1},
        UsageCase{"DashDashEndsTheCommonOptions", {"--", "--help"}, "unknown command '--help'"}),
    qen_test::RowName());

// The subcommands "qen --help" lists: the first word of each line between "Commands:" and the
// empty line that ends the list.
Strings ListedCommands(const std::string& overview) {
  Strings names;
  // The leading newline makes the heading match only as a whole line. Text that mentions
  // "Commands:" inside a sentence is passed over, and without the heading the result is empty,
  // which the caller asserts against.
  const std::string heading = "\nCommands:\n";
  size_t at = overview.find(heading);
  if (at == std::string::npos) return names;
  at += heading.size();
  // Each turn takes the line [at, end). The loop stops at an empty line, where end == at, or when
  // no newline is left. For "Usage\nCommands:\n  cp A B\n\n" the heading is found at 5, so at = 16
  // and end = 24; the line gives "cp", and the next turn has at = end = 25 and stops.
  for (size_t end; (end = overview.find('\n', at)) != std::string::npos && end > at; at = end + 1) {
    const std::string line = overview.substr(at, end - at);
    const size_t first = line.find_first_not_of(' ');
    // A line of blanks alone has no first word and ends the list like an empty one. Going on with
    // npos would make the substr below throw.
    if (first == std::string::npos) break;
    // For a line of one word the inner find returns npos; the count npos - first is then larger
    // than the rest of the line, and substr cuts it to the line's end.
    names.push_back(line.substr(first, line.find(' ', first) - first));
  }
  return names;
}

// Every subcommand that "qen --help" lists has help of its own, the same from "qen help NAME".
TEST(QenTool, EverySubcommandHasHelp) {
  QEN_REQUIRE_TOOL();
  Outcome all = Qen({"--help"});
  EXPECT_EQ(0, all.status);
  EXPECT_NE(std::string::npos, all.out.find("mirror [--hidden] [--dry-run] SRC DST"));
  const Strings names = ListedCommands(all.out);
  // An empty list would let the loop below pass without checking anything, so the test stops here
  // if the layout of the help no longer matches ListedCommands.
  ASSERT_FALSE(names.empty()) << all.out;
  for (const std::string& name : names) {
    EXPECT_EQ(1, std::count(names.begin(), names.end(), name)) << name << " is listed twice";
    Outcome o = Qen({name, "--help"});
    EXPECT_EQ(0, o.status) << name;
    // Comparing with 0u asks that the help begin with this usage line, not merely contain it.
    EXPECT_EQ(0u, o.out.find(std::string("Usage: qen ") + name)) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("Exit status")) << name;
    Outcome by_help = Qen({"help", name});
    EXPECT_EQ(0, by_help.status) << name;
    // The two ways to ask for help are compared as whole texts, so wording that differs between
    // them fails even when both have the parts checked above.
    EXPECT_EQ(o.out, by_help.out) << name;
  }
}

TEST(QenTool, HashPrintsBothHashesOfEachString) {
  QEN_REQUIRE_TOOL();
  // The "--" lets "-x" follow as a string where it would otherwise read as an option. The expected
  // text is a prefix: three full lines and then the "0x" of a fourth, which shows that hashing
  // went on past the third string without fixing the later values.
  Outcome o = Qen({"hash", "a", "abc", "", "--", "-x"});
  EXPECT_EQ(0, o.status);
  EXPECT_EQ(0u, o.out.find("0xB953496A  a\n0x612748AB  abc\n0x00000000  \n0x")) << o.out;
  // The short string can be checked by hand with the ELF hash, h = h * 16 + c: 0x61, then 0x610 +
  // 0x62 = 0x672, then 0x6720 + 0x63 = 0x6783. It never reaches the top four bits; the 26 letters
  // do, so the second string covers the step that folds those bits back.
  Outcome elf = Qen({"hash", "--elf", "abc", "abcdefghijklmnopqrstuvwxyz"});
  EXPECT_EQ("0x00006783  abc\n0x08D1E00A  abcdefghijklmnopqrstuvwxyz\n", elf.out);
}

TEST(QenTool, HidePrintsTheHiddenName) {
  QEN_REQUIRE_TOOL();
  // The dot goes in front of the last component and a final slash is kept, so "/a/b/" becomes
  // "/a/.b/" and not "/a/b/.". For "/" there is no component to mark and the dot lands before the
  // slash.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/name", "/a/b/.name\n"}, {"/a/b/", "/a/.b/\n"}, {"name", ".name\n"}, {"/", "./\n"}};
  for (const auto& c : cases) EXPECT_EQ(c.second, Qen({"hide", c.first}).out) << c.first;
}

TEST(QenTool, LsListsTypeAndNameOfEveryEntry) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  // MakeTree takes one entry per line: "d/" is a folder, "f=1" a file with that content, "link->d"
  // a symbolic link, and in later tests a final "|" a FIFO. Missing parent folders are made along
  // the way, and a name may hold blanks but no newline.
  MakeTree(t.path(), "d/\nf=1\nlink->d\nwith space=2\n");
  Outcome o = Qen({"ls", t.path()});
  EXPECT_EQ(0, o.status);
  // A directory is read in no fixed order, so the lines are looked for one by one and the count of
  // six below rules out extras. The link leads to a folder yet is listed as "file": the type is
  // that of the entry itself, not of what it points to.
  for (const char* line :
       {"dir\t.\n", "dir\t..\n", "dir\td\n", "file\tf\n", "file\tlink\n", "file\twith space\n"}) {
    EXPECT_NE(std::string::npos, o.out.find(line)) << line << " in\n" << o.out;
  }
  EXPECT_EQ(6u, Lines(o.out));
  Outcome missing = Qen({"ls", t / "missing"});
  EXPECT_EQ(1, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find("cannot open directory '" + t / "missing" +
                                                "': No such file or directory"))
      << missing.err;
}

TEST(QenTool, SizeTellsAnEmptyFileFromAMissingOne) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "five=12345\nempty\n");
  EXPECT_EQ("5\n", Qen({"size", t / "five"}).out);
  // A size of 0 is a proper answer and comes with status 0. A missing file gives status 1 and
  // prints nothing, so a script that reads the output cannot take the failure for an empty file.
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
  // The library's figure is the last field of the output: strtoull starts after the last blank and
  // stops at the newline. If the layout changes so that a word stands there, it yields 0 and this
  // check fails.
  EXPECT_GT(strtoull(o.out.c_str() + library, nullptr, 10), 0u) << o.out;
  EXPECT_NE(std::string::npos, o.err.find("qen-utils E ")) << "liblog's host format: " << o.err;
  // The log has to show the same number as standard output. Measuring the volume again here would
  // not do, since free space can change between two calls whenever something else writes there.
  EXPECT_NE(std::string::npos,
            o.err.find(qen_test::FreeSpaceDone(strtoull(o.out.c_str() + library, nullptr, 10))))
      << o.err;
  // -q silences the library's log but not the tool's own message, so a failure is still explained
  // in one line.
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
  // A regular file stands where a parent folder is needed. The error has to be "Not a directory"
  // and not "File exists", because the obstacle is in the middle of the path.
  Outcome through_file = Qen({"mkdir", t / "file/sub"});
  EXPECT_EQ(1, through_file.status);
  EXPECT_NE(std::string::npos, through_file.err.find("cannot create directory '" + t / "file/sub" +
                                                     "': Not a directory"))
      << through_file.err;
  EXPECT_FALSE(Exists(t / "file/sub"));
  // The last component alone is 4097 bytes, beyond Linux's path limit of 4096, so the call fails
  // whatever the length of the temporary folder's path. Only the status is checked, not the
  // wording.
  EXPECT_EQ(1, Qen({"mkdir", t.path() + "/" + std::string(4097, 'x')}).status);
}

TEST(QenTool, RmRemovesTreesAndFilesButNeverThroughALink) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "tree/a/b=1\ntree/c=2\nkeep/k=3\nlink->keep\nf=4\n");
  // This call has -q before the command and the next ones after it; both places must work.
  EXPECT_EQ(0, Qen({"-q", "rm", t / "tree"}).status);
  EXPECT_FALSE(Exists(t / "tree"));
  EXPECT_EQ(0, Qen({"rm", "-q", t / "link"}).status);
  EXPECT_FALSE(Exists(t / "link"));
  EXPECT_EQ("3", ReadFile(t / "keep/k"));
  // With a final slash the system resolves a link to the folder behind it. A tool that passed the
  // path on unchanged could therefore empty "keep", which is why its file is read again after the
  // link is gone.
  MakeTree(t.path(), "link2->keep\n");
  EXPECT_EQ(0, Qen({"rm", "-q", t / "link2/"}).status) << "a final '/' still names the link";
  EXPECT_FALSE(Exists(t / "link2"));
  EXPECT_EQ("3", ReadFile(t / "keep/k"));
  EXPECT_EQ(0, Qen({"rm", t / "f"}).status);
  // The call above has just removed f, so this second removal of the same path is the missing
  // case. The two must stay in this order.
  Outcome missing = Qen({"--log", "rm", t / "f"});
  EXPECT_EQ(1, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find(qen_test::kRemoveFail));
}

TEST(QenTool, CpCopiesAndFailsAsTheLibraryDoes) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  // The content is one long run without a newline, because a newline would start another entry of
  // the recipe.
  MakeTree(t.path(), "src=" + std::string(300000, 'q') + "\n");
  Outcome o = Qen({"-q", "cp", t / "src", t / "dst"});
  EXPECT_EQ(0, o.status);
  EXPECT_EQ("", o.err) << "no progress bar off a terminal";
  EXPECT_EQ(ReadFile(t / "src"), ReadFile(t / "dst"));
  // The source cannot be opened, and the check on dst2 shows that no empty destination is left
  // behind by such a failure.
  Outcome missing = Qen({"--log", "cp", t / "missing", t / "dst2"});
  EXPECT_EQ(1, missing.status);
  EXPECT_NE(std::string::npos,
            missing.err.find(qen_test::UnableToOpen("src", t / "missing", ENOENT)));
  EXPECT_FALSE(Exists(t / "dst2"));
}

TEST(QenTool, MvMergesOrHandsOverAndChecksWhatIsLeft) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "s/f=1\ns/sub/g=2\ns/.h=3\nd/old=0\n");
  Outcome merged = Qen({"-q", "mv", t / "s", t / "d"});
  EXPECT_EQ(0, merged.status) << merged.err;
  // Snapshot maps each path below the folder to its content, or to "<dir>" for a folder. Comparing
  // whole maps catches surplus entries too: the old file of the destination stays, the hidden file
  // comes along, and nothing else appears.
  EXPECT_EQ((std::map<std::string, std::string>{
                {"old", "0"}, {"f", "1"}, {"sub", "<dir>"}, {"sub/g", "2"}, {".h", "3"}}),
            Snapshot(t / "d"));
  EXPECT_TRUE(Snapshot(t / "s").empty()) << "the merged source folder stays, emptied";

  MakeTree(t.path(), "s2/x=9\n");
  EXPECT_EQ(0, Qen({"mv", t / "s2", t / "new"}).status);
  EXPECT_FALSE(Exists(t / "s2")) << "a missing destination: the folder is renamed there whole";
  EXPECT_EQ("9", ReadFile(t / "new/x"));

  Outcome no_source = Qen({"mv", t / "missing", t / "d"});
  EXPECT_EQ(1, no_source.status);
  EXPECT_NE(std::string::npos, no_source.err.find("nothing was moved"));
  // Both paths come from the steps above: d/f arrived with the first merge and "new" was made by
  // the rename. The steps of this test share one tree and cannot be reordered.
  Outcome file_source = Qen({"-q", "mv", t / "d/f", t / "new"});
  EXPECT_EQ(0, file_source.status) << "a file is moved into a folder" << file_source.err;
  EXPECT_EQ("1", ReadFile(t / "new/f"));
}

TEST(QenTool, MvReportsFilesLeftBehind) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  // A folder at the destination where the source has a file: that copy fails, the file stays.
  MakeTree(t.path(), "s/clash=1\ns/ok=2\nd/clash/\n");
  // The clash keeps its source file but does not stop the move: "ok" still arrives. One entry left
  // behind is told in the singular, "1 entry was".
  Outcome o = Qen({"mv", t / "s", t / "d"});
  EXPECT_EQ(1, o.status);
  EXPECT_NE(std::string::npos, o.err.find("1 entry was not moved")) << o.err;
  EXPECT_EQ("1", ReadFile(t / "s/clash"));
  EXPECT_EQ("2", ReadFile(t / "d/ok"));
}

// The message of a move that left entries names the first few, quoted, and why each stayed.
TEST(QenTool, MvNamesWhatItLeftAndWhy) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  // Five entries that cannot be moved, each for another reason, and one, "ok", that can. d/sub is
  // a file where the source has a folder, so the trouble is reported for the file inside, s/sub/g.
  MakeTree(t.path(),
           "s/clash=1\ns/ok=2\ns/sub/g=3\ns/fifo|\ns/dangling->nowhere\nd/clash/\nd/sub=x\n");
  // The name with a newline cannot be written in a recipe of one entry per line, so the file is
  // made on its own. The link of the same name at the destination leads nowhere, so writing
  // through it would create the file "elsewhere".
  qen_test::WriteFile(t / "s/new\nline", "4");
  ASSERT_EQ(0, symlink("elsewhere", (t / "d/new\nline").c_str()));
  Outcome o = Qen({"-q", "mv", t / "s", t / "d"});
  EXPECT_EQ(1, o.status);
  const std::string s = t / "s";
  const std::string d = t / "d";
  EXPECT_EQ(0u, o.err.find("qen mv: 5 entries were not moved and remain below '" + s + "'\n"))
      << o.err;
  // The order in which entries are met is not fixed, so each line is looked for anywhere in the
  // message. A newline in a name closes the quotes, is written as $'\n' and opens them again; the
  // message keeps to one line and the name can be pasted into a shell.
  for (const std::string& line :
       Strings{"qen mv: not moved: '" + s + "/clash': '" + d + "/clash' is a directory\n",
               "qen mv: not moved: '" + s + "/sub/g': '" + d +
                   "/sub' is a file where the source has " + "a folder\n",
               "qen mv: not moved: '" + s + "/fifo': not a regular file (a FIFO)\n",
               "qen mv: not moved: '" + s + "/dangling': a symbolic link that leads nowhere\n",
               "qen mv: not moved: '" + s + "/new'$'\\n''line': '" + d +
                   "/new'$'\\n''line' is a symbolic link, which is never written through\n"}) {
    EXPECT_NE(std::string::npos, o.err.find(line)) << line << "in\n" << o.err;
  }
  // One heading and five reasons make six lines. The count fails if a raw newline from the odd
  // name gets through or if the file that was moved is reported as well.
  EXPECT_EQ(6u, Lines(o.err)) << o.err;
  EXPECT_EQ("2", ReadFile(t / "d/ok"));

  // Beyond the first five the rest are counted.
  TempDir many;
  std::string tree = "s/\nd/\n";
  // Eight FIFOs, none of which can be moved: five are named and 8 - 5 = 3 are only counted. With
  // the heading and the closing line that makes the seven lines checked below.
  for (int i = 0; i < 8; ++i) tree += "s/f" + std::to_string(i) + "|\n";
  MakeTree(many.path(), tree);
  Outcome more = Qen({"-q", "mv", many / "s", many / "d"});
  EXPECT_EQ(1, more.status);
  EXPECT_NE(std::string::npos, more.err.find("qen mv: and 3 more not moved\n")) << more.err;
  EXPECT_EQ(7u, Lines(more.err)) << more.err;
}

// A closed standard output fails only a command that wrote to it, as with coreutils.
TEST(QenTool, ClosedStandardOutputFailsOnlyACommandThatWritesToIt) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "f=123\n");
  RunOptions closed;
  // With descriptor 1 closed, the next file a process opens can be given that number, since open
  // returns the lowest free one. Commands that open files of their own, such as cp, must still
  // work and say nothing.
  closed.close_stdout = true;
  // The commands run in this order on one tree: cp makes x and rm then removes it. None of them
  // prints a result, so the closed output gives them no reason to fail.
  for (const Strings& args : {Strings{"-q", "cp", t / "f", t / "x"}, Strings{"mkdir", t / "m/n"},
                              Strings{"-q", "rm", t / "x"}}) {
    Outcome o = Qen(args, closed);
    EXPECT_EQ(0, o.status) << args[args.size() - 2] << ": " << o.err;
    EXPECT_EQ("", o.err);
  }
  EXPECT_TRUE(IsDir(t / "m/n"));
  // These two have a result to print. Losing it must not look like success, so they end with 1 and
  // name the error of the failed write.
  for (const Strings& args : {Strings{"hash", "abc"}, Strings{"size", t / "f"}}) {
    Outcome o = Qen(args, closed);
    EXPECT_EQ(1, o.status) << args[0];
    EXPECT_EQ("qen " + args[0] + ": write error: Bad file descriptor\n", o.err);
  }
}

TEST(QenTool, MirrorMakesFoldersWithOrWithoutHiddenOnes) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "s/.cache/x/\ns/data/y/\ns/file=1\n");
  Outcome plain = Qen({"--log", "mirror", t / "s", t / "m"});
  EXPECT_EQ(0, plain.status);
  // The log names only ".cache", yet .cache/x has to be absent from the mirror too: a hidden
  // folder is passed over with all that lies below it.
  EXPECT_NE(std::string::npos, plain.err.find(qen_test::IgnoreFolder(".cache")));
  EXPECT_EQ((Strings{"data", "data/y"}), qen_test::Directories(t / "m"));
  // The same source goes to a second destination, so folders made by the first run cannot hide one
  // that --hidden fails to make.
  EXPECT_EQ(0, Qen({"-q", "mirror", "--hidden", t / "s", t / "h"}).status);
  EXPECT_EQ((Strings{".cache", ".cache/x", "data", "data/y"}), qen_test::Directories(t / "h"));
  Outcome missing = Qen({"--log", "mirror", t / "missing", t / "z"});
  EXPECT_EQ(1, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find(qen_test::NotAbleToOpen(t / "missing")));
  EXPECT_FALSE(Exists(t / "z"));
}

TEST(QenTool, DemoTellsEveryStepAndLeavesNothingBehind) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  Outcome o = Qen({"demo"}, t.path());
  EXPECT_EQ(0, o.status) << o.out << o.err;
  // The texts are checked for presence, not for their order. The last one is the demo's own
  // verdict on its steps, so a step that went wrong inside the demo shows up here as well.
  for (const char* text :
       {"1. Build a sample tree", "__ProcesRmpDir(", "recursiveMove(", "add_tempdir_toEnd(",
        "Qen_UtilsDeleteDirEx(", "every step did what it says"}) {
    EXPECT_NE(std::string::npos, o.out.find(text)) << text << " in\n" << o.out;
  }
  // The second thread cancels once the copy has written 1 MiB of 256 MiB; should the copy be
  // done before that thread looks, the account says so instead.
  if (o.out.find("a second thread set cancel = 1") != std::string::npos) {
    EXPECT_NE(std::string::npos, o.out.find("| " + qen_test::CancelRm(""))) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("big-copy.bin afterwards: gone")) << o.out;
  } else {
    EXPECT_NE(std::string::npos, o.out.find("the copy finished before")) << o.out;
  }
  EXPECT_TRUE(Snapshot(t.path()).empty()) << "the demo removes its work folder";
  Outcome quiet = Qen({"-q", "demo"}, t.path());
  EXPECT_EQ(0, quiet.status);
  EXPECT_EQ(std::string::npos, quiet.out.find("  | ")) << "-q leaves the log lines out";
}

// The demo removes its folder however it is stopped: by a reader that goes away (SIGPIPE, as in
// "qen demo | head -3") or a terminal that closes (SIGHUP), and then ends by that signal.
class QenDemoStopped : public ::testing::TestWithParam<int> {};

// The parent reads just enough to know that the work folder exists, stops the demo and then checks
// two things: the folder is gone, and the wait status shows death by that very signal.
TEST_P(QenDemoStopped, RemovesItsFolderAndEndsByTheSignal) {
  QEN_REQUIRE_TOOL();
  const int sig = GetParam();
  TempDir t;
  Strings store;
  // The pointers in argv lead to strings kept in store, so store has to live until execv. Both are
  // built before the fork, which leaves the child little to do but redirect and execute.
  std::vector<char*> argv = QenArgv({"demo"}, &store);
  int out_pipe[2];
  // O_CLOEXEC closes the demo's own copy of the read end when it is executed. If it kept one, the
  // pipe would still have a reader after the test closes its end, and SIGPIPE would never come.
  // The duplicates made by dup2 do not inherit the flag and survive.
  ASSERT_EQ(0, pipe2(out_pipe, O_CLOEXEC));
  // One page of pipe: the demo's account (more than 4 KiB) cannot all be written until it is
  // read, so the demo is still under way when the test acts below.
  ASSERT_GE(fcntl(out_pipe[1], F_SETPIPE_SZ, 4096), 4096);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDERR_FILENO);
    dup2(null_fd, STDIN_FILENO);
    setenv("TMPDIR", t.path().c_str(), 1);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit leaves without running the exit handlers or flushing
    // buffers inherited from the test program, whose output would otherwise appear twice.
    _exit(127);
  }
  // With the parent's write end closed, a demo that dies early makes read return 0, and the loop
  // below fails instead of waiting for ever.
  close(out_pipe[1]);
  // The first lines, a few bytes at a time: the work folder is made by then.
  std::string seen;
  char c = 0;
  // One byte at a time takes no more from the pipe than the lines needed, so the rest of the
  // account keeps the demo busy. Once the text is found, reading goes on to the end of its line;
  // back() is evaluated only then, when seen cannot be empty.
  while (seen.find("work folder: ") == std::string::npos || seen.back() != '\n') {
    ASSERT_EQ(1, read(out_pipe[0], &c, 1)) << seen;
    seen += c;
  }
  // Without this check the empty folder at the end would prove nothing, since a demo that worked
  // elsewhere would pass too.
  EXPECT_FALSE(Snapshot(t.path()).empty()) << "the demo works in a folder of $TMPDIR";
  // SIGPIPE is not sent but provoked: the test holds the only read end, so once it is closed the
  // demo's next write raises the signal.
  if (sig == SIGPIPE) {
    close(out_pipe[0]);  // as head does once it has its lines
  } else {
    ASSERT_EQ(0, kill(pid, sig));
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // For SIGHUP the read end stays open until the demo has ended. Closed earlier, a write by the
  // demo could raise SIGPIPE and decide the wait status instead.
  if (sig != SIGPIPE) close(out_pipe[0]);
  // An ordinary exit with a status such as 129 does not pass. A shell or a parent must see that
  // the process died of the signal, so the tool has to end by it after cleaning up.
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == sig) << "wait status " << ws;
  EXPECT_TRUE(Snapshot(t.path()).empty()) << "the demo's folder is left behind";
}

INSTANTIATE_TEST_SUITE_P(Signals, QenDemoStopped, ::testing::Values(SIGPIPE, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& row) {
                           return std::string(row.param == SIGPIPE ? "Sigpipe" : "Sighup");
                         });

TEST(QenTool, CtrlCInATerminalCancelsTheCopyRemovesTheDestinationAndExits130) {
  QEN_REQUIRE_TOOL();
  QEN_REQUIRE_ROOT();
  TempDir t;
  // The ASSERT macros inside return from this lambda only, not from the test.
  qen_test::RunInMountNamespace([&] {
    // A tmpfs of its own bounds what the copy may write, whatever happens.
    ASSERT_TRUE(qen_test::MountTmpfs(t.path(), "size=6g"));
    const std::string src = t / "large.bin";
    const std::string dst = t / "copy.bin";
    // 4 GiB without data blocks: made at once, and every byte of it is written to the copy, which
    // takes seconds; Ctrl-C comes once the first 64 MiB have arrived.
    int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // The shift is done in long long because 4 << 30 does not fit an int. The file takes no space,
    // so the 6 GiB volume has room for the full copy even if Ctrl-C never works.
    ASSERT_EQ(0, ftruncate(fd, 4LL << 30));
    close(fd);

    const TerminalOutcome o =
        InTerminal({"--log", "cp", src, dst}, RunOptions(), 100, [&](const std::string& shown) {
          // Ctrl-C is typed once both hold: the copy has reached 64 << 20 = 67108864 bytes and a
          // percentage has been on the screen. The second part is needed because the progress
          // display is checked afterwards.
          struct stat st = {};
          return stat(dst.c_str(), &st) == 0 && st.st_size >= (64 << 20) &&
                 shown.find('%') != std::string::npos;
        });
    const std::string& screen = o.screen;
    const bool sent = o.interrupted;
    const int status = o.status;
    EXPECT_TRUE(sent) << "the copy ended before Ctrl-C could be sent:\n" << screen;
    // 130 is 128 plus 2, the number of SIGINT, as a shell reports a command stopped by Ctrl-C.
    EXPECT_EQ(130, status) << screen;
    EXPECT_FALSE(Exists(dst)) << "a cancelled copy removes its destination";
    EXPECT_TRUE(Exists(src));
    EXPECT_NE(std::string::npos, screen.find(" GiB")) << "progress shows the total: " << screen;
    EXPECT_NE(std::string::npos, screen.find("/s")) << "progress shows the rate: " << screen;
    EXPECT_NE(std::string::npos, screen.find(qen_test::CancelRm(dst))) << screen;
    EXPECT_NE(std::string::npos, screen.find(qen_test::kCancelDeleted)) << screen;
    EXPECT_NE(std::string::npos, screen.find("qen cp: cancelled;")) << screen;
    ASSERT_TRUE(qen_test::Unmount(t.path()));
  });
}

// ---------------------------------------------------------------------------------------------
// What coreutils users expect of the tool.

// A failing command: the whole of standard error (one line per failing operand, with -q), exit
// status 1, and what is still there or gone afterwards.
struct FailureCase {
  const char* name;
  const char* cwd;  // below $T
  Strings args;     // -q is put in front
  // All of standard error, compared exactly; "$T" is replaced by the temporary folder before the
  // comparison. A second line, such as one from the library's log, fails the row.
  std::string err;
  Strings kept;  // below $T
  Strings gone;  // below $T
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class QenFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(QenFailure, SaysWhyForEachOperandAndTouchesNothingItRefused) {
  QEN_REQUIRE_TOOL();
  const FailureCase& c = GetParam();
  TempDir t;
  // All rows start from this same small tree. A new row can rely on these names only, and a change
  // here touches the meaning of the others.
  MakeTree(t.path(), "d/f=1\nd/sub/g=2\nf=x\na=1\nb=2\nfifo|\n");
  RunOptions options;
  // An empty cwd stands for the temporary folder itself. Rows with relative operands such as ".."
  // choose a folder inside it, so the parent they name is still part of the tree.
  options.cwd = t / c.cwd;
  Strings args = {"-q"};
  for (const std::string& a : Expand(c.args, t.path())) args.push_back(a);
  Outcome o = Qen(args, options);
  EXPECT_EQ(1, o.status) << o.err;
  EXPECT_EQ(Expand(c.err, t.path()), o.err);
  // A refusal must leave its operand alone and must not hold up the others, so a row can list
  // names of both kinds. These are joined to the folder directly and need no "$T".
  for (const std::string& k : c.kept) EXPECT_TRUE(Exists(t / k)) << k << " should still be there";
  for (const std::string& g : c.gone) EXPECT_FALSE(Exists(t / g)) << g << " should be gone";
}

// The rm rows judge the last component after dropping final slashes, so "d/./" and "./.." are
// refused like "." and "..". Rows with several operands show that the rest are still handled. For
// control characters the message's open quote is closed first: a tab between a and b gives
// a'$'\t''b, and a name that begins with an escape character gives ''$'\033'', starting with an
// empty pair.
INSTANTIATE_TEST_SUITE_P(
    Cases, QenFailure,
    ::testing::Values(
        FailureCase{"RmDotBelowAFolder",
                    "",
                    {"rm", "$T/d/."},
                    "qen rm: refusing to remove '.' or '..' directory: skipping '$T/d/.'\n",
                    {"d/f", "d/sub/g"},
                    {}},
        FailureCase{"RmDotDotBelowAFolder",
                    "",
                    {"rm", "$T/d/sub/.."},
                    "qen rm: refusing to remove '.' or '..' directory: skipping '$T/d/sub/..'\n",
                    {"d/f", "d/sub/g"},
                    {}},
        FailureCase{"RmDotWithFinalSlash",
                    "",
                    {"rm", "$T/d/./"},
                    "qen rm: refusing to remove '.' or '..' directory: skipping '$T/d/./'\n",
                    {"d/f", "d/sub/g"},
                    {}},
        FailureCase{"RmDotDotOfTheWorkingFolder",
                    "d/sub",
                    {"rm", ".."},
                    "qen rm: refusing to remove '.' or '..' directory: skipping '..'\n",
                    {"d/f", "d/sub/g"},
                    {}},
        FailureCase{"RmDotDotBehindDot",
                    "d/sub",
                    {"rm", "./.."},
                    "qen rm: refusing to remove '.' or '..' directory: skipping './..'\n",
                    {"d/f", "d/sub/g"},
                    {}},
        FailureCase{"RmTheWorkingFolderAsDot",
                    "d",
                    {"rm", "."},
                    "qen rm: refusing to remove '.' or '..' directory: skipping '.'\n",
                    {"d/f", "d/sub/g"},
                    {}},
        FailureCase{"RmRefusesOneOperandAndRemovesTheOthers",
                    "",
                    {"rm", "$T/a", "$T/d/..", "$T/b"},
                    "qen rm: refusing to remove '.' or '..' directory: skipping '$T/d/..'\n",
                    {"d/f", "f"},
                    {"a", "b"}},
        FailureCase{"RmMissingAmongOthers",
                    "",
                    {"rm", "$T/missing", "$T/a"},
                    "qen rm: cannot remove '$T/missing': No such file or directory\n",
                    {"b"},
                    {"a"}},
        FailureCase{"SizeOfADirectory",
                    "",
                    {"size", "$T/d"},
                    "qen size: cannot measure '$T/d': Is a directory\n",
                    {"d"},
                    {}},
        FailureCase{"SizeOfAFifo",
                    "",
                    {"size", "$T/fifo"},
                    "qen size: cannot measure '$T/fifo': not a regular file (a FIFO)\n",
                    {"fifo"},
                    {}},
        FailureCase{"SizeOfNothing",
                    "",
                    {"size", "$T/missing"},
                    "qen size: cannot measure '$T/missing': No such file or directory\n",
                    {},
                    {}},
        FailureCase{"CpIntoAMissingFolder",
                    "",
                    {"cp", "$T/f", "$T/nodir/x"},
                    "qen cp: cannot create regular file '$T/nodir/x': No such file or directory\n",
                    {"f"},
                    {"nodir"}},
        FailureCase{"CpFromNothing",
                    "",
                    {"cp", "$T/missing", "$T/x"},
                    "qen cp: cannot open '$T/missing' for reading: No such file or directory\n",
                    {},
                    {"x"}},
        FailureCase{"CpOntoItself",
                    "",
                    {"cp", "$T/f", "$T/f"},
                    "qen cp: '$T/f' and '$T/f' are the same file\n",
                    {"f"},
                    {}},
        FailureCase{"CpFromAFolderGivesTheLibrarysReason",
                    "",
                    {"cp", "$T/d", "$T/x"},
                    "qen cp: cannot copy '$T/d': not a regular file (a directory)\n",
                    {"d/f"},
                    {"x"}},
        FailureCase{"CpOntoDevNull",
                    "",
                    {"cp", "$T/f", "/dev/null"},
                    "qen cp: cannot copy to '/dev/null': not a regular file (a character device)\n",
                    {"f"},
                    {}},
        FailureCase{"CpOntoDevFull",
                    "",
                    {"cp", "$T/f", "/dev/full"},
                    "qen cp: cannot copy to '/dev/full': not a regular file (a character device)\n",
                    {"f"},
                    {}},
        FailureCase{"CpFromDevNull",
                    "",
                    {"cp", "/dev/null", "$T/x"},
                    "qen cp: cannot copy '/dev/null': not a regular file (a character device)\n",
                    {},
                    {"x"}},
        FailureCase{"CpOntoAFifo",
                    "",
                    {"cp", "$T/f", "$T/fifo"},
                    "qen cp: cannot copy to '$T/fifo': not a regular file (a FIFO)\n",
                    {"f", "fifo"},
                    {}},
        FailureCase{"CpFromAFifo",
                    "",
                    {"cp", "$T/fifo", "$T/x"},
                    "qen cp: cannot copy '$T/fifo': not a regular file (a FIFO)\n",
                    {"fifo"},
                    {"x"}},
        FailureCase{"RmANameWithANewlineOnOneLine",
                    "",
                    {"rm", "$T/new\nline"},
                    "qen rm: cannot remove '$T/new'$'\\n''line': No such file or directory\n",
                    {},
                    {}},
        FailureCase{"RmANameWithAnEscapeSequence",
                    "",
                    {"rm", "\033[2J\033[31mred"},
                    "qen rm: cannot remove ''$'\\033''[2J'$'\\033''[31mred': No such file or "
                    "directory\n",
                    {},
                    {}},
        FailureCase{"MkdirThroughAFileWithATab",
                    "",
                    {"mkdir", "$T/f/a\tb"},
                    "qen mkdir: cannot create directory '$T/f/a'$'\\t''b': Not a directory\n",
                    {"f"},
                    {}},
        FailureCase{"CpOfSeveralOntoAFile",
                    "",
                    {"cp", "$T/a", "$T/b", "$T/f"},
                    "qen cp: target '$T/f' is not a directory\n",
                    {"a", "b", "f"},
                    {}},
        FailureCase{"MkdirThroughAFile",
                    "",
                    {"mkdir", "$T/f/sub"},
                    "qen mkdir: cannot create directory '$T/f/sub': Not a directory\n",
                    {"f"},
                    {}},
        FailureCase{"MkdirOverAFile",
                    "",
                    {"mkdir", "$T/f"},
                    "qen mkdir: cannot create directory '$T/f': File exists\n",
                    {"f"},
                    {}},
        FailureCase{"MkdirMakesTheOtherOperands",
                    "",
                    {"mkdir", "$T/n1", "$T/f/sub", "$T/n2/m"},
                    "qen mkdir: cannot create directory '$T/f/sub': Not a directory\n",
                    {"n1", "n2/m"},
                    {}},
        FailureCase{"LsOfNothing",
                    "",
                    {"ls", "$T/missing"},
                    "qen ls: cannot open directory '$T/missing': No such file or directory\n",
                    {},
                    {}},
        FailureCase{"LsOfAFile",
                    "",
                    {"ls", "$T/f"},
                    "qen ls: cannot open directory '$T/f': Not a directory\n",
                    {},
                    {}},
        FailureCase{"LsListsTheOtherOperands",
                    "",
                    {"ls", "$T/missing", "$T/d"},
                    "qen ls: cannot open directory '$T/missing': No such file or directory\n",
                    {},
                    {}},
        FailureCase{"DfOfNothing",
                    "",
                    {"df", "$T/missing"},
                    "qen df: cannot read the free space of '$T/missing': No such file or "
                    "directory\n",
                    {},
                    {}},
        FailureCase{"MvFromNothing",
                    "",
                    {"mv", "$T/missing", "$T/d"},
                    "qen mv: cannot move '$T/missing': No such file or directory; nothing was "
                    "moved\n",
                    {"d/f"},
                    {}},
        FailureCase{"MvIntoItsOwnSubfolder",
                    "",
                    {"mv", "$T/d", "$T/d/sub"},
                    "qen mv: cannot move '$T/d' to a subdirectory of itself, '$T/d/sub'\n",
                    {"d/f", "d/sub/g"},
                    {"d/sub/f"}},
        FailureCase{"MvIntoANewFolderBelowItself",
                    "d",
                    {"mv", ".", "sub/new/x"},
                    "qen mv: cannot move '.' to a subdirectory of itself, 'sub/new/x'\n",
                    {"d/f", "d/sub/g"},
                    {"d/sub/new"}},
        FailureCase{"MvOntoItself",
                    "",
                    {"mv", "$T/d", "$T/d/sub/.."},
                    "qen mv: '$T/d' and '$T/d/sub/..' are the same file\n",
                    {"d/f", "d/sub/g"},
                    {}},
        FailureCase{"MirrorOfAFile",
                    "",
                    {"mirror", "$T/f", "$T/m"},
                    "qen mirror: cannot mirror '$T/f': Not a directory; nothing was made\n",
                    {"f"},
                    {"m"}}),
    qen_test::RowName());

// A write that fails mid-copy: the library logs only how far it got, and the error it left says
// why.
TEST(QenTool, CpOntoAFullVolumeSaysNoSpaceLeft) {
  QEN_REQUIRE_TOOL();
  QEN_REQUIRE_ROOT();
  TempDir t;
  qen_test::RunInMountNamespace([&] {
    MakeTree(t.path(), "full/\nsrc=" + std::string(3 << 20, 'z') + "\n");
    // The folder has to exist before it can be mounted over. The source of 3 << 20 bytes lies
    // outside the volume of 1 MiB, so opening and the first writes can succeed and the failure
    // comes in the middle of the copy.
    ASSERT_TRUE(qen_test::MountTmpfs(t / "full", "size=1m"));
    Outcome o = Qen({"-q", "cp", t / "src", t / "full/copy"});
    EXPECT_EQ(1, o.status);
    EXPECT_EQ("qen cp: cannot copy '" + t / "src" + "' to '" + t / "full/copy" +
                  "': No space left on device\n",
              o.err);
    ASSERT_TRUE(qen_test::Unmount(t / "full"));
  });
}

TEST(QenTool, ListsOtherOperandsAfterOneThatFails) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "e/\n");
  // Two operands were given, so the one that can be listed gets its heading even though it is the
  // only one printed. No blank line precedes it.
  Outcome o = Qen({"-q", "ls", t / "missing", t / "e"});
  EXPECT_EQ(1, o.status);
  EXPECT_EQ(t / "e" + ":\ndir\t.\ndir\t..\n", o.out);
}

// A command whose standard output cannot be written fails as coreutils' do; the same command
// writing to a pipe succeeds.
struct WriteErrorCase {
  const char* name;
  Strings args;
  const char* prefix;  // "qen ls" or "qen"
};

void PrintTo(const WriteErrorCase& c, std::ostream* os) { *os << c.name; }

class QenWriteError : public ::testing::TestWithParam<WriteErrorCase> {};

// The command first runs with a working output. That proves the arguments are right and that there
// is something to print, so the failure of the second run can only come from the output.
TEST_P(QenWriteError, ExitsWithOneAndSaysWriteError) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "f=12345\nd/\n");
  Strings args = Expand(GetParam().args, t.path());
  Outcome ok = Qen(args);
  ASSERT_EQ(0, ok.status) << ok.err;
  ASSERT_NE("", ok.out);
  RunOptions full;
  // On Linux a write to /dev/full fails with "No space left on device". Short output stays in a
  // buffer until the end, so the tool has to flush and check the result before it chooses its exit
  // status.
  full.stdout_path = "/dev/full";
  Outcome o = Qen(args, full);
  EXPECT_EQ(1, o.status);
  EXPECT_EQ(std::string(GetParam().prefix) + ": write error: No space left on device\n", o.err);
}

Strings ManyStrings() {
  Strings args = {"hash"};
  // A line is 20 bytes plus the digits of the number. The digits add up to 10 + 180 + 2700 + 4000
  // = 6890, so the output has 46890 bytes. That is more than a usual output buffer, and the write
  // error comes up while strings are still being hashed, not only at the final flush.
  for (int i = 0; i < 2000; ++i) args.push_back("string-" + std::to_string(i));
  return args;
}

// The prefix tells who was speaking: "qen --help", "qen --version" and "qen help cp" fail as
// "qen", while "qen rm --help" fails as "qen rm".
INSTANTIATE_TEST_SUITE_P(
    Cases, QenWriteError,
    ::testing::Values(WriteErrorCase{"Ls", {"-q", "ls", "$T"}, "qen ls"},
                      WriteErrorCase{"LsNull", {"-q", "ls", "-0", "$T", "$T/d"}, "qen ls"},
                      WriteErrorCase{"Hash", {"hash", "abc"}, "qen hash"},
                      WriteErrorCase{"HashMoreThanABuffer", ManyStrings(), "qen hash"},
                      WriteErrorCase{"Size", {"size", "$T/f"}, "qen size"},
                      WriteErrorCase{"Df", {"-q", "df", "$T"}, "qen df"},
                      WriteErrorCase{"Hide", {"hide", "/a/b"}, "qen hide"},
                      WriteErrorCase{"Help", {"--help"}, "qen"},
                      WriteErrorCase{"HelpOfACommand", {"help", "cp"}, "qen"},
                      WriteErrorCase{"CommandHelp", {"rm", "--help"}, "qen rm"},
                      WriteErrorCase{"Version", {"--version"}, "qen"},
                      WriteErrorCase{"CommandVersion", {"ls", "--version"}, "qen ls"}),
    qen_test::RowName());

// Conventions that coreutils users rely on: --version, "--" before the command, several
// operands.
struct ConventionCase {
  const char* name;
  Strings args;
  // A std::string and not a const char*, because the rows for ls -0 contain NUL bytes. Expand
  // fills in "$T", and "$V" in the version rows.
  std::string out;  // the whole of standard output
  Strings kept;     // below $T
  Strings gone;     // below $T
};

void PrintTo(const ConventionCase& c, std::ostream* os) { *os << c.name; }

class QenConvention : public ::testing::TestWithParam<ConventionCase> {};

TEST_P(QenConvention, BehavesAsCoreutilsDo) {
  QEN_REQUIRE_TOOL();
  const ConventionCase& c = GetParam();
  TempDir t;
  MakeTree(t.path(), "e/\ne2/\na=1\nb=2\nd/f=1\nd/sub/g=2\nnl/\n");
  qen_test::WriteFile(t / "nl/new\nline", "x");
  // No -q is added here, unlike in QenFailure. The rows that need it carry it, and for the others
  // an empty standard error shows that the tool is quiet by itself.
  Outcome o = Qen(Expand(c.args, t.path()));
  EXPECT_EQ(0, o.status) << o.err;
  EXPECT_EQ("", o.err);
  EXPECT_EQ(Expand(c.out, t.path()), o.out);
  for (const std::string& k : c.kept) EXPECT_TRUE(Exists(t / k)) << k << " should be there";
  for (const std::string& g : c.gone) EXPECT_FALSE(Exists(t / g)) << g << " should be gone";
}

// Expected texts with NUL are given their length, since a conversion from a plain literal would
// stop at the first one. "dir\t." and its NUL are 6 bytes, "dir\t.." with NUL 7, "file\tnew\nline"
// with NUL 14: 13 for the empty folder and 27 with the file. The version row after mkdir's operand
// shows that --version wins and the folder is not made.
INSTANTIATE_TEST_SUITE_P(
    Cases, QenConvention,
    ::testing::Values(
        ConventionCase{"Version", {"--version"}, "qen (libQen_utils) $V\n", {}, {}},
        ConventionCase{"CommandVersion", {"ls", "--version"}, "qen (libQen_utils) $V\n", {}, {}},
        ConventionCase{"VersionAfterOperandsDoesNothingElse",
                       {"mkdir", "$T/x", "--version"},
                       "qen (libQen_utils) $V\n",
                       {},
                       {"x"}},
        ConventionCase{
            "DashDashBeforeTheCommand", {"--", "ls", "$T/e"}, "dir\t.\ndir\t..\n", {}, {}},
        ConventionCase{"QuietThenDashDash", {"-q", "--", "rm", "$T/a"}, "", {"b"}, {"a"}},
        ConventionCase{
            "RmSeveral", {"-q", "rm", "$T/a", "$T/d", "$T/b"}, "", {"e"}, {"a", "d", "b"}},
        ConventionCase{"MkdirSeveral", {"mkdir", "$T/n1/x", "$T/n2"}, "", {"n1/x", "n2"}, {}},
        ConventionCase{"LsSeveralWithHeadings",
                       {"ls", "$T/e", "$T/e2"},
                       "$T/e:\ndir\t.\ndir\t..\n\n$T/e2:\ndir\t.\ndir\t..\n",
                       {},
                       {}},
        ConventionCase{"LsNullEndsEachEntryWithNul",
                       {"ls", "-0", "$T/nl"},
                       std::string("dir\t.\0dir\t..\0file\tnew\nline\0", 27),
                       {},
                       {}},
        ConventionCase{"LsNullLongForm",
                       {"ls", "--null", "$T/e"},
                       std::string("dir\t.\0dir\t..\0", 13),
                       {},
                       {}}),
    qen_test::RowName());

// The options coreutils users type out of habit, with coreutils' meaning where it fits the
// library's call.
TEST(QenTool, TakesTheOptionsOfCoreutilsHabit) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "e/\nt1/a/b=1\nt2/c=2\nt3/d=3\nt4/x=4\nf=5\ng=6\nh=7\n");
  struct Case {
    Strings args;
    Strings gone;
  };
  // The cases run in order on one tree. The last one needs t1 already removed by the third, and h
  // still a file: "missing" and "a parent is a file" are both forgiven by -f. For a missing
  // operand -f also drops the message, which is why standard error must be empty in each case.
  const Case cases[] = {
      {{"mkdir", "-p", t / "m/n/o"}, {}},
      {{"mkdir", "--parents", t / "m/n/o", t / "e"}, {}},  // existing folders are no error
      {{"-q", "rm", "-r", t / "t1"}, {"t1"}},
      {{"-q", "rm", "-R", t / "t2"}, {"t2"}},
      {{"-q", "rm", "-rf", t / "t3", t / "missing"}, {"t3"}},
      {{"-q", "rm", "-fr", t / "missing", t / "t4"}, {"t4"}},
      {{"-q", "rm", "-f", "-r", t / "f"}, {"f"}},
      {{"-q", "rm", "--force", "--recursive", t / "g", t / "missing/below"}, {"g"}},
      {{"-q", "rm", "-f", t / "e/x", t / "t1/through-a-removed-folder", t / "h/through-a-file"},
       {}},
  };
  for (const Case& c : cases) {
    Outcome o = Qen(c.args);
    EXPECT_EQ(0, o.status) << c.args[c.args.size() - 1] << ": " << o.err;
    EXPECT_EQ("", o.err) << c.args[c.args.size() - 1];
    for (const std::string& g : c.gone) EXPECT_FALSE(Exists(g.front() == '/' ? g : t / g)) << g;
  }
  EXPECT_TRUE(IsDir(t / "m/n/o"));
  // Without -f a missing operand is still an error.
  EXPECT_EQ(1, Qen({"-q", "rm", "-r", t / "missing"}).status);

  // A bare qen ls lists the working folder, as ls does.
  RunOptions in_e;
  in_e.cwd = t / "e";
  Outcome bare = Qen({"ls"}, in_e);
  EXPECT_EQ(0, bare.status) << bare.err;
  EXPECT_EQ("dir\t.\ndir\t..\n", bare.out);
  Outcome bare_null = Qen({"ls", "-0"}, in_e);
  EXPECT_EQ(std::string("dir\t.\0dir\t..\0", 13), bare_null.out);

  // df -h prints sizes as df -h does, not the help text: under the headings, each figure.
  Outcome human = Qen({"-q", "df", "-h", t.path()});
  EXPECT_EQ(0, human.status) << human.err;
  ASSERT_FALSE(human.out.empty());
  EXPECT_EQ(std::string::npos, human.out.find("Usage")) << human.out;
  // Skips the heading line, whose letters would not pass the check below.
  const std::string figures = human.out.substr(human.out.find('\n') + 1);
  // The first character outside blanks, digits, the point and the unit letters must be the final
  // newline. For " 1.2G 900M\n", 11 characters, it is at 10 = 11 - 1. A second line, a path or any
  // other word would put it earlier.
  EXPECT_EQ(figures.size() - 1, figures.find_first_not_of(" 0123456789.KMGTPE")) << human.out;
  EXPECT_EQ('\n', human.out.back());
}

// Copies are created with the permission bits 0777 less the umask: the library's rule, which
// the help of cp and mv tells.
struct ModeCase {
  const char* name;
  const char* command;  // "cp" or "mv"
  int umask;
  // With a file already there the copy only opens it, and the system applies a creation mode and
  // the umask just when a file is created. So this mode is also the one expected afterwards.
  int existing_mode;  // of a destination file there before, or -1
  int mode;           // of the destination file afterwards
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class QenCopyMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(QenCopyMode, NewFilesGet0777LessTheUmask) {
  QEN_REQUIRE_TOOL();
  const ModeCase& c = GetParam();
  TempDir t;
  MakeTree(t.path(), "s/photo.jpg=data\nd/\n");
  // The source gets a mode of its own, 0644, that none of the rows expects. A result of 0755
  // therefore cannot come from copying the source's bits.
  ASSERT_EQ(0, chmod((t / "s/photo.jpg").c_str(), 0644));
  if (c.existing_mode >= 0) {
    qen_test::WriteFile(t / "d/photo.jpg", "old");
    ASSERT_EQ(0, chmod((t / "d/photo.jpg").c_str(), static_cast<mode_t>(c.existing_mode)));
  }
  RunOptions options;
  options.umask = c.umask;
  // mv is given the two folders, and since d exists the file is merged into it. A plain rename
  // would have kept 0644; the expected modes hold because the merge makes a new file. The command
  // is compared as a std::string because == on two const char* compares addresses.
  Strings args = std::string(c.command) == "cp"
                     ? Strings{"-q", "cp", t / "s/photo.jpg", t / "d/photo.jpg"}
                     : Strings{"-q", "mv", t / "s", t / "d"};
  Outcome o = Qen(args, options);
  ASSERT_EQ(0, o.status) << o.err;
  struct stat st;
  ASSERT_EQ(0, lstat((t / "d/photo.jpg").c_str(), &st));
  // The mask drops the file type and keeps the set-ID and sticky bits, so one of those set by
  // mistake fails too.
  EXPECT_EQ(c.mode, static_cast<int>(st.st_mode & 07777));
  EXPECT_EQ("data", ReadFile(t / "d/photo.jpg"));
  Outcome help = Qen({c.command, "--help"});
  EXPECT_NE(std::string::npos, help.out.find("permission bits 0777 less")) << help.out;
}

// The values are octal: 0777 less 022 is 0755, less 077 is 0700, less 027 is 0750. The row with an
// existing 0600 file keeps 0600 whatever the umask.
INSTANTIATE_TEST_SUITE_P(
    Cases, QenCopyMode,
    ::testing::Values(ModeCase{"CpWithUmask022IsExecutable", "cp", 022, -1, 0755},
                      ModeCase{"CpWithUmask077", "cp", 077, -1, 0700},
                      ModeCase{"CpWithUmask0", "cp", 0, -1, 0777},
                      ModeCase{"CpOverAnExistingFileKeepsItsMode", "cp", 022, 0600, 0600},
                      ModeCase{"MvIntoAFolderWithUmask022", "mv", 022, -1, 0755},
                      ModeCase{"MvIntoAFolderWithUmask027", "mv", 027, -1, 0750}),
    qen_test::RowName());

// ---------------------------------------------------------------------------------------------
// In a pseudo-terminal.

// On a terminal qen ls quotes a name that needs it, as ls does; to a pipe it writes the name
// raw, and with -0 ends the entry with NUL.
struct TerminalNameCase {
  const char* name;
  const char* locale;
  std::string raw;
  std::string shown;
};

void PrintTo(const TerminalNameCase& c, std::ostream* os) { *os << c.name; }

class QenLsOnTerminal : public ::testing::TestWithParam<TerminalNameCase> {};

TEST_P(QenLsOnTerminal, QuotesTheNameOnATerminalOnly) {
  QEN_REQUIRE_TOOL();
  const TerminalNameCase& c = GetParam();
  TempDir t;
  MakeTree(t.path(), "d/\n");
  // The path is built as text, and the name is written with its raw bytes, control characters
  // included.
  qen_test::WriteFile(t / "d" + "/" + c.raw, "x");
  RunOptions options;
  // LC_ALL takes precedence over LANG and the other LC_ variables, so the row's locale holds
  // whatever the test was started with.
  options.env = {std::string("LC_ALL=") + c.locale};
  TerminalOutcome term = InTerminal({"ls", t / "d"}, options, 100);
  EXPECT_EQ(0, term.status) << term.screen;
  // The terminal turns each newline written to it into "\r\n"; the pipe below gets the plain
  // newline.
  EXPECT_NE(std::string::npos, term.screen.find("file\t" + c.shown + "\r\n")) << term.screen;
  // A name that needs no quotes is shown raw, and for it the check below would contradict the one
  // above.
  if (c.raw != c.shown) {
    EXPECT_EQ(std::string::npos, term.screen.find("\t" + c.raw)) << term.screen;
  }
  Outcome piped = Qen({"ls", t / "d"}, options);
  EXPECT_NE(std::string::npos, piped.out.find("file\t" + c.raw + "\n")) << piped.out;
  Outcome null = Qen({"ls", "-0", t / "d"}, options);
  // The NUL is added as a string of length 1; appending the literal "\0" would add nothing, since
  // a literal ends at its first NUL.
  EXPECT_NE(std::string::npos, null.out.find("file\t" + c.raw + std::string(1, '\0'))) << null.out;
}

// Quoting grows with the need: none for a plain name, single quotes for a blank, double quotes
// around a single quote, and $'...' for control characters. The two UTF-8 rows hold the same
// two-byte letter: it is printable in C.UTF-8, while in the C locale its bytes 0xC3 and 0xA9 are
// written in octal as \303 and \251.
INSTANTIATE_TEST_SUITE_P(
    Cases, QenLsOnTerminal,
    ::testing::Values(
        TerminalNameCase{"Plain", "C", "photo.jpg", "photo.jpg"},
        TerminalNameCase{"Blank", "C", "with space", "'with space'"},
        TerminalNameCase{"SingleQuote", "C", "it's", "\"it's\""},
        TerminalNameCase{"Newline", "C", "new\nline", "$'new\\nline'"},
        TerminalNameCase{"Tab", "C", "tab\there", "$'tab\\there'"},
        TerminalNameCase{"EscapeSequence", "C", "esc\033[31mred", "$'esc\\033[31mred'"},
        TerminalNameCase{"Utf8InAUtf8Locale", "C.UTF-8", "\xC3\xA9t\xC3\xA9.jpg",
                         "\xC3\xA9t\xC3\xA9.jpg"},
        TerminalNameCase{"Utf8InTheCLocale", "C", "\xC3\xA9t\xC3\xA9", "$'\\303\\251t\\303\\251'"}),
    qen_test::RowName());

struct ProgressCase {
  const char* name;
  off_t size;  // of a sparse source
  int columns;
  const char* total;  // as the bar shows it
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class QenProgressOnTerminal : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(QenProgressOnTerminal, LastFrameShowsHundredPercentAndTheTotal) {
  QEN_REQUIRE_TOOL();
  const ProgressCase& c = GetParam();
  TempDir t;
  const std::string src = t / "src.bin";
  int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Extending the file writes no data, so even the largest source is ready at once; the copy reads
  // it as zeros.
  ASSERT_EQ(0, ftruncate(fd, c.size));
  close(fd);
  TerminalOutcome o = InTerminal({"-q", "cp", src, t / "dst.bin"}, RunOptions(), c.columns);
  ASSERT_EQ(0, o.status) << o.screen;
  struct stat st;
  ASSERT_EQ(0, stat((t / "dst.bin").c_str(), &st));
  EXPECT_EQ(c.size, st.st_size);
  Strings frames = qen_test::StatusFrames(o.screen);
  ASSERT_FALSE(frames.empty()) << o.screen;
  const std::string& last = frames.back();
  EXPECT_NE(std::string::npos, last.find("] 100%")) << last;
  // Done and total are both the full size at the end. The row with an empty file expects "0 B / 0
  // B" and still 100%, so the percentage may not depend on dividing by the size.
  EXPECT_NE(std::string::npos, last.find(std::string(c.total) + " / " + c.total)) << last;
  EXPECT_NE(std::string::npos, last.find(" in 0:")) << "the time taken: " << last;
  EXPECT_NE(std::string::npos, o.screen.find(last + "\r\n")) << "the bar stays on its line";
  for (const std::string& frame : frames) {
    // A frame is drawn over the one before it. Were a later one shorter, the tail of the earlier
    // would stay on the line.
    EXPECT_EQ(last.size(), frame.size()) << "every frame as wide as the last: " << frame;
    // Strictly less, because text that fills the last column can make the terminal wrap, and the
    // next redraw would then start one line lower.
    EXPECT_LT(frame.size(), static_cast<size_t>(c.columns)) << frame;
  }
  // A quick copy may leave a single frame, which is then the final one and has a rate and a time,
  // so the first frame is judged only when there are more.
  if (frames.size() > 1) {
    // Drawn as the copy begins: nothing yet to make a rate of.
    EXPECT_NE(std::string::npos, frames.front().find("-- B/s")) << frames.front();
    EXPECT_NE(std::string::npos, frames.front().find("ETA -:--:--")) << frames.front();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, QenProgressOnTerminal,
                         ::testing::Values(ProgressCase{"EmptyFile", 0, 100, "0 B"},
                                           ProgressCase{"ThreeMiB", 3 << 20, 100, "3.0 MiB"},
                                           ProgressCase{"NarrowTerminal", 3 << 20, 64, "3.0 MiB"},
                                           ProgressCase{"WideTerminal", 3 << 20, 200, "3.0 MiB"},
                                           ProgressCase{"SeveralFrames", 256 << 20, 100,
                                                        "256.0 MiB"}),
                         qen_test::RowName());

// What a frame of the bar shows: percent, bytes done and in all. False when it shows none.
bool ShownProgress(const std::string& frame, int* percent, double* done, double* total) {
  size_t at = frame.find('%');
  // The percentage is read from the three characters before the sign, padded with blanks as in "
  // 0" or "100". With fewer in front of it the subtraction below would go out of range.
  if (at == std::string::npos || at < 3) return false;
  *percent = atoi(frame.substr(at - 3, 3).c_str());
  char done_unit[16] = {};
  char total_unit[16] = {};
  // A frame cut in the middle of a field converts fewer than four values and counts as showing
  // none. The width 15 leaves room for the final NUL in the 16-byte buffers. The outputs may be
  // partly set when the result is false, so callers should use them only after true.
  if (sscanf(frame.c_str() + at + 1, " %lf %15s / %lf %15s", done, done_unit, total, total_unit) !=
      4) {
    return false;
  }
  for (auto unit : {std::make_pair(done, done_unit), std::make_pair(total, total_unit)}) {
    // The value is scaled in place through the caller's pointer: "256.0 MiB" becomes 256 * 1048576
    // = 268435456, exactly the size of the file, which is why the test below can compare totals
    // for equality. "B" falls through to a factor of 1.
    const std::string u = unit.second;
    double scale = u == "KiB" ? 1024.0 : u == "MiB" ? 1048576.0 : u == "GiB" ? 1073741824.0 : 1.0;
    *unit.first *= scale;
  }
  return true;
}

// The bar shows the bytes the copy has written, never the destination's size: a file that was
// there keeps its old length until the copy cuts it at the end.
struct ExistingDestinationCase {
  const char* name;
  off_t existing;  // size of the destination before the copy; -1 for none
};

void PrintTo(const ExistingDestinationCase& c, std::ostream* os) { *os << c.name; }

class QenProgressOverExisting : public ::testing::TestWithParam<ExistingDestinationCase> {};

TEST_P(QenProgressOverExisting, ShowsTheBytesCopiedSoFar) {
  QEN_REQUIRE_TOOL();
  const off_t size = off_t{256} << 20;
  TempDir t;
  const std::string src = t / "src.bin";
  const std::string dst = t / "dst.bin";
  int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, size));
  close(fd);
  if (GetParam().existing >= 0) {
    fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, GetParam().existing));
    // The mark gives the check for overwritten data something to find; the rest of the old file is
    // zeros like the source. It lies inside the old length, so that length does not change.
    ASSERT_EQ(3, pwrite(fd, "old", 3, 0));
    close(fd);
  }
  TerminalOutcome o = InTerminal({"-q", "cp", src, dst}, RunOptions(), 100);
  ASSERT_EQ(0, o.status) << o.screen;
  struct stat st;
  ASSERT_EQ(0, stat(dst.c_str(), &st));
  EXPECT_EQ(size, st.st_size);
  EXPECT_EQ(std::string(3, '\0'), ReadFile(dst).substr(0, 3)) << "the old data is overwritten";

  Strings frames = qen_test::StatusFrames(o.screen);
  ASSERT_GE(frames.size(), 2u) << "a first frame before the copy, a last one after: " << o.screen;
  // Starting below zero lets the first frame, 0% and 0 bytes, pass the comparisons. Equal values
  // in a row are allowed, as two frames can round to the same figure.
  int last_percent = -1;
  double last_done = -1;
  for (size_t i = 0; i < frames.size(); ++i) {
    int percent = 0;
    double done = 0;
    double total = 0;
    ASSERT_TRUE(ShownProgress(frames[i], &percent, &done, &total)) << frames[i];
    EXPECT_EQ(static_cast<double>(size), total) << frames[i];
    // A bar that looked at the destination's size would show 768 MiB of 256 in the LongerFile row.
    EXPECT_LE(done, total) << frames[i];
    EXPECT_GE(percent, last_percent) << frames[i];
    EXPECT_GE(done, last_done) << frames[i];
    // The last frame alone may say 100. This is the check for EqualFile, where the destination has
    // its full length before the first byte is copied.
    if (i + 1 < frames.size()) {
      EXPECT_LT(percent, 100) << "before the copy is done: " << frames[i];
    }
    last_percent = percent;
    last_done = done;
  }
  EXPECT_NE(std::string::npos, frames.front().find("   0%         0 B / 256.0 MiB"))
      << "nothing is copied before the copy begins: " << frames.front();
  EXPECT_NE(std::string::npos, frames.back().find(" 100%   256.0 MiB / 256.0 MiB"))
      << frames.back();
}

// By the destination's size the first frame would say 100% for EqualFile, 64 / 256 = 25% for
// ShorterFile and 300% for LongerFile. In all rows it has to say 0%.
INSTANTIATE_TEST_SUITE_P(Cases, QenProgressOverExisting,
                         ::testing::Values(ExistingDestinationCase{"NewFile", -1},
                                           ExistingDestinationCase{"EqualFile", off_t{256} << 20},
                                           ExistingDestinationCase{"ShorterFile", off_t{64} << 20},
                                           ExistingDestinationCase{"LongerFile", off_t{768} << 20}),
                         qen_test::RowName());

// At any width every frame of the bar keeps to the terminal with whole fields, so that each one
// covers the last on its line and none wraps.
TEST(QenTool, ProgressFitsNarrowTerminalsWithWholeFields) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  const std::string src = t / "src.bin";
  int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, off_t{64} << 20));
  close(fd);
  // What is left of the bar as the terminal narrows: with 64 columns all of it, with 30 the
  // percentage and sizes, with 20 or 8 the percentage alone. The text for 30 is 5 + 4 + 8 + 3 + 8
  // = 28 characters and fits; for 20 it is dropped whole instead of being cut.
  const std::pair<int, const char*> widths[] = {
      {8, " 100%"}, {20, " 100%"}, {30, " 100%    64.0 MiB / 64.0 MiB"}, {64, "] 100%"}};
  for (const auto& w : widths) {
    TerminalOutcome o = InTerminal({"-q", "cp", src, t / "dst.bin"}, RunOptions(), w.first);
    ASSERT_EQ(0, o.status) << o.screen;
    Strings frames = qen_test::StatusFrames(o.screen);
    ASSERT_FALSE(frames.empty()) << o.screen;
    for (const std::string& frame : frames) {
      EXPECT_LT(frame.size(), static_cast<size_t>(w.first)) << w.first << ": " << frame;
      int percent = 0;
      double done = 0;
      double total = 0;
      // Frames without sizes are fine at small widths. One that has the slash must have both
      // figures and both units, otherwise it was cut off at the edge.
      if (frame.find(" / ") != std::string::npos) {
        EXPECT_TRUE(ShownProgress(frame, &percent, &done, &total)) << "cut: " << frame;
      }
    }
    EXPECT_NE(std::string::npos, frames.back().find(w.second)) << w.first << ": " << frames.back();
    // A line ended and then a fresh line erased would mean that the bar was finished and the
    // cleanup ran once more below it.
    EXPECT_EQ(std::string::npos, o.screen.find("\r\n\r\033[K")) << "no line left behind";
  }
}

// Ctrl-C during a move: the tool finishes its status line, says what is left and exits 130;
// nothing is lost, and the same command finishes the move.
struct MoveInterruptCase {
  const char* name;
  bool terminal;  // Ctrl-C typed at a terminal once the count shows; else SIGINT to the tool
  off_t big;      // the sparse file whose copy is under way when the signal comes
  int columns;    // of the terminal
};

void PrintTo(const MoveInterruptCase& c, std::ostream* os) { *os << c.name; }

class QenMoveInterrupt : public ::testing::TestWithParam<MoveInterruptCase> {};

TEST_P(QenMoveInterrupt, StopsLosingNothingAndTheSameCommandFinishes) {
  QEN_REQUIRE_TOOL();
  QEN_REQUIRE_ROOT();
  const MoveInterruptCase& c = GetParam();
  TempDir t;
  qen_test::RunInMountNamespace([&] {
    // A tmpfs of its own bounds what the move may write, whatever happens.
    ASSERT_TRUE(qen_test::MountTmpfs(t.path(), "size=5g"));
    MakeTree(t.path(), "src/\ndst/\n");
    // Name and content of the small files, kept to compare both folders with after the
    // interruption and again after the second run.
    std::map<std::string, std::string> small;
    for (int i = 0; i < 20; ++i) {
      std::string name = "small-" + std::to_string(i);
      small[name] = "content of " + name;
      qen_test::WriteFile(t / "src/" + name, small[name]);
    }
    const std::string big = t / "src/big.bin";
    const std::string big_copy = t / "dst/big.bin";
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, c.big));
    close(fd);
    // The destination folder exists, so the move copies files one by one and the big one grows
    // there. At 64 MiB its copy is well under way and, with the sizes in the rows, far from done.
    auto copy_under_way = [&big_copy] {
      struct stat st;
      return stat(big_copy.c_str(), &st) == 0 && st.st_size >= (64 << 20);
    };
    // There is no -q, because the count of moved files has to be seen on the terminal.
    const Strings command = {"mv", t / "src", t / "dst"};

    std::string said;
    int status = -1;
    bool sent = false;
    if (c.terminal) {
      TerminalOutcome o =
          InTerminal(command, RunOptions(), c.columns, [&](const std::string& screen) {
            return copy_under_way() && screen.find(" moved") != std::string::npos;
          });
      said = o.screen;
      status = o.status;
      sent = o.interrupted;
      // Every count fits the terminal, so each covers the last on one line.
      for (const std::string& frame : qen_test::StatusFrames(said)) {
        EXPECT_LT(frame.size(), static_cast<size_t>(c.columns)) << frame;
      }
      // The count is finished as a line of its own before the message.
      EXPECT_NE(std::string::npos, said.find(" moved\r\nqen mv: stopped after ")) << said;
    } else {
      Strings store;
      std::vector<char*> argv = QenArgv(command, &store);
      int err_pipe[2];
      ASSERT_EQ(0, pipe2(err_pipe, O_CLOEXEC));
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Only standard error is taken, since the message about the interrupted move goes there.
        dup2(err_pipe[1], STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
      }
      close(err_pipe[1]);
      // The deadline bounds the wait for the copy to start. A steady clock is used so that a
      // change of the system time cannot shorten or stretch it.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (std::chrono::steady_clock::now() < deadline && !sent) {
        int ws = 0;
        if (waitpid(pid, &ws, WNOHANG) == pid) {
          status = ExitStatus(ws);
          // The process has been collected and its number may be used again, so -1 keeps the code
          // below from waiting for it a second time.
          pid = -1;
          break;
        }
        // The signal counts as sent only when kill succeeded; that ends the loop after this turn.
        if (copy_under_way()) sent = kill(pid, SIGINT) == 0;
        // The wait of at most 5 ms doubles as the pause between two looks at the file. The pipe
        // has to be emptied along the way, or a tool that writes much would block on it and never
        // finish.
        struct pollfd p = {err_pipe[0], POLLIN, 0};
        poll(&p, 1, 5);
        if (p.revents != 0) Drain(err_pipe[0], &said, 0);
      }
      // Reads what the tool still says after the signal, before waiting for its exit, so that it
      // cannot hang on a full pipe while the test waits for it.
      while (Drain(err_pipe[0], &said, 1000)) {
      }
      close(err_pipe[0]);
      int ws = 0;
      if (pid > 0) {
        while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
        status = ExitStatus(ws);
      }
    }
    // Without the signal the rest would only test an ordinary move, so the test stops here.
    ASSERT_TRUE(sent) << "the move ended before the signal could be sent:\n" << said;
    EXPECT_EQ(130, status) << said;

    // Every file whole at one place at least; the count told is that of the files moved.
    int moved = 0;
    for (const auto& f : small) {
      std::string at_source = ReadFile(t / "src/" + f.first);
      std::string at_destination = ReadFile(t / "dst/" + f.first);
      EXPECT_TRUE(at_source == f.second || at_destination == f.second) << f.first;
      // A file counts as moved when it is gone from the source and whole at the destination;
      // ReadFile gives "<missing>" for one that is not there. One copied but still at the source
      // is not counted, and the tool's own count has to agree with that.
      moved += at_source == "<missing>" && at_destination == f.second;
    }
    struct stat st;
    ASSERT_EQ(0, stat(big.c_str(), &st)) << "the file being copied stays at the source";
    EXPECT_EQ(c.big, st.st_size);
    // The order of the files is not fixed, so the number can be anything from 0 to 20. The big
    // file was never finished and adds nothing to it.
    const std::string message = "qen mv: stopped after " + std::to_string(moved) +
                                (moved == 1 ? " file" : " files") +
                                "; the rest are still at the source; the same command finishes "
                                "the move";
    EXPECT_NE(std::string::npos, said.find(message)) << said;

    // The second run uses the same folders, so it has to cope with whatever the first left at the
    // destination. The size checked below shows that the big file was then copied in full.
    Outcome again = Qen({"-q", "mv", t / "src", t / "dst"});
    EXPECT_EQ(0, again.status) << again.err;
    for (const auto& f : small) EXPECT_EQ(f.second, ReadFile(t / "dst/" + f.first)) << f.first;
    ASSERT_EQ(0, stat(big_copy.c_str(), &st));
    EXPECT_EQ(c.big, st.st_size);
    EXPECT_TRUE(Snapshot(t / "src").empty());
    ASSERT_TRUE(qen_test::Unmount(t.path()));
  });
}

// The terminal rows use 4 GiB so that the copy lasts long enough for the screen to be read and the
// key sent. Without a terminal 512 MiB is enough, as the file is looked at every few milliseconds.
// The 20-column row checks that the count is shortened to fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, QenMoveInterrupt,
    ::testing::Values(MoveInterruptCase{"CtrlCAtATerminal", true, off_t{4} << 30, 100},
                      MoveInterruptCase{"CtrlCAtATerminalOf20Columns", true, off_t{4} << 30, 20},
                      MoveInterruptCase{"SigintWithoutATerminal", false, off_t{512} << 20, 100}),
    qen_test::RowName());

}  // namespace
