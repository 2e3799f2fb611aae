// The watch on a source directory, the lease and the record locks asked of the kernel, and the
// move's own removals of multiply-linked files: what each tells the removal of a source.
#include "files/source_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "files/file_identity.h"
#include "files/own_unlinks.h"
#include "files/source_lease.h"
#include "support/child.h"
#include "support/table.h"
#include "support/temp_dir.h"

namespace {

using qen::SourceWatch;
using qen_test::TempDir;
using qen_test::WriteFile;
using Verdict = SourceWatch::Verdict;

// One way to change the file at `path`. `apply` runs in a forked process, so only what it does to
// the file system reaches the test; a variable it set would not come back.
struct Touch {
  const char* name;
  std::function<void(const std::string& path)> apply;
};
void PrintTo(const Touch& t, std::ostream* os) { *os << t.name; }

// What another process may do to a source that leaves its size and times as they were, or that
// a clock of 2 s slots would not show.
const Touch kTouches[] = {
    {"RewrittenInPlace",
     [](const std::string& path) {
       const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
       ASSERT_EQ(1, pwrite(fd, "X", 1, 0));
       close(fd);
     }},
    {"RewrittenThenTimesRestored",
     [](const std::string& path) {
       struct stat st;
       // The times are read before the write, so that utimensat puts back the ones the write
       // replaced. The size stays 4096 as well, which leaves the change time as the trace in the
       // file's status.
       ASSERT_EQ(0, stat(path.c_str(), &st));
       const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
       ASSERT_EQ(1, pwrite(fd, "Y", 1, 0));
       close(fd);
       const struct timespec times[2] = {st.st_atim, st.st_mtim};
       ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
     }},
    {"CutAndRegrown",
     [](const std::string& path) {
       // 4096 bytes of 'a' become 4096 zero bytes: the size ends as it began, though none of the
       // old content is left.
       ASSERT_EQ(0, truncate(path.c_str(), 0));
       ASSERT_EQ(0, truncate(path.c_str(), 4096));
     }},
    {"WrittenThroughASharedMapping",
     [](const std::string& path) {
       const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
       void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
       ASSERT_NE(MAP_FAILED, map);
       // This store goes through no write call. The descriptor has to be O_RDWR for a shared
       // writable mapping, so the file is still closed as one that was open for writing.
       static_cast<char*>(map)[0] = 'Z';
       munmap(map, 4096);
       close(fd);
     }},
    {"SavedAnew",
     [](const std::string& path) {
       // The new file has the old one's 4096 bytes in size, but it is another inode that the
       // rename puts under the name.
       WriteFile(path + ".new", std::string(4096, 'n'));
       ASSERT_EQ(0, rename((path + ".new").c_str(), path.c_str()));
     }},
    // (A name only removed needs no event: the removal finds it gone.)
    {"RemovedAndMadeAnew",
     [](const std::string& path) {
       ASSERT_EQ(0, unlink(path.c_str()));
       WriteFile(path, std::string(4096, 'm'));
     }},
};

class SourceWatchSees : public ::testing::TestWithParam<Touch> {};

// Two files lie in one watched directory and only `f` is touched. The same event must count
// against `f`, not against `g` asked about alone, and again against `g` once it is said to have
// several names.
TEST_P(SourceWatchSees, WhatAnotherProcessDidToTheName) {
  TempDir t;
  WriteFile(t / "f", std::string(4096, 'a'));
  WriteFile(t / "g", std::string(4096, 'b'));
  const int dir = open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  SourceWatch watch;
  // Armed after both files are written, so that their own creation is not among the changes seen,
  // and before the fork, so that the touch is.
  ASSERT_TRUE(watch.Arm(dir));
  qen_test::RunForked([&] { GetParam().apply(t / "f"); });
  EXPECT_EQ(Verdict::kTouched, watch.Check("f", false));
  EXPECT_EQ(Verdict::kCleared, watch.Check("g", false));
  // Any name counts for a multiply-linked file.
  EXPECT_EQ(Verdict::kTouched, watch.Check("g", true));
  close(dir);
}

INSTANTIATE_TEST_SUITE_P(Touches, SourceWatchSees, ::testing::ValuesIn(kTouches),
                         qen_test::RowName());

TEST(SourceWatch, TakesNeitherReadsNorItsOwnRemovalsNorAsideNamesForChanges) {
  TempDir t;
  WriteFile(t / "f", "data");
  WriteFile(t / "g", "data");
  const int dir = open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  SourceWatch watch;
  ASSERT_TRUE(watch.Arm(dir));
  EXPECT_EQ("data", qen_test::ReadFile(t / "f"));
  // With `true` a change to any name would count, so this answer covers the whole directory and
  // not just `f`.
  EXPECT_EQ(Verdict::kCleared, watch.Check("f", true));
  // A removal taking the name aside first, then one unlinking it; each told after it acted.
  ASSERT_EQ(0, rename((t / "g").c_str(), (t / ".qen-aside.1").c_str()));
  ASSERT_EQ(0, unlink((t / ".qen-aside.1").c_str()));
  // The name given is the one the file had before it went aside, although the unlink itself acted
  // on the aside name.
  watch.RemovedOwn("g");
  ASSERT_EQ(0, unlink((t / "f").c_str()));
  watch.RemovedOwn("f");
  // `h` never existed. Asking about it with `true` shows that neither removal, nor the aside name
  // used on the way, is left as a change.
  EXPECT_EQ(Verdict::kCleared, watch.Check("h", true));
  close(dir);
}

TEST(SourceWatch, ArmedAgainForgetsWhatItSawBeforeAndFollowsAnotherFolder) {
  TempDir t;
  qen_test::MakeTree(t.path(), "a/f=x\nb/f=y\n");
  const int a = open((t / "a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int b = open((t / "b").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  SourceWatch watch;
  ASSERT_TRUE(watch.Arm(a));
  WriteFile(t / "a/f", "changed");
  // Arming the same directory a second time drops the write to `a/f` just above, which would
  // otherwise make the next check say kTouched.
  ASSERT_TRUE(watch.Arm(a));
  EXPECT_EQ(Verdict::kCleared, watch.Check("f", false));
  ASSERT_TRUE(watch.Arm(b));
  // Both folders hold an `f`, so a watch still following the first folder would take this write
  // for a change to `b/f`.
  WriteFile(t / "a/f", "changed again");
  EXPECT_EQ(Verdict::kCleared, watch.Check("f", false));
  WriteFile(t / "b/f", "changed");
  EXPECT_EQ(Verdict::kTouched, watch.Check("f", false));
  close(a);
  close(b);
}

TEST(SourceWatch, UnarmedOrOverflowedLeavesTheCallerToItsOwnChecks) {
  SourceWatch unarmed;
  EXPECT_EQ(Verdict::kUnknown, unarmed.Check("f", false));
  TempDir t;
  const int dir = open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  SourceWatch watch;
  ASSERT_TRUE(watch.Arm(dir));
  // More names than the table holds: what was seen can no longer be told apart.
  for (int i = 0; i < 4000; ++i) WriteFile(t / ("n" + std::to_string(i)), "");
  // No file `f` was ever made here, yet the answer is not kCleared: after an overflow, a name
  // without a recorded change proves nothing.
  EXPECT_EQ(Verdict::kUnknown, watch.Check("f", false));
  close(dir);
}

// The lease is first taken with no other opener, then refused while a child holds nothing but a
// mapping of the file.
TEST(SourceLease, IsRefusedWhileAnotherProcessHasTheFileOpenOrMapped) {
  TempDir t;
  WriteFile(t / "f", std::string(4096, 'a'));
  {
    const int fd = open((t / "f").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(qen::LeaseResult::kTaken, qen::TakeWriteLease(fd));
    EXPECT_FALSE(qen::LeaseBroken(fd));
    // Closing the descriptor gives up the lease, and doing so before the fork keeps the child from
    // inheriting either.
    close(fd);
  }
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open((t / "f").c_str(), O_RDONLY | O_CLOEXEC);
    void* map = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);  // the mapping alone holds it
    if (map == MAP_FAILED || write(ready[1], "r", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c;
  // Blocks until the child has mapped the file and closed its descriptor, so the lease below is
  // asked for while the mapping alone is in place.
  ASSERT_EQ(1, read(ready[0], &c, 1));
  const int fd = open((t / "f").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(qen::LeaseResult::kInUse, qen::TakeWriteLease(fd));
  close(fd);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

struct RecordLock {
  const char* name;
  int command;  // F_SETLK or F_OFD_SETLK
  short type;   // F_RDLCK or F_WRLCK
};
void PrintTo(const RecordLock& r, std::ostream* os) { *os << r.name; }
const RecordLock kRecordLocks[] = {
    {"PosixRead", F_SETLK, F_RDLCK},
    {"PosixWrite", F_SETLK, F_WRLCK},
    {"OfdRead", F_OFD_SETLK, F_RDLCK},
    {"OfdWrite", F_OFD_SETLK, F_WRLCK},
};
class SourceRecordLock : public ::testing::TestWithParam<RecordLock> {};

TEST_P(SourceRecordLock, OfAnotherProcessIsSeen) {
  TempDir t;
  WriteFile(t / "f", std::string(4096, 'a'));
  const int fd = open((t / "f").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(qen::RecordLockedByOther(fd));
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t child = fork();
  if (child == 0) {
    // The child opens the file itself: an OFD lock belongs to the open file description, and the
    // inherited `fd` shares the parent's, so a lock on it would not be another's. O_RDWR is needed
    // for the F_WRLCK rows.
    const int own = open((t / "f").c_str(), O_RDWR | O_CLOEXEC);
    // Zeroed because the F_OFD_ commands demand that l_pid be 0.
    struct flock lock = {};
    lock.l_type = GetParam().type;
    lock.l_whence = SEEK_SET;
    // Locks bytes 100 to 109 of 4096, so a query that looked only at the start of the file would
    // miss it.
    lock.l_start = 100;
    lock.l_len = 10;
    if (fcntl(own, GetParam().command, &lock) != 0 || write(ready[1], "r", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  EXPECT_TRUE(qen::RecordLockedByOther(fd));
  kill(child, SIGKILL);
  // The child's locks go when it exits; waiting for that first keeps the next check from running
  // while they are still held.
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(qen::RecordLockedByOther(fd));
  close(fd);
  close(ready[0]);
  close(ready[1]);
}

INSTANTIATE_TEST_SUITE_P(Locks, SourceRecordLock, ::testing::ValuesIn(kRecordLocks),
                         qen_test::RowName());

// One inode has the names `a`, `b` and `c`. Removing two of them moves its change time, and `c`
// stays to read the status through.
TEST(OwnUnlinks, ExplainOnlyTheChangeTimesOfTheMovesOwnRemovals) {
  TempDir t;
  WriteFile(t / "a", "data");
  ASSERT_EQ(0, link((t / "a").c_str(), (t / "b").c_str()));
  ASSERT_EQ(0, link((t / "a").c_str(), (t / "c").c_str()));
  struct stat copied;
  ASSERT_EQ(0, stat((t / "a").c_str(), &copied));
  const qen::FileIdentity identity = qen::FileIdentity::Of(copied);
  qen::OwnUnlinks own;
  for (const char* name : {"a", "b"}) {
    struct stat before;
    struct stat after;
    ASSERT_EQ(0, stat((t / "c").c_str(), &before));
    usleep(2000);
    ASSERT_EQ(0, unlink((t / name).c_str()));
    ASSERT_EQ(0, stat((t / "c").c_str(), &after));
    // The noted steps join up: links go from 3 to 2 with `a`, then from 2 to 1 with `b`, and the
    // second step starts from the status the first one ended in.
    own.Note(before, after);
  }
  struct stat now;
  ASSERT_EQ(0, stat((t / "c").c_str(), &now));
  // The identity alone no longer fits, so the next line's answer rests on the noted steps.
  EXPECT_FALSE(identity.Matches(now));
  EXPECT_TRUE(own.Explain(identity, now));
  // Another's change after them is no step of the move's own.
  usleep(2000);
  // chmod moves the change time and leaves the data alone; as it is not passed to Note, the noted
  // steps end short of the present status.
  ASSERT_EQ(0, chmod((t / "c").c_str(), 0600));
  ASSERT_EQ(0, stat((t / "c").c_str(), &now));
  EXPECT_FALSE(own.Explain(identity, now));
}

}  // namespace
