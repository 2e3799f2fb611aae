// The move while others write: a source saved anew, appended to, rewritten or replaced after its
// copy was read, a copy cut or made anew before its batch is finished, another process writing
// sources all through a large move, and two moves at once in opposite directions. Whatever
// happens, every byte written is whole at the source or at the destination afterwards.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Qen_utils.h"
#include "files/move.h"
#include "support/child.h"
#include "support/flush_hook.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/log_search.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/volumes.h"
#include "support/yield_hook.h"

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

// Whether the file at `path` holds exactly `content`; says how it differs, not what it holds.
::testing::AssertionResult Holds(const std::string& path, const std::string& content) {
  const std::string held = ReadFile(path);
  if (held == content) return ::testing::AssertionSuccess();
  if (held == "<missing>") return ::testing::AssertionFailure() << path << " is missing";
  size_t first = 0;
  while (first < held.size() && first < content.size() && held[first] == content[first]) ++first;
  return ::testing::AssertionFailure()
         << path << " holds " << held.size() << " bytes where " << content.size()
         << " were expected, the first " << first << " of them right";
}

// The move as recursiveMove runs it, but with every batch waiting for each copy's data before
// one flush of its volume, on any file system: that wait is where the flush hook steps in.
int FlushVolume(int fd) { return syncfs(fd); }
void MoveWaitingForEachCopy(const std::string& src, const std::string& dst) {
  qen::MoveOptions options;
  options.flush_volume = FlushVolume;
  qen::MoveTree(src.c_str(), dst.c_str(), options);
}

// Appends `more` to the file at `path`.
void Append(const std::string& path, const std::string& more) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(static_cast<ssize_t>(more.size()), write(fd, more.data(), more.size()));
  close(fd);
}

// Rewrites the file at `path` in place with `content` (no new file, no cut).
void Rewrite(const std::string& path, const std::string& content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(static_cast<ssize_t>(content.size()), pwrite(fd, content.data(), content.size(), 0));
  close(fd);
}

// Saves `content` at `path` as apps do: a new file written beside it, renamed over it.
void SaveAnew(const std::string& path, const std::string& content) {
  WriteFile(path + ".saving", content);
  ASSERT_EQ(0, rename((path + ".saving").c_str(), path.c_str())) << path;
}

constexpr size_t kFileSize = 64 << 10;

// --- a source changed after its copy, before its batch is finished --------------------------

struct SourceChange {
  const char* name;
  // Changes the source at `path` (which held `old`); returns what it holds afterwards.
  std::function<std::string(const std::string& path, const std::string& old)> apply;
};
void PrintTo(const SourceChange& c, std::ostream* os) { *os << c.name; }

const SourceChange kSourceChanges[] = {
    {"SavedAnew",
     [](const std::string& path, const std::string&) {
       SaveAnew(path, Bytes(kFileSize, 91));
       return Bytes(kFileSize, 91);
     }},
    {"AppendedTo",
     [](const std::string& path, const std::string& old) {
       Append(path, "and a line more\n");
       return old + "and a line more\n";
     }},
    {"RewrittenInPlaceAtTheSameSize",
     [](const std::string& path, const std::string&) {
       Rewrite(path, Bytes(kFileSize, 92));
       return Bytes(kFileSize, 92);
     }},
    // Made anew at the same size: the freed inode number may well be given to it again.
    {"RemovedAndMadeAnew",
     [](const std::string& path, const std::string&) {
       EXPECT_EQ(0, unlink(path.c_str()));
       WriteFile(path, Bytes(kFileSize, 93));
       return Bytes(kFileSize, 93);
     }},
    {"ReplacedByALink",
     [](const std::string& path, const std::string&) {
       EXPECT_EQ(0, unlink(path.c_str()));
       EXPECT_EQ(0, symlink("elsewhere", path.c_str()));
       return std::string("<link>");
     }},
};

class MoveSourceChanged : public ::testing::TestWithParam<SourceChange> {};

TEST_P(MoveSourceChanged, AfterItsCopyKeepsTheSource) {
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "s").c_str(), 0755));
  ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
  const std::string old = Bytes(kFileSize, 1);
  WriteFile(t / "s/victim", old);
  WriteFile(t / "s/other", Bytes(kFileSize, 2));
  std::string now;
  // Every copy of the batch is made by the first wait for a copy's data; the sources go later.
  std::function<void(int)> change = [&](int) { now = GetParam().apply(t / "s/victim", old); };
  qen_test::RunAtNextFlushWait(&change);
  LogCapture log;
  MoveWaitingForEachCopy(t / "s", t / "d");
  qen_test::RunAtNextFlushWait(nullptr);
  ASSERT_FALSE(now.empty()) << "the batch never waited for a copy";

  struct stat st;
  ASSERT_EQ(0, lstat((t / "s/victim").c_str(), &st));
  if (S_ISLNK(st.st_mode)) {
    EXPECT_EQ("<link>", now);
  } else {
    EXPECT_TRUE(Holds(t / "s/victim", now));
  }
  EXPECT_TRUE(Holds(t / "d/victim", old));
  EXPECT_FALSE(Exists(t / "s/other"));
  EXPECT_TRUE(Holds(t / "d/other", Bytes(kFileSize, 2)));
  const Strings lines = log.Messages();
  EXPECT_TRUE(HasLine(lines, KeptSource(t / "s/victim")));
  EXPECT_TRUE(LacksLine(lines, Emptied(t / "s/victim", 0)));
  EXPECT_TRUE(LacksLine(lines, Emptied(t / "s/victim", -1)));
  EXPECT_TRUE(HasLine(lines, Emptied(t / "s/other", 0)));
}

INSTANTIATE_TEST_SUITE_P(Changes, MoveSourceChanged, ::testing::ValuesIn(kSourceChanges),
                         qen_test::RowName());

// A source changed behind a FUSE view, through the volume's raw mount, after its copy: the view
// may still hold the file's old status (and name) in its caches, which must not be taken for the
// file as it is.
class MoveSourceChangedBehindAView : public ::testing::TestWithParam<SourceChange> {};

TEST_P(MoveSourceChangedBehindAView, IsKept) {
  QEN_REQUIRE_ROOT();
  if (!qen_test::HaveBindfs()) GTEST_SKIP() << "needs bindfs";
  qen_test::RunInScratchRoot([&] {
    qen_test::MediaVolume volume("1A2B-3C4D", 64, qen_test::Raw::kTmpfs,
                                 qen_test::MediaVolume::View::kBindfs);
    ASSERT_TRUE(volume.ok());
    const std::string s = volume.storage() + "/s";
    const std::string d = volume.storage() + "/d";
    ASSERT_EQ(0, mkdir(s.c_str(), 0755));
    ASSERT_EQ(0, mkdir(d.c_str(), 0755));
    const std::string old = Bytes(kFileSize, 1);
    WriteFile(s + "/victim", old);
    WriteFile(s + "/other", Bytes(kFileSize, 2));
    struct stat seen;  // the view has looked at it (and keeps what it saw)
    ASSERT_EQ(0, stat((s + "/victim").c_str(), &seen));
    std::string now;
    std::function<void(int)> change = [&](int) {
      now = GetParam().apply(volume.raw() + "/s/victim", old);
    };
    qen_test::RunAtNextFlushWait(&change);
    LogCapture log;
    MoveWaitingForEachCopy(s, d);
    qen_test::RunAtNextFlushWait(nullptr);
    ASSERT_FALSE(now.empty()) << "the batch never waited for a copy";
    struct stat st;
    ASSERT_EQ(0, lstat((volume.raw() + "/s/victim").c_str(), &st));
    if (!S_ISLNK(st.st_mode)) {
      EXPECT_TRUE(Holds(volume.raw() + "/s/victim", now));
    }
    EXPECT_TRUE(Holds(volume.raw() + "/d/victim", old));
    EXPECT_FALSE(Exists(volume.raw() + "/s/other"));
    // A file of another type behind the view's cached one leaves the view no status to give:
    // that is a removal that fails, not a source known to have changed.
    const Strings lines = log.Messages();
    if (S_ISLNK(st.st_mode) && !HasLine(lines, KeptSource(s + "/victim"))) {
      EXPECT_TRUE(HasLine(lines, qen_test::kRemoveFail)) << "nor was the source kept as changed";
    } else {
      EXPECT_TRUE(HasLine(lines, KeptSource(s + "/victim")));
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Changes, MoveSourceChangedBehindAView, ::testing::ValuesIn(kSourceChanges),
                         qen_test::RowName());

// A volume whose directories record no entry types: the move asks the file system what it listed,
// so that a link put in place of a copied file is still kept, not taken for a link it listed.
TEST(MoveSourceChangedOnAVolumeWithoutTypes, LinkInPlaceOfACopiedFileIsKept) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "vol").c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MakeExt4Image(t / "img", 16, "-O ^filetype"));
    ASSERT_TRUE(qen_test::MountImage(t / "img", t / "vol", "ext4"));
    ASSERT_EQ(0, mkdir((t / "vol/s").c_str(), 0755));
    ASSERT_EQ(0, mkdir((t / "vol/d").c_str(), 0755));
    WriteFile(t / "vol/s/victim", Bytes(kFileSize, 1));
    EXPECT_EQ(0, symlink("victim", (t / "vol/s/link").c_str()));
    std::function<void(int)> change = [&](int) {
      EXPECT_EQ(0, unlink((t / "vol/s/victim").c_str()));
      EXPECT_EQ(0, symlink("elsewhere", (t / "vol/s/victim").c_str()));
    };
    qen_test::RunAtNextFlushWait(&change);
    LogCapture log;
    MoveWaitingForEachCopy(t / "vol/s", t / "vol/d");
    qen_test::RunAtNextFlushWait(nullptr);
    struct stat st;
    EXPECT_EQ(0, lstat((t / "vol/s/victim").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(Holds(t / "vol/d/victim", Bytes(kFileSize, 1)));
    // A link that the walk listed is removed once its target's bytes are copied, as before.
    EXPECT_FALSE(Exists(t / "vol/s/link"));
    EXPECT_TRUE(HasLine(log.Messages(), KeptSource(t / "vol/s/victim")));
    EXPECT_TRUE(qen_test::Unmount(t / "vol"));
  });
}

// Appended to after the first chunk of its copy: the copy may be torn, and the source stays.
TEST(MoveSourceChangedWhileCopied, IsKept) {
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "s").c_str(), 0755));
  ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
  const std::string old = Bytes(4 * 131072, 3);
  WriteFile(t / "s/big", old);
  std::function<void()> append = [&] { Append(t / "s/big", "appended\n"); };
  qen_test::RunAtNextYield(&append);
  LogCapture log;
  recursiveMove((t / "s").c_str(), (t / "d").c_str());
  qen_test::RunAtNextYield(nullptr);
  EXPECT_TRUE(Holds(t / "s/big", old + "appended\n"));
  const Strings lines = log.Messages();
  EXPECT_TRUE(HasLine(lines, KeptSource(t / "s/big")));
  EXPECT_TRUE(LacksLine(lines, Emptied(t / "s/big", 0)));
}

// --- a copy changed before its batch is finished -----------------------------------------------

struct CopyChange {
  const char* name;
  std::function<void(const std::string& path)> apply;
};
void PrintTo(const CopyChange& c, std::ostream* os) { *os << c.name; }

const CopyChange kCopyChanges[] = {
    {"Cut", [](const std::string& path) { EXPECT_EQ(0, truncate(path.c_str(), 100)); }},
    {"RewrittenInPlace", [](const std::string& path) { Rewrite(path, Bytes(kFileSize, 95)); }},
    // Made anew at the same size: the freed inode number may well be given to it again.
    {"RemovedAndMadeAnew",
     [](const std::string& path) {
       EXPECT_EQ(0, unlink(path.c_str()));
       WriteFile(path, Bytes(kFileSize, 96));
     }},
};

class MoveCopyChanged : public ::testing::TestWithParam<CopyChange> {};

TEST_P(MoveCopyChanged, BeforeItsFlushKeepsTheSource) {
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "s").c_str(), 0755));
  ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
  const Strings names = {"f0", "f1", "f2", "f3"};
  for (size_t i = 0; i < names.size(); ++i)
    WriteFile(t / ("s/" + names[i]), Bytes(kFileSize, 10 + i));
  // At the batch's flush, every copy but the first is changed (a small copy is looked at again
  // only after that flush).
  std::set<std::string> changed;
  std::function<void(int)> change = [&](int) {
    for (size_t i = 1; i < names.size(); ++i) {
      GetParam().apply(t / ("d/" + names[i]));
      changed.insert(names[i]);
    }
  };
  qen_test::RunAtNextFlushWait(&change);
  LogCapture log;
  MoveWaitingForEachCopy(t / "s", t / "d");
  qen_test::RunAtNextFlushWait(nullptr);
  ASSERT_EQ(names.size() - 1, changed.size());
  const Strings lines = log.Messages();
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    if (changed.count(names[i]) == 0) {
      EXPECT_FALSE(Exists(t / ("s/" + names[i])));
      EXPECT_TRUE(Holds(t / ("d/" + names[i]), Bytes(kFileSize, 10 + i)));
      continue;
    }
    EXPECT_TRUE(Holds(t / ("s/" + names[i]), Bytes(kFileSize, 10 + i)));
    EXPECT_TRUE(HasLine(lines, Unflushed(t / ("d/" + names[i]), ESTALE)));
    EXPECT_TRUE(LacksLine(lines, Emptied(t / ("s/" + names[i]), 0)));
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, MoveCopyChanged, ::testing::ValuesIn(kCopyChanges),
                         qen_test::RowName());

// --- another process writing sources all through a large move ----------------------------------

// What the writer knows of each file it wrote: the content it left, whether a write of its went
// into a file that had been removed meanwhile (its name gone between the writer's open and its
// write: the move's lease keeps any source that another process has open or is opening, so that
// is a loss), and when it last saved the file anew. The writer locks a file while it writes in
// place (flock), as writers that lock do.
struct Written {
  std::string content;
  bool into_removed = false;
  int64_t saved_at = 0;  // when it was last saved anew (CLOCK_MONOTONIC, ns); 0: never
};

int64_t MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Saves anew, appends to and rewrites random sources of `dir` (files "0" .. count-1, holding
// `contents`) until `stop` reads end-of-file; then writes what it left to `report`.
void WriteSources(const std::string& dir, std::vector<Written> files, int stop,
                  const std::string& report) {
  std::mt19937 random(7);
  for (unsigned round = 0;; ++round) {
    struct pollfd p = {stop, POLLIN, 0};
    if (poll(&p, 1, 0) == 1) break;
    const size_t i = random() % files.size();
    const std::string path = dir + "/" + std::to_string(i);
    Written& file = files[i];
    switch (random() % 3) {
      case 0: {  // saved anew: made at the source again if the move took it already
        const std::string content = Bytes(kFileSize + random() % 4096, round);
        WriteFile(path + ".saving", content);
        if (rename((path + ".saving").c_str(), path.c_str()) == 0) {
          file = {content, false, MonotonicNs()};
        }
        break;
      }
      case 1:
      case 2: {  // appended to, or rewritten in place, where it is still at the source
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) break;
        if (flock(fd, LOCK_EX) != 0) {
          close(fd);
          break;
        }
        struct stat st;
        const bool append = random() % 2 == 0;
        std::string content = append ? file.content + "more" : Bytes(file.content.size(), round);
        const bool ok = fstat(fd, &st) == 0 && st.st_nlink > 0 &&
                        static_cast<size_t>(st.st_size) == file.content.size();
        const ssize_t w = !ok      ? -1
                          : append ? pwrite(fd, "more", 4, st.st_size)
                                   : pwrite(fd, content.data(), content.size(), 0);
        if (w > 0 && fstat(fd, &st) == 0) {
          file.content = std::move(content);
          file.into_removed = file.into_removed || st.st_nlink == 0;
        }
        close(fd);
        break;
      }
    }
  }
  FILE* out = fopen(report.c_str(), "w");
  for (const Written& file : files) {
    fprintf(out, "%d %lld %zu\n", file.into_removed ? 1 : 0, static_cast<long long>(file.saved_at),
            file.content.size());
    fwrite(file.content.data(), 1, file.content.size(), out);
  }
  fclose(out);
}

std::vector<Written> ReadReport(const std::string& report, size_t count) {
  std::vector<Written> files(count);
  FILE* in = fopen(report.c_str(), "r");
  if (in == nullptr) return {};
  for (Written& file : files) {
    int into_removed = 0;
    long long saved_at = 0;
    size_t size = 0;
    if (fscanf(in, "%d %lld %zu", &into_removed, &saved_at, &size) != 3 || fgetc(in) != '\n') {
      break;
    }
    file.into_removed = into_removed != 0;
    file.saved_at = saved_at;
    file.content.resize(size);
    if (size > 0 && fread(&file.content[0], 1, size, in) != size) break;
  }
  fclose(in);
  return files;
}

// Checks that every file the writer left (`files`, named "0" .. in `src`) is whole at `src` or
// at `dst` after the move logged `log`, and that no write went into a file after its removal;
// says how many sources were kept. A file saved over a name in the moment of its removal, or
// written through a descriptor opened just before, is no exception.
void ExpectEveryWriteWhole(const LogCapture& log, const std::string& src_dir,
                           const std::string& dst_dir, const std::vector<Written>& files) {
  std::set<std::string> lines;
  for (const qen_test::LogLine& line : log.Lines()) lines.insert(line.message);
  size_t kept = 0;
  size_t lost = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string src = src_dir + "/" + std::to_string(i);
    kept += lines.count(KeptSource(src));
    if (files[i].into_removed) ADD_FAILURE() << src << " was written after its removal";
    if (ReadFile(src) == files[i].content ||
        ReadFile(dst_dir + "/" + std::to_string(i)) == files[i].content) {
      continue;
    }
    if (++lost <= 5) ADD_FAILURE() << src << " is whole at neither end";
  }
  EXPECT_EQ(0u, lost) << "of " << files.size();
  std::cout << "[          ] " << kept << " sources kept as changed since their copy\n";
}

// Moves `src` into `dst` while a writer process saves anew, appends to and rewrites the files of
// `written` (their directory below `src`), then checks every file it left whole at one end.
void MoveWhileWriting(const std::string& src, const std::string& dst, const std::string& written,
                      const std::vector<Written>& files, const std::string& report) {
  int stop[2];
  ASSERT_EQ(0, pipe(stop));
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(stop[1]);
    WriteSources(written, files, stop[0], report);
    _exit(0);
  }
  close(stop[0]);
  LogCapture log;
  recursiveMove(src.c_str(), dst.c_str());
  close(stop[1]);
  int status = 0;
  ASSERT_EQ(writer, waitpid(writer, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::vector<Written> left = ReadReport(report, files.size());
  ASSERT_EQ(files.size(), left.size());
  const std::string dst_of_written = dst + written.substr(src.size());
  ExpectEveryWriteWhole(log, written, dst_of_written, left);
}

TEST(MoveWithAWriter, LosesNoByteThatWasWritten) {
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "s").c_str(), 0755));
  ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
  // Three batches' worth of files.
  constexpr size_t kCount = 2400;
  std::vector<Written> files(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    files[i].content = Bytes(kFileSize, 1000 + i);
    WriteFile(t / ("s/" + std::to_string(i)), files[i].content);
  }
  MoveWhileWriting(t / "s", t / "d", t / "s", files, t / "report");
}

// The same writer while its directory is handed over to another file system, where the destination
// has no such directory: made there and merged into, the writer's files are each whole at one end.
TEST(MoveWithAWriter, AcrossFileSystemsIntoAMissingFolderLosesNoByte) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "s").c_str(), 0755));
  ASSERT_EQ(0, mkdir((t / "s/sub").c_str(), 0755));
  ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
  constexpr size_t kCount = 2400;
  std::vector<Written> files(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    files[i].content = Bytes(kFileSize, 5000 + i);
    WriteFile(t / ("s/sub/" + std::to_string(i)), files[i].content);
  }
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MountTmpfs(t / "d", "size=256m"));
    MoveWhileWriting(t / "s", t / "d", t / "s/sub", files, t / "report");
  });
}

// --- two moves at once, in opposite directions ------------------------------------------------

TEST(MoveBothWays, AtOnceLoseNoFile) {
  constexpr int kRounds = 10;
  constexpr size_t kCount = 200;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir t;
    ASSERT_EQ(0, mkdir((t / "x").c_str(), 0755));
    ASSERT_EQ(0, mkdir((t / "y").c_str(), 0755));
    for (size_t i = 0; i < kCount; ++i) {
      WriteFile(t / ("x/" + std::to_string(i)), Bytes(kFileSize, 3 * i));
      WriteFile(t / ("y/" + std::to_string(i)), Bytes(kFileSize, 3 * i + 1));
    }
    std::thread there([&] { recursiveMove((t / "x").c_str(), (t / "y").c_str()); });
    recursiveMove((t / "y").c_str(), (t / "x").c_str());
    there.join();
    size_t lost = 0;
    for (size_t i = 0; i < kCount; ++i) {
      const std::string name = std::to_string(i);
      // Each move may overwrite the other's file of that name, as a merge does; what is left of
      // a name is one of the two files, whole, at either end or both.
      const std::string ours = Bytes(kFileSize, 3 * i);
      const std::string theirs = Bytes(kFileSize, 3 * i + 1);
      bool whole = false;
      for (const char* side : {"x", "y"}) {
        const std::string path = t / (std::string(side) + "/" + name);
        if (!Exists(path)) continue;
        const std::string content = ReadFile(path);
        EXPECT_TRUE(content == ours || content == theirs) << path << " is torn";
        whole = whole || content == ours || content == theirs;
      }
      lost += whole ? 0 : 1;
    }
    EXPECT_EQ(0u, lost) << "of " << kCount;
  }
}

}  // namespace
