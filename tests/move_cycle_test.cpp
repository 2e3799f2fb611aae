// Copies of the library at once: moves that run together, each in a process of its own, around
// a cycle (two in opposite directions, three around a ring: x into y, y into z, z into x; one
// source into two destinations), and, one at a time, what keeps them apart: a destination locked
// from before its first byte, and no partial copy left under a real name. Whatever the others
// do, every file is afterwards whole at one end at least, no file anywhere holds part of one, and
// no file is under a name that no side had.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Qen_utils.h"
#include "files/move.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/log_search.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/volumes.h"
#include "support/yield_hook.h"

// A test may act on a file right after the library opened it on the test's own thread (the
// thread of the copy, or of the move's walk; the move's helper threads open files too).
using AfterOpen = std::function<void(int fd, const char* path, int flags)>;
static std::atomic<AfterOpen*> g_after_open{nullptr};
static pthread_t g_open_thread;

void ActAfterOpenHere(AfterOpen* act) {
  g_open_thread = pthread_self();
  g_after_open = act;
}

extern "C" int openat64(int dir_fd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  const int fd = static_cast<int>(syscall(SYS_openat, dir_fd, path, flags, mode));
  AfterOpen* const act = g_after_open.load();
  if (fd >= 0 && act != nullptr && pthread_equal(pthread_self(), g_open_thread)) {
    (*act)(fd, path, flags);
  }
  return fd;
}

// A test may have another opener lock the next file that is locked exclusively, just before that
// lock is asked for: as another copy would that opened a new destination between its making and
// its lock. The other opener keeps its lock until the test lets it go.
static std::atomic<bool> g_lock_first{false};
static int g_first_locker = -1;
extern "C" int flock(int fd, int operation) {
  if ((operation & LOCK_EX) != 0 && g_lock_first.exchange(false)) {
    char proc_path[32];
    snprintf(proc_path, sizeof(proc_path), "/proc/self/fd/%d", fd);
    g_first_locker =
        static_cast<int>(syscall(SYS_openat, AT_FDCWD, proc_path, O_RDONLY | O_CLOEXEC, 0));
    (void)syscall(SYS_flock, g_first_locker, LOCK_SH | LOCK_NB);
  }
  return static_cast<int>(syscall(SYS_flock, fd, operation));
}

namespace {

using qen_test::Exists;
using qen_test::HasLine;
using qen_test::KeptSource;
using qen_test::LogCapture;
using qen_test::Prop;
using qen_test::ReadFile;
using qen_test::TempDir;
using qen_test::UnableToOpen;
using qen_test::WriteFile;

using Strings = std::vector<std::string>;

// Where the sides lie: all on one tmpfs, all on one ext4 image, or spread over a tmpfs and an
// ext4 image (x and z on the tmpfs, y on the image), so that every move crosses between the two
// or has one that does.
enum class Layout { kTmpfs, kExt4, kAcross };

// Which moves run at once.
enum class Shape { kOpposite, kThreeWay, kOneIntoTwo };

struct CycleRow {
  const char* name;
  Layout layout;
  Shape shape;
  int rounds;
};
void PrintTo(const CycleRow& row, std::ostream* os) { *os << row.name; }

const CycleRow kCycles[] = {
    {"OppositeOnTmpfs", Layout::kTmpfs, Shape::kOpposite, 30},
    {"ThreeWayOnTmpfs", Layout::kTmpfs, Shape::kThreeWay, 30},
    {"OneIntoTwoOnTmpfs", Layout::kTmpfs, Shape::kOneIntoTwo, 30},
    {"OppositeOnExt4", Layout::kExt4, Shape::kOpposite, 30},
    {"ThreeWayOnExt4", Layout::kExt4, Shape::kThreeWay, 30},
    {"OneIntoTwoOnExt4", Layout::kExt4, Shape::kOneIntoTwo, 30},
    {"OppositeAcrossTwoFileSystems", Layout::kAcross, Shape::kOpposite, 30},
    {"ThreeWayAcrossTwoFileSystems", Layout::kAcross, Shape::kThreeWay, 30},
    {"OneIntoTwoAcrossTwoFileSystems", Layout::kAcross, Shape::kOneIntoTwo, 30},
};

using Move = std::pair<std::string, std::string>;  // source side, destination side

std::vector<Move> MovesOf(Shape shape) {
  switch (shape) {
    case Shape::kOpposite:
      return {{"x", "y"}, {"y", "x"}};
    case Shape::kThreeWay:
      return {{"x", "y"}, {"y", "z"}, {"z", "x"}};
    case Shape::kOneIntoTwo:
      return {{"x", "y"}, {"x", "z"}};
  }
  return {};
}

// Each side holds files of its own names, files of names that every side has (which a move may
// overwrite with the other side's file, as a merge does), and the same of both in a directory "sub"
// that every side has (merged, not handed over). x holds many files of its own, the others few:
// a move out of y or z soon reaches the files that the move into it is still writing, and
// chases it from there. Every sixteenth file spans 32 chunks, so that copies overlap.
int OwnFilesOf(const std::string& side) { return side == "x" ? 240 : 40; }
constexpr int kSharedFiles = 40;
constexpr int kSubFiles = 30;
constexpr int kLargeEvery = 16;
constexpr size_t kLargeChunks = 32;

size_t SizeOf(int i) {
  return i % kLargeEvery == 0 ? kLargeChunks * 131072 + 977 * (i % 7) : 1 + 2053 * (i % 11);
}

// `size` bytes that no other seed gives, made quickly: a round writes tens of megabytes.
std::string Content(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  uint64_t state = seed * 0x9E3779B97F4A7C15ull;
  for (size_t at = 0; at < size; at += sizeof(uint64_t)) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    memcpy(&bytes[at], &z, std::min(sizeof(z), size - at));
  }
  return bytes;
}

// Every file any side held at the start: its path below the side ("x-7", "sub/s-3") and the
// contents it had on each side that had it.
using Originals = std::map<std::string, std::vector<std::string>>;

// Fills the sides (directories to be made) for round `round` and returns what they hold; nothing
// when they cannot be made.
Originals MakeSides(const std::map<std::string, std::string>& side_dirs, int round) {
  Originals originals;
  uint64_t seed = static_cast<uint64_t>(round) * 100000u;
  for (const auto& [side, side_dir] : side_dirs) {
    // A name of its own: a lambda may not capture a structured binding before C++20.
    const std::string& dir = side_dir;
    if (mkdir(dir.c_str(), 0755) != 0 || mkdir((dir + "/sub").c_str(), 0755) != 0) {
      ADD_FAILURE() << "cannot make " << dir;
      return {};
    }
    auto add = [&](const std::string& name, int i) {
      const std::string content = Content(SizeOf(i), ++seed);
      WriteFile(dir + "/" + name, content);
      originals[name].push_back(content);
    };
    for (int i = 0; i < OwnFilesOf(side); ++i) add(side + "-" + std::to_string(i), i);
    for (int i = 0; i < kSharedFiles; ++i) add("s-" + std::to_string(i), i + 1);
    for (int i = 0; i < kSubFiles; ++i) {
      add("sub/" + side + "-" + std::to_string(i), i + 2);
      add("sub/s-" + std::to_string(i), i + 3);
    }
  }
  return originals;
}

// Runs the moves at once, each in a forked process of its own, released together; true when
// each ran to its end.
bool RunMovesAtOnce(const std::map<std::string, std::string>& side_dirs,
                    const std::vector<Move>& moves) {
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) return false;
  std::vector<pid_t> movers;
  for (const Move& move : moves) {
    const pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      close(go[1]);
      char byte;
      (void)read(go[0], &byte, 1);  // end of file: every mover is forked
      qen_test::LogCapture quiet;   // thousands of lines a round
      recursiveMove(side_dirs.at(move.first).c_str(), side_dirs.at(move.second).c_str());
      _exit(0);
    }
    movers.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  bool all = movers.size() == moves.size();
  for (const pid_t pid : movers) {
    int status = 0;
    all = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && all;
  }
  return all;
}

// What one round left, counted against what the sides held.
struct Outcome {
  int torn = 0;    // a file that holds none of the contents its name had
  int strays = 0;  // an entry under a name that no side had
  int lost = 0;    // a side's own file whole nowhere; a shared name with no file at all
  int stayed = 0;  // files of a moved side's own still (also) there: kept, or copied back
  std::vector<std::string> examples;

  void Note(int* count, const std::string& what) {
    ++*count;
    if (examples.size() < 5) examples.push_back(what);
  }
};

// Looks at every entry of the directory `rel` ("" or "sub") on every side.
void CheckFolder(const std::map<std::string, std::string>& side_dirs, const std::string& rel,
                 const Originals& originals, const std::set<std::string>& moved,
                 std::map<std::string, std::set<std::string>>* found, Outcome* outcome) {
  for (const auto& [side, dir] : side_dirs) {
    const std::string folder = rel.empty() ? dir : dir + "/" + rel;
    DIR* stream = opendir(folder.c_str());
    if (stream == nullptr) {
      outcome->Note(&outcome->lost, folder + " is gone");
      continue;
    }
    while (const struct dirent* entry = readdir(stream)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string key = rel.empty() ? name : rel + "/" + name;
      const std::string path = folder + "/" + name;
      if (key == "sub" && qen_test::IsDir(path)) continue;
      const auto original = originals.find(key);
      if (original == originals.end()) {
        outcome->Note(&outcome->strays, path + " is under a name no side had");
        continue;
      }
      const std::string content = ReadFile(path);
      bool whole = false;
      for (const std::string& had : original->second) whole = whole || content == had;
      if (!whole) {
        outcome->Note(&outcome->torn, path + " holds " + std::to_string(content.size()) +
                                          " bytes, none of its name's contents");
        continue;
      }
      (*found)[key].insert(content);
      if (moved.count(side) != 0 && name.compare(0, side.size() + 1, side + "-") == 0) {
        ++outcome->stayed;
      }
    }
    closedir(stream);
  }
}

// Looks at what the sides hold after the moves (`moved`: the sides that were moved from).
Outcome CheckSides(const std::map<std::string, std::string>& side_dirs, const Originals& originals,
                   const std::set<std::string>& moved) {
  Outcome outcome;
  std::map<std::string, std::set<std::string>> found;  // whole contents, by name
  CheckFolder(side_dirs, "", originals, moved, &found, &outcome);
  CheckFolder(side_dirs, "sub", originals, moved, &found, &outcome);
  for (const auto& [key, contents] : originals) {
    const auto seen = found.find(key);
    // A file of a name that only one side had is never overwritten: it must be whole
    // somewhere. Of a shared name, the merge may have written one side's file over another's.
    if (contents.size() == 1 ? seen == found.end() || seen->second.count(contents[0]) == 0
                             : seen == found.end()) {
      outcome.Note(&outcome.lost, key + " is whole nowhere");
    }
  }
  return outcome;
}

// Mounts the file systems of `layout` in `t` and returns the directory of each side.
std::map<std::string, std::string> MountSides(const TempDir& t, Layout layout) {
  const std::string a = t / "a";
  const std::string b = t / "b";
  EXPECT_EQ(0, mkdir(a.c_str(), 0755));
  EXPECT_EQ(0, mkdir(b.c_str(), 0755));
  if (layout == Layout::kExt4) {
    EXPECT_TRUE(qen_test::MakeExt4Image(t / "a.img", 256));
    EXPECT_TRUE(qen_test::MountImage(t / "a.img", a, "ext4"));
  } else {
    EXPECT_TRUE(qen_test::MountTmpfs(a, "size=256m"));
  }
  if (layout != Layout::kAcross) return {{"x", a + "/x"}, {"y", a + "/y"}, {"z", a + "/z"}};
  EXPECT_TRUE(qen_test::MakeExt4Image(t / "b.img", 256));
  EXPECT_TRUE(qen_test::MountImage(t / "b.img", b, "ext4"));
  return {{"x", a + "/x"}, {"y", b + "/y"}, {"z", a + "/z"}};
}

class MoveCycle : public ::testing::TestWithParam<CycleRow> {};

TEST_P(MoveCycle, LeavesEveryFileWholeAndNoneTorn) {
  QEN_REQUIRE_ROOT();
  const CycleRow& row = GetParam();
  TempDir t;
  qen_test::RunInMountNamespace([&] {
    std::map<std::string, std::string> sides = MountSides(t, row.layout);
    if (row.shape == Shape::kOpposite) sides.erase("z");
    std::set<std::string> moved;
    for (const Move& move : MovesOf(row.shape)) moved.insert(move.first);
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the volumes could not be made";
    Outcome total;
    for (int round = 0; round < row.rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // The sides live one level below the mounts, so that a round starts afresh.
      for (const auto& [side, dir] : sides) qen_test::RemoveAll(dir);
      const Originals originals = MakeSides(sides, round);
      ASSERT_FALSE(originals.empty());
      ASSERT_TRUE(RunMovesAtOnce(sides, MovesOf(row.shape)));
      const Outcome outcome = CheckSides(sides, originals, moved);
      for (const std::string& example : outcome.examples) ADD_FAILURE() << example;
      total.torn += outcome.torn;
      total.strays += outcome.strays;
      total.lost += outcome.lost;
      total.stayed += outcome.stayed;
    }
    EXPECT_EQ(0, total.torn) << "torn files over " << row.rounds << " rounds";
    EXPECT_EQ(0, total.strays) << "entries under names no side had";
    EXPECT_EQ(0, total.lost) << "files whole nowhere";
    std::cout << "[          ] " << row.rounds
              << " rounds; files of a moved side's own still (also) there: " << total.stayed
              << "\n";
    for (const auto& [side, dir] : sides) qen_test::RemoveAll(dir);
    EXPECT_TRUE(qen_test::Unmount(t / "a"));
    if (row.layout == Layout::kAcross) {
      EXPECT_TRUE(qen_test::Unmount(t / "b"));
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Cycles, MoveCycle, ::testing::ValuesIn(kCycles), qen_test::RowName());

// --- what keeps two copies apart, one case at a time ----------------------------------------

constexpr size_t kChunk = 131072;

void AppendTo(const std::string& path, const std::string& more) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(static_cast<ssize_t>(more.size()), write(fd, more.data(), more.size()));
  close(fd);
}

// Another copy that read the new file while its first copy still writes it would take part of it
// for the whole.
TEST(NewDestination, IsLockedBeforeItsFirstByte) {
  TempDir t;
  const std::string data = Content(4 * kChunk, 1);
  WriteFile(t / "s", data);
  bool named = false;
  int second = 0;
  std::function<void()> read_it = [&] {
    named = Exists(t / "d");
    int cancel = 0;
    second = Qen_UtilsCopyFile((t / "d").c_str(), (t / "e").c_str(), &cancel);
  };
  qen_test::RunAtNextYield(&read_it);  // after the first chunk
  LogCapture log;
  int cancel = 0;
  EXPECT_EQ(0, Qen_UtilsCopyFile((t / "s").c_str(), (t / "d").c_str(), &cancel));
  qen_test::RunAtNextYield(nullptr);
  EXPECT_TRUE(named);
  EXPECT_EQ(-1, second);
  EXPECT_FALSE(Exists(t / "e"));
  EXPECT_EQ(data, ReadFile(t / "d"));
  EXPECT_EQ((Strings{UnableToOpen("src", t / "d", EWOULDBLOCK), Prop(t / "e"), Prop(t / "d")}),
            log.Messages());
}

// The file that a move made for a source that changed while it was read is removed (the source
// stays, with its one line): what it holds may be part of one version and part of another.
TEST(NewDestination, OfASourceThatChangedWhileCopiedIsRemoved) {
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "s").c_str(), 0755));
  ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
  const std::string old = Content(4 * kChunk, 2);
  WriteFile(t / "s/big", old);
  std::function<void()> append = [&] { AppendTo(t / "s/big", "appended\n"); };
  qen_test::RunAtNextYield(&append);
  LogCapture log;
  recursiveMove((t / "s").c_str(), (t / "d").c_str());
  qen_test::RunAtNextYield(nullptr);
  EXPECT_EQ(old + "appended\n", ReadFile(t / "s/big"));
  EXPECT_FALSE(Exists(t / "d/big"));
  EXPECT_EQ((Strings{Prop(t / "d/big"), KeptSource(t / "s/big")}), log.Messages());
}

// A second move of the same source that copied it first removes it name first, then empties it:
// a copy that opened it before its name went, and locked it after it was emptied, would read
// nothing, and write that over a destination. It is refused before the destination is touched.
TEST(NewDestination, IsNotMadeForASourceRemovedBeforeItsLock) {
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "s").c_str(), 0755));
  ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
  WriteFile(t / "s/victim", Content(2 * kChunk, 3));
  AfterOpen remove_it = [&](int fd, const char* path, int flags) {
    if (strcmp(path, "victim") != 0 || (flags & O_ACCMODE) != O_RDONLY) return;
    g_after_open = nullptr;
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
    const int writer = open(proc_path.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(writer, 0);
    EXPECT_EQ(0, unlink((t / "s/victim").c_str()));
    EXPECT_EQ(0, ftruncate(writer, 0));
    close(writer);
  };
  ActAfterOpenHere(&remove_it);
  LogCapture log;
  recursiveMove((t / "s").c_str(), (t / "d").c_str());
  const bool removed = g_after_open == nullptr;
  g_after_open = nullptr;
  ASSERT_TRUE(removed) << "the move never opened its source";
  EXPECT_FALSE(Exists(t / "d/victim"));
  EXPECT_EQ((Strings{qen_test::SizeZero(t / "s/victim"),
                     UnableToOpen("src", t / "s/victim", ENOENT), Prop(t / "d/victim")}),
            log.Messages());
}

// A move's copy that fills the destination's volume is removed where the move made it; the
// source stays whole. (Qen_UtilsCopyFile leaves what it wrote, as its callers expect.)
TEST(NewDestination, OfAMoveThatFillsTheVolumeIsRemoved) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "s").c_str(), 0755));
  ASSERT_EQ(0, mkdir((t / "full").c_str(), 0755));
  const std::string data = Content(4 * kChunk, 4);
  WriteFile(t / "s/big", data);
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MountTmpfs(t / "full", "size=64k"));
    LogCapture log;
    recursiveMove((t / "s").c_str(), (t / "full").c_str());
    const Strings lines = log.Messages();
    EXPECT_EQ(data, ReadFile(t / "s/big"));
    EXPECT_FALSE(Exists(t / "full/big"));
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(Prop(t / "full/big"), lines[0]);
    EXPECT_EQ(0u, lines[1].rfind("Copy interrupted act = ", 0)) << lines[1];
    EXPECT_TRUE(qen_test::Unmount(t / "full"));
  });
}

// Between its making and its lock, a new file carries a mark: a copy that finds it in an empty
// source refuses it as it refuses a locked one, and makes nothing. The mark is gone once the copy
// that made the file holds its lock, and the file has the mode asked for.
TEST(NewDestination, IsMarkedUntilItsLockIsHeld) {
  TempDir t;
  const std::string data = Content(2 * kChunk, 6);
  WriteFile(t / "s", data);
  mode_t seen = 0;
  int second = 0;
  AfterOpen read_it = [&](int fd, const char*, int flags) {
    if ((flags & O_EXCL) == 0) return;
    g_after_open = nullptr;
    struct stat st;
    EXPECT_EQ(0, fstat(fd, &st));
    seen = st.st_mode;
    int cancel = 0;
    second = Qen_UtilsCopyFile((t / "d").c_str(), (t / "e").c_str(), &cancel);
  };
  ActAfterOpenHere(&read_it);
  const mode_t old_mask = umask(027);
  LogCapture log;
  int cancel = 0;
  EXPECT_EQ(0, Qen_UtilsCopyFile((t / "s").c_str(), (t / "d").c_str(), &cancel));
  umask(old_mask);
  g_after_open = nullptr;
  EXPECT_NE(0u, seen & S_ISVTX);
  EXPECT_EQ(-1, second);
  EXPECT_FALSE(Exists(t / "e"));
  EXPECT_EQ(data, ReadFile(t / "d"));
  struct stat st;
  ASSERT_EQ(0, stat((t / "d").c_str(), &st));
  EXPECT_EQ(0750u, st.st_mode & 07777);
  EXPECT_EQ((Strings{qen_test::SizeZero(t / "d"), UnableToOpen("src", t / "d", EWOULDBLOCK),
                     Prop(t / "e"), Prop(t / "d")}),
            log.Messages());
}

// A new file is reachable between its making and its lock: when another opener took a lock of it
// first, the copy removes the (still empty) file again and fails as it does on any
// locked destination, whether it is the copy's own or a move's.
TEST(NewDestination, LockedByAnotherFirstIsRemovedAndRefused) {
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "s").c_str(), 0755));
  ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
  const std::string data = Content(2 * kChunk, 5);
  WriteFile(t / "s/f", data);
  for (const bool by_move : {false, true}) {
    SCOPED_TRACE(by_move ? "move" : "copy");
    const std::string dst = t / (by_move ? "d/f" : "d/g");
    g_lock_first = true;
    LogCapture log;
    int cancel = 0;
    int result = 0;
    if (by_move) {
      recursiveMove((t / "s").c_str(), (t / "d").c_str());
    } else {
      result = Qen_UtilsCopyFile((t / "s/f").c_str(), dst.c_str(), &cancel);
    }
    g_lock_first = false;
    const bool locked_first = g_first_locker >= 0;
    if (locked_first) close(g_first_locker);
    g_first_locker = -1;
    EXPECT_TRUE(locked_first);
    EXPECT_EQ(by_move ? 0 : -1, result);
    EXPECT_FALSE(Exists(dst));
    EXPECT_EQ(data, ReadFile(t / "s/f"));
    EXPECT_EQ((Strings{UnableToOpen("dst", dst, EWOULDBLOCK), Prop(dst)}), log.Messages());
  }
}

}  // namespace
