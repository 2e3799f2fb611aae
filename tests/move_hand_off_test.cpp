// recursiveMove's hand-off of a folder missing at the destination to mv: the paths mv is given,
// a search path without mv, the caller's signal dispositions, and what the child inherits.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Qen_utils.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/recording_mv.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/volumes.h"

namespace {

using qen_test::Exists;
using qen_test::LogCapture;
using qen_test::MakeTree;
using qen_test::ReadFile;
using qen_test::RecordingMv;
using qen_test::RunForked;
using qen_test::TempDir;
using qen_test::WriteFile;

using Strings = std::vector<std::string>;

// --- the mv child ---------------------------------------------------------------------------

// Names that a shell would split, expand or take as options; each must reach mv as one path.
const char* const kAwkwardNames[] = {
    "with space", "single'quote", "double\"quote", "$HOME", "$(id)", "`id`",
    "semi;colon", "new\nline",    "-rf",           "--",    "-",     "*",
    "tab\tname"};

// The caller's own paths reach mv as they are; folders below them move by descriptor, whatever
// their names.
TEST(MoveMv, AwkwardPathsReachMvUnchangedAndAsPaths) {
  TempDir t;
  for (const char* dir : {"s", "d", "again", "into"}) ASSERT_EQ(0, mkdir((t / dir).c_str(), 0755));
  std::vector<Strings> expected_calls;
  for (const char* name : kAwkwardNames) {
    for (const char* top : {"s", "again"}) {
      ASSERT_EQ(0, mkdir((t / top + "/" + name).c_str(), 0755));
      WriteFile(t / top + "/" + name + "/inside", name);
    }
    expected_calls.push_back({"-T", "--", t / "s/" + name, t / "d/" + name});
  }
  RecordingMv mv;
  for (const char* name : kAwkwardNames) {
    recursiveMove((t / "s/" + name).c_str(), (t / "d/" + name).c_str());
  }
  // Below the caller's paths the same names move by descriptor, without mv.
  recursiveMove((t / "again").c_str(), (t / "into").c_str());
  std::vector<Strings> calls = mv.Calls();
  std::sort(calls.begin(), calls.end());
  std::sort(expected_calls.begin(), expected_calls.end());
  EXPECT_EQ(expected_calls, calls);
  for (const char* name : kAwkwardNames) {
    EXPECT_EQ(name, ReadFile(t / "d/" + name + "/inside")) << name;
    EXPECT_EQ(name, ReadFile(t / "into/" + name + "/inside")) << name;
    EXPECT_FALSE(Exists(t / "s/" + name)) << name;
    EXPECT_FALSE(Exists(t / "again/" + name)) << name;
  }
}

TEST(MoveMv, RelativePathsBeginningWithDashAreTakenAsPaths) {
  TempDir t;
  MakeTree(t / "-s x", "f=1\n");
  const std::string dst = "-d;$(touch pwned)`id`\n'\"";
  RunForked([&] {
    ASSERT_EQ(0, chdir(t.path().c_str()));
    RecordingMv mv;
    recursiveMove("-s x", dst.c_str());
    EXPECT_EQ((std::vector<Strings>{{"-T", "--", "-s x", dst}}), mv.Calls());
  });
  EXPECT_FALSE(Exists(t / "-s x"));
  EXPECT_EQ("1", ReadFile(t / dst + "/f"));
  EXPECT_FALSE(Exists(t / "pwned"));
}

TEST(MoveMv, MvNotOnSearchPathLeavesSourceInPlace) {
  TempDir t;
  TempDir empty_bin;
  MakeTree(t / "s", "f=1\n");
  RunForked([&] {
    setenv("PATH", empty_bin.path().c_str(), 1);
    LogCapture log;
    recursiveMove((t / "s").c_str(), (t / "d").c_str());
    EXPECT_TRUE(log.Messages().empty());
  });
  EXPECT_EQ("1", ReadFile(t / "s/f"));
  EXPECT_FALSE(Exists(t / "d"));
}

TEST(MoveMv, CallerIgnoringSigchldNeitherHangsNorCrashes) {
  TempDir t;
  MakeTree(t / "s", "sub/g=2\n");
  RunForked([&] {
    signal(SIGCHLD, SIG_IGN);
    // Another child of the caller's, still running: the wait is for mv alone.
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      pause();
      _exit(0);
    }
    alarm(30);
    recursiveMove((t / "s/sub").c_str(), (t / "moved").c_str());
    alarm(0);
    kill(other, SIGKILL);
    EXPECT_EQ("2", ReadFile(t / "moved/g"));
  });
}

std::atomic<int> g_interruptions{0};
void CountInterruption(int) { g_interruptions.fetch_add(1); }

// Signals keep arriving, with a handler installed without SA_RESTART, while mv runs: the wait is
// resumed after each, so the move has ended when recursiveMove returns, and no zombie is left.
TEST(MoveMv, WaitOutlastsInterruptingSignals) {
  TempDir t;
  MakeTree(t / "s", "sub/g=2\n");
  RunForked([&] {
    struct sigaction sa = {};
    sa.sa_handler = CountInterruption;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, nullptr));
    ASSERT_EQ(0, sigaction(SIGCHLD, &sa, nullptr));
    RecordingMv mv(0.5);
    const pthread_t main_thread = pthread_self();
    std::atomic<bool> done{false};
    std::thread pest([&] {
      while (!done.load()) {
        pthread_kill(main_thread, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    recursiveMove((t / "s/sub").c_str(), (t / "moved").c_str());
    const bool moved = ReadFile(t / "moved/g") == "2" && !Exists(t / "s/sub");
    done.store(true);
    pest.join();
    EXPECT_TRUE(moved) << "recursiveMove returned before mv had ended";
    EXPECT_GT(g_interruptions.load(), 0);
    int status;
    const pid_t left = waitpid(-1, &status, WNOHANG);
    const int error = errno;
    EXPECT_EQ(-1, left) << "a child was left unreaped";
    EXPECT_EQ(ECHILD, error);
  });
}

// mv is started at the third level, while the walks above it hold their directories open; none
// of those descriptors reaches it, and it starts with no signal blocked or ignored.
// A folder missing on another volume goes to mv, given paths through the two open folders (its
// descriptors 3 and 4), so that nothing swapped in on the way can redirect it: it gets those two
// and no other descriptor of the library, and every signal at its default.
TEST(MoveMv, ChildGetsOnlyItsTwoFoldersAndDefaultSignals) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  MakeTree(t / "s", "a/b/c/f=1\n");
  ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MountTmpfs(t / "d"));
    MakeTree(t / "d", "a/b/\n");
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(0, sigprocmask(SIG_BLOCK, &blocked, nullptr));
    signal(SIGINT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    {
      RecordingMv mv;
      recursiveMove((t / "s").c_str(), (t / "d").c_str());
      ASSERT_EQ((std::vector<Strings>{{"-T", "--", "/proc/self/fd/3/c", "/proc/self/fd/4/c"}}),
                mv.Calls());
      Strings library;
      const std::string fds = mv.Descriptors();
      for (size_t start = 0; start < fds.size();) {
        size_t end = fds.find('\n', start);
        if (end == std::string::npos) end = fds.size();
        const std::string target = fds.substr(start, end - start);
        if (target.compare(0, t.path().size() + 1, t.path() + "/") == 0) library.push_back(target);
        start = end + 1;
      }
      std::sort(library.begin(), library.end());
      EXPECT_EQ((Strings{t / "d/a/b", t / "s/a/b"}), library) << fds;
      // Bits of the standard signals 1 to 31; the C library keeps its own real-time ones.
      unsigned long long blk = ~0ull;
      unsigned long long ign = ~0ull;
      ASSERT_EQ(2, sscanf(mv.Signals().c_str(), "SigBlk: %llx SigIgn: %llx", &blk, &ign))
          << mv.Signals();
      EXPECT_EQ(0u, blk & 0x7fffffffull) << mv.Signals();
      EXPECT_EQ(0u, ign & 0x7fffffffull) << mv.Signals();
    }
    EXPECT_EQ("1", ReadFile(t / "d/a/b/c/f"));
    EXPECT_FALSE(Exists(t / "s/a/b/c"));
    EXPECT_TRUE(qen_test::Unmount(t / "d"));
  });
}

}  // namespace
