// Ctrl-C at a terminal, or SIGINT, while qen copies or moves: a cancelled copy removes its
// destination, and a stopped move loses nothing and is finished by the same command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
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

using qen_test::Drain;
using qen_test::Exists;
using qen_test::ExitStatus;
using qen_test::InTerminal;
using qen_test::MakeTree;
using qen_test::Outcome;
using qen_test::Qen;
using qen_test::ReadFile;
using qen_test::RunOptions;
using qen_test::Snapshot;
using qen_test::StartQen;
using qen_test::Strings;
using qen_test::TempDir;
using qen_test::TerminalOutcome;
using qen_test::WaitStatus;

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
    ASSERT_NO_FATAL_FAILURE(qen_test::WriteSparseFile(src, off_t{4} << 30));

    const TerminalOutcome o =
        InTerminal({"--log", "cp", src, dst}, RunOptions(), 100, [&](const std::string& shown) {
          struct stat st = {};
          return stat(dst.c_str(), &st) == 0 && st.st_size >= (64 << 20) &&
                 shown.find('%') != std::string::npos;
        });
    const std::string& screen = o.screen;
    const bool sent = o.interrupted;
    const int status = o.status;
    EXPECT_TRUE(sent) << "the copy ended before Ctrl-C could be sent:\n" << screen;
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
    std::map<std::string, std::string> small;
    for (int i = 0; i < 20; ++i) {
      std::string name = "small-" + std::to_string(i);
      small[name] = "content of " + name;
      qen_test::WriteFile(t / "src/" + name, small[name]);
    }
    const std::string big = t / "src/big.bin";
    const std::string big_copy = t / "dst/big.bin";
    ASSERT_NO_FATAL_FAILURE(qen_test::WriteSparseFile(big, c.big));
    auto copy_under_way = [&big_copy] {
      struct stat st;
      return stat(big_copy.c_str(), &st) == 0 && st.st_size >= (64 << 20);
    };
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
      int err_pipe[2];
      ASSERT_EQ(0, pipe2(err_pipe, O_CLOEXEC));
      pid_t pid = StartQen(command, RunOptions(), -1, err_pipe[1]);
      ASSERT_GE(pid, 0);
      close(err_pipe[1]);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (std::chrono::steady_clock::now() < deadline && !sent) {
        int ws = 0;
        if (waitpid(pid, &ws, WNOHANG) == pid) {
          status = ExitStatus(ws);
          pid = -1;
          break;
        }
        if (copy_under_way()) sent = kill(pid, SIGINT) == 0;
        struct pollfd p = {err_pipe[0], POLLIN, 0};
        poll(&p, 1, 5);
        if (p.revents != 0) Drain(err_pipe[0], &said, 0);
      }
      while (Drain(err_pipe[0], &said, 1000)) {
      }
      close(err_pipe[0]);
      if (pid > 0) status = ExitStatus(WaitStatus(pid));
    }
    ASSERT_TRUE(sent) << "the move ended before the signal could be sent:\n" << said;
    EXPECT_EQ(130, status) << said;

    // Every file whole at one place at least; the count told is that of the files moved.
    int moved = 0;
    for (const auto& f : small) {
      std::string at_source = ReadFile(t / "src/" + f.first);
      std::string at_destination = ReadFile(t / "dst/" + f.first);
      EXPECT_TRUE(at_source == f.second || at_destination == f.second) << f.first;
      moved += at_source == "<missing>" && at_destination == f.second;
    }
    struct stat st;
    ASSERT_EQ(0, stat(big.c_str(), &st)) << "the file being copied stays at the source";
    EXPECT_EQ(c.big, st.st_size);
    const std::string message = "qen mv: stopped after " + std::to_string(moved) +
                                (moved == 1 ? " file" : " files") +
                                "; the rest are still at the source; the same command finishes "
                                "the move";
    EXPECT_NE(std::string::npos, said.find(message)) << said;

    Outcome again = Qen({"-q", "mv", t / "src", t / "dst"});
    EXPECT_EQ(0, again.status) << again.err;
    for (const auto& f : small) EXPECT_EQ(f.second, ReadFile(t / "dst/" + f.first)) << f.first;
    ASSERT_EQ(0, stat(big_copy.c_str(), &st));
    EXPECT_EQ(c.big, st.st_size);
    EXPECT_TRUE(Snapshot(t / "src").empty());
    ASSERT_TRUE(qen_test::Unmount(t.path()));
  });
}

const MoveInterruptCase kInterrupts[] = {
    {"CtrlCAtATerminal", true, off_t{4} << 30, 100},
    {"CtrlCAtATerminalOf20Columns", true, off_t{4} << 30, 20},
    {"SigintWithoutATerminal", false, off_t{512} << 20, 100},
};

INSTANTIATE_TEST_SUITE_P(Cases, QenMoveInterrupt, ::testing::ValuesIn(kInterrupts),
                         qen_test::RowName());

}  // namespace
