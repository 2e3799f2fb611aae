// Listing a directory: Qen_UtilsOpenDir / ReadDir / CloseDir / CheckDir, the walker DirWalk
// that the tree operations share, and JoinPath. Also: no descriptor the library opens is
// inherited by a child process.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Qen_utils.h"
#include "files/dir_walk.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/volumes.h"

// Checks directory listing through two routes, the Qen_Utils stream functions and DirWalk, against
// scratch trees whose contents are known. ReadAll and WalkAll drain one route each, and ToListing
// turns the result into a map from name to type, because a directory stream promises no order. The
// stream route delivers "." and ".." and the walker leaves them out, so the expected listings
// differ by those two names. Tests that mount a volume need root and do their work inside a mount
// namespace. The last part starts child processes while threads keep opening directories, and
// looks for descriptors that crossed over.
extern char** environ;

namespace {

using qen_test::LogCapture;
using qen_test::MakeTree;
using qen_test::TempDir;

using Listing = std::map<std::string, int>;  // name -> QEN_ENTRY_*

struct Entry {
  std::string name;
  int type;
};

// Every entry of `path` through Qen_UtilsReadDir, in stream order.
std::vector<Entry> ReadAll(const std::string& path) {
  // The open is checked with EXPECT and an explicit return, since the ASSERT macros work only in
  // functions returning void.
  std::vector<Entry> out;
  DIR* dir = Qen_UtilsOpenDir(path.c_str());
  EXPECT_NE(nullptr, dir) << path;
  if (dir == nullptr) return out;
  Qen_UtilsDirEntry entry;
  // A non-zero fill means that a terminated name has to come from the call and not from memory
  // that happened to be zero.
  memset(&entry, 0x55, sizeof(entry));
  while (Qen_UtilsReadDir(dir, &entry) == 1) out.push_back({entry.name, entry.type});
  // If the ending call left the record alone, the type of the last entry would still be here.
  EXPECT_EQ(QEN_ENTRY_NONE, entry.type) << "the end of the listing";
  EXPECT_EQ(0, Qen_UtilsReadDir(dir, &entry)) << "and it stays at the end";
  EXPECT_EQ(1, Qen_UtilsCloseDir(dir));
  return out;
}

// Every entry of `path` through DirWalk, in stream order.
std::vector<Entry> WalkAll(const std::string& path) {
  std::vector<Entry> out;
  qen::DirWalk walk = qen::DirWalk::OpenPath(path.c_str());
  EXPECT_TRUE(walk) << path;
  while (const Qen_UtilsDirEntry* e = walk.Next()) out.push_back({e->name, e->type});
  return out;
}

// The map compares equal whatever order the stream used. It would also hide a repeated name, so a
// failed emplace is reported here; the first type is the one kept.
Listing ToListing(const std::vector<Entry>& entries) {
  Listing out;
  for (const Entry& e : entries) {
    EXPECT_TRUE(out.emplace(e.name, e.type).second) << "delivered twice: " << e.name;
  }
  return out;
}

// ---- Qen_UtilsOpenDir / CheckDir / CloseDir ----

struct CheckCase {
  const char* name;
  const char* path;  // below a directory holding d/, f, l->d, dl->missing, p|
  // Expected return of Qen_UtilsCheckDir. A 1 also means that Qen_UtilsOpenDir must give a stream,
  // a 0 that it must give null.
  int is_dir;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be printed as
// raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// The rows run as the suite Rows/CheckDir, so the plain TEST(CheckDir, ...) cases below form a
// suite of their own and do not clash with this fixture.
class CheckDir : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckDir, OpensAsDirectory) {
  const CheckCase& c = GetParam();
  TempDir t;
  MakeTree(t.path(), "d/\nf=data\nl->d\ndl->missing\np|\n");
  const std::string path = t / c.path;
  EXPECT_EQ(c.is_dir, Qen_UtilsCheckDir(path.c_str()));
  DIR* dir = Qen_UtilsOpenDir(path.c_str());
  EXPECT_EQ(c.is_dir == 1, dir != nullptr);
  if (dir != nullptr) {
    EXPECT_EQ(1, Qen_UtilsCloseDir(dir));
  }
}

// A link counts as what it leads to: "l" reaches d and gives 1, "dl" reaches nothing and gives 0.
// "f/x" fails because a regular file stands where a directory is needed.
INSTANTIATE_TEST_SUITE_P(
    Rows, CheckDir,
    ::testing::Values(CheckCase{"Directory", "d", 1}, CheckCase{"DirectoryWithSlash", "d/", 1},
                      CheckCase{"LinkToDirectory", "l", 1}, CheckCase{"RegularFile", "f", 0},
                      CheckCase{"Missing", "missing", 0}, CheckCase{"DanglingLink", "dl", 0},
                      CheckCase{"BelowFile", "f/x", 0}),
    qen_test::RowName());

TEST(CheckDir, EmptyPathIsNoDirectory) {
  EXPECT_EQ(0, Qen_UtilsCheckDir(""));
  EXPECT_EQ(nullptr, Qen_UtilsOpenDir(""));
}

TEST(CheckDir, UnreadableDirectoryIsNoDirectoryForTheCaller) {
  if (!qen_test::IsRoot()) GTEST_SKIP() << "needs root to drop to an unprivileged user";
  TempDir t;
  // Mode 0711 lets other users pass through the directory but not read it, and listing needs the
  // read bit. Root is not held by these bits, hence the drop to an unprivileged user.
  ASSERT_EQ(0, mkdir((t / "locked").c_str(), 0711));
  qen_test::RunUnprivileged([&] {
    // Were the scratch folder itself closed to this user, the EACCES below would come from the
    // wrong directory.
    ASSERT_EQ(0, access(t.path().c_str(), X_OK)) << "the scratch folder must be reachable";
    EXPECT_EQ(0, Qen_UtilsCheckDir((t / "locked").c_str()));
    errno = 0;
    EXPECT_EQ(nullptr, Qen_UtilsOpenDir((t / "locked").c_str()));
    EXPECT_EQ(EACCES, errno) << "the error number tells why";
  });
}

// The descriptor is closed behind the stream's back. Nothing may open another one before
// Qen_UtilsCloseDir, or it could take the freed number and closedir would succeed on it.
TEST(CloseDir, ReturnsOneEvenWhenTheCloseFails) {
  TempDir t;
  DIR* dir = Qen_UtilsOpenDir(t.path().c_str());
  ASSERT_NE(nullptr, dir);
  ASSERT_EQ(0, close(dirfd(dir)));  // closedir will now fail with EBADF
  EXPECT_EQ(1, Qen_UtilsCloseDir(dir));
}

// ---- Qen_UtilsReadDir ----

TEST(ReadDir, NullRecordDoesNotAdvanceTheStream) {
  TempDir t;
  MakeTree(t.path(), "only=1\n");
  DIR* dir = Qen_UtilsOpenDir(t.path().c_str());
  ASSERT_NE(nullptr, dir);
  // Five calls are more than the three entries present (".", ".." and "only"). If a null record
  // consumed an entry, the loop below would find none left.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(0, Qen_UtilsReadDir(dir, nullptr));
  Qen_UtilsDirEntry entry;
  std::vector<std::string> names;
  while (Qen_UtilsReadDir(dir, &entry) == 1) names.push_back(entry.name);
  EXPECT_EQ(1, Qen_UtilsCloseDir(dir));
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{".", "..", "only"}), names);
}

// The listing on a tmpfs, which records entry types.
TEST(ReadDir, TypesOnTmpfs) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  const std::string mnt = t / "mnt";
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MountTmpfs(mnt, "size=1m"));
    MakeTree(mnt, "sub/\nfile=x\nlink->sub\nfilelink->file\nfifo|\n.hidden/\n");
    // Starts after the tree is built, so that only messages from the two listings count.
    LogCapture log;
    EXPECT_EQ((Listing{{".", QEN_ENTRY_DIR},
                       {"..", QEN_ENTRY_DIR},
                       {".hidden", QEN_ENTRY_DIR},
                       {"sub", QEN_ENTRY_DIR},
                       {"file", QEN_ENTRY_FILE},
                       {"link", QEN_ENTRY_FILE},  // a link is never followed
                       {"filelink", QEN_ENTRY_FILE},
                       {"fifo", QEN_ENTRY_FILE}}),
              ToListing(ReadAll(mnt)));
    // ".hidden" stays while "." and ".." go: the walker drops those two exact names, not every
    // name with a leading dot.
    EXPECT_EQ((Listing{{".hidden", QEN_ENTRY_DIR},
                       {"sub", QEN_ENTRY_DIR},
                       {"file", QEN_ENTRY_FILE},
                       {"link", QEN_ENTRY_FILE},
                       {"filelink", QEN_ENTRY_FILE},
                       {"fifo", QEN_ENTRY_FILE}}),
              ToListing(WalkAll(mnt)));
    EXPECT_TRUE(log.Messages().empty()) << "listing is silent";
    qen_test::Unmount(mnt);
  });
}

// Names of 229 bytes and more have records longer than 255 bytes; they are delivered whole like
// any other, and so is everything after them.
TEST(ReadDir, LongNamesAreDeliveredWholeWithEverythingAfterThem) {
  TempDir t;
  // A kernel record is 19 bytes of header, the name and its terminator, rounded up to a multiple
  // of 8. 228 gives 248, while 229 gives 249, rounded to 256, the first length past 255. The list
  // brackets that step and the longest name allowed, 255.
  const std::vector<size_t> lengths = {228, 229, 230, 254, 255};
  Listing expected;
  std::string tree;
  // Adds the entry to the tree text and to the expected listing together, so the two cannot drift
  // apart.
  auto add = [&](const std::string& name, bool dir) {
    tree += name + (dir ? "/\n" : "=x\n");
    expected[name] = dir ? QEN_ENTRY_DIR : QEN_ENTRY_FILE;
  };
  for (int i = 0; i < 12; ++i) add("before" + std::to_string(i), i % 3 == 0);
  for (size_t n : lengths) {
    add(std::string(n, 'f'), false);
    // The closing "D" keeps the length at n and marks the end: a name cut by even one byte matches
    // no expected entry.
    add(std::string(n - 1, 'd') + "D", true);
  }
  // "before" and "after" are only the order of creation. The file system may list in another
  // order, which is why the position of the long names is checked at the end.
  for (int i = 0; i < 12; ++i) add("after" + std::to_string(i), i % 3 == 0);
  MakeTree(t.path(), tree);

  const std::vector<Entry> read = ReadAll(t.path());
  Listing with_dots = expected;
  with_dots["."] = QEN_ENTRY_DIR;
  with_dots[".."] = QEN_ENTRY_DIR;
  EXPECT_EQ(with_dots, ToListing(read));

  const std::vector<Entry> walked = WalkAll(t.path());
  EXPECT_EQ(expected, ToListing(walked));

  // The case matters only if the stream gives some entries after a long name.
  size_t last_long = 0;
  for (size_t i = 0; i < walked.size(); ++i) {
    if (walked[i].name.size() > 228) last_long = i;
  }
  // With all 34 entries delivered, a long name in the last place gives 33 + 1 < 34, which fails:
  // such a run would say nothing about entries following a long one.
  EXPECT_LT(last_long + 1, walked.size()) << "no entry came after the long names";
}

TEST(ReadDir, LongNameRecordIsTerminatedAndZeroFilled) {
  TempDir t;
  const std::string name(255, 'n');
  MakeTree(t.path(), name + "=x\n");
  DIR* dir = Qen_UtilsOpenDir(t.path().c_str());
  ASSERT_NE(nullptr, dir);
  Qen_UtilsDirEntry entry;
  bool seen = false;
  for (;;) {
    // Refilled before each call, so any zero found afterwards was written by that call.
    memset(&entry, 'z', sizeof(entry));
    if (Qen_UtilsReadDir(dir, &entry) != 1) break;
    if (entry.name[0] != 'n') continue;
    seen = true;
    EXPECT_EQ(name, std::string(entry.name));
    // Index 255 is the terminator of the 255-byte name; 256 to 263 must be cleared as well, not
    // left holding 'z'.
    for (size_t i = 255; i < 264; ++i) EXPECT_EQ('\0', entry.name[i]) << i;
  }
  EXPECT_EQ(1, Qen_UtilsCloseDir(dir));
  EXPECT_TRUE(seen);
}

// ext4 without the file-type feature reports DT_UNKNOWN for every entry: the type then comes
// from a status call on the entry, which does not follow a link.
TEST(ReadDir, TypesWhereTheFileSystemRecordsNone) {
  QEN_REQUIRE_ROOT();
  TempDir t;
  const std::string image = t / "notypes.img";
  const std::string mnt = t / "mnt";
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
  ASSERT_TRUE(qen_test::MakeExt4Image(image, 8, "-O ^filetype"));
  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MountImage(image, mnt, "ext4"));
    // A fresh ext4 root already holds lost+found, so the tree goes one level down, where only its
    // own entries are listed.
    const std::string top = mnt + "/top";
    MakeTree(top, "sub/\nsub/inner/\nfile=x\nlink->sub\nfilelink->file\nfifo|\n" +
                      std::string(255, 'L') + "/\n");
    {
      // The image really records no types.
      DIR* raw = opendir(top.c_str());
      ASSERT_NE(nullptr, raw);
      int unknown = 0;
      int total = 0;
      while (const struct dirent* ent = readdir(raw)) {
        ++total;
        if (ent->d_type == DT_UNKNOWN) ++unknown;
      }
      closedir(raw);
      // Without this check the test could pass on recorded types and never reach the status call.
      ASSERT_EQ(total, unknown);
    }
    const Listing expected{{"sub", QEN_ENTRY_DIR},       {std::string(255, 'L'), QEN_ENTRY_DIR},
                           {"file", QEN_ENTRY_FILE},     {"link", QEN_ENTRY_FILE},
                           {"filelink", QEN_ENTRY_FILE}, {"fifo", QEN_ENTRY_FILE}};
    Listing with_dots = expected;
    with_dots["."] = QEN_ENTRY_DIR;
    with_dots[".."] = QEN_ENTRY_DIR;
    EXPECT_EQ(with_dots, ToListing(ReadAll(top)));
    EXPECT_EQ(expected, ToListing(WalkAll(top)));

    // One level down, through OpenChild, as the tree operations go.
    qen::DirWalk parent = qen::DirWalk::OpenPath(top.c_str());
    ASSERT_TRUE(parent);
    // The child is opened by name relative to the parent's descriptor, so the parent must still be
    // open here.
    qen::DirWalk child = qen::DirWalk::OpenChild(parent.fd(), "sub");
    ASSERT_TRUE(child);
    const Qen_UtilsDirEntry* e = child.Next();
    ASSERT_NE(nullptr, e);
    EXPECT_STREQ("inner", e->name);
    EXPECT_EQ(QEN_ENTRY_DIR, e->type);
    EXPECT_EQ(nullptr, child.Next());
    // Both walks must be closed before the unmount, which fails as busy while a descriptor is open
    // on the volume.
    child.Close();
    parent.Close();
    EXPECT_TRUE(qen_test::Unmount(mnt));
  });
}

// ---- DirWalk ----

TEST(DirWalk, EmptyDirectoryHandsNothing) {
  TempDir t;
  qen::DirWalk walk = qen::DirWalk::OpenPath(t.path().c_str());
  ASSERT_TRUE(walk);
  EXPECT_EQ(nullptr, walk.Next());
  EXPECT_EQ(nullptr, walk.Next());
}

TEST(DirWalk, OpenChildNeverFollowsALink) {
  TempDir t;
  MakeTree(t.path(), "d/inside=1\nl->d\nf=x\n");
  qen::DirWalk top = qen::DirWalk::OpenPath(t.path().c_str());
  ASSERT_TRUE(top);
  EXPECT_TRUE(qen::DirWalk::OpenChild(top.fd(), "d"));
  errno = 0;
  EXPECT_FALSE(qen::DirWalk::OpenChild(top.fd(), "l"));
  // Opening a link while refusing to follow it gives ELOOP, or ENOTDIR when a directory is
  // demanded as well; either shows that the link was not entered.
  EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << strerror(errno);
  EXPECT_FALSE(qen::DirWalk::OpenChild(top.fd(), "f"));
  EXPECT_FALSE(qen::DirWalk::OpenChild(top.fd(), "missing"));
  // The caller's own top path may be a link.
  qen::DirWalk via_link = qen::DirWalk::OpenPath((t / "l").c_str());
  ASSERT_TRUE(via_link);
  const Qen_UtilsDirEntry* e = via_link.Next();
  ASSERT_NE(nullptr, e);
  EXPECT_STREQ("inside", e->name);
  EXPECT_FALSE(qen::DirWalk::OpenPath((t / "missing").c_str()));
  EXPECT_FALSE(qen::DirWalk::OpenPath((t / "f").c_str()));
}

// ---- JoinPath ----

struct JoinCase {
  const char* name;
  std::string base;
  std::string child;
  std::string joined;
  // Expected return of JoinPath. The joined text is compared even when this is false.
  bool fits;
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class JoinPath : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinPath, Rows) {
  const JoinCase& c = GetParam();
  qen::PathBuffer out;
  ASSERT_TRUE(out);
  EXPECT_EQ(c.fits, qen::JoinPath(out, c.base.c_str(), c.child.c_str()));
  EXPECT_EQ(c.joined, std::string(out.get()));
}

// Sized to meet the limit: 4000 + 1 + 94 is 4,095 characters and fits; 95 makes 4,096, kept whole
// but refused; 200 makes 4,201, cut to 4,096.
const std::string kLong(4000, 'b');

// A slash is added only when neither side brings one. When both do, both stay, hence "/a//b".
INSTANTIATE_TEST_SUITE_P(
    Rows, JoinPath,
    ::testing::Values(JoinCase{"Plain", "/a", "b", "/a/b", true},
                      JoinCase{"BaseEndsInSlash", "/a/", "b", "/a/b", true},
                      JoinCase{"RootBase", "/", "b", "/b", true},
                      JoinCase{"NameStartsWithSlash", "/a", "/b", "/a/b", true},
                      JoinCase{"BothSlashes", "/a/", "/b", "/a//b", true},
                      JoinCase{"Relative", "a", "b", "a/b", true},
                      JoinCase{"LongestThatFits", kLong, std::string(94, 'n'),
                               kLong + "/" + std::string(94, 'n'), true},
                      // 4,096 characters: not cut, but no path the platform accepts.
                      JoinCase{"ExactlyAtLimit", kLong, std::string(95, 'n'),
                               kLong + "/" + std::string(95, 'n'), false},
                      JoinCase{"OverLimitIsCut", kLong, std::string(200, 'n'),
                               (kLong + "/" + std::string(200, 'n')).substr(0, 4096), false}),
    qen_test::RowName());

// ---- Close-on-exec ----

TEST(CloseOnExec, StreamsAndWalksCarryTheFlag) {
  TempDir t;
  MakeTree(t.path(), "sub/\n");
  DIR* dir = Qen_UtilsOpenDir(t.path().c_str());
  ASSERT_NE(nullptr, dir);
  EXPECT_NE(0, fcntl(dirfd(dir), F_GETFD) & FD_CLOEXEC);
  Qen_UtilsCloseDir(dir);
  qen::DirWalk top = qen::DirWalk::OpenPath(t.path().c_str());
  ASSERT_TRUE(top);
  EXPECT_NE(0, fcntl(top.fd(), F_GETFD) & FD_CLOEXEC);
  // The flag belongs to each descriptor and is not passed from parent to child walk, so OpenChild
  // is checked separately.
  qen::DirWalk sub = qen::DirWalk::OpenChild(top.fd(), "sub");
  ASSERT_TRUE(sub);
  EXPECT_NE(0, fcntl(sub.fd(), F_GETFD) & FD_CLOEXEC);
}

// Runs `ls -l /proc/self/fd` as a child process and returns what it printed.
std::string ChildDescriptors() {
  int pipe_fds[2];
  // Both pipe ends close themselves in the child. The copy that dup2 makes on descriptor 1 does
  // not carry the flag, so ls keeps its output.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return "<pipe failed>";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  char arg0[] = "ls";
  char arg1[] = "-l";
  char arg2[] = "/proc/self/fd";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid;
  const int spawned = posix_spawn(&pid, "/bin/ls", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before the read loop, or the loop would never see the end of
  // the output. After a failed spawn no writer is left and the loop ends at once.
  close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) out.append(buffer, n);
  close(pipe_fds[0]);
  if (spawned != 0) return "<spawn failed>";
  int status;
  // Waiting comes after draining, as a child blocked on a full pipe would never exit. A wait
  // broken off by a signal is repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

// Other threads start child processes while the library works; none of them may inherit a
// descriptor of the library's (each would show as a link into the scratch directory).
TEST(CloseOnExec, ChildProcessesInheritNothing) {
  TempDir t;
  MakeTree(t.path(), "list/a/\nlist/b=1\nlist/c/d/\nsized=12345\n");
  const std::string list = t / "list";
  const std::string sized = t / "sized";
  const std::string chain = t / "made/x/y";
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  // Setting the flag in a second step after opening would leave a moment in which a spawn
  // elsewhere inherits the descriptor. The workers open without pause to make such a moment likely
  // to be hit. Results are ignored; only the descriptors matter.
  workers.emplace_back([&] {
    while (!stop.load()) {
      DIR* dir = Qen_UtilsOpenDir(list.c_str());
      Qen_UtilsDirEntry entry;
      while (dir != nullptr && Qen_UtilsReadDir(dir, &entry) == 1) {
      }
      if (dir != nullptr) Qen_UtilsCloseDir(dir);
      Qen_UtilsCheckDir(list.c_str());
    }
  });
  workers.emplace_back([&] {
    while (!stop.load()) {
      Qen_UtilsMakeDir(chain.c_str());
      Qen_UtilsGetFileSize64Bits(sized.c_str());
    }
  });
  workers.emplace_back([&] {
    while (!stop.load()) {
      qen::DirWalk walk = qen::DirWalk::OpenPath(list.c_str());
      while (const Qen_UtilsDirEntry* e = walk.Next()) {
        // The entry's name is used before the next call to walk.Next(), and the child is a
        // temporary that lasts for this statement only.
        if (e->type == QEN_ENTRY_DIR) qen::DirWalk::OpenChild(walk.fd(), e->name).Next();
      }
    }
  });
  int leaks = 0;
  std::string example;
  for (int i = 0; i < 300; ++i) {
    const std::string out = ChildDescriptors();
    // The failure markers of ChildDescriptors do not contain "/proc/", so a round that listed
    // nothing cannot pass as one without leaks.
    ASSERT_NE(std::string::npos, out.find("/proc/")) << out;  // ls saw its own listing
    if (out.find(t.path()) != std::string::npos) {
      ++leaks;
      example = out;
    }
  }
  // The workers hold references to locals of this test, so they must be stopped and joined before
  // it returns.
  stop.store(true);
  for (auto& w : workers) w.join();
  EXPECT_EQ(0, leaks) << example;
}

}  // namespace
