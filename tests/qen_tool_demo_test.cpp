// qen demo run as a separate program: the account of every step, a work directory that is gone
// afterwards, and gone too when a reader that goes away or a terminal that closes stops it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/log_lines.h"
#include "support/qen_run.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace {

using qen_test::Outcome;
using qen_test::Qen;
using qen_test::RunOptions;
using qen_test::Snapshot;
using qen_test::StartQen;
using qen_test::TempDir;
using qen_test::WaitStatus;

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

// The demo removes its directory however it is stopped: by a reader that goes away (SIGPIPE, as in
// "qen demo | head -3") or a terminal that closes (SIGHUP), and then ends by that signal.
class QenDemoStopped : public ::testing::TestWithParam<int> {};

TEST_P(QenDemoStopped, RemovesItsFolderAndEndsByTheSignal) {
  QEN_REQUIRE_TOOL();
  const int sig = GetParam();
  TempDir t;
  int out_pipe[2];
  ASSERT_EQ(0, pipe2(out_pipe, O_CLOEXEC));
  // One page of pipe: the demo's account (more than 4 KiB) cannot all be written until it is
  // read, so the demo is still under way when the test acts below.
  ASSERT_GE(fcntl(out_pipe[1], F_SETPIPE_SZ, 4096), 4096);
  RunOptions in_t;
  in_t.tmpdir = t.path();
  pid_t pid = StartQen({"demo"}, in_t, out_pipe[1], -1);
  ASSERT_GE(pid, 0);
  close(out_pipe[1]);
  // The first lines, a few bytes at a time: the work directory is made by then.
  std::string seen;
  char c = 0;
  while (seen.find("work folder: ") == std::string::npos || seen.back() != '\n') {
    ASSERT_EQ(1, read(out_pipe[0], &c, 1)) << seen;
    seen += c;
  }
  EXPECT_FALSE(Snapshot(t.path()).empty()) << "the demo works in a folder of $TMPDIR";
  if (sig == SIGPIPE) {
    close(out_pipe[0]);  // as head does once it has its lines
  } else {
    ASSERT_EQ(0, kill(pid, sig));
  }
  const int ws = WaitStatus(pid);
  if (sig != SIGPIPE) close(out_pipe[0]);
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == sig) << "wait status " << ws;
  EXPECT_TRUE(Snapshot(t.path()).empty()) << "the demo's folder is left behind";
}

INSTANTIATE_TEST_SUITE_P(Signals, QenDemoStopped, ::testing::Values(SIGPIPE, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& row) {
                           return std::string(row.param == SIGPIPE ? "Sigpipe" : "Sighup");
                         });

}  // namespace
