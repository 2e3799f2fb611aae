// The tool is quiet by default, as coreutils is: no line of the library's reaches standard error
// or the terminal unless --log asks for it; -v prints one line a file handled; -q keeps both
// out. The failures still say why, from the lines the tool read without printing them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <set>
#include <string>

#include "support/log_lines.h"
#include "support/qen_run.h"
#include "support/table.h"
#include "support/temp_dir.h"

namespace {

using qen_test::Exists;
using qen_test::Expand;
using qen_test::MakeTree;
using qen_test::Outcome;
using qen_test::Qen;
using qen_test::RunOptions;
using qen_test::Strings;
using qen_test::TempDir;
using qen_test::TerminalOutcome;

// The tree every case starts from, in $T (also the working directory).
constexpr char kTree[] = "f=1\ng=2\nd/sub/x=3\ns/a=4\ns/b/c=5\nt/\nh/.cache/\n";

// A command that succeeds and, without --log, says nothing on standard error. "$T" is the
// case's directory.
struct QuietCase {
  const char* name;
  Strings args;
  std::string logged;  // one of the library's lines that --log shows
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class QenQuiet : public ::testing::TestWithParam<QuietCase> {};

TEST_P(QenQuiet, ShowsNoLineOfTheLibraryUnlessAskedWithLog) {
  QEN_REQUIRE_TOOL();
  const QuietCase& c = GetParam();
  for (const char* where : {"", "before", "after"}) {
    TempDir t;
    MakeTree(t.path(), kTree);
    RunOptions options;
    options.cwd = t.path();
    Strings args = Expand(c.args, t.path());
    const std::string w = where;
    if (w == "before") args.insert(args.begin(), "--log");
    if (w == "after") args.insert(args.begin() + 1, "--log");
    Outcome o = Qen(args, options);
    EXPECT_EQ(0, o.status) << where << ": " << o.err;
    if (w.empty()) {
      EXPECT_EQ("", o.err) << "quiet by default";
    } else {
      EXPECT_NE(std::string::npos, o.err.find("qen-utils E ")) << where << ": " << o.err;
      EXPECT_NE(std::string::npos, o.err.find(Expand(c.logged, t.path()))) << where << ":\n"
                                                                           << o.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QenQuiet,
    ::testing::Values(
        QuietCase{"CpOfAFile", {"cp", "$T/f", "$T/copy"}, qen_test::Prop("$T/copy")},
        QuietCase{"RmOfAFile", {"rm", "$T/f"}, qen_test::Emptied("$T/f", 0)},
        QuietCase{"RmOfATree", {"rm", "-r", "$T/d"}, "DeleteDirX : rmdir success. return TRUE"},
        QuietCase{"MvIntoAFolder", {"mv", "$T/s", "$T/t"}, qen_test::Emptied("$T/s/a", 0)},
        QuietCase{"MirrorPassingOverAHiddenName",
                  {"mirror", "$T/h", "$T/m"},
                  qen_test::IgnoreFolder(".cache")},
        QuietCase{"DfOfTheFolder", {"df", "$T"}, qen_test::kCheckingFreeSpace}),
    qen_test::RowName());

// -q wins over --log and -v wherever each stands: only failures are told.
TEST(QenQuietOption, WinsOverLogAndVerbose) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), kTree);
  const Strings commands[] = {
      {"-q", "--log", "-v", "rm", t / "f"},
      {"rm", "-v", t / "g", "--log", "-q"},
      {"--log", "rm", "-rvq", t / "d"},
      {"-v", "--log", "mkdir", "-q", t / "n/m"},
  };
  for (const Strings& args : commands) {
    Outcome o = Qen(args);
    EXPECT_EQ(0, o.status) << args.back() << ": " << o.err;
    EXPECT_EQ("", o.err) << args.back();
    EXPECT_EQ("", o.out) << args.back();
  }
  EXPECT_FALSE(Exists(t / "f"));
  EXPECT_FALSE(Exists(t / "d"));
  EXPECT_TRUE(Exists(t / "n/m"));
  // A failure is still told, with its reason.
  Outcome missing = Qen({"-q", "--log", "rm", t / "missing"});
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ("qen rm: cannot remove '" + t / "missing" + "': No such file or directory\n",
            missing.err);
}

// -v: one line a file handled, on standard output, as coreutils' -v prints it.
struct VerboseCase {
  const char* name;
  Strings args;     // run in $T
  std::string out;  // the whole of standard output
};

void PrintTo(const VerboseCase& c, std::ostream* os) { *os << c.name; }

class QenVerbose : public ::testing::TestWithParam<VerboseCase> {};

TEST_P(QenVerbose, PrintsOneLineAFile) {
  QEN_REQUIRE_TOOL();
  const VerboseCase& c = GetParam();
  TempDir t;
  MakeTree(t.path(), kTree);
  RunOptions options;
  options.cwd = t.path();
  Outcome o = Qen(Expand(c.args, t.path()), options);
  EXPECT_EQ(0, o.status) << o.err;
  EXPECT_EQ(Expand(c.out, t.path()), o.out);
  EXPECT_EQ("", o.err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QenVerbose,
    ::testing::Values(
        VerboseCase{"RmOfAFile", {"rm", "-v", "f"}, "removed 'f'\n"},
        VerboseCase{"RmOfSeveral", {"rm", "--verbose", "f", "g"}, "removed 'f'\nremoved 'g'\n"},
        VerboseCase{"RmOfATree",
                    {"rm", "-rfv", "d"},
                    "removed 'd/sub/x'\nremoved directory 'd/sub'\nremoved directory 'd'\n"},
        VerboseCase{"RmOfATreeByItsFullPath",
                    {"-v", "rm", "$T/d/"},
                    "removed '$T/d/sub/x'\nremoved directory '$T/d/sub'\nremoved directory "
                    "'$T/d'\n"},
        VerboseCase{"RmOfAMissingOneWithForce", {"rm", "-fv", "missing", "f"}, "removed 'f'\n"},
        VerboseCase{"MkdirNamesEachFolderMade",
                    {"mkdir", "-pv", "d/sub/new/deeper", "t"},
                    "qen mkdir: created directory 'd/sub/new'\n"
                    "qen mkdir: created directory 'd/sub/new/deeper'\n"},
        VerboseCase{"QuietWithoutVerbose", {"rm", "-r", "d", "f"}, ""}),
    qen_test::RowName());

// A verbose removal that fails part way still names what went, then what stayed and why.
TEST(QenVerboseRm, NamesWhatWentBeforeWhatStayed) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "d/x=1\n");
  Outcome o = Qen({"rm", "-v", t / "d", t / "missing"});
  EXPECT_EQ(1, o.status);
  EXPECT_EQ("removed '" + t / "d/x" + "'\nremoved directory '" + t / "d" + "'\n", o.out);
  EXPECT_EQ("qen rm: cannot remove '" + t / "missing" + "': No such file or directory\n", o.err);
}

// mkdir -v names what it made also when the chain stops part way, before the failure.
TEST(QenVerboseMkdir, NamesWhatItMadeBeforeItStopped) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "a/file=1\n");
  RunOptions options;
  options.cwd = t.path();
  Outcome o = Qen({"mkdir", "-v", "n/m", "a/file/x"}, options);
  EXPECT_EQ(1, o.status);
  EXPECT_EQ("qen mkdir: created directory 'n'\nqen mkdir: created directory 'n/m'\n", o.out);
  EXPECT_EQ("qen mkdir: cannot create directory 'a/file/x': Not a directory\n", o.err);
}

// The library's lines are cut at liblog's buffer: -v never names a path it read only in part.
TEST(QenVerboseRm, NamesNoPathItReadOnlyInPart) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  std::string deep = t / "top";
  std::set<std::string> entries = {deep};
  for (int level = 0; level < 6; ++level) {
    deep += "/" + std::string(200, static_cast<char>('a' + level));
    entries.insert(deep);
  }
  MakeTree(t.path(), deep.substr(t.path().size() + 1) + "/f=1\n");
  entries.insert(deep + "/f");
  Outcome o = Qen({"rm", "-v", t / "top"});
  EXPECT_EQ(0, o.status) << o.err;
  EXPECT_EQ("", o.err);
  EXPECT_FALSE(Exists(t / "top"));
  size_t named = 0;
  for (size_t start = 0, end; (end = o.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = o.out.substr(start, end - start);
    const std::string quoted = line.substr(line.find('\''));
    const std::string path = quoted.substr(1, quoted.size() - 2);
    EXPECT_EQ(1u, entries.count(path)) << "not an entry: " << line.substr(0, 80) << "...";
    ++named;
  }
  EXPECT_GE(named, 3u) << "the entries whose lines are whole: " << o.out;
}

// At a terminal too: no line of the library unless --log, and then each on a line of its own.
TEST(QenQuietAtATerminal, ShowsTheLibrarysLinesOnlyWithLog) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "a/b/c=1\nk/l=2\nsrc=" + std::string(1 << 20, 'q') + "\n");
  TerminalOutcome rm = qen_test::InTerminal({"rm", t / "a"}, RunOptions(), 100);
  EXPECT_EQ(0, rm.status) << rm.screen;
  EXPECT_EQ("", rm.screen);
  TerminalOutcome cp = qen_test::InTerminal({"cp", t / "src", t / "dst"}, RunOptions(), 100);
  EXPECT_EQ(0, cp.status) << cp.screen;
  EXPECT_EQ(std::string::npos, cp.screen.find("qen-utils")) << cp.screen;
  EXPECT_EQ(std::string::npos, cp.screen.find(qen_test::Prop(t / "dst"))) << cp.screen;
  EXPECT_NE(std::string::npos, cp.screen.find("100%")) << "the bar is no log line: " << cp.screen;
  TerminalOutcome logged = qen_test::InTerminal({"--log", "rm", t / "k"}, RunOptions(), 100);
  EXPECT_EQ(0, logged.status) << logged.screen;
  EXPECT_NE(std::string::npos, logged.screen.find(qen_test::Emptied(t / "k/l", 0) + "\r\n"))
      << logged.screen;
  EXPECT_FALSE(Exists(t / "a"));
}

// Failures give their reasons without --log: the tool reads the library's lines either way.
struct ReasonCase {
  const char* name;
  Strings args;
  std::string err;  // the whole of standard error
};

void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

class QenReasonWithoutLog : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(QenReasonWithoutLog, IsTheLibrarysOwn) {
  QEN_REQUIRE_TOOL();
  const ReasonCase& c = GetParam();
  TempDir t;
  MakeTree(t.path(), kTree);
  Outcome o = Qen(Expand(c.args, t.path()));
  EXPECT_EQ(1, o.status);
  EXPECT_EQ(Expand(c.err, t.path()), o.err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QenReasonWithoutLog,
    ::testing::Values(
        ReasonCase{"CpFromNothing",
                   {"cp", "$T/missing", "$T/x"},
                   "qen cp: cannot open '$T/missing' for reading: No such file or directory\n"},
        ReasonCase{"CpIntoAMissingFolder",
                   {"cp", "$T/f", "$T/nodir/x"},
                   "qen cp: cannot create regular file '$T/nodir/x': No such file or directory\n"},
        ReasonCase{"DfOfNothing",
                   {"df", "$T/missing"},
                   "qen df: cannot read the free space of '$T/missing': No such file or "
                   "directory\n"},
        ReasonCase{"RmOfAFolderThroughAFile",
                   {"rm", "$T/f/x"},
                   "qen rm: cannot remove '$T/f/x': Not a directory\n"}),
    qen_test::RowName());

}  // namespace
