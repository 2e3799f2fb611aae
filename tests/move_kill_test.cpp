// recursiveMove killed at random moments, and onto a destination that fills up: every file is
// whole at the source or at the destination, and the move finished afterwards takes the rest.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "Qen_utils.h"
#include "files/batch_finisher.h"
#include "support/child.h"
#include "support/kill_tree.h"
#include "support/name_hooks.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/volumes.h"

namespace {

using qen_test::KillTree;
using qen_test::TempDir;

// --- nothing is lost, ever --------------------------------------------------------------------

// Runs recursiveMove in a child that is killed with SIGKILL after `delay`; false when the child
// had already finished.
bool MoveKilledAfter(const std::string& src, const std::string& dst,
                     std::chrono::microseconds delay) {
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    recursiveMove(src.c_str(), dst.c_str());
    _exit(0);
  }
  std::this_thread::sleep_for(delay);
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status);
}

// Rounds of: fresh tree, a move killed at a random moment within one whole move's time, the
// check, then the move finished from where the killed one left off, and the check again.
void KillRounds(const KillTree& tree, const std::string& base, int rounds,
                const std::function<void()>& reset_destination, bool expect_all_moved) {
  const std::string src = base + "/src";
  const std::string dst = base + "/dst";
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 gen(seed);

  tree.Build(src, dst);
  const auto start = std::chrono::steady_clock::now();
  recursiveMove(src.c_str(), dst.c_str());
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  const size_t fitted = tree.Check(src, dst);
  if (expect_all_moved) {
    EXPECT_EQ(tree.files.size(), fitted);
  }

  int killed = 0;
  for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
    qen_test::RemoveAll(src);
    reset_destination();
    tree.Build(src, dst);
    std::uniform_int_distribution<long> pick(0, whole.count());
    if (MoveKilledAfter(src, dst, std::chrono::microseconds(pick(gen)))) ++killed;
    tree.Check(src, dst, KillTree::Left::kAsideNames);
    recursiveMove(src.c_str(), dst.c_str());
    const size_t now_fitted = tree.Check(src, dst);
    if (expect_all_moved) {
      EXPECT_EQ(tree.files.size(), now_fitted);
    }
  }
  printf("%d of %d rounds killed during the move (a whole move took %lld us)\n", killed, rounds,
         static_cast<long long>(whole.count()));
  EXPECT_GT(killed, 0) << "no round was killed during its move";
}

// Each kill lands at a random moment within the length of a move as last measured: a move that
// ends before its kill reports how long it took, that length is used from then on, and the round
// is run again. So the kills follow the machine's load as it changes, and the test neither misses
// its kills on a loaded machine nor depends on how long any move takes.
TEST(MoveKill, KilledAtRandomMomentsLosesNoFile) {
  TempDir t;
  const KillTree tree(280, 400000);
  const std::string src = t / "src";
  const std::string dst = t / "dst";
  constexpr int kRounds = 12;
  constexpr int kAttemptsPerRound = 50;  // a bound on the run, never reached but by a fault
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 gen(seed);
  using Micros = std::chrono::microseconds;
  auto since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - start).count();
  };

  tree.Build(src, dst);
  const auto first = std::chrono::steady_clock::now();
  recursiveMove(src.c_str(), dst.c_str());
  long long length = since(first);
  EXPECT_EQ(tree.files.size(), tree.Check(src, dst));

  int killed = 0;
  int attempts = 0;
  int remeasured = 0;
  while (killed < kRounds && attempts < kRounds * kAttemptsPerRound &&
         !::testing::Test::HasFailure()) {
    ++attempts;
    qen_test::RemoveAll(src);
    qen_test::RemoveAll(dst);
    tree.Build(src, dst);
    // The child tells how long its move took, should it end before the kill.
    int length_pipe[2];
    ASSERT_EQ(0, pipe2(length_pipe, O_CLOEXEC));
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const auto start = std::chrono::steady_clock::now();
      recursiveMove(src.c_str(), dst.c_str());
      const long long took = since(start);
      ssize_t ignored = write(length_pipe[1], &took, sizeof(took));
      (void)ignored;
      _exit(0);
    }
    close(length_pipe[1]);
    std::uniform_int_distribution<long long> pick(0, length);
    std::this_thread::sleep_for(Micros(pick(gen)));
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    long long took = 0;
    const bool reported = read(length_pipe[0], &took, sizeof(took)) == sizeof(took);
    close(length_pipe[0]);
    if (WIFSIGNALED(status) && !reported) {
      ++killed;
    } else if (reported) {
      // The move was quicker than the moment picked: take its length from now on.
      length = took;
      ++remeasured;
    }
    tree.Check(src, dst, KillTree::Left::kAsideNames);
    recursiveMove(src.c_str(), dst.c_str());
    EXPECT_EQ(tree.files.size(), tree.Check(src, dst));
  }
  printf("%d of %d attempts killed during the move, %d remeasured (last length %lld us)\n", killed,
         attempts, remeasured, length);
  EXPECT_EQ(kRounds, killed) << "moves killed during their run, in " << attempts << " attempts";
}

// Killed in the one moment in which a source is under a name of the library's own: between its
// rename aside and its unlink (the kill comes as the unlink is called, at a source picked at
// random). That name is all that is left of the source, and the next move puts it back and moves
// it: afterwards no aside name is left anywhere, and every file is at the destination. The sources
// checked after it and waiting for their own unlinks (at most the remover's depth, plus the one
// being checked) are aside too.
TEST(MoveKill, BetweenARenameAsideAndItsUnlinkLeavesNothingAsideOnceMovedAgain) {
  TempDir t;
  const KillTree tree(280, 100000);
  const std::string src = t / "src";
  const std::string dst = t / "dst";
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> pick(1, static_cast<int>(tree.files.size()));
  for (int round = 0; round < 12 && !::testing::Test::HasFailure(); ++round) {
    qen_test::RemoveAll(src);
    qen_test::RemoveAll(dst);
    tree.Build(src, dst);
    const int at = pick(gen);
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::atomic<int> unlinks{0};
      qen_test::NameAction die = [&](int, const char*) {
        if (++unlinks == at) kill(getpid(), SIGKILL);
      };
      qen_test::RunAtEachAsideUnlink(&die);
      recursiveMove(src.c_str(), dst.c_str());
      _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "the move ran to its end";
    size_t aside = 0;
    for (const auto& [path, what] : qen_test::Snapshot(src)) {
      aside += path.find(".qen-aside") != std::string::npos ? 1 : 0;
    }
    EXPECT_LE(1u, aside) << "source " << at;
    EXPECT_GE(qen::SourceRemover::kDepth + 2, aside) << "source " << at;
    tree.Check(src, dst, KillTree::Left::kAsideNames);
    recursiveMove(src.c_str(), dst.c_str());
    EXPECT_EQ(tree.files.size(), tree.Check(src, dst));
  }
}

TEST(MoveKill, DestinationThatFillsUpKeepsWhatDidNotFitAtTheSource) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  const KillTree tree(200, 200000);
  ASSERT_EQ(0, mkdir((t / "dst").c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MountTmpfs(t / "dst", "size=3m"));
    KillRounds(
        tree, t.path(), 8,
        [&] {
          EXPECT_TRUE(qen_test::Unmount(t / "dst"));
          EXPECT_TRUE(qen_test::MountTmpfs(t / "dst", "size=3m"));
        },
        false);
    EXPECT_LT(tree.Check(t / "src", t / "dst"), tree.files.size()) << "the volume never filled up";
    EXPECT_TRUE(qen_test::Unmount(t / "dst"));
  });
}

}  // namespace
