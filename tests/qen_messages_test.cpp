// The tool's messages and exit statuses where coreutils users expect coreutils' own: mkdir of
// an empty name or over a link that leads nowhere, rm -f without operands, usage errors, the
// entry that keeps a directory from being removed, rm --dry-run, df's two figures and the demo
// stopped by a signal.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/log_lines.h"
#include "support/qen_run.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/volumes.h"

namespace {

using qen_test::Exists;
using qen_test::Expand;
using qen_test::IsDir;
using qen_test::MakeTree;
using qen_test::Outcome;
using qen_test::Qen;
using qen_test::RunOptions;
using qen_test::Snapshot;
using qen_test::Strings;
using qen_test::TempDir;

#define QEN_REQUIRE_PRIVILEGE_TO_DROP()                                             \
  do {                                                                              \
    if (!qen_test::IsRoot()) GTEST_SKIP() << "needs root to run a child as nobody"; \
  } while (0)

// A command and the whole of what it says: its exit status and standard error (standard output
// stays empty). "$T" is the case's directory, which holds the tree below and is the working
// directory.
struct SaysCase {
  const char* name;
  Strings args;
  int status;
  std::string err;
  Strings kept;  // below $T
};

void PrintTo(const SaysCase& c, std::ostream* os) { *os << c.name; }

class QenSays : public ::testing::TestWithParam<SaysCase> {};

TEST_P(QenSays, AsCoreutilsDoes) {
  QEN_REQUIRE_TOOL();
  const SaysCase& c = GetParam();
  TempDir t;
  MakeTree(t.path(), "f=1\nd/g=2\ndangle->nowhere\nlf->f\n");
  RunOptions options;
  options.cwd = t.path();
  Outcome o = Qen(Expand(c.args, t.path()), options);
  EXPECT_EQ(c.status, o.status) << o.err;
  EXPECT_EQ(Expand(c.err, t.path()), o.err);
  EXPECT_EQ("", o.out);
  for (const std::string& k : c.kept) EXPECT_TRUE(Exists(t / k)) << k << " should be there";
  EXPECT_FALSE(IsDir(t / "dangle")) << "nothing is made through a link that leads nowhere";
  EXPECT_FALSE(Exists(t / "nowhere"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QenSays,
    ::testing::Values(
        SaysCase{"MkdirOfAnEmptyName",
                 {"mkdir", ""},
                 1,
                 "qen mkdir: cannot create directory '': No such file or directory\n",
                 {}},
        SaysCase{"MkdirWithParentsOfAnEmptyName",
                 {"mkdir", "-p", ""},
                 1,
                 "qen mkdir: cannot create directory '': No such file or directory\n",
                 {}},
        SaysCase{"MkdirOfAnEmptyNameAmongOthers",
                 {"mkdir", "$T/n1", "", "$T/n2"},
                 1,
                 "qen mkdir: cannot create directory '': No such file or directory\n",
                 {"n1", "n2"}},
        SaysCase{"MkdirOverALinkThatLeadsNowhere",
                 {"mkdir", "dangle"},
                 1,
                 "qen mkdir: cannot create directory 'dangle': File exists\n",
                 {"dangle"}},
        SaysCase{"MkdirWithParentsOverALinkThatLeadsNowhere",
                 {"mkdir", "-p", "$T/dangle"},
                 1,
                 "qen mkdir: cannot create directory '$T/dangle': File exists\n",
                 {"dangle"}},
        SaysCase{"MkdirBelowALinkThatLeadsNowhere",
                 {"mkdir", "dangle/sub"},
                 1,
                 "qen mkdir: cannot create directory 'dangle/sub': Not a directory\n",
                 {"dangle"}},
        SaysCase{"MkdirOverALinkToAFile",
                 {"mkdir", "lf"},
                 1,
                 "qen mkdir: cannot create directory 'lf': File exists\n",
                 {"lf", "f"}},
        SaysCase{"RmForceWithoutOperands", {"rm", "-f"}, 0, "", {"f", "d/g"}},
        SaysCase{"RmRecursiveForceWithoutOperands", {"rm", "-rf"}, 0, "", {"f", "d/g"}},
        SaysCase{"RmForceSpelledOutWithoutOperands", {"rm", "--force"}, 0, "", {"f", "d/g"}},
        SaysCase{"RmWithoutOperands",
                 {"rm", "-r"},
                 1,
                 "qen rm: expected at least one PATH, got none (see qen rm --help)\n",
                 {"f"}},
        SaysCase{"RmDryRunOfNothing",
                 {"rm", "--dry-run", "missing"},
                 1,
                 "qen rm: cannot remove 'missing': No such file or directory\n",
                 {}},
        SaysCase{"RmDryRunRefusesDotDot",
                 {"rm", "--dry-run", "d/.."},
                 1,
                 "qen rm: refusing to remove '.' or '..' directory: skipping 'd/..'\n",
                 {"f", "d/g"}},
        SaysCase{"RmForcedDryRunOfNothing", {"rm", "-f", "--dry-run", "missing"}, 0, "", {}}),
    qen_test::RowName());

// The status of a usage error is that of the coreutils tool of the same name (1 for cp, mv, rm,
// mkdir and df; 2 for ls, whose 2 is "serious trouble"); the commands coreutils lacks, and qen's
// own command line, keep 2.
struct UsageStatusCase {
  const char* name;
  Strings args;
  int status;
};

void PrintTo(const UsageStatusCase& c, std::ostream* os) { *os << c.name; }

class QenUsageStatus : public ::testing::TestWithParam<UsageStatusCase> {};

TEST_P(QenUsageStatus, IsThatOfTheCoreutilsTool) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  RunOptions options;
  options.cwd = t.path();
  Outcome o = Qen(GetParam().args, options);
  EXPECT_EQ(GetParam().status, o.status) << o.err;
  EXPECT_EQ(1u, qen_test::Lines(o.err)) << o.err;
  EXPECT_NE(std::string::npos, o.err.find("(see qen")) << o.err;
  EXPECT_EQ("", o.out);
  EXPECT_TRUE(Snapshot(t.path()).empty()) << "nothing is done";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QenUsageStatus,
    ::testing::Values(UsageStatusCase{"CpNoOperand", {"cp"}, 1},
                      UsageStatusCase{"CpUnknownOption", {"cp", "--frob", "a", "b"}, 1},
                      UsageStatusCase{"MvOneOperand", {"mv", "a"}, 1},
                      UsageStatusCase{"RmUnknownOption", {"rm", "-z", "a"}, 1},
                      UsageStatusCase{"RmUnknownLetterBesideVerbose", {"rm", "-rvz", "a"}, 1},
                      UsageStatusCase{"MkdirUnknownOption", {"mkdir", "--mode=700", "a"}, 1},
                      UsageStatusCase{"MkdirNoOperandWithVerbose", {"-v", "mkdir"}, 1},
                      UsageStatusCase{"DfNoOperand", {"df"}, 1},
                      UsageStatusCase{"LsUnknownOption", {"ls", "-y"}, 2},
                      UsageStatusCase{"SizeTwoOperands", {"size", "a", "b"}, 2},
                      UsageStatusCase{"MirrorOneOperand", {"mirror", "a"}, 2},
                      UsageStatusCase{"HashUnknownOption", {"hash", "--md5", "a"}, 2},
                      UsageStatusCase{"HideNoOperand", {"hide"}, 2},
                      UsageStatusCase{"DemoOperand", {"demo", "x"}, 2},
                      UsageStatusCase{"UnknownCommand", {"frob"}, 2},
                      UsageStatusCase{"UnknownCommonOption", {"--frob", "rm", "a"}, 2}),
    qen_test::RowName());

// A directory that stays is not what rm names: the entry below it that made it stay is, with its
// reason, as rm -rf names it; whatever else could go is gone.
TEST(QenRmNamesWhatStays, AnUnreadableFolderBelow) {
  QEN_REQUIRE_TOOL();
  QEN_REQUIRE_PRIVILEGE_TO_DROP();
  TempDir t;
  ASSERT_EQ(0, chmod(t.path().c_str(), 0777));
  qen_test::RunUnprivileged([&t] {
    MakeTree(t.path(), "own/ok=1\nown/sub/deep=2\nown/nr/x=3\nown/ro/f=4\nown/ro/g/\n");
    ASSERT_EQ(0, chmod((t / "own/nr").c_str(), 0));
    ASSERT_EQ(0, chmod((t / "own/ro").c_str(), 0555));
    RunOptions options;
    options.cwd = t.path();
    for (const char* flags : {"-rf", "-r"}) {
      Outcome o = Qen({"rm", flags, "own"}, options);
      EXPECT_EQ(1, o.status) << flags;
      // The listing's order is the directory's own; each line on its own.
      for (const std::string& line :
           {std::string("qen rm: cannot remove 'own/nr': Permission denied\n"),
            std::string("qen rm: cannot remove 'own/ro/f': Permission denied\n"),
            std::string("qen rm: cannot remove 'own/ro/g': Permission denied\n")}) {
        EXPECT_NE(std::string::npos, o.err.find(line)) << line << " in\n" << o.err;
      }
      EXPECT_EQ(3u, qen_test::Lines(o.err)) << "nothing about 'own' or 'own/ro' themselves:\n"
                                            << o.err;
      EXPECT_EQ(std::string::npos, o.err.find("'own':")) << o.err;
      EXPECT_EQ("", o.out);
    }
    EXPECT_FALSE(Exists(t / "own/ok"));
    EXPECT_FALSE(Exists(t / "own/sub"));
    EXPECT_TRUE(Exists(t / "own/ro/f"));
    ASSERT_EQ(0, chmod((t / "own/nr").c_str(), 0700));
    EXPECT_TRUE(Exists(t / "own/nr/x"));
  });
}

// A directory whose own removal fails with nothing below it left is named itself.
TEST(QenRmNamesWhatStays, TheFolderItselfWhenNothingBelowIsLeft) {
  QEN_REQUIRE_TOOL();
  QEN_REQUIRE_PRIVILEGE_TO_DROP();
  TempDir t;
  ASSERT_EQ(0, chmod(t.path().c_str(), 0777));
  qen_test::RunUnprivileged([&t] {
    MakeTree(t.path(), "top/inner/f=1\n");
    ASSERT_EQ(0, chmod((t / "top").c_str(), 0555));
    RunOptions options;
    options.cwd = t.path();
    Outcome o = Qen({"rm", "-v", "top/inner"}, options);
    EXPECT_EQ(1, o.status);
    EXPECT_EQ("removed 'top/inner/f'\n", o.out);
    EXPECT_EQ(0u, o.err.find("qen rm: cannot remove 'top/inner': Permission denied")) << o.err;
    EXPECT_EQ(1u, qen_test::Lines(o.err)) << o.err;
    EXPECT_TRUE(IsDir(t / "top/inner"));
    ASSERT_EQ(0, chmod((t / "top").c_str(), 0755));
  });
}

// --dry-run says what would go and touches nothing.
TEST(QenRmDryRun, SaysWhatWouldGoAndTouchesNothing) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "d/sub/f=1\nd/link->sub\nfile=2\nkeep/k=3\nlinkd->keep\n");
  const auto before = Snapshot(t.path());
  RunOptions options;
  options.cwd = t.path();
  Outcome one = Qen({"rm", "--dry-run", "d/sub", "file", "linkd/"}, options);
  EXPECT_EQ(0, one.status) << one.err;
  EXPECT_EQ(
      "would remove 'd/sub/f'\nwould remove directory 'd/sub'\nwould remove 'file'\n"
      "would remove 'linkd'\n",
      one.out);
  EXPECT_EQ("", one.err);
  Outcome tree = Qen({"rm", "-rfv", "--dry-run", "d"}, options);
  EXPECT_EQ(0, tree.status) << tree.err;
  for (const char* line : {"would remove 'd/sub/f'\n", "would remove directory 'd/sub'\n",
                           "would remove 'd/link'\n"}) {
    EXPECT_NE(std::string::npos, tree.out.find(line)) << line << " in\n" << tree.out;
  }
  EXPECT_EQ(tree.out.size() - strlen("would remove directory 'd'\n"),
            tree.out.find("would remove directory 'd'\n"))
      << "the folder after everything in it: " << tree.out;
  EXPECT_EQ(4u, qen_test::Lines(tree.out)) << tree.out;
  EXPECT_EQ(before, Snapshot(t.path())) << "a dry run touches nothing";
}

TEST(QenRmDryRun, SaysWhatWouldStay) {
  QEN_REQUIRE_TOOL();
  QEN_REQUIRE_PRIVILEGE_TO_DROP();
  TempDir t;
  ASSERT_EQ(0, chmod(t.path().c_str(), 0777));
  qen_test::RunUnprivileged([&t] {
    MakeTree(t.path(), "own/nr/x=1\nown/ok=2\n");
    ASSERT_EQ(0, chmod((t / "own/nr").c_str(), 0));
    RunOptions options;
    options.cwd = t.path();
    Outcome o = Qen({"rm", "--dry-run", "own"}, options);
    EXPECT_EQ(1, o.status);
    EXPECT_EQ("would remove 'own/ok'\n", o.out) << "nor the folders the unreadable one keeps";
    EXPECT_EQ("qen rm: cannot remove 'own/nr': Permission denied\n", o.err);
    EXPECT_TRUE(Exists(t / "own/ok"));
    ASSERT_EQ(0, chmod((t / "own/nr").c_str(), 0700));
  });
}

// qen df: df's Avail by default, beside the library's figure, which counts the blocks reserved
// for root; each exactly, on a volume nothing else writes to.
TEST(QenDf, ShowsDfsAvailBesideTheLibrarysFigure) {
  QEN_REQUIRE_TOOL();
  QEN_REQUIRE_ROOT();
  TempDir t;
  const std::string image = t / "reserved.img";
  ASSERT_TRUE(qen_test::MakeExt4Image(image, 32, "-m 20")) << "mkfs.ext4 is needed";
  qen_test::RunInMountNamespace([&] {
    const std::string dir = t / "mnt";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    ASSERT_TRUE(qen_test::MountImage(image, dir, "ext4"));
    struct statvfs v;
    ASSERT_EQ(0, statvfs(dir.c_str(), &v));
    const unsigned long long avail = static_cast<unsigned long long>(v.f_bavail) * v.f_frsize;
    const unsigned long long library = static_cast<unsigned long long>(v.f_bfree) * v.f_bsize;
    ASSERT_LT(avail, library) << "20% of the blocks are reserved";
    Outcome o = Qen({"--log", "df", dir});
    EXPECT_EQ(0, o.status) << o.err;
    const std::string a = std::to_string(avail);
    const std::string l = std::to_string(library);
    const std::string a_head = std::string(a.size() > 5 ? a.size() - 5 : 0, ' ') + "Avail";
    const std::string l_head = std::string(l.size() > 16 ? l.size() - 16 : 0, ' ');
    EXPECT_EQ(a_head + " " + l_head + "QEN_GetFreeSpace\n" +
                  std::string(a.size() < 5 ? 5 - a.size() : 0, ' ') + a + " " +
                  std::string(l.size() < 16 ? 16 - l.size() : 0, ' ') + l + "\n",
              o.out);
    EXPECT_NE(std::string::npos, o.err.find(qen_test::FreeSpaceDone(library))) << o.err;
    // -h as df -h, rounded up.
    Outcome human = Qen({"df", "-h", dir});
    EXPECT_EQ(0, human.status);
    EXPECT_EQ(0u, human.out.find("Avail QEN_GetFreeSpace\n")) << human.out;
    EXPECT_EQ("", human.err);
    FILE* df = popen(("df -h --output=avail '" + dir + "' | tail -n 1").c_str(), "r");
    ASSERT_NE(nullptr, df);
    char line[64] = {};
    ASSERT_NE(nullptr, fgets(line, sizeof(line), df));
    pclose(df);
    std::string shown = line;
    shown = shown.substr(shown.find_first_not_of(' '));
    shown = shown.substr(0, shown.find('\n'));
    EXPECT_NE(std::string::npos,
              human.out.find("\n" + std::string(5 - std::min<size_t>(5, shown.size()), ' ') +
                             shown + " "))
        << "df -h says " << shown << "; qen df -h:\n"
        << human.out;
    ASSERT_TRUE(qen_test::Unmount(dir));
  });
}

// The demo stopped by a signal removes its directory and exits as a shell reports such a job:
// 128 + the signal.
class QenDemoSignalled : public ::testing::TestWithParam<int> {};

TEST_P(QenDemoSignalled, RemovesItsFolderAndExitsWith128PlusTheSignal) {
  QEN_REQUIRE_TOOL();
  const int sig = GetParam();
  TempDir t;
  Strings store;
  std::vector<char*> argv = qen_test::QenArgv({"demo"}, &store);
  int out_pipe[2];
  ASSERT_EQ(0, pipe2(out_pipe, O_CLOEXEC));
  // One page of pipe: the demo's account (more than 4 KiB) cannot all be written until it is
  // read, so the demo is still under way when the signal comes.
  ASSERT_GE(fcntl(out_pipe[1], F_SETPIPE_SZ, 4096), 4096);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null_fd, STDERR_FILENO);
    dup2(null_fd, STDIN_FILENO);
    setenv("TMPDIR", t.path().c_str(), 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  std::string seen;
  char c = 0;
  while (seen.find("work folder: ") == std::string::npos || seen.back() != '\n') {
    ASSERT_EQ(1, read(out_pipe[0], &c, 1)) << seen;
    seen += c;
  }
  ASSERT_EQ(0, kill(pid, sig));
  // The rest of the account, so that the demo can write its last line.
  while (read(out_pipe[0], &c, 1) == 1) seen += c;
  close(out_pipe[0]);
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(ws)) << "wait status " << ws;
  EXPECT_EQ(128 + sig, WEXITSTATUS(ws));
  EXPECT_NE(std::string::npos,
            seen.find(sig == SIGTERM ? "\nTerminated; the work folder is removed.\n"
                                     : "\nInterrupted; the work folder is removed.\n"))
      << seen;
  EXPECT_TRUE(Snapshot(t.path()).empty()) << "the demo's folder is left behind";
}

INSTANTIATE_TEST_SUITE_P(Signals, QenDemoSignalled, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& row) {
                           return std::string(row.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

}  // namespace
