// recursiveMove: a tree moved whole by mv, or merged file by file into an existing one, where a
// source file is removed only after its copy returned 0 and reached storage.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Qen_utils.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/power_cut_fs.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/volumes.h"

namespace {

using qen_test::Bytes;
using qen_test::Emptied;
using qen_test::Exists;
using qen_test::IsDir;
using qen_test::kRemoveFail;
using qen_test::LogCapture;
using qen_test::MakeTree;
using qen_test::Prop;
using qen_test::ReadFile;
using qen_test::RunForked;
using qen_test::Snapshot;
using qen_test::TempDir;
using qen_test::UnableToOpen;
using qen_test::WriteFile;

using Strings = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;

Strings WithPrefix(const Strings& lines, const std::string& prefix) {
  Strings out;
  for (const std::string& line : lines) {
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The contents of every regular file of a tree, sorted: what a move must never lose.
Strings FileContents(const Tree& tree) {
  Strings out;
  for (const auto& [path, what] : tree) {
    if (what != "<dir>" && what != "<fifo>" && what.compare(0, 3, "-> ") != 0) out.push_back(what);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string FindOnPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// An `mv` first on the search path that records each call (its arguments, the targets of the
// descriptors it was started with, its signal mask and ignored signals), optionally sleeps,
// then runs the system's mv with the same arguments. The shell reads its own status with
// builtins only: a forked grep may read it while the shell, forking, has every signal blocked.
class RecordingMv {
 public:
  explicit RecordingMv(double sleep_seconds = 0) {
    const std::string real = FindOnPath("mv");
    EXPECT_FALSE(real.empty());
    const std::string script = dir_ / "mv";
    WriteFile(
        script,
        "#!/bin/sh\n"
        "log=" +
            dir_.path() +
            "\n"
            "printf '%s\\0' \"$#\" \"$@\" >> \"$log/args\"\n"
            "for f in /proc/$$/fd/*; do readlink \"$f\"; done >> \"$log/fds\"\n"
            "while read -r line; do case $line in SigBlk:*|SigIgn:*) echo \"$line\";; esac; "
            "done < /proc/$$/status >> \"$log/signals\"\n" +
            (sleep_seconds > 0 ? "sleep " + std::to_string(sleep_seconds) + "\n" : std::string()) +
            "exec " + real + " \"$@\"\n");
    EXPECT_EQ(0, chmod(script.c_str(), 0755));
    const char* old = getenv("PATH");
    old_path_ = old != nullptr ? old : "";
    setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
  }
  ~RecordingMv() { setenv("PATH", old_path_.c_str(), 1); }

  // Each call's arguments after argv[0].
  std::vector<Strings> Calls() const {
    const std::string raw = ReadFile(dir_ / "args");
    std::vector<std::string> items;
    size_t start = 0;
    while (start < raw.size() && raw != "<missing>") {
      const size_t end = raw.find('\0', start);
      if (end == std::string::npos) break;
      items.push_back(raw.substr(start, end - start));
      start = end + 1;
    }
    std::vector<Strings> calls;
    for (size_t i = 0; i < items.size();) {
      const size_t n = strtoul(items[i].c_str(), nullptr, 10);
      calls.emplace_back(items.begin() + static_cast<long>(i) + 1,
                         items.begin() + static_cast<long>(i + 1 + n));
      i += 1 + n;
    }
    return calls;
  }
  std::string Descriptors() const { return ReadFile(dir_ / "fds"); }
  std::string Signals() const { return ReadFile(dir_ / "signals"); }

 private:
  TempDir dir_;
  std::string old_path_;
};

// --- what the caller finds afterwards -------------------------------------------------------

TEST(Move, SourceThatIsMissingOrAFileIsLeftAloneSilently) {
  TempDir t;
  WriteFile(t / "file", "bytes");
  LogCapture log;
  recursiveMove((t / "missing").c_str(), (t / "d1").c_str());
  recursiveMove((t / "file").c_str(), (t / "d2").c_str());
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_FALSE(Exists(t / "d1"));
  EXPECT_FALSE(Exists(t / "d2"));
  EXPECT_EQ("bytes", ReadFile(t / "file"));
}

TEST(Move, MissingDestinationTakesSourceWholeThroughMv) {
  TempDir t;
  MakeTree(t / "s", "f=1\nsub/g=2\n.hidden=3\nempty/\n");
  const Tree before = Snapshot(t / "s");
  RecordingMv mv;
  LogCapture log;
  recursiveMove((t / "s").c_str(), (t / "d").c_str());
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_FALSE(Exists(t / "s"));
  EXPECT_EQ(before, Snapshot(t / "d"));
  EXPECT_EQ((std::vector<Strings>{{"-T", "--", t / "s", t / "d"}}), mv.Calls());
}

TEST(Move, EmptyDestinationGetsFilesCopiedAndSubdirectoriesMovedWhole) {
  TempDir t;
  MakeTree(t / "s", "f=one\n.dot=two\nsub/g=three\nsub/deeper/h=four\n");
  ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
  const Tree before = Snapshot(t / "s");
  RecordingMv mv;
  LogCapture log;
  recursiveMove((t / "s").c_str(), (t / "d").c_str());
  EXPECT_EQ(before, Snapshot(t / "d"));
  EXPECT_TRUE(IsDir(t / "s"));
  EXPECT_TRUE(Snapshot(t / "s").empty());
  EXPECT_EQ((Strings{Emptied(t / "s/.dot", 0), Emptied(t / "s/f", 0)}),
            WithPrefix(log.Messages(), "DeleteFile"));
  // Within one volume the missing folder is renamed relative to the two open folders.
  EXPECT_TRUE(mv.Calls().empty());
}

TEST(Move, ExistingSubdirectoriesAreMergedAndStayEmptied) {
  TempDir t;
  MakeTree(t / "s", "a/x=sx\na/b/y=sy\na/b/new/z=sz\n");
  MakeTree(t / "d", "a/keep=dk\na/x=old content, longer than the new\na/b/\n");
  RecordingMv mv;
  recursiveMove((t / "s").c_str(), (t / "d").c_str());
  EXPECT_EQ((Tree{{"a", "<dir>"}, {"a/b", "<dir>"}}), Snapshot(t / "s"));
  EXPECT_EQ("dk", ReadFile(t / "d/a/keep"));
  EXPECT_EQ("sx", ReadFile(t / "d/a/x").substr(0, 2));
  EXPECT_EQ("sy", ReadFile(t / "d/a/b/y"));
  EXPECT_EQ("sz", ReadFile(t / "d/a/b/new/z"));
  EXPECT_TRUE(mv.Calls().empty());
}

TEST(Move, FileFacingADirectoryStaysAtTheSource) {
  TempDir t;
  MakeTree(t / "s", "f=keep me\n");
  MakeTree(t / "d", "f/\n");
  LogCapture log;
  recursiveMove((t / "s").c_str(), (t / "d").c_str());
  EXPECT_EQ("keep me", ReadFile(t / "s/f"));
  EXPECT_TRUE(IsDir(t / "d/f"));
  EXPECT_EQ(Strings{UnableToOpen("dst", t / "d/f", 21)},
            WithPrefix(log.Messages(), "unable to open"));
  EXPECT_TRUE(WithPrefix(log.Messages(), "DeleteFile").empty());
}

struct JoinCase {
  const char* src_suffix;
  const char* dst_suffix;
};

void PrintTo(const JoinCase& c, std::ostream* os) {
  *os << "s" << c.src_suffix << " d" << c.dst_suffix;
}

class MoveJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(MoveJoin, ChildPathsHaveOneSlash) {
  TempDir t;
  MakeTree(t / "s", "x=1\ny=2\n");
  MakeTree(t / "d", "y/\n");
  LogCapture log;
  recursiveMove((t / "s" + GetParam().src_suffix).c_str(),
                (t / "d" + GetParam().dst_suffix).c_str());
  EXPECT_EQ(Strings{Emptied(t / "s/x", 0)}, WithPrefix(log.Messages(), "DeleteFile"));
  EXPECT_EQ(Strings{UnableToOpen("dst", t / "d/y", 21)},
            WithPrefix(log.Messages(), "unable to open"));
  EXPECT_EQ("1", ReadFile(t / "d/x"));
}

INSTANTIATE_TEST_SUITE_P(Slashes, MoveJoin, ::testing::Values(JoinCase{"/", ""}, JoinCase{"", "/"}),
                         [](const auto& param_info) {
                           return "Case" + std::to_string(param_info.index);
                         });

TEST(Move, LinkInSourceArrivesAsFileAndItsTargetIsUntouched) {
  TempDir t;
  WriteFile(t / "target", "target bytes");
  ASSERT_EQ(0, mkdir((t / "s").c_str(), 0755));
  ASSERT_EQ(0, symlink((t / "target").c_str(), (t / "s/link").c_str()));
  ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
  recursiveMove((t / "s").c_str(), (t / "d").c_str());
  EXPECT_EQ((Tree{{"link", "target bytes"}}), Snapshot(t / "d"));
  EXPECT_FALSE(Exists(t / "s/link"));
  EXPECT_EQ("target bytes", ReadFile(t / "target"));
}

TEST(Move, FifoDoesNotHangTheMoveAndStays) {
  TempDir t;
  MakeTree(t / "s", "pipe|\nf=data\nsub/inner|\n");
  MakeTree(t / "d", "sub/\n");
  alarm(60);  // a move blocked on the FIFO ends the test program instead of hanging it
  recursiveMove((t / "s").c_str(), (t / "d").c_str());
  alarm(0);
  struct stat st;
  ASSERT_EQ(0, lstat((t / "s/pipe").c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(0, lstat((t / "s/sub/inner").c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ("data", ReadFile(t / "d/f"));
  EXPECT_FALSE(Exists(t / "s/f"));
}

TEST(Move, NamesOf229To255BytesMoveLikeOthers) {
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "s").c_str(), 0755));
  ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
  Tree expected;
  for (size_t length : {228u, 229u, 240u, 254u, 255u}) {
    const std::string file(length, 'f');
    const std::string merged(length, 'm');
    const std::string whole(length, 'w');
    WriteFile(t / "s/" + file, std::to_string(length));
    MakeTree(t / "s", merged + "/" + file + "=in merged\n" + whole + "/" + file + "=in whole\n");
    ASSERT_EQ(0, mkdir((t / "d/" + merged).c_str(), 0755));
    expected[file] = std::to_string(length);
    expected[merged] = "<dir>";
    expected[merged + "/" + file] = "in merged";
    expected[whole] = "<dir>";
    expected[whole + "/" + file] = "in whole";
  }
  recursiveMove((t / "s").c_str(), (t / "d").c_str());
  EXPECT_EQ(expected, Snapshot(t / "d"));
  for (const auto& [path, what] : Snapshot(t / "s")) {
    EXPECT_EQ("<dir>", what) << path << " left at the source";
  }
}

// The source of a copied file is not emptied before its name is removed: where the name cannot
// be removed (here: a folder the caller may not write) the file stays whole at both places.
TEST(Move, SourceThatCannotBeRemovedStaysWholeAtBothPlaces) {
  TempDir t;
  MakeTree(t / "s", "f=precious\n");
  ASSERT_EQ(0, chmod((t / "s/f").c_str(), 0666));
  ASSERT_EQ(0, mkdir((t / "d").c_str(), 0777));
  ASSERT_EQ(0, chmod((t / "d").c_str(), 0777));
  qen_test::RunUnprivileged([&] {
    LogCapture log;
    recursiveMove((t / "s").c_str(), (t / "d").c_str());
    EXPECT_EQ((Strings{kRemoveFail, Emptied(t / "s/f", -1)}),
              WithPrefix(log.Messages(), "DeleteFile"));
  });
  EXPECT_EQ("precious", ReadFile(t / "s/f"));
  EXPECT_EQ("precious", ReadFile(t / "d/f"));
}

// --- what the destination holds ---------------------------------------------------------

// Below the caller's destination, the destination tree is never followed through a link nor
// taken for a folder when it is none: what the source has there stays at the source, and
// nothing outside both trees changes. mv is never asked to take a folder that the
// destination already has in some form.
struct DestinationCase {
  const char* name;
  const char* source;       // below s
  const char* destination;  // below d; "outside" is a folder beside both
  const char* stays;        // below s: what must still be there afterwards
};

void PrintTo(const DestinationCase& c, std::ostream* os) { *os << c.name; }

class MoveDestination : public ::testing::TestWithParam<DestinationCase> {};

TEST_P(MoveDestination, LeavesWhatItCannotMergeAtTheSource) {
  const DestinationCase& c = GetParam();
  TempDir t;
  MakeTree(t / "outside", "o=outside\nsub/x=outside x\n");
  MakeTree(t / "s", c.source);
  ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
  MakeTree(t / "d", c.destination);
  const Tree outside = Snapshot(t / "outside");
  const Tree destination = Snapshot(t / "d");
  RecordingMv mv;
  recursiveMove((t / "s").c_str(), (t / "d").c_str());
  EXPECT_EQ(outside, Snapshot(t / "outside"));
  EXPECT_EQ(destination, Snapshot(t / "d"));
  EXPECT_TRUE(mv.Calls().empty());
  const Tree source = Snapshot(t / "s");
  EXPECT_EQ(1u, source.count(c.stays)) << c.stays;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MoveDestination,
    ::testing::Values(
        DestinationCase{"FileNameIsLinkToOutsideFile", "f=src\n", "f->../outside/o\n", "f"},
        DestinationCase{"FileNameIsDanglingLink", "f=src\n", "f->../outside/none\n", "f"},
        DestinationCase{"FolderNameIsLinkToOutsideFolder", "sub/x=src x\nsub/y=src y\n",
                        "sub->../outside/sub\n", "sub/x"},
        DestinationCase{"FolderNameIsDanglingLink", "sub/x=src\n", "sub->../outside/none\n",
                        "sub/x"},
        DestinationCase{"FolderNameIsFile", "sub/x=src\n", "sub=a file\n", "sub/x"},
        DestinationCase{"FolderNameIsFifo", "sub/x=src\n", "sub|\n", "sub/x"},
        DestinationCase{"FileNameIsFifo", "f=src\n", "f|\n", "f"},
        DestinationCase{"FileNameIsLinkToDevNull", "f=src\n", "f->/dev/null\n", "f"},
        DestinationCase{"DeeperFolderIsLink", "a/b/x=src\n", "a/b->../../outside/sub\n", "a/b/x"}),
    qen_test::RowName());

// Only regular files are copied: a device node in the source (here one that reads as endless
// zeros) is neither copied, which would fill the volume, nor removed; nor is a FIFO. Device
// nodes work only on a file system of the test's own (no nodev).
TEST(Move, DeviceNodeAndFifoInTheSourceStayAndAreNotCopied) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "vol").c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MountTmpfs(t / "vol", "size=1m"));
    MakeTree(t / "vol/s", "f=file\np|\n");
    ASSERT_EQ(0, mknod((t / "vol/s/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)));
    ASSERT_EQ(0, mkdir((t / "vol/d").c_str(), 0755));
    LogCapture log;
    recursiveMove((t / "vol/s").c_str(), (t / "vol/d").c_str());
    struct stat st;
    ASSERT_EQ(0, lstat((t / "vol/s/zero").c_str(), &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(0, lstat((t / "vol/s/p").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(Exists(t / "vol/s/f"));
    EXPECT_EQ((Tree{{"f", "file"}}), Snapshot(t / "vol/d"));
    const Strings lines = log.Messages();
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(),
                            "Copy refused : src = " + t / "vol/s/zero" + " is not a regular file"));
    EXPECT_TRUE(qen_test::Unmount(t / "vol"));
  });
}

// The caller's own destination may be a link that is followed, as the caller's source may.
TEST(Move, DestinationThatIsALinkAtTheTopIsFollowed) {
  TempDir t;
  MakeTree(t.path(), "s/f=src\nreal/\nd->real\n");
  recursiveMove((t / "s").c_str(), (t / "d").c_str());
  EXPECT_EQ("src", ReadFile(t / "real/f"));
  EXPECT_FALSE(Exists(t / "s/f"));
}

// A regular file at the caller's destination is never replaced, whichever way the source is
// named (through a link, mv would rename that link over the file).
TEST(Move, RegularFileAtTheDestinationIsNeverReplaced) {
  TempDir t;
  MakeTree(t.path(), "s/f=src\nln->s\nd=precious\n");
  RecordingMv mv;
  for (const char* src : {"s", "ln"}) {
    recursiveMove((t / src).c_str(), (t / "d").c_str());
    EXPECT_EQ("precious", ReadFile(t / "d")) << src;
    EXPECT_EQ("src", ReadFile(t / "s/f")) << src;
  }
  EXPECT_TRUE(mv.Calls().empty());
}

// A destination folder that the caller may not open is there all the same: handing the source
// folder to mv would move it inside, one level too deep.
TEST(Move, DestinationFolderThatCannotBeOpenedIsNotHandedToMv) {
  TempDir t;
  MakeTree(t / "s", "sub/x=src\nf=moved\n");
  MakeTree(t / "d", "sub/\n");
  ASSERT_EQ(0, qen_test::Shell("chmod -R a+rwX '" + t.path() + "'"));
  ASSERT_EQ(0, chmod((t / "d/sub").c_str(), 0333));  // write and search, no read
  qen_test::RunUnprivileged([&] { recursiveMove((t / "s").c_str(), (t / "d").c_str()); });
  ASSERT_EQ(0, chmod((t / "d/sub").c_str(), 0755));
  EXPECT_EQ("src", ReadFile(t / "s/sub/x"));
  EXPECT_FALSE(Exists(t / "d/sub/sub"));
  EXPECT_EQ("moved", ReadFile(t / "d/f"));
}

// With descriptors running out, a destination folder that exists but cannot be opened stays
// as it is: nothing is nested one level too deep, and every file is whole at one place.
TEST(Move, DescriptorsRunningOutNestNothingAndLoseNothing) {
  TempDir t;
  std::string chain;
  std::string files;
  for (int level = 0; level < 12; ++level) {
    chain += "l" + std::to_string(level) + "/";
    files += chain + "f=" + std::to_string(level) + "\n";
  }
  MakeTree(t / "s", files);
  MakeTree(t / "d", chain + "\n");
  const Strings contents = FileContents(Snapshot(t / "s"));
  const std::vector<std::string> folders = qen_test::Directories(t / "d");
  // Room for a few levels only (each holds its source stream and its destination folder).
  RunForked(qen_test::SpareDescriptors(9), [&] {
    LogCapture log;
    recursiveMove((t / "s").c_str(), (t / "d").c_str());
  });
  EXPECT_EQ(folders, qen_test::Directories(t / "d"));
  Strings after = FileContents(Snapshot(t / "s"));
  const Strings at_destination = FileContents(Snapshot(t / "d"));
  after.insert(after.end(), at_destination.begin(), at_destination.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(contents, after);
  EXPECT_EQ("0", ReadFile(t / "d/l0/f"));
  EXPECT_EQ("11", ReadFile(t / "s/" + chain + "f"));
}

// Batches are finished by a thread of the move's own while it copies on. Where no thread can be
// started, the move finishes each batch itself: the same files move, with the same removals in
// the same order.
TEST(Move, WithoutAThreadEveryBatchIsFinishedInPlace) {
  QEN_REQUIRE_ROOT();  // an unprivileged child, so that a limit on threads holds
  std::string files;
  for (int d = 0; d < 3; ++d) {
    for (int f = 0; f < 40; ++f) {
      files +=
          "d" + std::to_string(d) + "/sub/f" + std::to_string(f) + "=" + std::to_string(f) + "\n";
    }
    files += "d" + std::to_string(d) + "/top=" + std::to_string(d) + "\n";
  }
  std::vector<Strings> removals;
  for (const bool threads : {true, false}) {
    TempDir t;
    MakeTree(t / "s", files);
    MakeTree(t / "d", "d0/sub/\nd1/sub/\nd2/sub/\n");
    const Tree before = Snapshot(t / "s");
    ASSERT_EQ(0, qen_test::Shell("chmod -R a+rwX '" + t.path() + "'"));
    qen_test::RunUnprivileged([&] {
      if (!threads) {
        const struct rlimit none = {0, 0};
        ASSERT_EQ(0, setrlimit(RLIMIT_NPROC, &none));
        pthread_t probe;
        const int started = pthread_create(
            &probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
        if (started == 0) pthread_join(probe, nullptr);
        ASSERT_NE(0, started) << "a thread could still be started";
      }
      LogCapture log;
      recursiveMove((t / "s").c_str(), (t / "d").c_str());
      const Strings lines = WithPrefix(log.Messages(), "DeleteFile");
      // The child's findings reach the parent through a file.
      std::string all;
      for (const std::string& line : lines) all += line + "\n";
      WriteFile(t / "removals", all);
    });
    EXPECT_EQ(before, Snapshot(t / "d")) << (threads ? "with" : "without") << " a thread";
    EXPECT_TRUE(FileContents(Snapshot(t / "s")).empty());
    const std::string all = ReadFile(t / "removals");
    Strings lines;
    for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(all.substr(at, end - at));
    }
    EXPECT_EQ(123u, lines.size());  // one for each file
    for (std::string& line : lines) {
      const size_t at = line.find(t.path());
      if (at != std::string::npos) line.replace(at, t.path().size(), "T");
    }
    removals.push_back(lines);
  }
  EXPECT_EQ(removals[0], removals[1]);
}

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

// --- a destination that is, or lies inside, the source ----------------------------------------

struct SelfCase {
  const char* name;
  const char* dst;  // below the test folder: "s" is the source, "ln" a link to it
};

void PrintTo(const SelfCase& c, std::ostream* os) { *os << c.dst; }

class MoveOntoItself : public ::testing::TestWithParam<SelfCase> {};

TEST_P(MoveOntoItself, LosesNothing) {
  TempDir t;
  MakeTree(t / "s", "f=first\ng=\nsub/h=third\nsub/deep/i=fourth\n.j=fifth\n");
  ASSERT_EQ(0, symlink("s", (t / "ln").c_str()));
  ASSERT_EQ(0, mkdir((t / "x").c_str(), 0755));
  const Tree before = Snapshot(t / "s");
  LogCapture log;
  recursiveMove((t / "s").c_str(), (t / GetParam().dst).c_str());
  EXPECT_EQ(before, Snapshot(t / "s"));
  EXPECT_TRUE(WithPrefix(log.Messages(), "DeleteFile").empty());
}

INSTANTIATE_TEST_SUITE_P(Paths, MoveOntoItself,
                         ::testing::Values(SelfCase{"SamePath", "s"}, SelfCase{"Slash", "s/"},
                                           SelfCase{"Dot", "s/."}, SelfCase{"DotDot", "x/../s"},
                                           SelfCase{"Link", "ln"}, SelfCase{"LinkSlash", "ln/"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(MoveOntoItselfMount, BindMountOfTheSourceLosesNothing) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  MakeTree(t / "s", "f=first\nsub/h=third\nsub/deep/i=fourth\n");
  ASSERT_EQ(0, mkdir((t / "view").c_str(), 0755));
  const Tree before = Snapshot(t / "s");
  qen_test::RunInMountNamespace([&] {
    ASSERT_EQ(0, qen_test::Shell("mount --bind '" + t / "s" + "' '" + t / "view" + "'"));
    recursiveMove((t / "s").c_str(), (t / "view").c_str());
    recursiveMove((t / "view").c_str(), (t / "s").c_str());
    EXPECT_EQ(before, Snapshot(t / "s"));
    EXPECT_TRUE(qen_test::Unmount(t / "view"));
  });
  EXPECT_EQ(before, Snapshot(t / "s"));
}

// Files of the source go into the destination below it; the destination itself, offered to mv
// as a move into itself, is refused by mv; every byte is still in the tree.
TEST(MoveIntoItself, DestinationInsideSourceLosesNothing) {
  for (const char* dst : {"s/d", "ln/d", "s/d/e"}) {
    SCOPED_TRACE(dst);
    TempDir t;
    MakeTree(t / "s", "f=first\nsub/g=second\nd/h=third\nd/e/i=fourth\nd/e/j=fifth\n");
    ASSERT_EQ(0, symlink("s", (t / "ln").c_str()));
    const Tree before = Snapshot(t / "s");
    recursiveMove((t / "s").c_str(), (t / dst).c_str());
    const Tree after = Snapshot(t / "s");
    EXPECT_EQ(FileContents(before), FileContents(after));
    EXPECT_FALSE(Exists(t / "s/f"));
    EXPECT_EQ("first", ReadFile(t / dst + "/f"));
    EXPECT_EQ("second", ReadFile(t / dst + "/sub/g"));
  }
}

// --- each copy flushed before its source goes -------------------------------------------------

// An ext4 volume whose storage runs out below it (its image is sparse, on a tmpfs too small for
// it): writes land in the page cache and succeed, and only the flush finds that the data never
// reached storage. A move removing the source right after the copy returned would leave the
// file nowhere once the cache is dropped; here the flush fails the copy and the source stays.
TEST(MoveFlush, CopyThatCannotReachStorageKeepsTheSource) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "backing").c_str(), 0755));
  ASSERT_EQ(0, mkdir((t / "vol").c_str(), 0755));
  const std::string big = Bytes(24 << 20, 7);
  ASSERT_EQ(0, mkdir((t / "s").c_str(), 0755));
  WriteFile(t / "s/big.bin", big);
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MountTmpfs(t / "backing", "size=6m"));
    ASSERT_EQ(0, qen_test::Shell("truncate -s 64M '" + t / "backing/img" + "'"));
    ASSERT_TRUE(qen_test::MakeExt4Image(t / "backing/img", 64));
    ASSERT_TRUE(qen_test::MountImage(t / "backing/img", t / "vol", "ext4"));
    ASSERT_EQ(0, mkdir((t / "vol/d").c_str(), 0755));
    LogCapture log;
    recursiveMove((t / "s").c_str(), (t / "vol/d").c_str());
    EXPECT_EQ(big, ReadFile(t / "s/big.bin"));
    EXPECT_TRUE(WithPrefix(log.Messages(), "DeleteFile").empty());
    EXPECT_TRUE(qen_test::Unmount(t / "vol"));
    EXPECT_TRUE(qen_test::Unmount(t / "backing"));
  });
}

// On ext4 a batch flushes its volume once instead of each copy. A file of another volume mounted
// over a destination name is no file of that volume: its copy is flushed on its own. The other
// volume here is the recording file system, which records every flush that reaches it.
TEST(MoveFlush, CopyIntoAFileMountedFromAnotherVolumeIsFlushedOnItsOwn) {
  QEN_REQUIRE_ROOT();
  if (!qen_test::RecordingFsBuilt()) GTEST_SKIP() << "built without libfuse3";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
  TempDir t;
  for (const char* dir : {"img", "vol", "backing", "mnt"}) {
    ASSERT_EQ(0, mkdir((t / dir).c_str(), 0755));
  }
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MountTmpfs(t / "img"));
    ASSERT_TRUE(qen_test::MountTmpfs(t / "backing"));
    ASSERT_EQ(0, qen_test::Shell("truncate -s 16M '" + t / "img/ext4" + "'"));
    ASSERT_TRUE(qen_test::MakeExt4Image(t / "img/ext4", 16));
    ASSERT_TRUE(qen_test::MountImage(t / "img/ext4", t / "vol", "ext4"));
    MakeTree(t / "vol/s", "mounted=payload\nplain=stays on ext4\n");
    MakeTree(t / "vol/d", "mounted=\n");
    WriteFile(t / "backing/target", "");
    {
      qen_test::RecordingFs fs(t / "backing", t / "mnt");
      ASSERT_TRUE(fs.mounted()) << fs.error();
      ASSERT_EQ(0, mount((t / "mnt/target").c_str(), (t / "vol/d/mounted").c_str(), nullptr,
                         MS_BIND, nullptr))
          << strerror(errno);
      fs.Restart();
      {
        LogCapture quiet;
        recursiveMove((t / "vol/s").c_str(), (t / "vol/d").c_str());
      }
      bool flushed = false;
      for (const qen_test::RecordedOp& op : fs.Ops()) {
        flushed = flushed || (op.kind == qen_test::RecordedOp::Kind::kFlush && op.content &&
                              *op.content == "payload");
      }
      EXPECT_TRUE(flushed) << "the copy into the mounted file was not flushed";
      EXPECT_EQ("payload", ReadFile(t / "backing/target"));
      EXPECT_FALSE(Exists(t / "vol/s/mounted"));
      EXPECT_EQ("stays on ext4", ReadFile(t / "vol/d/plain"));
      EXPECT_TRUE(qen_test::Unmount(t / "vol/d/mounted"));
      EXPECT_TRUE(fs.Unmount());
    }
    EXPECT_TRUE(qen_test::Unmount(t / "vol"));
    EXPECT_TRUE(qen_test::Unmount(t / "img"));
    EXPECT_TRUE(qen_test::Unmount(t / "backing"));
  });
}

// --- the file system root ---------------------------------------------------------------------

TEST(MoveRoot, RootAsSourceIsRefusedSilently) {
  QEN_REQUIRE_ROOT();
  qen_test::RunInScratchRoot([] {
    setenv("QEN_TEST_TMPDIR", "/tmp", 1);
    WriteFile("/marker", "still here");
    ASSERT_EQ(0, mkdir("/dst", 0755));
    RecordingMv mv;
    LogCapture log;
    for (const char* root : {"/", "//", "/.", "/..", "/./", "///.", "/tmp/..", "/proc/self/root"}) {
      SCOPED_TRACE(root);
      recursiveMove(root, "/dst");
      recursiveMove(root, "/missing");
      EXPECT_TRUE(Snapshot("/dst").empty());
      EXPECT_FALSE(Exists("/missing"));
    }
    EXPECT_EQ("still here", ReadFile("/marker"));
    EXPECT_TRUE(log.Messages().empty());
    EXPECT_TRUE(mv.Calls().empty());
  });
}

// --- a removable volume --------------------------------------------------------------------

struct Times {
  struct timespec atime;
  struct timespec mtime;
};

Times TimesOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  return {st.st_atim, st.st_mtim};
}

// Gives every regular file below `root` its own access and modification times, with fractions
// of a second; returns them by relative path.
std::map<std::string, Times> StampFiles(const std::string& root, time_t base) {
  std::map<std::string, Times> stamps;
  long i = 0;
  for (const auto& [path, what] : Snapshot(root)) {
    if (what == "<dir>") continue;
    ++i;
    const Times t = {{base - 86400 * i, 123456789}, {base - 3600 * i - 1, 987654321}};
    const struct timespec both[2] = {t.atime, t.mtime};
    EXPECT_EQ(0, utimensat(AT_FDCWD, (root + "/" + path).c_str(), both, 0)) << path;
    stamps[path] = t;
  }
  return stamps;
}

// exFAT, as exfat-fuse keeps it, holds whole seconds.
void ExpectTimesAsExfatHolds(const std::string& root, const std::map<std::string, Times>& stamps) {
  for (const auto& [path, want] : stamps) {
    const Times got = TimesOf(root + "/" + path);
    EXPECT_EQ(want.mtime.tv_sec, got.mtime.tv_sec) << path;
    EXPECT_EQ(0, got.mtime.tv_nsec) << path;
    EXPECT_EQ(want.atime.tv_sec, got.atime.tv_sec) << path;
    EXPECT_EQ(0, got.atime.tv_nsec) << path;
  }
}

// Internal storage and an exFAT card as a device lays them out: a folder moved whole onto the
// card (by mv, across file systems), a folder merged into an existing one on the card (copies
// whose times reach the card through /mnt/media_rw), and the merged folder moved back.
TEST(MoveRemovable, ExfatVolumeOnwardsMergedAndBackByteForByte) {
  QEN_REQUIRE_ROOT();
  qen_test::RunInScratchRoot([] {
    setenv("QEN_TEST_TMPDIR", "/tmp", 1);
    ASSERT_EQ(0, mkdir("/data", 0771));
    // No access-time updates on the internal side: the copy's reads must not move the times
    // that the carry-over then reads.
    ASSERT_EQ(0, mount("tmpfs", "/data", "tmpfs", MS_NOATIME, nullptr));
    ASSERT_EQ(0, qen_test::Shell("mkdir -p /data/media/0"));
    const std::string internal = "/data/media/0";
    {
      qen_test::MediaVolume card;
      ASSERT_TRUE(card.ok());
      const time_t base = 1700000000;

      // Onwards, whole: the card has no DCIM yet.
      MakeTree(internal + "/DCIM", "Camera/.thumbnails/\nCamera/empty=\n");
      WriteFile(internal + "/DCIM/Camera/IMG_0001.jpg", Bytes(700000, 1));
      WriteFile(internal + "/DCIM/Camera/IMG 0002 (copy).jpg", Bytes(131073, 2));
      WriteFile(internal + "/DCIM/" + std::string(200, 'n') + ".jpg", Bytes(4096, 3));
      const auto dcim_times = StampFiles(internal + "/DCIM", base);
      const Tree dcim = Snapshot(internal + "/DCIM");
      recursiveMove((internal + "/DCIM").c_str(), (card.storage() + "/DCIM").c_str());
      EXPECT_FALSE(Exists(internal + "/DCIM"));
      ExpectTimesAsExfatHolds(card.raw() + "/DCIM", dcim_times);
      EXPECT_EQ(dcim, Snapshot(card.storage() + "/DCIM"));

      // Merged into an existing folder of the card.
      MakeTree(card.storage() + "/Music",
               "old.mp3=kept\nsame.mp3=an older and longer file\nalbum/\n");
      MakeTree(internal + "/Music", "same.mp3=new\n.nomedia=\nalbum/cd2/\n");
      WriteFile(internal + "/Music/song.mp3", Bytes(1000000, 4));
      WriteFile(internal + "/Music/album/track 01.flac", Bytes(262144, 5));
      WriteFile(internal + "/Music/album/cd2/track 02.flac", Bytes(300001, 6));
      const auto music_times = StampFiles(internal + "/Music", base);
      Tree merged = Snapshot(internal + "/Music");
      merged["old.mp3"] = "kept";
      LogCapture log;
      recursiveMove((internal + "/Music").c_str(), (card.storage() + "/Music").c_str());
      EXPECT_TRUE(WithPrefix(log.Messages(), "utimensat failed").empty());
      EXPECT_EQ(1u, WithPrefix(log.Messages(), Prop(card.raw() + "/Music/song.mp3")).size());
      EXPECT_EQ((Tree{{"album", "<dir>"}}), Snapshot(internal + "/Music"));
      ExpectTimesAsExfatHolds(card.raw() + "/Music", music_times);
      EXPECT_EQ(merged, Snapshot(card.storage() + "/Music"));

      // And back, into an existing internal folder that has an album folder already (the cd2
      // below it goes back by mv, across file systems once more).
      MakeTree(internal + "/Back", "album/\n");
      recursiveMove((card.storage() + "/Music").c_str(), (internal + "/Back").c_str());
      EXPECT_EQ(merged, Snapshot(internal + "/Back"));
      EXPECT_EQ((Tree{{"album", "<dir>"}}), Snapshot(card.storage() + "/Music"));
    }
    EXPECT_TRUE(qen_test::Unmount("/data"));
  });
}

// --- nothing is lost, ever --------------------------------------------------------------------

// A tree of a few hundred files of varied sizes, with deterministic bytes per file.
struct KillTree {
  std::map<std::string, std::string> files;  // relative path -> bytes

  explicit KillTree(size_t count, size_t max_size) {
    const size_t kSizes[] = {0,      1,      100,    4095,   4096,    65536,
                             131071, 131072, 131073, 300000, max_size};
    std::mt19937 gen(12345);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same tree every run
    for (size_t i = 0; i < count; ++i) {
      size_t size = kSizes[i % (sizeof(kSizes) / sizeof(kSizes[0]))];
      if (size > max_size) size = gen() % max_size;
      std::string bytes(size, '\0');
      for (size_t j = 0; j < size; ++j) bytes[j] = static_cast<char>(gen());
      files["dir" + std::to_string(i % 7) + "/sub" + std::to_string(i % 3) + "/f" +
            std::to_string(i)] = bytes;
    }
  }

  void Build(const std::string& src, const std::string& dst) const {
    for (const auto& [path, bytes] : files) {
      const std::string dir = path.substr(0, path.rfind('/'));
      MakeTree(src, dir + "/");
      MakeTree(dst, dir + "/");
      WriteFile(src + "/" + path, bytes);
    }
  }

  // Every file is whole at the source or whole at the destination; nothing else is anywhere.
  // Returns how many were whole at the destination.
  size_t Check(const std::string& src, const std::string& dst) const {
    size_t at_destination = 0;
    for (const auto& [path, bytes] : files) {
      const bool src_whole = ReadFile(src + "/" + path) == bytes;
      const bool dst_whole = ReadFile(dst + "/" + path) == bytes;
      EXPECT_TRUE(src_whole || dst_whole) << path << " (" << bytes.size() << " bytes) lost";
      if (dst_whole) ++at_destination;
    }
    for (const std::string& root : {src, dst}) {
      for (const auto& [path, what] : Snapshot(root)) {
        EXPECT_TRUE(what == "<dir>" || files.count(path) == 1) << root << ": stray " << path;
      }
    }
    return at_destination;
  }
};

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
    tree.Check(src, dst);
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
    tree.Check(src, dst);
    recursiveMove(src.c_str(), dst.c_str());
    EXPECT_EQ(tree.files.size(), tree.Check(src, dst));
  }
  printf("%d of %d attempts killed during the move, %d remeasured (last length %lld us)\n", killed,
         attempts, remeasured, length);
  EXPECT_EQ(kRounds, killed) << "moves killed during their run, in " << attempts << " attempts";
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
