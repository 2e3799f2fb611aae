// recursiveMove into an existing tree, merged file by file, where a source file is removed only
// after its copy returned 0 and reached storage: what the caller finds afterwards, the batches
// finished without a thread, the root refused as a source, and a removable volume.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "Qen_utils.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/log_search.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/volumes.h"

namespace {

using qen_test::Bytes;
using qen_test::Emptied;
using qen_test::Exists;
using qen_test::FileContents;
using qen_test::IsDir;
using qen_test::kRemoveFail;
using qen_test::LogCapture;
using qen_test::MakeTree;
using qen_test::Prop;
using qen_test::ReadFile;
using qen_test::Snapshot;
using qen_test::TempDir;
using qen_test::UnableToOpen;
using qen_test::WithPrefix;
using qen_test::WriteFile;

using Strings = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;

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

TEST(Move, MissingDestinationTakesSourceWholeByOneRename) {
  TempDir t;
  MakeTree(t / "s", "f=1\nsub/g=2\n.hidden=3\nempty/\n");
  const Tree before = Snapshot(t / "s");
  struct stat st;
  ASSERT_EQ(0, stat((t / "s").c_str(), &st));
  const ino_t folder = st.st_ino;
  LogCapture log;
  recursiveMove((t / "s").c_str(), (t / "d").c_str());
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_FALSE(Exists(t / "s"));
  EXPECT_EQ(before, Snapshot(t / "d"));
  ASSERT_EQ(0, stat((t / "d").c_str(), &st));
  EXPECT_EQ(folder, st.st_ino) << "not renamed: made anew";
}

TEST(Move, EmptyDestinationGetsFilesCopiedAndSubdirectoriesMovedWhole) {
  TempDir t;
  MakeTree(t / "s", "f=one\n.dot=two\nsub/g=three\nsub/deeper/h=four\n");
  ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
  const Tree before = Snapshot(t / "s");
  struct stat st;
  ASSERT_EQ(0, stat((t / "s/sub").c_str(), &st));
  const ino_t folder = st.st_ino;
  LogCapture log;
  recursiveMove((t / "s").c_str(), (t / "d").c_str());
  EXPECT_EQ(before, Snapshot(t / "d"));
  EXPECT_TRUE(IsDir(t / "s"));
  EXPECT_TRUE(Snapshot(t / "s").empty());
  EXPECT_EQ((Strings{Emptied(t / "s/.dot", 0), Emptied(t / "s/f", 0)}),
            WithPrefix(log.Messages(), qen_test::kDeleteFilePrefix));
  // Within one volume the missing directory is renamed relative to the two open directories.
  ASSERT_EQ(0, stat((t / "d/sub").c_str(), &st));
  EXPECT_EQ(folder, st.st_ino) << "not renamed: made anew";
}

TEST(Move, ExistingSubdirectoriesAreMergedAndStayEmptied) {
  TempDir t;
  MakeTree(t / "s", "a/x=sx\na/b/y=sy\na/b/new/z=sz\n");
  MakeTree(t / "d", "a/keep=dk\na/x=old content, longer than the new\na/b/\n");
  recursiveMove((t / "s").c_str(), (t / "d").c_str());
  EXPECT_EQ((Tree{{"a", "<dir>"}, {"a/b", "<dir>"}}), Snapshot(t / "s"));
  EXPECT_EQ("dk", ReadFile(t / "d/a/keep"));
  EXPECT_EQ("sx", ReadFile(t / "d/a/x").substr(0, 2));
  EXPECT_EQ("sy", ReadFile(t / "d/a/b/y"));
  EXPECT_EQ("sz", ReadFile(t / "d/a/b/new/z"));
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
            WithPrefix(log.Messages(), qen_test::kUnableToOpenPrefix));
  EXPECT_TRUE(qen_test::LacksLineStartingWith(log.Messages(), qen_test::kDeleteFilePrefix));
}

struct JoinCase {
  const char* name;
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
  EXPECT_EQ(Strings{Emptied(t / "s/x", 0)},
            WithPrefix(log.Messages(), qen_test::kDeleteFilePrefix));
  EXPECT_EQ(Strings{UnableToOpen("dst", t / "d/y", 21)},
            WithPrefix(log.Messages(), qen_test::kUnableToOpenPrefix));
  EXPECT_EQ("1", ReadFile(t / "d/x"));
}

INSTANTIATE_TEST_SUITE_P(Slashes, MoveJoin,
                         ::testing::Values(JoinCase{"SourceWithSlash", "/", ""},
                                           JoinCase{"DestinationWithSlash", "", "/"}),
                         qen_test::RowName());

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
// be removed (here: a directory the caller may not write) the file stays whole at both places.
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
              WithPrefix(log.Messages(), qen_test::kDeleteFilePrefix));
  });
  EXPECT_EQ("precious", ReadFile(t / "s/f"));
  EXPECT_EQ("precious", ReadFile(t / "d/f"));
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
        ASSERT_NO_FATAL_FAILURE(qen_test::ForbidThreads());
      }
      LogCapture log;
      recursiveMove((t / "s").c_str(), (t / "d").c_str());
      const Strings lines = WithPrefix(log.Messages(), qen_test::kDeleteFilePrefix);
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

// --- the file system root ---------------------------------------------------------------------

TEST(MoveRoot, RootAsSourceIsRefusedSilently) {
  QEN_REQUIRE_ROOT();
  qen_test::RunInScratchRoot([] {
    setenv("QEN_TEST_TMPDIR", "/tmp", 1);
    WriteFile("/marker", "still here");
    ASSERT_EQ(0, mkdir("/dst", 0755));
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

// Internal storage and an exFAT card as a device lays them out: a directory moved whole onto the
// card (made there and merged into, across file systems), a directory merged into an existing one
// on the card (copies whose times reach the card through /mnt/media_rw), and the merged directory
// moved back.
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

      // Merged into an existing directory of the card.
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
      EXPECT_TRUE(
          qen_test::LacksLineStartingWith(log.Messages(), qen_test::kUtimensatFailedPrefix));
      EXPECT_EQ(1u, WithPrefix(log.Messages(), Prop(card.raw() + "/Music/song.mp3")).size());
      EXPECT_EQ((Tree{{"album", "<dir>"}}), Snapshot(internal + "/Music"));
      ExpectTimesAsExfatHolds(card.raw() + "/Music", music_times);
      EXPECT_EQ(merged, Snapshot(card.storage() + "/Music"));

      // And back, into an existing internal directory that has an album directory already (the cd2
      // below it goes back into a directory made for it, across file systems once more).
      MakeTree(internal + "/Back", "album/\n");
      recursiveMove((card.storage() + "/Music").c_str(), (internal + "/Back").c_str());
      EXPECT_EQ(merged, Snapshot(internal + "/Back"));
      EXPECT_EQ((Tree{{"album", "<dir>"}}), Snapshot(card.storage() + "/Music"));
    }
    EXPECT_TRUE(qen_test::Unmount("/data"));
  });
}

}  // namespace
