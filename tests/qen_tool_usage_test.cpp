// The qen tool's command line, run as a separate program: the usage errors and their exit
// statuses, the help of every subcommand that qen --help lists, and the conventions and options
// that coreutils users rely on (--version, "--" before the command, several operands, -p, -rf).
#include <gtest/gtest.h>

#include <algorithm>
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
using qen_test::Lines;
using qen_test::MakeTree;
using qen_test::Outcome;
using qen_test::Qen;
using qen_test::RunOptions;
using qen_test::Strings;
using qen_test::TempDir;

struct UsageCase {
  const char* name;
  Strings args;
  const char* message;  // part of the one line on stderr
  int status = 2;       // 1 for the commands whose coreutils tool says 1
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class QenUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(QenUsage, ExitsWithItsUsageStatusAndOneLineNamingTheProblem) {
  QEN_REQUIRE_TOOL();
  Outcome o = Qen(GetParam().args);
  EXPECT_EQ(GetParam().status, o.status);
  EXPECT_EQ(1u, Lines(o.err)) << o.err;
  EXPECT_NE(std::string::npos, o.err.find(GetParam().message)) << o.err;
  EXPECT_EQ("", o.out);
}

const UsageCase kUsageCases[] = {
    {"NoCommand", {}, "no command given"},
    {"UnknownCommand", {"frobnicate"}, "unknown command 'frobnicate'"},
    {"UnknownCommonOption", {"--frob"}, "unknown option '--frob'"},
    {"CpOneOperand", {"cp", "only-one"}, "expected SRC and DST, got 1 operand", 1},
    {"MvThreeOperands", {"mv", "a", "b", "c"}, "expected SRC and DST, got 3 operands", 1},
    {"MkdirNoOperand", {"mkdir"}, "expected at least one PATH, got none", 1},
    {"MirrorUnknownOption", {"mirror", "--deep", "a", "b"}, "unknown option '--deep'"},
    {"LsUnknownOption", {"ls", "-y", "x"}, "unknown option '-y'"},
    {"HashNoString", {"hash"}, "expected at least one STRING"},
    {"DemoOperand", {"demo", "extra"}, "expected no operands, got 1 operand"},
    {"RmNoOperand", {"rm"}, "expected at least one PATH, got none", 1},
    {"UnknownLetterAmongCombinedFlags", {"rm", "-rx", "a"}, "unknown option '-x'", 1},
    {"DashHIsNoHelp", {"-h"}, "unknown option '-h'"},
    {"DashHIsNoHelpOfACommand", {"mkdir", "-h", "x"}, "unknown option '-h'", 1},
    {"DashDashEndsTheCommonOptions", {"--", "--help"}, "unknown command '--help'"},
};

INSTANTIATE_TEST_SUITE_P(Cases, QenUsage, ::testing::ValuesIn(kUsageCases), qen_test::RowName());

// The subcommands "qen --help" lists: the first word of each line between "Commands:" and the
// empty line that ends the list.
Strings ListedCommands(const std::string& overview) {
  Strings names;
  const std::string heading = "\nCommands:\n";
  size_t at = overview.find(heading);
  if (at == std::string::npos) return names;
  at += heading.size();
  for (size_t end; (end = overview.find('\n', at)) != std::string::npos && end > at; at = end + 1) {
    const std::string line = overview.substr(at, end - at);
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) break;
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
  ASSERT_FALSE(names.empty()) << all.out;
  for (const std::string& name : names) {
    EXPECT_EQ(1, std::count(names.begin(), names.end(), name)) << name << " is listed twice";
    Outcome o = Qen({name, "--help"});
    EXPECT_EQ(0, o.status) << name;
    EXPECT_EQ(0u, o.out.find(std::string("Usage: qen ") + name)) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("Exit status")) << name;
    Outcome by_help = Qen({"help", name});
    EXPECT_EQ(0, by_help.status) << name;
    EXPECT_EQ(o.out, by_help.out) << name;
  }
}

// Conventions that coreutils users rely on: --version, "--" before the command, several
// operands.
struct ConventionCase {
  const char* name;
  Strings args;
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
  Outcome o = Qen(Expand(c.args, t.path()));
  EXPECT_EQ(0, o.status) << o.err;
  EXPECT_EQ("", o.err);
  EXPECT_EQ(Expand(c.out, t.path()), o.out);
  for (const std::string& k : c.kept) EXPECT_TRUE(Exists(t / k)) << k << " should be there";
  for (const std::string& g : c.gone) EXPECT_FALSE(Exists(t / g)) << g << " should be gone";
}

// One row a case, as wide as it is: the formatter leaves the table alone.
// clang-format off
const ConventionCase kConventions[] = {
    {"Version", {"--version"}, "qen (libQen_utils) $V\n", {}, {}},
    {"CommandVersion", {"ls", "--version"}, "qen (libQen_utils) $V\n", {}, {}},
    {"VersionAfterOperandsDoesNothingElse", {"mkdir", "$T/x", "--version"}, "qen (libQen_utils) $V\n", {}, {"x"}},
    {"DashDashBeforeTheCommand", {"--", "ls", "$T/e"}, "dir\t.\ndir\t..\n", {}, {}},
    {"QuietThenDashDash", {"-q", "--", "rm", "$T/a"}, "", {"b"}, {"a"}},
    {"RmSeveral", {"-q", "rm", "$T/a", "$T/d", "$T/b"}, "", {"e"}, {"a", "d", "b"}},
    {"MkdirSeveral", {"mkdir", "$T/n1/x", "$T/n2"}, "", {"n1/x", "n2"}, {}},
    {"LsSeveralWithHeadings", {"ls", "$T/e", "$T/e2"}, "$T/e:\ndir\t.\ndir\t..\n\n$T/e2:\ndir\t.\ndir\t..\n", {}, {}},
    {"LsNullEndsEachEntryWithNul", {"ls", "-0", "$T/nl"}, std::string("dir\t.\0dir\t..\0file\tnew\nline\0", 27), {}, {}},
    {"LsNullLongForm", {"ls", "--null", "$T/e"}, std::string("dir\t.\0dir\t..\0", 13), {}, {}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, QenConvention, ::testing::ValuesIn(kConventions),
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
  const Case cases[] = {
      {{"mkdir", "-p", t / "m/n/o"}, {}},
      {{"mkdir", "--parents", t / "m/n/o", t / "e"}, {}},  // existing directories are no error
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

  // A bare qen ls lists the working directory, as ls does.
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
  const std::string figures = human.out.substr(human.out.find('\n') + 1);
  EXPECT_EQ(figures.size() - 1, figures.find_first_not_of(" 0123456789.KMGTPE")) << human.out;
  EXPECT_EQ('\n', human.out.back());
}

}  // namespace
