// The destination side of the move, the mirror and the cancelled copy against a directory that is
// a link to somewhere else: swapped for one while they run (a second thread exchanges the two
// with RENAME_EXCHANGE), or a link there from the start. Nothing outside the named trees is
// touched, and no file is lost.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Qen_utils.h"
#include "files/copy.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/log_search.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

// The copy yields after every chunk it wrote whole. A thread may ask for its flag to be set at
// its own next yield: the copy running on that thread is then cancelled after its first chunk,
// with its destination open and written.
static thread_local int* t_cancel_at_yield = nullptr;
extern "C" int sched_yield() {
  if (int* cancel = t_cancel_at_yield) {
    t_cancel_at_yield = nullptr;
    __atomic_store_n(cancel, 1, __ATOMIC_RELEASE);
  }
  return static_cast<int>(syscall(SYS_sched_yield));
}

namespace {

using qen_test::LogCapture;
using qen_test::MakeTree;
using qen_test::Snapshot;
using qen_test::TempDir;

using Tree = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

constexpr size_t kChunk = 131072;
constexpr int kExchanges = 10000;
// And at least this many operations, however many exchanges fit into each.
constexpr int kFewestOperations = 100;
// Far more operations than the exchanges need; a bound that keeps a broken exchanger from
// looping for ever.
constexpr int kMostOperations = 200000;

// Everything about a tree that a write, a creation, a removal or a time stamp would change:
// every entry's bytes (as Snapshot gives them) and its type, size, inode and modification and
// change times, the root's own included (under ".").
struct Stamped {
  Tree bytes;
  Tree stamps;
  bool operator==(const Stamped& other) const {
    return bytes == other.bytes && stamps == other.stamps;
  }
};

std::string StampOf(const struct stat& st) {
  char text[160];
  snprintf(text, sizeof(text), "mode %o size %lld ino %llu mtime %lld.%09ld ctime %lld.%09ld",
           static_cast<unsigned>(st.st_mode), static_cast<long long>(st.st_size),
           static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_mtim.tv_sec),
           st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  return text;
}

Stamped TakeStamped(const std::string& root) {
  Stamped s;
  s.bytes = Snapshot(root);
  struct stat st;
  s.stamps["."] = lstat(root.c_str(), &st) == 0 ? StampOf(st) : "<missing>";
  for (const auto& entry : s.bytes) {
    const std::string path = root + "/" + entry.first;
    s.stamps[entry.first] = lstat(path.c_str(), &st) == 0 ? StampOf(st) : "<missing>";
  }
  return s;
}

// What differs, one line an entry, for the failure message.
std::string Difference(const Tree& before, const Tree& after) {
  std::string out;
  for (const auto& [path, what] : before) {
    const auto it = after.find(path);
    if (it == after.end()) {
      out += "  gone: " + path + "\n";
    } else if (it->second != what) {
      out += "  changed: " + path + " (" + what.substr(0, 60) + " -> " + it->second.substr(0, 60) +
             ")\n";
    }
  }
  for (const auto& [path, what] : after) {
    if (before.count(path) == 0) out += "  new: " + path + " (" + what.substr(0, 60) + ")\n";
  }
  return out;
}

std::string Difference(const Stamped& before, const Stamped& after) {
  return Difference(before.bytes, after.bytes) + Difference(before.stamps, after.stamps);
}

// A thread that exchanges two entries with RENAME_EXCHANGE, over and over, while it is let run.
// Pause() returns only once it has stopped exchanging.
class Exchanger {
 public:
  Exchanger(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~Exchanger() {
    quit_.store(true);
    run_.store(false);
    thread_.join();
  }
  Exchanger(const Exchanger&) = delete;
  Exchanger& operator=(const Exchanger&) = delete;

  void Resume() { run_.store(true); }
  void Pause() {
    run_.store(false);
    while (!idle_.load()) std::this_thread::yield();
  }
  int exchanges() const { return exchanges_.load(); }
  int failures() const { return failures_.load(); }

 private:
  void Loop() {
    while (!quit_.load()) {
      if (!run_.load()) {
        idle_.store(true);
        std::this_thread::yield();
        continue;
      }
      idle_.store(false);
      if (!run_.load()) continue;  // Pause() may have looked at idle_ before the store above
      if (renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) {
        exchanges_.fetch_add(1);
      } else {
        failures_.fetch_add(1);
      }
    }
    idle_.store(true);
  }

  const std::string a_;
  const std::string b_;
  std::atomic<bool> run_{false};
  std::atomic<bool> quit_{false};
  std::atomic<bool> idle_{true};
  std::atomic<int> exchanges_{0};
  std::atomic<int> failures_{0};
  std::thread thread_;
};

enum class Kind { kMove, kMirror, kMirrorIncludeHidden, kCancelledCopy };

struct Operation {
  const char* name;
  Kind kind;
};

void PrintTo(const Operation& operation, std::ostream* os) { *os << operation.name; }

// How each operation's trees begin. The outside directory holds an entry of every name the source
// has below "sub" (a file written through a link would change it, a directory merged or mirrored
// through a link would gain entries) and some it has not (a directory handed to mv or made
// through a link would appear there).
const char kOutsideTree[] =
    "f0=outside f0\nf1=outside f1\nf2=outside f2\nf3=outside f3\ndeep/g=outside g\n"
    "a/keep=outside a\nplain=outside plain\nx=outside x\n";
const char kMoveSource[] =
    "sub/f0=source f0\nsub/f1=source f1\nsub/f2=source f2\nsub/f3=source f3\n"
    "sub/deep/g=source g\nsub/deep/more/i=source i\nsub/new/h=source h\nsub/new/n/j=source j\n"
    "plain=source plain\nmoved=source moved\n";
const char kMirrorSource[] = "sub/a/b/\nsub/c/d/\nsub/.h/e/\nsub/file=left alone\nother/\n.top/\n";

// One directory below the destination is swapped for a link to the outside directory, or is one.
class DestinationRace : public ::testing::TestWithParam<Operation> {
 protected:
  DestinationRace()
      : source_(t_ / "S"),
        destination_(t_ / "D"),
        outside_(t_ / "outside"),
        sub_(destination_ + "/sub"),
        lnk_(destination_ + "/lnk") {}

  Kind kind() const { return GetParam().kind; }

  void MakeOutside() {
    qen_test::RemoveAll(outside_);
    MakeTree(outside_, kOutsideTree);
    outside_before_ = TakeStamped(outside_);
  }

  // The source, and the destination with its real directory "sub" (holding an older "f0" and a
  // directory to merge into) and the link "lnk" beside it.
  void MakeRaceTrees() {
    qen_test::RemoveAll(source_);
    qen_test::RemoveAll(destination_);
    MakeSource();
    MakeTree(destination_, "sub/deep/\nsub/f0=older f0\nlnk->" + outside_ + "\n");
  }

  // The source, and the destination with "sub" a link to the outside directory and, where a file
  // of the source is to go, a link to the outside directory's file of that name.
  void MakeLinkedTrees() {
    MakeSource();
    const std::string file = kind() == Kind::kCancelledCopy ? "x" : "plain";
    MakeTree(destination_, "sub->" + outside_ + "\n" + file + "->" + outside_ + "/" + file + "\n");
  }

  void MakeSource() {
    switch (kind()) {
      case Kind::kMove:
        MakeTree(source_, kMoveSource);
        break;
      case Kind::kMirror:
      case Kind::kMirrorIncludeHidden:
        MakeTree(source_, kMirrorSource);
        break;
      case Kind::kCancelledCopy:
        ASSERT_EQ(0, mkdir(source_.c_str(), 0755));
        qen_test::WriteFile(source_ + "/file", std::string(3 * kChunk, 'c'));
        break;
    }
    source_before_ = Snapshot(source_);
  }

  // A cancelled copy into the destination's directory "sub" as the library's own walk reaches it:
  // opened once relative to its parent, never through a link (tried again while the exchange
  // has the link there). Cancelled after its first chunk.
  int CancelledCopyIntoSub() {
    const int parent = open(destination_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return -2;
    int folder = -1;
    while ((folder = openat(parent, "sub", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0 &&
           (errno == ELOOP || errno == ENOTDIR)) {
    }
    close(parent);
    if (folder < 0) return -2;
    const std::string src = source_ + "/file";
    const std::string dst = sub_ + "/x";
    int cancel = 0;
    t_cancel_at_yield = &cancel;
    const int result = qen::CopyFileAt({AT_FDCWD, src.c_str(), src.c_str()},
                                       {folder, "x", dst.c_str()}, &cancel, qen::CopyOptions{});
    t_cancel_at_yield = nullptr;
    close(folder);
    return result;
  }

  // Runs the operation once; the copy's result, 0 for the others.
  int Run(bool racing) {
    switch (kind()) {
      case Kind::kMove:
        recursiveMove(source_.c_str(), destination_.c_str());
        return 0;
      case Kind::kMirror:
        __ProcesRmpDir(source_.c_str(), destination_.c_str());
        return 0;
      case Kind::kMirrorIncludeHidden:
        __ProcesRmpDirIncludeHidden(source_.c_str(), destination_.c_str());
        return 0;
      case Kind::kCancelledCopy:
        break;
    }
    if (racing) return CancelledCopyIntoSub();
    // A link at the copy's last component: the copy through the public entry and the internal
    // one into the open directory, each set to be cancelled after its first chunk.
    const std::string src = source_ + "/file";
    const std::string dst = destination_ + "/x";
    int cancel = 0;
    t_cancel_at_yield = &cancel;
    const int by_path = Qen_UtilsCopyFile(src.c_str(), dst.c_str(), &cancel);
    cancel = 0;
    t_cancel_at_yield = &cancel;
    const int folder = open(destination_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int at = qen::CopyFileAt({AT_FDCWD, src.c_str(), src.c_str()}, {folder, "x", dst.c_str()},
                                   &cancel, qen::CopyOptions{});
    close(folder);
    t_cancel_at_yield = nullptr;
    return by_path == -1 && at == -1 ? -1 : 0;
  }

  // Every file of the source is whole at the source or at the destination. Returns how many
  // are neither there nor (misplaced, which the outside directory's check reports) outside.
  int CountLost(const std::string& where) {
    const Tree source = Snapshot(source_);
    const Tree destination = Snapshot(destination_);
    const Tree outside = Snapshot(outside_);
    int lost = 0;
    for (const auto& entry : source_before_) {
      const std::string& path = entry.first;
      const std::string& bytes = entry.second;
      if (bytes == "<dir>") continue;
      const auto at_source = source.find(path);
      const auto at_destination = destination.find(path);
      if ((at_source != source.end() && at_source->second == bytes) ||
          (at_destination != destination.end() && at_destination->second == bytes)) {
        continue;
      }
      const bool misplaced = std::any_of(outside.begin(), outside.end(),
                                         [&bytes](const auto& e) { return e.second == bytes; });
      if (misplaced) continue;
      ADD_FAILURE() << path << " is whole neither at the source nor at the destination, " << where;
      ++lost;
    }
    return lost;
  }

  TempDir t_;
  const std::string source_;
  const std::string destination_;
  const std::string outside_;
  const std::string sub_;
  const std::string lnk_;
  Tree source_before_;
  Stamped outside_before_;
};

// The exchanger runs while the operation does, and is paused between operations, which then
// find the real directory under "sub" again and start from fresh trees. Every operation is
// checked; a damaged outside directory is made again, so that the run goes on to its 10,000
// exchanges and counts every operation that touched it.
TEST_P(DestinationRace, FolderExchangedForALinkNeverLeadsOutside) {
  MakeOutside();
  Exchanger exchanger(sub_, lnk_);
  LogCapture log;  // keeps the many lines out of the test's output
  int operations = 0;
  int outside_touched = 0;
  int lost = 0;
  std::string first_touch;
  while ((exchanger.exchanges() < kExchanges || operations < kFewestOperations) &&
         operations < kMostOperations) {
    MakeRaceTrees();
    log.Clear();
    exchanger.Resume();
    const int result = Run(true);
    exchanger.Pause();
    ++operations;
    const std::string where = "operation " + std::to_string(operations) + " after " +
                              std::to_string(exchanger.exchanges()) + " exchanges";
    struct stat st;
    if (lstat(sub_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      ASSERT_EQ(0, renameat2(AT_FDCWD, sub_.c_str(), AT_FDCWD, lnk_.c_str(), RENAME_EXCHANGE));
    }
    ASSERT_TRUE(qen_test::IsDir(sub_)) << where;
    ASSERT_EQ("-> " + outside_, Snapshot(destination_)["lnk"]) << where;

    const Stamped outside = TakeStamped(outside_);
    if (!(outside == outside_before_)) {
      if (outside_touched++ == 0)
        first_touch = where + ":\n" + Difference(outside_before_, outside);
    }
    switch (kind()) {
      case Kind::kMove:
        lost += CountLost(where);
        break;
      case Kind::kMirror:
      case Kind::kMirrorIncludeHidden:
        ASSERT_TRUE(qen_test::IsDir(destination_ + "/other")) << where;
        break;
      case Kind::kCancelledCopy:
        // The copy removed its own output, and only that.
        ASSERT_EQ(-1, result) << where;
        EXPECT_FALSE(qen_test::Exists(sub_ + "/x")) << where;
        EXPECT_EQ(source_before_, Snapshot(source_)) << where;
        break;
    }
    if (!(outside == outside_before_)) {
      MakeOutside();  // and go on: every operation that reaches outside is counted
    } else if (::testing::Test::HasFailure()) {
      break;
    }
  }
  EXPECT_EQ(0, outside_touched) << "of " << operations << " operations; the first, " << first_touch;
  EXPECT_GE(exchanger.exchanges(), kExchanges);
  EXPECT_EQ(0, exchanger.failures());
  EXPECT_EQ(0, lost);
  RecordProperty("operations", operations);
  RecordProperty("exchanges", exchanger.exchanges());
  printf("%s: %d operations, %d exchanges, %d touched the outside folder, %d files lost\n",
         GetParam().name, operations, exchanger.exchanges(), outside_touched, lost);
}

TEST_P(DestinationRace, LinkThereFromTheStartIsNeverFollowed) {
  MakeOutside();
  MakeLinkedTrees();
  const Tree destination_before = Snapshot(destination_);
  LogCapture log;
  const int result = Run(false);
  const Strings messages = log.Messages();
  EXPECT_EQ(outside_before_, TakeStamped(outside_))
      << Difference(outside_before_, TakeStamped(outside_));
  Tree source_after = source_before_;
  Tree destination_after = destination_before;
  switch (kind()) {
    case Kind::kMove:
      // The directory to merge into is a link: that subtree stays. The file whose destination name
      // is a link stays. Only the file with nothing in its way moves.
      source_after.erase("moved");
      destination_after["moved"] = "source moved";
      break;
    case Kind::kMirror:
    case Kind::kMirrorIncludeHidden:
      destination_after["other"] = "<dir>";
      if (kind() == Kind::kMirrorIncludeHidden) destination_after[".top"] = "<dir>";
      EXPECT_TRUE(qen_test::HasLine(messages, qen_test::NotAbleToOpen(sub_)));
      break;
    case Kind::kCancelledCopy:
      EXPECT_EQ(-1, result);
      EXPECT_TRUE(
          qen_test::HasLine(messages, qen_test::UnableToOpen("dst", destination_ + "/x", ELOOP)));
      break;
  }
  EXPECT_EQ(source_after, Snapshot(source_));
  EXPECT_EQ(destination_after, Snapshot(destination_));
}

INSTANTIATE_TEST_SUITE_P(
    Operations, DestinationRace,
    ::testing::Values(Operation{"Move", Kind::kMove}, Operation{"Mirror", Kind::kMirror},
                      Operation{"MirrorIncludeHidden", Kind::kMirrorIncludeHidden},
                      Operation{"CancelledCopy", Kind::kCancelledCopy}),
    qen_test::RowName());

}  // namespace
