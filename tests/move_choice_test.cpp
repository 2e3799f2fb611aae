// The move's choice per file (MoveOptions::choose) and the move of one file (MoveOneFile), the
// internal pieces qen mv's -n, -i, -b and -u rest on: a file kept is left at both places, a copy
// made only where nothing stands never writes over a namesake that came late, and one file is
// moved with the merge's checks.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "files/move.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace {

using qen::CopyChoice;
using qen_test::Exists;
using qen_test::MakeTree;
using qen_test::ReadFile;
using qen_test::Snapshot;
using qen_test::TempDir;

// A choice for every file, and what the move asked.
struct Chooser {
  CopyChoice answer = CopyChoice::kCopy;
  std::string late;  // when set, this content is written at the name before answering
  std::vector<std::string> asked;

  static CopyChoice Choose(void* context, int dst_dir_fd, const char* name, const char* src_path,
                           const char*) {
    auto* self = static_cast<Chooser*>(context);
    self->asked.push_back(src_path);
    if (!self->late.empty()) {
      // Another process makes the file just after the caller looked.
      int fd = openat(dst_dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        EXPECT_EQ(static_cast<ssize_t>(self->late.size()),
                  write(fd, self->late.data(), self->late.size()));
        close(fd);
      }
    }
    return self->answer;
  }

  qen::MoveOptions Options() {
    qen::MoveOptions options;
    options.choose = Choose;
    options.choose_context = this;
    return options;
  }
};

TEST(MoveChoice, AskedForEveryFileAndKeptFilesStayAtBothPlaces) {
  TempDir t;
  MakeTree(t.path(), "s/a=new\ns/sub/b=2\nd/a=old\nd/sub/\n");
  ASSERT_EQ(0, link((t / "d/a").c_str(), (t / "snapshot").c_str()));
  Chooser keep;
  keep.answer = CopyChoice::kKeep;
  qen::MoveTree((t / "s").c_str(), (t / "d").c_str(), keep.Options());
  std::vector<std::string> asked = keep.asked;
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ((std::vector<std::string>{t / "s/a", t / "s/sub/b"}), asked);
  EXPECT_EQ("new", ReadFile(t / "s/a"));
  EXPECT_EQ("2", ReadFile(t / "s/sub/b"));
  EXPECT_EQ("old", ReadFile(t / "d/a"));
  EXPECT_EQ("old", ReadFile(t / "snapshot"));
  EXPECT_FALSE(Exists(t / "d/sub/b"));
}

TEST(MoveChoice, CopyReplacesAsTheMergeAlwaysHas) {
  TempDir t;
  MakeTree(t.path(), "s/a=new\nd/a=old\n");
  Chooser copy;
  qen::MoveTree((t / "s").c_str(), (t / "d").c_str(), copy.Options());
  EXPECT_EQ("new", ReadFile(t / "d/a"));
  EXPECT_FALSE(Exists(t / "s/a"));
}

// A namesake that appears after the caller looked is never written over: the copy that was to
// make its own file fails, and the source stays.
TEST(MoveChoice, CopyIfAbsentNeverWritesANamesakeThatCameLate) {
  TempDir t;
  MakeTree(t.path(), "s/a=new\ns/b=2\nd/\n");
  Chooser exclusive;
  exclusive.answer = CopyChoice::kCopyIfAbsent;
  exclusive.late = "came late";
  qen::MoveTree((t / "s").c_str(), (t / "d").c_str(), exclusive.Options());
  EXPECT_EQ("came late", ReadFile(t / "d/a"));
  EXPECT_EQ("came late", ReadFile(t / "d/b"));
  EXPECT_EQ("new", ReadFile(t / "s/a"));
  EXPECT_EQ("2", ReadFile(t / "s/b"));

  // Where nothing comes, the file is made and its source goes.
  Chooser plain;
  plain.answer = CopyChoice::kCopyIfAbsent;
  MakeTree(t.path(), "s2/c=3\nd2/\n");
  qen::MoveTree((t / "s2").c_str(), (t / "d2").c_str(), plain.Options());
  EXPECT_EQ("3", ReadFile(t / "d2/c"));
  EXPECT_FALSE(Exists(t / "s2/c"));
}

TEST(MoveOneFile, MovesToANewNameInAnotherFolder) {
  TempDir t;
  MakeTree(t.path(), "a/f=" + std::string(300000, 'x') + "\nb/\n");
  qen::MoveOneFile((t / "a/f").c_str(), (t / "b/g").c_str(), qen::MoveOptions());
  EXPECT_FALSE(Exists(t / "a/f"));
  EXPECT_EQ(std::string(300000, 'x'), ReadFile(t / "b/g"));
}

TEST(MoveOneFile, ABareNameIsInTheWorkingFolder) {
  TempDir t;
  MakeTree(t.path(), "f=1\n");
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
  ASSERT_EQ(0, chdir(t.path().c_str()));
  qen::MoveOneFile("f", "g", qen::MoveOptions());
  EXPECT_EQ(0, chdir(cwd));
  EXPECT_EQ((std::map<std::string, std::string>{{"g", "1"}}), Snapshot(t.path()));
}

// What the merge refuses for a file, the move of one file refuses too; the source stays.
TEST(MoveOneFile, LeavesTheSourceWhereTheCopyIsRefused) {
  TempDir t;
  MakeTree(t.path(), "f=1\nlink->elsewhere\nd/\nfifo|\n");
  const std::map<std::string, std::string> before = Snapshot(t.path());
  qen::MoveOneFile((t / "f").c_str(), (t / "f").c_str(), qen::MoveOptions());
  qen::MoveOneFile((t / "f").c_str(), (t / "link").c_str(), qen::MoveOptions());
  qen::MoveOneFile((t / "f").c_str(), (t / "d").c_str(), qen::MoveOptions());
  qen::MoveOneFile((t / "f").c_str(), (t / "missing/x").c_str(), qen::MoveOptions());
  qen::MoveOneFile((t / "fifo").c_str(), (t / "x").c_str(), qen::MoveOptions());
  qen::MoveOneFile((t / "f").c_str(), (t / "d/").c_str(), qen::MoveOptions());
  qen::MoveOneFile(nullptr, (t / "x").c_str(), qen::MoveOptions());
  EXPECT_EQ(before, Snapshot(t.path()));
  EXPECT_FALSE(Exists(t / "elsewhere")) << "a link at the destination is never written through";
}

TEST(MoveOneFile, AskedOnceAndKeptOrMadeOnlyWhereNothingStands) {
  TempDir t;
  MakeTree(t.path(), "f=new\ng=old\n");
  Chooser keep;
  keep.answer = CopyChoice::kKeep;
  qen::MoveOneFile((t / "f").c_str(), (t / "g").c_str(), keep.Options());
  EXPECT_EQ(std::vector<std::string>{t / "f"}, keep.asked);
  EXPECT_EQ("new", ReadFile(t / "f"));
  EXPECT_EQ("old", ReadFile(t / "g"));
  Chooser exclusive;
  exclusive.answer = CopyChoice::kCopyIfAbsent;
  qen::MoveOneFile((t / "f").c_str(), (t / "g").c_str(), exclusive.Options());
  EXPECT_EQ("new", ReadFile(t / "f"));
  EXPECT_EQ("old", ReadFile(t / "g"));
  qen::MoveOneFile((t / "f").c_str(), (t / "h").c_str(), exclusive.Options());
  EXPECT_FALSE(Exists(t / "f"));
  EXPECT_EQ("new", ReadFile(t / "h"));
}

}  // namespace
