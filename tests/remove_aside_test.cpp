// The removal of a checked name by way of an aside name: the checked file goes, and a file saved
// over the name at any moment stays; an aside name that a removal cut short left is put back by
// the next move of its directory. On tmpfs or the build's disk, and on exFAT through FUSE, which
// cannot rename without replacing.
#include "files/remove_aside.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Qen_utils.h"
#include "files/file_identity.h"
#include "files/remove.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/log_search.h"
#include "support/name_hooks.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/volumes.h"
#include "support/yield_hook.h"

namespace {

using qen_test::Bytes;
using qen_test::ReadFile;
using qen_test::Snapshot;
using qen_test::TempDir;
using qen_test::WriteFile;
using Tree = std::map<std::string, std::string>;

// Saves `content` as `name` of `dir` as apps do: written beside it, then renamed over it.
void SaveOver(const std::string& dir, const std::string& name, const std::string& content) {
  WriteFile(dir + "/.saving", content);
  ASSERT_EQ(0, rename((dir + "/.saving").c_str(), (dir + "/" + name).c_str()));
}

// An open directory and the status of its file `name`, as a removal checks it.
struct Checked {
  Checked(const std::string& dir, const char* name) {
    dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(0, fstat(fd, &st));
  }
  ~Checked() {
    close(fd);
    close(dir_fd);
  }
  int dir_fd;
  int fd;
  struct stat st;
};

// --- the removal -------------------------------------------------------------------------------

void ExpectRemovesTheCheckedFile(const std::string& dir) {
  WriteFile(dir + "/photo.jpg", Bytes(5000, 1));
  WriteFile(dir + "/other", "other");
  {
    Checked c(dir, "photo.jpg");
    bool changed = true;
    EXPECT_TRUE(qen::RemoveCheckedName(c.dir_fd, "photo.jpg", c.st, &changed));
    EXPECT_FALSE(changed);
  }
  EXPECT_EQ((Tree{{"other", "other"}}), Snapshot(dir));
}

TEST(RemoveCheckedName, RemovesTheCheckedFileAndLeavesNothingAside) {
  TempDir t;
  ExpectRemovesTheCheckedFile(t.path());
}

// What happened to the name between its check and its removal, and what is left afterwards.
struct Change {
  const char* name;
  std::function<void(const std::string& dir)> before;  // after the check, before the removal
  Tree left;
};
void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

const Change kChanges[] = {
    {"SavedOver",
     [](const std::string& dir) { SaveOver(dir, "photo.jpg", "new"); },
     {{"photo.jpg", "new"}}},
    {"RemovedAndMadeAnew",
     [](const std::string& dir) {
       ASSERT_EQ(0, unlink((dir + "/photo.jpg").c_str()));
       WriteFile(dir + "/photo.jpg", "anew");
     },
     {{"photo.jpg", "anew"}}},
    {"RewrittenInPlace",
     [](const std::string& dir) {
       const int fd = open((dir + "/photo.jpg").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
       ASSERT_EQ(4, write(fd, "more", 4));
       close(fd);
     },
     {{"photo.jpg", "old!more"}}},
    {"GivenASecondName",
     [](const std::string& dir) {
       ASSERT_EQ(0, link((dir + "/photo.jpg").c_str(), (dir + "/second").c_str()));
     },
     {{"photo.jpg", "old!"}, {"second", "old!"}}},
};

class RemoveCheckedNameChanged : public ::testing::TestWithParam<Change> {};

TEST_P(RemoveCheckedNameChanged, KeepsWhatIsThereUnderItsName) {
  TempDir t;
  WriteFile(t / "photo.jpg", "old!");
  Checked c(t.path(), "photo.jpg");
  GetParam().before(t.path());
  bool changed = false;
  EXPECT_FALSE(qen::RemoveCheckedName(c.dir_fd, "photo.jpg", c.st, &changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(GetParam().left, Snapshot(t.path()));
}

INSTANTIATE_TEST_SUITE_P(Changes, RemoveCheckedNameChanged, ::testing::ValuesIn(kChanges),
                         qen_test::RowName());

// The file saved over the name went aside in its place, and the name is taken again before it
// can be put back: it stays beside it, under a name that says so, and nothing is left aside.
TEST(RemoveCheckedName, FileThatWentAsideInPlaceOfTheCheckedOneIsKeptBesideANameTakenAgain) {
  TempDir t;
  WriteFile(t / "photo.jpg", "old");
  WriteFile(t / "photo (kept).jpg", "kept before");
  Checked c(t.path(), "photo.jpg");
  SaveOver(t.path(), "photo.jpg", "saved");
  qen_test::NameAction take = [&](int, const char*) {
    if (!qen_test::Exists(t / "photo.jpg")) WriteFile(t / "photo.jpg", "taken");
  };
  qen_test::RunAtEachAsideStat(&take);
  bool changed = false;
  EXPECT_FALSE(qen::RemoveCheckedName(c.dir_fd, "photo.jpg", c.st, &changed));
  qen_test::RunAtEachAsideStat(nullptr);
  EXPECT_TRUE(changed);
  EXPECT_EQ((Tree{{"photo.jpg", "taken"},
                  {"photo (kept).jpg", "kept before"},
                  {"photo (kept 2).jpg", "saved"}}),
            Snapshot(t.path()));
}

// The moment that was left before: a file saved over the name right before the unlink. The
// unlink now removes the aside name, which only the checked file can have.
TEST(RemoveCheckedName, FileSavedOverTheNameJustBeforeTheUnlinkStays) {
  TempDir t;
  WriteFile(t / "photo.jpg", "old");
  Checked c(t.path(), "photo.jpg");
  int unlinks = 0;
  qen_test::NameAction save = [&](int, const char*) {
    ++unlinks;
    SaveOver(t.path(), "photo.jpg", "saved");
  };
  qen_test::RunAtEachAsideUnlink(&save);
  bool changed = true;
  EXPECT_TRUE(qen::RemoveCheckedName(c.dir_fd, "photo.jpg", c.st, &changed));
  qen_test::RunAtEachAsideUnlink(nullptr);
  EXPECT_FALSE(changed);
  EXPECT_EQ(1, unlinks);
  EXPECT_EQ((Tree{{"photo.jpg", "saved"}}), Snapshot(t.path()));
}

// The longest name that an aside name holds goes aside; a longer one is removed as before, with
// a look just before its unlink.
TEST(RemoveCheckedName, NamesTooLongForAnAsideNameAreRemovedAsBefore) {
  TempDir t;
  for (size_t length : {qen::kAsideNameLongest, qen::kAsideNameLongest + 1, size_t{255}}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    WriteFile(t / name, "x");
    Checked c(t.path(), name.c_str());
    std::vector<std::string> aside;
    qen_test::NameAction note = [&](int, const char* n) { aside.push_back(n); };
    qen_test::RunAtEachAsideUnlink(&note);
    bool changed = true;
    EXPECT_TRUE(qen::RemoveCheckedName(c.dir_fd, name.c_str(), c.st, &changed));
    qen_test::RunAtEachAsideUnlink(nullptr);
    EXPECT_FALSE(changed);
    EXPECT_EQ(length <= qen::kAsideNameLongest ? 1u : 0u, aside.size());
    EXPECT_TRUE(Snapshot(t.path()).empty());
  }
}

// A copy cancelled removes its destination the same way: a file saved over the destination's name
// as it goes stays.
TEST(RemoveCheckedName, CancelledCopyLeavesAFileSavedOverItsDestinationAsItIsRemoved) {
  TempDir t;
  WriteFile(t / "src", Bytes(4 * 131072, 3));
  int cancel = 0;
  std::function<void()> set_cancel = [&] { cancel = 1; };
  qen_test::RunAtNextYield(&set_cancel);
  qen_test::NameAction save = [&](int, const char*) { SaveOver(t.path(), "dst", "saved"); };
  qen_test::RunAtEachAsideUnlink(&save);
  EXPECT_EQ(-1, Qen_UtilsCopyFile((t / "src").c_str(), (t / "dst").c_str(), &cancel));
  qen_test::RunAtEachAsideUnlink(nullptr);
  qen_test::RunAtNextYield(nullptr);
  EXPECT_EQ((Tree{{"src", Bytes(4 * 131072, 3)}, {"dst", "saved"}}), Snapshot(t.path()));
}

// --- putting back ------------------------------------------------------------------------------

struct Listed {
  const char* name;
  const char* listed;
  qen::AsideEntry entry;
  const char* put_back;  // the name it has afterwards
};
void PrintTo(const Listed& c, std::ostream* os) { *os << c.name; }

class PutBackAside : public ::testing::TestWithParam<Listed> {};

TEST_P(PutBackAside, ByItsName) {
  TempDir t;
  WriteFile(t / GetParam().listed, "aside");
  WriteFile(t / "taken.txt", "taken");
  const int dir_fd = open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  char out[NAME_MAX + 1] = "";
  EXPECT_EQ(GetParam().entry, qen::PutBackAside(dir_fd, GetParam().listed, out));
  close(dir_fd);
  EXPECT_EQ("aside", ReadFile(t / GetParam().put_back));
  if (GetParam().entry == qen::AsideEntry::kPutBack) {
    EXPECT_STREQ(GetParam().put_back, out);
  }
  EXPECT_EQ(2u, Snapshot(t.path()).size());
}

INSTANTIATE_TEST_SUITE_P(
    Names, PutBackAside,
    ::testing::Values(
        Listed{"OfAKilledProcess", ".qen-aside0123abcd.photo.jpg", qen::AsideEntry::kPutBack,
               "photo.jpg"},
        Listed{"WhoseNameIsTaken", ".qen-aside0123abcd.taken.txt", qen::AsideEntry::kPutBack,
               "taken (kept).txt"},
        Listed{"Hidden", ".qen-asideffffffff..profile", qen::AsideEntry::kPutBack, ".profile"},
        Listed{"WithoutAnExtension", ".qen-aside00000000.README", qen::AsideEntry::kPutBack,
               "README"},
        Listed{"NotAnAsideName", "photo.jpg", qen::AsideEntry::kOrdinary, "photo.jpg"},
        Listed{"PrefixAlone", ".qen-aside", qen::AsideEntry::kOrdinary, ".qen-aside"},
        Listed{"TagTooShort", ".qen-aside0123abc.x", qen::AsideEntry::kOrdinary,
               ".qen-aside0123abc.x"},
        Listed{"TagNotHexadecimal", ".qen-aside0123abcz.x", qen::AsideEntry::kOrdinary,
               ".qen-aside0123abcz.x"},
        Listed{"NoName", ".qen-aside0123abcd.", qen::AsideEntry::kOrdinary, ".qen-aside0123abcd."},
        Listed{"DotDot", ".qen-aside0123abcd...", qen::AsideEntry::kOrdinary,
               ".qen-aside0123abcd..."}),
    qen_test::RowName());

// An aside name of this process's own is a removal in flight (the move's other thread, another
// move): never taken from under it.
TEST(PutBackAside, PassesOverThisProcesssOwnRemovalsInFlight) {
  TempDir t;
  WriteFile(t / "f", "x");
  Checked c(t.path(), "f");
  qen::AsideEntry seen = qen::AsideEntry::kOrdinary;
  qen_test::NameAction look = [&](int dir_fd, const char* name) {
    char out[NAME_MAX + 1];
    seen = qen::PutBackAside(dir_fd, name, out);
  };
  qen_test::RunAtEachAsideUnlink(&look);
  bool changed = false;
  EXPECT_TRUE(qen::RemoveCheckedName(c.dir_fd, "f", c.st, &changed));
  qen_test::RunAtEachAsideUnlink(nullptr);
  EXPECT_EQ(qen::AsideEntry::kPassOver, seen);
  EXPECT_TRUE(Snapshot(t.path()).empty());
}

// A move of a directory that holds what a killed move left aside puts it back and moves it as any
// other file, with the lines of any other file; a name taken since keeps both.
TEST(MoveAside, PutsBackWhatAKilledMoveLeftAsideAndMovesIt) {
  TempDir t;
  qen_test::MakeTree(t.path(), "s/\nd/");
  WriteFile(t / "s/.qen-aside0123abcd.photo.jpg", "photo");
  WriteFile(t / "s/.qen-aside89abcdef.note.txt", "older note");
  WriteFile(t / "s/note.txt", "newer note");
  WriteFile(t / "s/other", "other");
  qen_test::MakeTree(t.path(), "s/.qen-aside0123abcd.folder/inner=inner");
  qen_test::LogCapture log;
  recursiveMove((t / "s").c_str(), (t / "d").c_str());
  EXPECT_EQ((Tree{{"photo.jpg", "photo"},
                  {"note.txt", "newer note"},
                  {"note (kept).txt", "older note"},
                  {"other", "other"},
                  {".qen-aside0123abcd.folder", "<dir>"},
                  {".qen-aside0123abcd.folder/inner", "inner"}}),
            Snapshot(t / "d"));
  EXPECT_TRUE(Snapshot(t / "s").empty());
  const std::vector<std::string> lines = log.Messages();
  for (const char* name : {"photo.jpg", "note.txt", "note (kept).txt", "other"}) {
    EXPECT_TRUE(qen_test::HasLine(lines, qen_test::Emptied(t / ("s/" + std::string(name)), 0)))
        << name;
  }
}

// exFAT through FUSE renames only by replacing (RENAME_NOREPLACE is refused): the removal and the
// putting back rename to names they found missing.
TEST(RemoveCheckedNameOnExfat, RemovesKeepsAndPutsBack) {
  QEN_REQUIRE_EXFAT();
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "vol").c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    qen_test::ExfatVolume volume(t / "img", t / "vol");
    ASSERT_TRUE(volume.ok());
    const std::string dir = t / "vol/d";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    ExpectRemovesTheCheckedFile(dir);
    ASSERT_EQ(0, unlink((dir + "/other").c_str()));
    for (const Change& change : kChanges) {
      // exFAT has no second names.
      if (std::string(change.name) == "GivenASecondName") continue;
      SCOPED_TRACE(change.name);
      WriteFile(dir + "/photo.jpg", "old!");
      {
        Checked c(dir, "photo.jpg");
        change.before(dir);
        bool changed = false;
        EXPECT_FALSE(qen::RemoveCheckedName(c.dir_fd, "photo.jpg", c.st, &changed));
        EXPECT_TRUE(changed);
      }
      EXPECT_EQ(change.left, Snapshot(dir));
      ASSERT_EQ(0, unlink((dir + "/photo.jpg").c_str()));
    }
    qen_test::MakeTree(t / "vol", "s/");
    WriteFile(t / "vol/s/.qen-aside0123abcd.photo.jpg", "photo");
    recursiveMove((t / "vol/s").c_str(), dir.c_str());
    EXPECT_EQ((Tree{{"photo.jpg", "photo"}}), Snapshot(dir));
    EXPECT_TRUE(Snapshot(t / "vol/s").empty());
  });
}

// --- the two stages of a copied source's removal -------------------------------------------------

// What another process does to a source while it is aside, between the two stages.
struct StageCase {
  const char* name;
  // Run with the path the source has while aside; may be null.
  void (*meanwhile)(const std::string& path);
  bool kept;
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

// Opens the file as a reader would: a lease makes the open wait, and marks the lease broken.
void OpenedByAnotherProcess(const std::string& path) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    _exit(fd < 0 && errno == EWOULDBLOCK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lease did not hold the open";
}

constexpr StageCase kStageCases[] = {
    {"NothingMeanwhile", nullptr, false},
    {"OpenedByAnotherProcessMeanwhile", OpenedByAnotherProcess, true},
};

class SourceRemovalStages : public ::testing::TestWithParam<StageCase> {
 protected:
  // Removes the copied source `dir`/photo.jpg in two stages, on a thread that blocks SIGIO (as
  // the move's own do, so that a lease may be taken); with `unlink_early`, the aside name is
  // unlinked by the first thread right after the first stage. Returns the lines logged.
  std::vector<std::string> Remove(const std::string& dir, bool unlink_early) {
    const std::string path = dir + "/photo.jpg";
    WriteFile(path, Bytes(64, 7));
    struct stat st;
    EXPECT_EQ(0, stat(path.c_str(), &st));
    const qen::FileIdentity copied = qen::FileIdentity::Of(st);
    sigset_t sigio;
    sigemptyset(&sigio);
    sigaddset(&sigio, SIGIO);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &sigio, &old);
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    qen::SourceChecks checks;
    checks.may_lease = true;
    qen_test::LogCapture log;
    qen::PendingRemoval pending;
    qen::PrepareSourceRemoval(dir_fd, "photo.jpg", copied, true, checks, &pending);
    EXPECT_TRUE(pending.leased);
    // By then the file is under its aside name.
    if (GetParam().meanwhile != nullptr) GetParam().meanwhile(dir + "/" + pending.aside);
    if (unlink_early) qen::UnlinkPendingAside(dir_fd, "photo.jpg", &pending);
    (void)qen::CompleteSourceRemoval(dir_fd, "photo.jpg", path.c_str(), &pending, nullptr);
    close(dir_fd);
    // A lease's break signal, if one came, is taken before the mask goes back.
    const struct timespec none = {0, 0};
    while (sigtimedwait(&sigio, nullptr, &none) == SIGIO) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return log.Messages();
  }
};

// The first stage's thread may take the unlink over (as the move's checking thread does where
// the other falls behind): the same lines, and the same files afterwards, as when the second
// stage unlinks.
TEST_P(SourceRemovalStages, UnlinkTakenEarlyChangesNothing) {
  TempDir t;
  const std::string path = t / "photo.jpg";
  const std::vector<std::string> expected =
      GetParam().kept ? std::vector<std::string>{qen_test::KeptSource(path)}
                      : std::vector<std::string>{qen_test::Emptied(path, 0)};
  const Tree left = GetParam().kept ? Tree{{"photo.jpg", Bytes(64, 7)}} : Tree{};
  for (const bool unlink_early : {false, true}) {
    SCOPED_TRACE(unlink_early ? "unlinked by the first stage" : "unlinked by the second stage");
    EXPECT_EQ(expected, Remove(t.path(), unlink_early));
    EXPECT_EQ(left, Snapshot(t.path()));
    (void)unlink(path.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SourceRemovalStages, ::testing::ValuesIn(kStageCases),
                         qen_test::RowName());

}  // namespace
