// The qen command-line tool, run as a separate program: exit statuses, usage errors, what each
// subcommand prints, the demo, and a Ctrl-C in a pseudo-terminal during a long copy.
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

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace {

using qen_test::Exists;
using qen_test::IsDir;
using qen_test::MakeTree;
using qen_test::ReadFile;
using qen_test::Snapshot;
using qen_test::TempDir;
using Strings = std::vector<std::string>;

// The tool is built beside the tests: <build>/tests/qen_tool_test, <build>/tools/qen/qen.
std::string QenPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "qen";
  std::string path(self, static_cast<size_t>(n));
  path = path.substr(0, path.rfind('/'));
  path = path.substr(0, path.rfind('/'));
  return path + "/tools/qen/qen";
}

#define QEN_REQUIRE_TOOL()                                                              \
  do {                                                                                  \
    if (access(QenPath().c_str(), X_OK) != 0)                                           \
      GTEST_SKIP() << "the qen tool is not built (QEN_BUILD_TOOLS=OFF): " << QenPath(); \
  } while (0)

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// What runs before the tool's own path: the emulator of a cross build (qen.launcher beside the
// tool, one argument a line), or nothing.
const Strings& Launcher() {
  static const Strings launcher = [] {
    Strings words;
    std::string text = ReadFile(QenPath() + ".launcher");
    if (text == "<missing>") return words;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      if (end > start) words.push_back(text.substr(start, end - start));
    }
    return words;
  }();
  return launcher;
}

// The program to exec and its arguments, for the tool with `args`. The strings live in `store`.
std::vector<char*> Argv(const Strings& args, Strings* store) {
  *store = Launcher();
  store->push_back(QenPath());
  store->insert(store->end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : *store) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return argv;
}

int ExitStatus(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Runs qen with `args`, standard output and error captured; `tmpdir` becomes $TMPDIR.
Outcome Qen(const Strings& args, const std::string& tmpdir = "") {
  Strings store;
  std::vector<char*> argv = Argv(args, &store);
  int out_pipe[2];
  int err_pipe[2];
  Outcome o;
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return o;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    if (!tmpdir.empty()) setenv("TMPDIR", tmpdir.c_str(), 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  o.status = ExitStatus(ws);
  return o;
}

size_t Lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

struct UsageCase {
  const char* name;
  Strings args;
  const char* message;  // part of the one line on stderr
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class QenUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(QenUsage, ExitsWithTwoAndOneLineNamingTheProblem) {
  QEN_REQUIRE_TOOL();
  Outcome o = Qen(GetParam().args);
  EXPECT_EQ(2, o.status);
  EXPECT_EQ(1u, Lines(o.err)) << o.err;
  EXPECT_NE(std::string::npos, o.err.find(GetParam().message)) << o.err;
  EXPECT_EQ("", o.out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QenUsage,
    ::testing::Values(
        UsageCase{"NoCommand", {}, "no command given"},
        UsageCase{"UnknownCommand", {"frobnicate"}, "unknown command 'frobnicate'"},
        UsageCase{"UnknownCommonOption", {"--frob"}, "unknown option '--frob'"},
        UsageCase{"CpOneOperand", {"cp", "only-one"}, "expected SRC and DST, got 1 operand"},
        UsageCase{"MvThreeOperands", {"mv", "a", "b", "c"}, "expected SRC and DST, got 3 operands"},
        UsageCase{"MkdirNoOperand", {"mkdir"}, "expected at least one PATH, got none"},
        UsageCase{"MirrorUnknownOption", {"mirror", "--deep", "a", "b"}, "unknown option '--deep'"},
        UsageCase{"LsUnknownOption", {"ls", "-l", "x"}, "unknown option '-l'"},
        UsageCase{"HashNoString", {"hash"}, "expected at least one STRING"},
        UsageCase{"DemoOperand", {"demo", "extra"}, "expected no operands, got 1 operand"}),
    [](const ::testing::TestParamInfo<UsageCase>& param) { return std::string(param.param.name); });

TEST(QenTool, EverySubcommandHasHelp) {
  QEN_REQUIRE_TOOL();
  for (const char* name :
       {"mkdir", "ls", "size", "df", "rm", "cp", "mv", "mirror", "hide", "hash", "demo"}) {
    Outcome o = Qen({name, "--help"});
    EXPECT_EQ(0, o.status) << name;
    EXPECT_EQ(0u, o.out.find(std::string("Usage: qen ") + name)) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("Exit status")) << name;
  }
  Outcome all = Qen({"--help"});
  EXPECT_EQ(0, all.status);
  EXPECT_NE(std::string::npos, all.out.find("mirror [--hidden] SRC DST"));
}

TEST(QenTool, HashPrintsBothHashesOfEachString) {
  QEN_REQUIRE_TOOL();
  Outcome o = Qen({"hash", "a", "abc", "", "--", "-x"});
  EXPECT_EQ(0, o.status);
  EXPECT_EQ(0u, o.out.find("0xB953496A  a\n0x612748AB  abc\n0x00000000  \n0x")) << o.out;
  Outcome elf = Qen({"hash", "--elf", "abc", "abcdefghijklmnopqrstuvwxyz"});
  EXPECT_EQ("0x00006783  abc\n0x08D1E00A  abcdefghijklmnopqrstuvwxyz\n", elf.out);
}

TEST(QenTool, HidePrintsTheHiddenName) {
  QEN_REQUIRE_TOOL();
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
  Outcome o = Qen({"df", t.path()});
  EXPECT_EQ(0, o.status);
  EXPECT_GT(strtoull(o.out.c_str(), nullptr, 10), 0u);
  EXPECT_NE(std::string::npos, o.err.find("qen-utils E ")) << "liblog's host format: " << o.err;
  EXPECT_NE(std::string::npos, o.err.find("checking freespace don = "));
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
  EXPECT_EQ(1, Qen({"mkdir", t.path() + "/" + std::string(4097, 'x')}).status);
}

TEST(QenTool, RmRemovesTreesAndFilesButNeverThroughALink) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "tree/a/b=1\ntree/c=2\nkeep/k=3\nlink->keep\nf=4\n");
  EXPECT_EQ(0, Qen({"-q", "rm", t / "tree"}).status);
  EXPECT_FALSE(Exists(t / "tree"));
  EXPECT_EQ(0, Qen({"rm", "-q", t / "link"}).status);
  EXPECT_FALSE(Exists(t / "link"));
  EXPECT_EQ("3", ReadFile(t / "keep/k"));
  MakeTree(t.path(), "link2->keep\n");
  EXPECT_EQ(0, Qen({"rm", "-q", t / "link2/"}).status) << "a final '/' still names the link";
  EXPECT_FALSE(Exists(t / "link2"));
  EXPECT_EQ("3", ReadFile(t / "keep/k"));
  EXPECT_EQ(0, Qen({"rm", t / "f"}).status);
  Outcome missing = Qen({"rm", t / "f"});
  EXPECT_EQ(1, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find("DeleteFile : remove File Fail"));
}

TEST(QenTool, CpCopiesAndFailsAsTheLibraryDoes) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "src=" + std::string(300000, 'q') + "\n");
  Outcome o = Qen({"-q", "cp", t / "src", t / "dst"});
  EXPECT_EQ(0, o.status);
  EXPECT_EQ("", o.err) << "no progress bar off a terminal";
  EXPECT_EQ(ReadFile(t / "src"), ReadFile(t / "dst"));
  Outcome missing = Qen({"cp", t / "missing", t / "dst2"});
  EXPECT_EQ(1, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find("unable to open src = "));
  EXPECT_FALSE(Exists(t / "dst2"));
}

TEST(QenTool, MvMergesOrHandsOverAndChecksWhatIsLeft) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "s/f=1\ns/sub/g=2\ns/.h=3\nd/old=0\n");
  Outcome merged = Qen({"-q", "mv", t / "s", t / "d"});
  EXPECT_EQ(0, merged.status) << merged.err;
  EXPECT_EQ((std::map<std::string, std::string>{
                {"old", "0"}, {"f", "1"}, {"sub", "<dir>"}, {"sub/g", "2"}, {".h", "3"}}),
            Snapshot(t / "d"));
  EXPECT_TRUE(Snapshot(t / "s").empty()) << "the merged source folder stays, emptied";

  MakeTree(t.path(), "s2/x=9\n");
  EXPECT_EQ(0, Qen({"mv", t / "s2", t / "new"}).status);
  EXPECT_FALSE(Exists(t / "s2")) << "a missing destination: mv(1) moves the folder whole";
  EXPECT_EQ("9", ReadFile(t / "new/x"));

  Outcome no_source = Qen({"mv", t / "missing", t / "d"});
  EXPECT_EQ(1, no_source.status);
  EXPECT_NE(std::string::npos, no_source.err.find("nothing was moved"));
  Outcome file_source = Qen({"mv", t / "d/f", t / "new"});
  EXPECT_EQ(1, file_source.status);
}

TEST(QenTool, MvReportsFilesLeftBehind) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  // A folder at the destination where the source has a file: that copy fails, the file stays.
  MakeTree(t.path(), "s/clash=1\ns/ok=2\nd/clash/\n");
  Outcome o = Qen({"mv", t / "s", t / "d"});
  EXPECT_EQ(1, o.status);
  EXPECT_NE(std::string::npos, o.err.find("1 entry was not moved")) << o.err;
  EXPECT_EQ("1", ReadFile(t / "s/clash"));
  EXPECT_EQ("2", ReadFile(t / "d/ok"));
}

TEST(QenTool, MirrorMakesFoldersWithOrWithoutHiddenOnes) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), "s/.cache/x/\ns/data/y/\ns/file=1\n");
  Outcome plain = Qen({"mirror", t / "s", t / "m"});
  EXPECT_EQ(0, plain.status);
  EXPECT_NE(std::string::npos, plain.err.find("ignore folder = .cache"));
  EXPECT_EQ((Strings{"data", "data/y"}), qen_test::Directories(t / "m"));
  EXPECT_EQ(0, Qen({"-q", "mirror", "--hidden", t / "s", t / "h"}).status);
  EXPECT_EQ((Strings{".cache", ".cache/x", "data", "data/y"}), qen_test::Directories(t / "h"));
  Outcome missing = Qen({"mirror", t / "missing", t / "z"});
  EXPECT_EQ(1, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find("not able to open : "));
  EXPECT_FALSE(Exists(t / "z"));
}

TEST(QenTool, DemoTellsEveryStepAndLeavesNothingBehind) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  Outcome o = Qen({"demo"}, t.path());
  EXPECT_EQ(0, o.status) << o.out << o.err;
  for (const char* text :
       {"1. Build a sample tree", "__ProcesRmpDir(", "recursiveMove(", "add_tempdir_toEnd(",
        "Qen_UtilsDeleteDirEx(", "every step did what it says"}) {
    EXPECT_NE(std::string::npos, o.out.find(text)) << text << " in\n" << o.out;
  }
  // The second thread cancels once the copy has written 1 MiB of 256 MiB; should the copy be
  // done before that thread looks, the account says so instead.
  if (o.out.find("a second thread set cancel = 1") != std::string::npos) {
    EXPECT_NE(std::string::npos, o.out.find("| Copy cancel : rm ")) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("big-copy.bin afterwards: gone")) << o.out;
  } else {
    EXPECT_NE(std::string::npos, o.out.find("the copy finished before")) << o.out;
  }
  EXPECT_TRUE(Snapshot(t.path()).empty()) << "the demo removes its work folder";
  Outcome quiet = Qen({"-q", "demo"}, t.path());
  EXPECT_EQ(0, quiet.status);
  EXPECT_EQ(std::string::npos, quiet.out.find("  | ")) << "-q leaves the log lines out";
}

// Reads what the pseudo-terminal shows, up to `wait`, appending to `screen`. False at its end.
bool Drain(int master, std::string* screen, int wait_ms) {
  struct pollfd p = {master, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return true;
  char buf[4096];
  ssize_t n = read(master, buf, sizeof(buf));
  if (n <= 0) return false;  // EIO once the child has closed its side
  screen->append(buf, static_cast<size_t>(n));
  return true;
}

TEST(QenTool, CtrlCInATerminalCancelsTheCopyRemovesTheDestinationAndExits130) {
  QEN_REQUIRE_TOOL();
  QEN_REQUIRE_ROOT();
  TempDir t;
  qen_test::RunInMountNamespace([&] {
    // A tmpfs of its own bounds what the copy may write, whatever happens.
    ASSERT_TRUE(qen_test::MountTmpfs(t.path(), "size=6g"));
    const std::string src = t / "large.bin";
    const std::string dst = t / "copy.bin";
    // 4 GiB without data blocks: made at once, and every byte of it is written to the copy, which
    // takes seconds; Ctrl-C comes once the first 64 MiB have arrived.
    int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, 4LL << 30));
    close(fd);

    Strings store;
    std::vector<char*> argv = Argv({"cp", src, dst}, &store);
    struct winsize ws = {};
    ws.ws_col = 100;
    ws.ws_row = 24;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    ASSERT_GE(pid, 0) << strerror(errno);
    if (pid == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
    std::string screen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat st = {};
    bool sent = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!Drain(master, &screen, 5)) break;
      if (!sent && stat(dst.c_str(), &st) == 0 && st.st_size >= (64 << 20) &&
          screen.find('%') != std::string::npos) {
        ASSERT_EQ(1, write(master, "\x03", 1));
        sent = true;
      }
    }
    int ws_status = 0;
    if (std::chrono::steady_clock::now() >= deadline) kill(pid, SIGKILL);
    while (waitpid(pid, &ws_status, 0) < 0 && errno == EINTR) {
    }
    close(master);
    EXPECT_TRUE(sent) << "the copy ended before Ctrl-C could be sent:\n" << screen;
    EXPECT_EQ(130, ExitStatus(ws_status)) << screen;
    EXPECT_FALSE(Exists(dst)) << "a cancelled copy removes its destination";
    EXPECT_TRUE(Exists(src));
    EXPECT_NE(std::string::npos, screen.find(" GiB")) << "progress shows the total: " << screen;
    EXPECT_NE(std::string::npos, screen.find("/s")) << "progress shows the rate: " << screen;
    EXPECT_NE(std::string::npos, screen.find("Copy cancel : rm " + dst)) << screen;
    EXPECT_NE(std::string::npos, screen.find("Copy cancel : Deleting dst file success")) << screen;
    EXPECT_NE(std::string::npos, screen.find("qen cp: cancelled;")) << screen;
    ASSERT_TRUE(qen_test::Unmount(t.path()));
  });
}

}  // namespace
