// recursiveMove's hand-off of a directory missing at the destination: renamed whole within one file
// system, made and merged into across file systems (and then removed where it ended up empty);
// the names that arrive, a caller's signals, and that no program is ever started for it.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Qen_utils.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/log_search.h"
#include "support/scratch_volume.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/volumes.h"

namespace {

using qen_test::Exists;
using qen_test::IsDir;
using qen_test::LogCapture;
using qen_test::MakeTree;
using qen_test::Raw;
using qen_test::ReadFile;
using qen_test::RunForked;
using qen_test::ScratchVolume;
using qen_test::Snapshot;
using qen_test::TempDir;
using qen_test::WriteFile;

using Strings = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;

// Names that a shell would split, expand or take as options; each must arrive as it was.
const char* const kAwkwardNames[] = {
    "with space", "single'quote", "double\"quote", "$HOME", "$(id)", "`id`",
    "semi;colon", "new\nline",    "-rf",           "--",    "-",     "*",
    "tab\tname"};

// The entries of `dir` other than "." and "..", sorted.
Strings Listing(const std::string& dir) {
  Strings names;
  for (const auto& [path, what] : Snapshot(dir)) {
    if (path.find('/') == std::string::npos) names.push_back(path);
  }
  return names;
}

// The caller's own paths, and the directories below them, arrive under their names, whatever they
// are: within one file system (renamed) and across two (made and merged into).
TEST(MoveHandOff, AwkwardNamesArriveUnchanged) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  for (const char* dir : {"s", "d", "again", "into", "other"}) {
    ASSERT_EQ(0, mkdir((t / dir).c_str(), 0755));
  }
  qen_test::RunInMountNamespace([&] {
    ScratchVolume other(Raw::kTmpfs, t / "other");
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(0, mkdir((t / "other/into").c_str(), 0755));
    for (const char* name : kAwkwardNames) {
      for (const char* top : {"s", "again"}) {
        MakeTree(t / top + "/" + name, std::string("inside=") + "x\n");
        WriteFile(t / top + "/" + name + "/inside", name);
      }
    }
    const Tree again = Snapshot(t / "again");
    for (const char* name : kAwkwardNames) {
      // The caller's own paths: one rename within the volume, a new directory on the other.
      recursiveMove((t / "s/" + name).c_str(), (t / "d/" + name).c_str());
      EXPECT_EQ(name, ReadFile(t / "d/" + name + "/inside")) << name;
      EXPECT_FALSE(Exists(t / "s/" + name)) << name;
      recursiveMove((t / "d/" + name).c_str(), (t / "other/" + name).c_str());
      EXPECT_EQ(name, ReadFile(t / "other/" + name + "/inside")) << name;
      EXPECT_FALSE(Exists(t / "d/" + name)) << name;
    }
    // Below the caller's paths the same names go by descriptor, on the other volume too.
    recursiveMove((t / "again").c_str(), (t / "other/into").c_str());
    EXPECT_EQ(again, Snapshot(t / "other/into"));
    EXPECT_TRUE(Listing(t / "again").empty());
    EXPECT_TRUE(Listing(t / "s").empty());
  });
}

TEST(MoveHandOff, RelativePathsBeginningWithDashAreTakenAsPaths) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  MakeTree(t / "-s x", "f=1\nsub/g=2\n");
  ASSERT_EQ(0, mkdir((t / "vol").c_str(), 0755));
  const std::string dst = "-d;$(touch pwned)`id`\n'\"";
  qen_test::RunInMountNamespace([&] {
    ScratchVolume vol(Raw::kTmpfs, t / "vol");
    ASSERT_TRUE(vol.ok());
    ASSERT_EQ(0, chdir(t.path().c_str()));
    recursiveMove("-s x", dst.c_str());
    EXPECT_FALSE(Exists(t / "-s x"));
    EXPECT_EQ("1", ReadFile(t / dst + "/f"));
    // Across file systems, from a relative path too.
    recursiveMove(dst.c_str(), ("vol/" + dst).c_str());
    EXPECT_EQ("1", ReadFile(t / "vol/" + dst + "/f"));
    EXPECT_EQ("2", ReadFile(t / "vol/" + dst + "/sub/g"));
    EXPECT_FALSE(Exists(t / dst));
  });
  EXPECT_FALSE(Exists(t / "pwned"));
}

// No program is started, so none needs to be found: with nothing on the search path the move
// goes as it does with everything there, on one volume and across two.
TEST(MoveHandOff, NeedsNoProgramOnTheSearchPath) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  TempDir empty_bin;
  MakeTree(t / "s", "f=1\nsub/g=2\n");
  ASSERT_EQ(0, mkdir((t / "vol").c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    ScratchVolume vol(Raw::kTmpfs, t / "vol");
    ASSERT_TRUE(vol.ok());
    setenv("PATH", empty_bin.path().c_str(), 1);
    LogCapture log;
    recursiveMove((t / "s").c_str(), (t / "d").c_str());
    EXPECT_TRUE(log.Messages().empty());
    EXPECT_EQ("1", ReadFile(t / "d/f"));
    EXPECT_FALSE(Exists(t / "s"));
    recursiveMove((t / "d").c_str(), (t / "vol/d").c_str());
    EXPECT_EQ("2", ReadFile(t / "vol/d/sub/g"));
    EXPECT_FALSE(Exists(t / "d"));
  });
}

TEST(MoveHandOff, CallerIgnoringSigchldNeitherHangsNorCrashes) {
  TempDir t;
  MakeTree(t / "s", "sub/g=2\n");
  RunForked([&] {
    signal(SIGCHLD, SIG_IGN);
    // Another child of the caller's, still running: the move waits for nothing of its.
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

// Signals keep arriving, with a handler installed without SA_RESTART, while a directory is merged
// into a new one on another volume: the move has ended when recursiveMove returns, and it has
// left no child process behind.
TEST(MoveHandOff, InterruptingSignalsNeitherCutItShortNorLeaveAChild) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  std::string files;
  for (int i = 0; i < 400; ++i)
    files += "sub/f" + std::to_string(i) + "=" + std::string(9000, 'a' + i % 26) + "\n";
  MakeTree(t / "s", files);
  const Tree before = Snapshot(t / "s/sub");
  ASSERT_EQ(0, mkdir((t / "vol").c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    ScratchVolume vol(Raw::kTmpfs, t / "vol");
    ASSERT_TRUE(vol.ok());
    struct sigaction sa = {};
    sa.sa_handler = CountInterruption;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, nullptr));
    ASSERT_EQ(0, sigaction(SIGCHLD, &sa, nullptr));
    const pthread_t main_thread = pthread_self();
    std::atomic<bool> done{false};
    std::thread pest([&] {
      while (!done.load()) {
        pthread_kill(main_thread, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    recursiveMove((t / "s/sub").c_str(), (t / "vol/moved").c_str());
    const Tree moved = Snapshot(t / "vol/moved");
    const bool gone = !Exists(t / "s/sub");
    done.store(true);
    pest.join();
    EXPECT_EQ(before, moved) << "recursiveMove returned before the move had ended";
    EXPECT_TRUE(gone);
    EXPECT_GT(g_interruptions.load(), 0);
    int status;
    EXPECT_EQ(-1, waitpid(-1, &status, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
  });
}

// The move across volumes, three levels below the walk's top, leaves the caller's signal mask
// and dispositions as they were, keeps no descriptor, and starts no process.
TEST(MoveHandOff, LeavesTheCallersSignalsAndDescriptorsAsTheyWere) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  MakeTree(t / "s", "a/b/c/f=1\na/b/c/deeper/g=2\n");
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
    const size_t descriptors = Listing("/proc/self/fd").size();
    recursiveMove((t / "s").c_str(), (t / "d").c_str());
    EXPECT_EQ("1", ReadFile(t / "d/a/b/c/f"));
    EXPECT_EQ("2", ReadFile(t / "d/a/b/c/deeper/g"));
    EXPECT_FALSE(Exists(t / "s/a/b/c"));
    EXPECT_TRUE(IsDir(t / "s/a/b"));
    EXPECT_EQ(descriptors, Listing("/proc/self/fd").size());
    sigset_t now;
    ASSERT_EQ(0, sigprocmask(SIG_BLOCK, nullptr, &now));
    EXPECT_TRUE(sigismember(&now, SIGUSR1) && sigismember(&now, SIGTERM) &&
                !sigismember(&now, SIGINT));
    struct sigaction sa;
    ASSERT_EQ(0, sigaction(SIGINT, nullptr, &sa));
    EXPECT_EQ(SIG_IGN, sa.sa_handler);
    int status;
    EXPECT_EQ(-1, waitpid(-1, &status, WNOHANG));
    EXPECT_TRUE(qen_test::Unmount(t / "d"));
  });
}

// --- across file systems --------------------------------------------------------------------

// Where the destination is another volume than the source (a tmpfs).
struct AcrossCase {
  const char* name;
  Raw destination;
  bool keeps_modes;  // exFAT keeps no permission bits
};

void PrintTo(const AcrossCase& c, std::ostream* os) { *os << c.name; }

class MoveAcross : public ::testing::TestWithParam<AcrossCase> {
 protected:
  // Runs `body` in a mount namespace with `t`/src on a tmpfs and `t`/dst on the row's volume.
  void Run(const TempDir& t,
           const std::function<void(const std::string&, const std::string&)>& body) {
    const AcrossCase& c = GetParam();
    if (!qen_test::CanMount(c.destination)) GTEST_SKIP() << "needs exfatprogs and exfat-fuse";
    ASSERT_EQ(0, mkdir((t / "src").c_str(), 0755));
    ASSERT_EQ(0, mkdir((t / "dst").c_str(), 0755));
    qen_test::RunInMountNamespace([&] {
      ScratchVolume src(Raw::kTmpfs, t / "src");
      ScratchVolume dst(c.destination, t / "dst");
      ASSERT_TRUE(src.ok() && dst.ok());
      body(src.dir(), dst.dir());
    });
  }
};

// A nested tree several levels deep, its hidden names and empty directories included, arrives
// whole; the source directories it emptied are gone, as after a rename; directories keep their
// permission bits.
TEST_P(MoveAcross, TreeArrivesWholeAndItsEmptiedFoldersGo) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  Run(t, [&](const std::string& src, const std::string& dst) {
    std::string files = "top=0\n.hidden=h\nempty/\nbig=" + std::string(300000, 'b') + "\n";
    std::string chain;
    for (int level = 0; level < 8; ++level) {
      chain += "l" + std::to_string(level) + "/";
      for (int i = 0; i < 5; ++i) {
        files += chain + "f" + std::to_string(i) + "=" + std::to_string(level * 10 + i) + "\n";
      }
      files += chain + "side" + std::to_string(level) + "/x=" + std::to_string(level) + "\n";
    }
    MakeTree(src + "/tree", files);
    ASSERT_EQ(0, chmod((src + "/tree/l0").c_str(), 0750));
    ASSERT_EQ(0, chmod((src + "/tree/l0/l1").c_str(), 02711));
    MakeTree(src + "/into", "tree/\nkeep=1\n");
    MakeTree(src + "/into/tree", files);
    ASSERT_EQ(0, chmod((src + "/into/tree/l0/l1").c_str(), 0700));
    const Tree before = Snapshot(src + "/tree");
    ASSERT_EQ(0, mkdir((dst + "/merged").c_str(), 0755));
    const mode_t mask = umask(022);
    LogCapture log;
    // The caller's destination missing: made and merged into, the source then removed.
    recursiveMove((src + "/tree").c_str(), (dst + "/tree").c_str());
    EXPECT_EQ(before, Snapshot(dst + "/tree"));
    EXPECT_FALSE(Exists(src + "/tree"));
    // Into an existing destination: its missing directories made there, the emptied ones removed;
    // the caller's own source stays, emptied.
    recursiveMove((src + "/into").c_str(), (dst + "/merged").c_str());
    umask(mask);
    EXPECT_EQ(before, Snapshot(dst + "/merged/tree"));
    EXPECT_EQ("1", ReadFile(dst + "/merged/keep"));
    EXPECT_EQ(Tree{}, Snapshot(src + "/into"));
    EXPECT_TRUE(IsDir(src + "/into"));
    if (GetParam().keeps_modes) {
      struct stat st;
      ASSERT_EQ(0, stat((dst + "/tree/l0").c_str(), &st));
      EXPECT_EQ(0750u, st.st_mode & 07777);
      ASSERT_EQ(0, stat((dst + "/tree/l0/l1").c_str(), &st));
      EXPECT_EQ(02711u, st.st_mode & 07777);
      ASSERT_EQ(0, stat((dst + "/merged/tree/l0/l1").c_str(), &st));
      EXPECT_EQ(0700u, st.st_mode & 07777);
    }
    EXPECT_TRUE(qen_test::LacksLineStartingWith(log.Messages(), qen_test::kUnableToOpenPrefix));
  });
}

// What the merge does not move stays in its source directory, which then stays too: a FIFO, a link
// that leads nowhere; everything else of the directory arrives (a link that leads to a file, as a
// file with its bytes).
TEST_P(MoveAcross, WhatCannotMoveStaysWithItsFolder) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  Run(t, [&](const std::string& src, const std::string& dst) {
    MakeTree(src, "outside=o\n");
    MakeTree(src + "/s", "a/f=1\na/p|\na/b/g=2\na/b/gone->nowhere\na/c/h=3\n");
    ASSERT_EQ(0, symlink((src + "/outside").c_str(), (src + "/s/a/ln").c_str()));
    LogCapture log;
    recursiveMove((src + "/s").c_str(), (dst + "/d").c_str());
    EXPECT_EQ((Tree{{"a", "<dir>"},
                    {"a/b", "<dir>"},
                    {"a/b/g", "2"},
                    {"a/c", "<dir>"},
                    {"a/c/h", "3"},
                    {"a/f", "1"},
                    {"a/ln", "o"}}),
              Snapshot(dst + "/d"));
    EXPECT_EQ(
        (Tree{{"a", "<dir>"}, {"a/b", "<dir>"}, {"a/b/gone", "-> nowhere"}, {"a/p", "<fifo>"}}),
        Snapshot(src + "/s"));
    EXPECT_EQ("o", ReadFile(src + "/outside"));
  });
}

// A source directory and a file that cannot be read (a child running unprivileged): nothing of them
// moves, and no directory is made for the directory; their readable neighbours move.
TEST_P(MoveAcross, UnreadableFolderAndFileStay) {
  QEN_REQUIRE_ROOT();
  if (!GetParam().keeps_modes) GTEST_SKIP() << "exfat-fuse serves its mounting user alone";
  TempDir t;
  Run(t, [&](const std::string& src, const std::string& dst) {
    MakeTree(src + "/s", "open/f=1\nopen/secret=2\nclosed/g=3\n");
    ASSERT_EQ(0, qen_test::Shell("chmod -R a+rwX '" + src + "' '" + dst + "'"));
    ASSERT_EQ(0, chmod((src + "/s/open/secret").c_str(), 0200));
    ASSERT_EQ(0, chmod((src + "/s/closed").c_str(), 0333));
    qen_test::RunUnprivileged([&] {
      LogCapture log;
      recursiveMove((src + "/s").c_str(), (dst + "/d").c_str());
    });
    EXPECT_EQ("1", ReadFile(dst + "/d/open/f"));
    EXPECT_FALSE(Exists(dst + "/d/open/secret"));
    EXPECT_FALSE(Exists(dst + "/d/closed"));
    ASSERT_EQ(0, chmod((src + "/s/closed").c_str(), 0755));
    ASSERT_EQ(0, chmod((src + "/s/open/secret").c_str(), 0644));
    EXPECT_EQ("2", ReadFile(src + "/s/open/secret"));
    EXPECT_EQ("3", ReadFile(src + "/s/closed/g"));
  });
}

// The caller's source is a link to a directory, and the destination is missing on another volume:
// the directory's contents are merged into the new destination, the link itself stays (as it stays
// in a merge below the top), and the directory it points to stays, emptied.
TEST_P(MoveAcross, LinkAsTheCallersSourceHasItsFolderMergedAndStays) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  Run(t, [&](const std::string& src, const std::string& dst) {
    MakeTree(src, "real/f=1\nreal/sub/g=2\nln->real\n");
    recursiveMove((src + "/ln").c_str(), (dst + "/d").c_str());
    EXPECT_EQ((Tree{{"f", "1"}, {"sub", "<dir>"}, {"sub/g", "2"}}), Snapshot(dst + "/d"));
    EXPECT_EQ((Tree{{"ln", "-> real"}, {"real", "<dir>"}}), Snapshot(src));
  });
}

INSTANTIATE_TEST_SUITE_P(Volumes, MoveAcross,
                         ::testing::Values(AcrossCase{"TmpfsToTmpfs", Raw::kTmpfs, true},
                                           AcrossCase{"TmpfsToExt4", Raw::kExt4, true},
                                           AcrossCase{"TmpfsToExfat", Raw::kExfat, false}),
                         qen_test::RowName());

// Within one file system the caller's source link is renamed itself, as mv would.
TEST(MoveHandOff, LinkAsTheCallersSourceIsRenamedWithinOneVolume) {
  TempDir t;
  MakeTree(t.path(), "real/f=1\nln->real\n");
  recursiveMove((t / "ln").c_str(), (t / "d").c_str());
  EXPECT_EQ((Tree{{"d", "-> real"}, {"real", "<dir>"}, {"real/f", "1"}}), Snapshot(t.path()));
}

}  // namespace
