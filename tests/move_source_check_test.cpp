// The move's last look before a source goes: the copy looked at again after the flush, the
// kernel asked (what another process wrote, whatever the clock shows; who has the file open,
// mapped or locked), the move's own removals of other names of a file not taken for another's
// change, and no source kept when no other process is there.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "Qen_utils.h"
#include "files/move.h"
#include "support/child.h"
#include "support/flush_hook.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/log_search.h"
#include "support/power_cut_fs.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/volumes.h"

namespace {

using qen_test::Bytes;
using qen_test::Emptied;
using qen_test::Exists;
using qen_test::HasLine;
using qen_test::KeptSource;
using qen_test::LacksLine;
using qen_test::LogCapture;
using qen_test::ReadFile;
using qen_test::TempDir;
using qen_test::Unflushed;
using qen_test::WriteFile;

using Strings = std::vector<std::string>;

constexpr size_t kFileSize = 64 << 10;

// How many lines of `lines` say that a source was kept.
size_t KeptCount(const Strings& lines) {
  size_t count = 0;
  for (const std::string& line : lines) {
    count += line.compare(0, strlen("Move : src = "), "Move : src = ") == 0 &&
             line.find(" changed since it was copied, kept") != std::string::npos;
  }
  return count;
}

// The file systems a source directory is tried on, each mounted on `dir` in a mount namespace.
struct Volume {
  const char* name;
  std::function<bool(const TempDir& t, const std::string& dir)> mount;
};
void PrintTo(const Volume& v, std::ostream* os) { *os << v.name; }

const Volume kVolumes[] = {
    {"Tmpfs",
     [](const TempDir&, const std::string& dir) { return qen_test::MountTmpfs(dir, "size=256m"); }},
    {"Ext4",
     [](const TempDir& t, const std::string& dir) {
       return qen_test::MakeExt4Image(t / "img", 256) &&
              qen_test::MountImage(t / "img", dir, "ext4");
     }},
};

// Runs `body` with a fresh volume of kind `volume` mounted on `t`/vol.
void OnVolume(const TempDir& t, const Volume& volume,
              const std::function<void(const std::string&)>& body) {
  ASSERT_EQ(0, mkdir((t / "vol").c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(volume.mount(t, t / "vol"));
    body(t / "vol");
    EXPECT_TRUE(qen_test::Unmount(t / "vol"));
  });
}

// The move as recursiveMove runs it, but with every batch waiting for each copy's data before
// one flush of its volume, on any file system (that wait is where the flush hook steps in), and
// with `during` run in the flush itself, after every copy was checked.
std::function<void()>* g_during_flush = nullptr;
int FlushVolume(int fd) {
  if (g_during_flush != nullptr) (*g_during_flush)();
  return syncfs(fd);
}
void MoveWaitingForEachCopy(const std::string& src, const std::string& dst,
                            std::function<void()>* during_flush = nullptr) {
  qen::MoveOptions options;
  options.flush_volume = FlushVolume;
  g_during_flush = during_flush;
  qen::MoveTree(src.c_str(), dst.c_str(), options);
  g_during_flush = nullptr;
}

// --- with no other process, nothing is kept --------------------------------------------------

class MoveAlone : public ::testing::TestWithParam<Volume> {};

TEST_P(MoveAlone, KeepsNoSource) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  OnVolume(t, GetParam(), [&](const std::string& vol) {
    constexpr int kFolders = 4;
    constexpr int kPerFolder = 750;
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = vol + "/s/" + std::to_string(f);
      ASSERT_EQ(0, qen_test::Shell("mkdir -p '" + folder + "' '" + vol + "/d/" + std::to_string(f) +
                                   "'"));
      for (int i = 0; i < kPerFolder; ++i) {
        WriteFile(folder + "/" + std::to_string(i), Bytes(1 + (i * 97) % 8192, i));
      }
    }
    LogCapture log;
    recursiveMove((vol + "/s").c_str(), (vol + "/d").c_str());
    const Strings lines = log.Messages();
    const size_t kept = KeptCount(lines);
    EXPECT_EQ(0u, kept) << "of " << kFolders * kPerFolder;
    std::cout << "[          ] " << kept << " of " << kFolders * kPerFolder
              << " sources kept with no other process\n";
    for (int f = 0; f < kFolders; ++f) {
      for (int i = 0; i < kPerFolder; i += 97) {
        const std::string name = std::to_string(f) + "/" + std::to_string(i);
        EXPECT_FALSE(Exists(vol + "/s/" + name));
        EXPECT_EQ(Bytes(1 + (i * 97) % 8192, i), ReadFile(vol + "/d/" + name));
      }
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Volumes, MoveAlone, ::testing::ValuesIn(kVolumes), qen_test::RowName());

// --- a copy changed during its batch's flush ------------------------------------------------

struct CopyChange {
  const char* name;
  std::function<void(const std::string& path)> apply;
};
void PrintTo(const CopyChange& c, std::ostream* os) { *os << c.name; }

const CopyChange kCopyChanges[] = {
    {"Cut", [](const std::string& path) { EXPECT_EQ(0, truncate(path.c_str(), 100)); }},
    // Made anew at the same size: the freed inode number may well be given to it again.
    {"RemovedAndMadeAnew",
     [](const std::string& path) {
       EXPECT_EQ(0, unlink(path.c_str()));
       WriteFile(path, Bytes(kFileSize, 96));
     }},
};

class MoveCopyChangedDuringTheFlush : public ::testing::TestWithParam<CopyChange> {};

TEST_P(MoveCopyChangedDuringTheFlush, KeepsItsSource) {
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "s").c_str(), 0755));
  ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
  const Strings names = {"f0", "f1", "f2", "f3"};
  for (size_t i = 0; i < names.size(); ++i) {
    WriteFile(t / ("s/" + names[i]), Bytes(kFileSize, 10 + i));
  }
  // Every copy was checked and waited for; then, in the flush, two are changed.
  std::function<void()> change = [&] {
    GetParam().apply(t / "d/f1");
    GetParam().apply(t / "d/f3");
  };
  LogCapture log;
  MoveWaitingForEachCopy(t / "s", t / "d", &change);
  const Strings lines = log.Messages();
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    if (i % 2 == 0) {
      EXPECT_FALSE(Exists(t / ("s/" + names[i])));
      EXPECT_EQ(Bytes(kFileSize, 10 + i), ReadFile(t / ("d/" + names[i])));
      continue;
    }
    EXPECT_EQ(Bytes(kFileSize, 10 + i), ReadFile(t / ("s/" + names[i])));
    EXPECT_TRUE(HasLine(lines, Unflushed(t / ("d/" + names[i]), ESTALE)));
    EXPECT_TRUE(LacksLine(lines, Emptied(t / ("s/" + names[i]), 0)));
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, MoveCopyChangedDuringTheFlush, ::testing::ValuesIn(kCopyChanges),
                         qen_test::RowName());

// --- a source changed after its copy in ways its times do not show ----------------------------

// Writes `byte` at offset 0 of `path` and gives the file back the times it had.
void RewriteKeepingTimes(const std::string& path, char byte) {
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(1, pwrite(fd, &byte, 1, 0));
  close(fd);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

struct HiddenChange {
  const char* name;
  // Changes the source at `path` (which held `old`); returns what it holds afterwards.
  std::function<std::string(const std::string& path, const std::string& old)> apply;
};
void PrintTo(const HiddenChange& c, std::ostream* os) { *os << c.name; }

std::string WriteThroughAMapping(const std::string& path, const std::string& old, bool sync) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  char* map =
      static_cast<char*>(mmap(nullptr, old.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  EXPECT_NE(MAP_FAILED, map);
  close(fd);  // the mapping alone writes, and is gone before the removal
  if (map == MAP_FAILED) return old;
  map[0] = static_cast<char>(old[0] + 1);
  if (sync) {
    EXPECT_EQ(0, msync(map, old.size(), MS_SYNC));
  }
  munmap(map, old.size());
  std::string now = old;
  now[0] = static_cast<char>(old[0] + 1);
  return now;
}

const HiddenChange kHiddenChanges[] = {
    {"RewrittenThenTimesRestored",
     [](const std::string& path, const std::string& old) {
       RewriteKeepingTimes(path, static_cast<char>(old[0] + 1));
       std::string now = old;
       now[0] = static_cast<char>(old[0] + 1);
       return now;
     }},
    {"CutAndRegrownAtTheSameSizeTimesRestored",
     [](const std::string& path, const std::string& old) {
       struct stat st;
       EXPECT_EQ(0, stat(path.c_str(), &st));
       EXPECT_EQ(0, truncate(path.c_str(), 0));
       EXPECT_EQ(0, truncate(path.c_str(), static_cast<off_t>(old.size())));
       const struct timespec times[2] = {st.st_atim, st.st_mtim};
       EXPECT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
       return std::string(old.size(), '\0');
     }},
    {"WrittenThroughASharedMapping",
     [](const std::string& path, const std::string& old) {
       return WriteThroughAMapping(path, old, false);
     }},
    {"WrittenThroughASharedMappingAndSynced",
     [](const std::string& path, const std::string& old) {
       return WriteThroughAMapping(path, old, true);
     }},
};

// Changes the source "victim" after its copy (at the batch's first wait for a copy's data), moves
// `src` into `dst`, and checks that the victim kept every byte written and "other" moved.
void ExpectHiddenChangeKept(const std::string& src, const std::string& dst,
                            const HiddenChange& change) {
  const std::string old = Bytes(kFileSize, 1);
  WriteFile(src + "/victim", old);
  WriteFile(src + "/other", Bytes(kFileSize, 2));
  std::string now;
  std::function<void(int)> apply = [&](int) { now = change.apply(src + "/victim", old); };
  qen_test::RunAtNextFlushWait(&apply);
  LogCapture log;
  MoveWaitingForEachCopy(src, dst);
  qen_test::RunAtNextFlushWait(nullptr);
  ASSERT_FALSE(now.empty()) << "the batch never waited for a copy";
  EXPECT_EQ(now, ReadFile(src + "/victim"));
  EXPECT_EQ(old, ReadFile(dst + "/victim"));
  EXPECT_FALSE(Exists(src + "/other"));
  EXPECT_TRUE(HasLine(log.Messages(), KeptSource(src + "/victim")));
}

using HiddenChangeOn = std::tuple<Volume, HiddenChange>;
class MoveSourceChangedUnseenByTheClock : public ::testing::TestWithParam<HiddenChangeOn> {};

TEST_P(MoveSourceChangedUnseenByTheClock, IsKept) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  OnVolume(t, std::get<0>(GetParam()), [&](const std::string& vol) {
    ASSERT_EQ(0, mkdir((vol + "/s").c_str(), 0755));
    ASSERT_EQ(0, mkdir((vol + "/d").c_str(), 0755));
    ExpectHiddenChangeKept(vol + "/s", vol + "/d", std::get<1>(GetParam()));
  });
}

INSTANTIATE_TEST_SUITE_P(Changes, MoveSourceChangedUnseenByTheClock,
                         ::testing::Combine(::testing::ValuesIn(kVolumes),
                                            ::testing::ValuesIn(kHiddenChanges)),
                         [](const ::testing::TestParamInfo<HiddenChangeOn>& row) {
                           return std::string(std::get<0>(row.param).name) + "_" +
                                  std::get<1>(row.param).name;
                         });

// exFAT through FUSE keeps its times in coarse slots and no change time of its own: a rewrite
// within one slot, or one whose times are put back, leaves the status as it was.
class MoveFromExfat : public ::testing::TestWithParam<HiddenChange> {};

TEST_P(MoveFromExfat, KeepsASourceChangedUnseenByTheClock) {
  QEN_REQUIRE_EXFAT();
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "vol").c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    qen_test::ExfatVolume volume(t / "img", t / "vol", 32);
    ASSERT_TRUE(volume.ok());
    ASSERT_EQ(0, mkdir((t / "vol/s").c_str(), 0755));
    ASSERT_EQ(0, mkdir((t / "vol/d").c_str(), 0755));
    ExpectHiddenChangeKept(t / "vol/s", t / "vol/d", GetParam());
  });
}

INSTANTIATE_TEST_SUITE_P(Changes, MoveFromExfat, ::testing::ValuesIn(kHiddenChanges),
                         qen_test::RowName());

// A pass-through volume that reports its times in 2 s slots, or in 10 ms slots, with the change
// time following the modification time: a same-size rewrite within one slot, or one whose times
// are put back, leaves every time as it was.
struct Slot {
  const char* name;
  long ns;
};
void PrintTo(const Slot& s, std::ostream* os) { *os << s.name; }
const Slot kSlots[] = {{"TwoSeconds", 2000000000L}, {"TenMilliseconds", 10000000L}};

const HiddenChange kSlotChanges[] = {
    {"RewrittenInOneSlot",
     [](const std::string& path, const std::string& old) {
       const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
       EXPECT_GE(fd, 0);
       std::string now = old;
       now[1] = static_cast<char>(old[1] + 1);
       EXPECT_EQ(1, pwrite(fd, &now[1], 1, 1));
       close(fd);
       return now;
     }},
    kHiddenChanges[0],
    kHiddenChanges[1],
};

using SlotChange = std::tuple<Slot, HiddenChange>;
class MoveFromAVolumeOfCoarseTimes : public ::testing::TestWithParam<SlotChange> {};

TEST_P(MoveFromAVolumeOfCoarseTimes, KeepsASourceChangedUnseenByTheClock) {
  QEN_REQUIRE_ROOT();
  if (!qen_test::RecordingFsBuilt()) GTEST_SKIP() << "built without libfuse3";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
  TempDir t;
  for (const char* dir : {"backing", "mnt"}) ASSERT_EQ(0, mkdir((t / dir).c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MountTmpfs(t / "backing"));
    {
      qen_test::RecordingFs fs(t / "backing", t / "mnt");
      ASSERT_TRUE(fs.mounted()) << fs.error();
      fs.ReportTimesIn(std::get<0>(GetParam()).ns);
      ASSERT_EQ(0, mkdir((t / "mnt/s").c_str(), 0755));
      ASSERT_EQ(0, mkdir((t / "mnt/d").c_str(), 0755));
      ExpectHiddenChangeKept(t / "mnt/s", t / "mnt/d", std::get<1>(GetParam()));
      EXPECT_TRUE(fs.Unmount());
    }
    EXPECT_TRUE(qen_test::Unmount(t / "backing"));
  });
}

INSTANTIATE_TEST_SUITE_P(Changes, MoveFromAVolumeOfCoarseTimes,
                         ::testing::Combine(::testing::ValuesIn(kSlots),
                                            ::testing::ValuesIn(kSlotChanges)),
                         [](const ::testing::TestParamInfo<SlotChange>& row) {
                           return std::string(std::get<0>(row.param).name) + "_" +
                                  std::get<1>(row.param).name;
                         });

// --- the move's own changes ------------------------------------------------------------------

// A file with nine names, in the source directory and in one below it: every name is moved, the
// move's own removal of one name (which moves the others' change time and link count) is not
// taken for another's change, nor does its removal keep the copy of another name from reading.
TEST(MoveHardLinks, EveryNameIsMoved) {
  constexpr int kRounds = 100;
  const std::string content = Bytes(kFileSize, 5);
  const Strings names = {"a", "b", "c", "d", "sub/e", "sub/f", "sub/g", "sub/h", "sub/i"};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir t;
    qen_test::MakeTree(t.path(), "s/sub/\nd/sub/\n");
    WriteFile(t / "s/a", content);
    for (size_t i = 1; i < names.size(); ++i) {
      ASSERT_EQ(0, link((t / "s/a").c_str(), (t / ("s/" + names[i])).c_str()));
    }
    LogCapture log;
    recursiveMove((t / "s").c_str(), (t / "d").c_str());
    const Strings lines = log.Messages();
    EXPECT_EQ(0u, KeptCount(lines)) << ::testing::PrintToString(lines);
    EXPECT_TRUE(qen_test::LacksLineStartingWith(lines, qen_test::kUnableToOpenPrefix));
    for (const std::string& name : names) {
      EXPECT_FALSE(Exists(t / ("s/" + name))) << name;
      EXPECT_EQ(content, ReadFile(t / ("d/" + name))) << name;
    }
    if (HasFailure()) break;
  }
}

// --- another process holding a source -------------------------------------------------------

// Starts a child that opens `path`, does `hold` with it, says so on a pipe and waits to be
// killed; returns its pid once it holds the file (or -1).
pid_t HoldInChild(const std::string& path, const std::function<bool(int fd)>& hold) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || !hold(fd) || write(ready[1], "r", 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char c;
  const bool held = child > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  return held ? child : -1;
}

struct Hold {
  const char* name;
  std::function<bool(int fd)> take;
};
void PrintTo(const Hold& h, std::ostream* os) { *os << h.name; }

bool RecordLock(int fd, int command, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return fcntl(fd, command, &lock) == 0;
}

const Hold kHolds[] = {
    {"PosixReadLock", [](int fd) { return RecordLock(fd, F_SETLK, F_RDLCK); }},
    {"PosixWriteLock", [](int fd) { return RecordLock(fd, F_SETLK, F_WRLCK); }},
    {"OfdReadLock", [](int fd) { return RecordLock(fd, F_OFD_SETLK, F_RDLCK); }},
    {"OfdWriteLock", [](int fd) { return RecordLock(fd, F_OFD_SETLK, F_WRLCK); }},
    {"Flock", [](int fd) { return flock(fd, LOCK_EX) == 0; }},
    {"OpenOnly", [](int) { return true; }},
    // The descriptor closed, the mapping alone left.
    {"MappingOnly",
     [](int fd) {
       const bool mapped = mmap(nullptr, kFileSize, PROT_READ, MAP_SHARED, fd, 0) != MAP_FAILED;
       close(fd);
       return mapped;
     }},
};

class MoveSourceHeld : public ::testing::TestWithParam<Hold> {};

TEST_P(MoveSourceHeld, ByAnotherProcessIsKept) {
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "s").c_str(), 0755));
  ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
  const std::string content = Bytes(kFileSize, 3);
  WriteFile(t / "s/held", content);
  WriteFile(t / "s/free", Bytes(kFileSize, 4));
  const pid_t holder = HoldInChild(t / "s/held", GetParam().take);
  ASSERT_GT(holder, 0);
  LogCapture log;
  recursiveMove((t / "s").c_str(), (t / "d").c_str());
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(content, ReadFile(t / "s/held"));
  EXPECT_FALSE(Exists(t / "s/free"));
  // A flock keeps even the copy from reading it, as before.
  const Strings lines = log.Messages();
  EXPECT_TRUE(HasLine(lines, strcmp(GetParam().name, "Flock") == 0
                                 ? qen_test::UnableToOpen("src", t / "s/held", EWOULDBLOCK)
                                 : KeptSource(t / "s/held")));
  EXPECT_TRUE(LacksLine(lines, Emptied(t / "s/held", 0)));
}

INSTANTIATE_TEST_SUITE_P(Holds, MoveSourceHeld, ::testing::ValuesIn(kHolds), qen_test::RowName());

// Where the move cannot start its own thread, the caller's thread finishes each batch and takes
// no lease (a break of it would be signalled to that thread): the record locks are still asked.
TEST(MoveSourceHeldFinishedOnTheCallersThread, UnderARecordLockIsKept) {
  QEN_REQUIRE_ROOT();
  for (const Hold& hold : kHolds) {
    if (strstr(hold.name, "Lock") == nullptr || strcmp(hold.name, "Flock") == 0) continue;
    SCOPED_TRACE(hold.name);
    TempDir t;
    ASSERT_EQ(0, mkdir((t / "s").c_str(), 0755));
    ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
    const std::string content = Bytes(kFileSize, 3);
    WriteFile(t / "s/held", content);
    WriteFile(t / "s/free", Bytes(kFileSize, 4));
    ASSERT_EQ(0, qen_test::Shell("chmod -R a+rwX '" + t.path() + "'"));
    const pid_t holder = HoldInChild(t / "s/held", hold.take);
    ASSERT_GT(holder, 0);
    qen_test::RunUnprivileged([&] {
      ASSERT_NO_FATAL_FAILURE(qen_test::ForbidThreads());
      LogCapture log;
      recursiveMove((t / "s").c_str(), (t / "d").c_str());
      EXPECT_EQ(content, ReadFile(t / "s/held"));
      EXPECT_FALSE(Exists(t / "s/free"));
      EXPECT_TRUE(HasLine(log.Messages(), KeptSource(t / "s/held")));
    });
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
  }
}

// A process that maps a source and reads it all through the move never faults: the file is
// kept whole under its name.
TEST(MoveSourceMapped, ReaderGetsNoSigbus) {
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "s").c_str(), 0755));
  ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
  const std::string content = Bytes(kFileSize, 6);
  WriteFile(t / "s/mapped", content);
  for (int i = 0; i < 50; ++i) WriteFile(t / ("s/" + std::to_string(i)), Bytes(4096, i));
  int ready[2];
  int stop[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(stop));
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    const int fd = open((t / "s/mapped").c_str(), O_RDONLY | O_CLOEXEC);
    const volatile char* map =
        static_cast<const volatile char*>(mmap(nullptr, kFileSize, PROT_READ, MAP_SHARED, fd, 0));
    if (map == MAP_FAILED || write(ready[1], "r", 1) != 1) _exit(2);
    fcntl(stop[0], F_SETFL, O_NONBLOCK);
    unsigned sum = 0;
    char c;
    while (read(stop[0], &c, 1) != 1) {
      for (size_t i = 0; i < kFileSize; i += 4096) sum += static_cast<unsigned char>(map[i]);
    }
    _exit(sum == 0 ? 3 : 0);
  }
  char c;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  LogCapture log;
  recursiveMove((t / "s").c_str(), (t / "d").c_str());
  ASSERT_EQ(1, write(stop[1], "s", 1));
  int status = 0;
  ASSERT_EQ(reader, waitpid(reader, &status, 0));
  EXPECT_TRUE(WIFEXITED(status)) << "the reader died by signal " << WTERMSIG(status);
  EXPECT_EQ(content, ReadFile(t / "s/mapped"));
  EXPECT_TRUE(HasLine(log.Messages(), KeptSource(t / "s/mapped")));
  EXPECT_FALSE(Exists(t / "s/0"));
  for (int fd : {ready[0], ready[1], stop[0], stop[1]}) close(fd);
}

// --- an overlay's lower layer ----------------------------------------------------------------

// Files of an overlay's lower layer are looked at without being copied up, and moved as any
// others: their removal leaves the overlay's whiteouts in the upper layer, no copies.
TEST(MoveFromAnOverlay, MovesLowerLayerFilesLeavingWhiteouts) {
  QEN_REQUIRE_ROOT();
  constexpr int kFiles = 50;
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "vol").c_str(), 0755));
  ASSERT_EQ(0, mkdir((t / "ovl").c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MountTmpfs(t / "vol", "size=64m"));
    qen_test::MakeTree(t / "vol", "lower/s/\nupper/\nwork/\n");
    for (int i = 0; i < kFiles; ++i) {
      WriteFile(t / ("vol/lower/s/" + std::to_string(i)), Bytes(kFileSize, i));
    }
    const std::string options = "lowerdir=" + t / "vol/lower" + ",upperdir=" + t / "vol/upper" +
                                ",workdir=" + t / "vol/work";
    ASSERT_EQ(0, mount("overlay", (t / "ovl").c_str(), "overlay", 0, options.c_str()))
        << strerror(errno);
    ASSERT_EQ(0, mkdir((t / "ovl/d").c_str(), 0755));
    LogCapture log;
    recursiveMove((t / "ovl/s").c_str(), (t / "ovl/d").c_str());
    const Strings lines = log.Messages();
    EXPECT_EQ(0u, KeptCount(lines));
    int whiteouts = 0;
    int copies = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = std::to_string(i);
      EXPECT_FALSE(Exists(t / ("ovl/s/" + name)));
      EXPECT_EQ(Bytes(kFileSize, i), ReadFile(t / ("ovl/d/" + name)));
      struct stat st;
      if (lstat((t / ("vol/upper/s/" + name)).c_str(), &st) != 0) continue;
      whiteouts += S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0);
      copies += S_ISREG(st.st_mode);
    }
    EXPECT_EQ(kFiles, whiteouts);
    EXPECT_EQ(0, copies);
    EXPECT_TRUE(qen_test::Unmount(t / "ovl"));
    EXPECT_TRUE(qen_test::Unmount(t / "vol"));
  });
}

}  // namespace
