// Copies and moves where device and inode are no identity: names that differ in case only on an
// exFAT volume (exfat-fuse numbers each spelling on its own), and a FUSE view (bindfs) of a
// volume's raw mount laid out as on a device, /storage/<id> over /mnt/media_rw/<id>, and an
// overlay (overlayfs) whose upper layer is the directory itself. A copy of a file onto itself by
// such a route is refused, also when cancelled at any point, and a move along it keeps every
// file with its bytes; between two different files both still go ahead.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "Qen_utils.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/log_lines.h"
#include "support/log_search.h"
#include "support/sanitizers.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/volumes.h"
#include "support/yield_hook.h"

// The chunk buffer is allocated right before the copy's loop first looks at the flag: a test may
// have that allocation run an action of its own. (Not under sanitizers, which bring their own
// allocator.)
#ifndef QEN_TEST_SANITIZED_ALLOCATOR
#define QEN_TEST_CALLOC_HOOK 1
extern "C" void* __libc_calloc(size_t count, size_t size);
static std::atomic<std::function<void()>*> g_at_chunk_buffer{nullptr};
extern "C" void* calloc(size_t count, size_t size) {
  if (count * size == 131072) {
    if (std::function<void()>* action = g_at_chunk_buffer.exchange(nullptr)) (*action)();
  }
  return __libc_calloc(count, size);
}
#endif

namespace {

using qen_test::Exists;
using qen_test::kCopyCancelled;
using qen_test::LogCapture;
using qen_test::MakeTree;
using qen_test::Pattern;
using qen_test::PropLines;
using qen_test::ReadFile;
using qen_test::RefusedLines;
using qen_test::Snapshot;
using qen_test::TempDir;
using qen_test::Untellable;
using qen_test::WriteFile;

using Strings = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;

constexpr size_t kChunk = 131072;
constexpr char kVolume[] = "1A2B-3C4D";

// A tree with every file longer than a line shown by its size and a hash of its bytes, so that a
// failure prints readably.
Tree Compact(Tree tree) {
  for (auto& [path, content] : tree) {
    if (content.size() > 40) {
      content = "<" + std::to_string(content.size()) + " bytes, hash " +
                std::to_string(std::hash<std::string>()(content)) + ">";
    }
  }
  return tree;
}

// What `root` holds once it has settled: a FUSE daemon finishes a name removed while its file was
// open (exfat-fuse erases the entry then) when the last close reaches it, which may come just
// after the operation returned. Read until two readings agree (a few at most).
Tree SnapshotOf(const std::string& root) {
  Tree last = Compact(Snapshot(root));
  for (int reading = 0; reading < 50; ++reading) {
    usleep(50 * 1000);
    Tree now = Compact(Snapshot(root));
    if (now == last) break;
    last = std::move(now);
  }
  return last;
}

// What `path` holds, shown as Compact shows it.
std::string BytesOf(const std::string& path) { return Compact({{"", ReadFile(path)}}).at(""); }
std::string Shown(const std::string& bytes) { return Compact({{"", bytes}}).at(""); }

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// --- cancelling a copy at every point -------------------------------------------------------

enum class Cancel {
  kNever,
  kOnEntry,          // the flag is set before the call
  kBeforeTheLoop,    // set while the copy allocates its chunk buffer, after both ends are open
  kAfterFirstChunk,  // set once the first chunk is written
  kFromAnotherThread,
};

const char* CancelName(Cancel c) {
  switch (c) {
    case Cancel::kNever:
      return "NotCancelled";
    case Cancel::kOnEntry:
      return "CancelledOnEntry";
    case Cancel::kBeforeTheLoop:
      return "CancelledBeforeTheLoop";
    case Cancel::kAfterFirstChunk:
      return "CancelledAfterFirstChunk";
    case Cancel::kFromAnotherThread:
      return "CancelledFromAnotherThread";
  }
  return "?";
}

const Cancel kEveryCancel[] = {Cancel::kNever, Cancel::kOnEntry, Cancel::kBeforeTheLoop,
                               Cancel::kAfterFirstChunk, Cancel::kFromAnotherThread};

// Copies `src` to `dst` with the flag set as `how` says. Returns the copy's result.
int CopyCancelled(const std::string& src, const std::string& dst, Cancel how) {
  int cancel = how == Cancel::kOnEntry ? 1 : 0;
  std::function<void()> set = [&cancel] { __atomic_store_n(&cancel, 1, __ATOMIC_RELEASE); };
  if (how == Cancel::kAfterFirstChunk) qen_test::RunAtNextYield(&set);
#ifdef QEN_TEST_CALLOC_HOOK
  if (how == Cancel::kBeforeTheLoop) g_at_chunk_buffer.store(&set);
#endif
  std::unique_ptr<std::thread> canceller;
  if (how == Cancel::kFromAnotherThread) canceller = std::make_unique<std::thread>(set);
  const int result = Qen_UtilsCopyFile(src.c_str(), dst.c_str(), &cancel);
  if (canceller) canceller->join();
  qen_test::RunAtNextYield(nullptr);
#ifdef QEN_TEST_CALLOC_HOOK
  g_at_chunk_buffer.store(nullptr);
#endif
  return result;
}

// Copies `src` onto `dst`, another name of the same file, once for every way of cancelling: each
// copy is refused and the file keeps its bytes. Where the outcome does not hang on a race, the
// log says why.
void ExpectEveryCopyRefused(const std::string& src, const std::string& dst,
                            const std::string& data) {
  for (Cancel how : kEveryCancel) {
    SCOPED_TRACE(CancelName(how));
    LogCapture log;
    EXPECT_EQ(-1, CopyCancelled(src, dst, how));
    if (how == Cancel::kOnEntry) {
      EXPECT_EQ(Strings{kCopyCancelled}, log.Messages());
    } else if (how != Cancel::kFromAnotherThread) {
      EXPECT_EQ(RefusedLines(src, dst), log.Messages());
    }
    EXPECT_EQ(Shown(data), BytesOf(src));
  }
}

// --- exFAT through exfat-fuse ---------------------------------------------------------------

// Runs `body` with an exFAT volume mounted on a directory `vol` of a scratch directory; `body` gets
// the volume's path.
void WithExfat(const std::function<void(const std::string&)>& body) {
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "vol").c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    qen_test::ExfatVolume volume(t / "exfat.img", t / "vol", 32);
    ASSERT_TRUE(volume.ok());
    body(volume.dir());
  });  // the FUSE volume is unmounted when `volume` goes, before the body ends
}

// The kernel caches the pages of each spelling of a name on exfat-fuse on their own: a file
// written under "a" still reads as it was under "A" until the volume is mounted again. What a
// test checks is what is on the volume, so it mounts it afresh first (WithExfat's image).
void Remount(const std::string& vol) {
  const std::string image = vol.substr(0, vol.rfind('/')) + "/exfat.img";
  ASSERT_TRUE(qen_test::Unmount(vol));
  ASSERT_TRUE(qen_test::MountImage(image, vol, "exfat-fuse"));
}

struct AliasCase {
  const char* name;
  const char* tree;  // made on the volume before the source is written
  const char* src;   // relative to the volume
  const char* dst;   // the same file, spelt otherwise
};

void PrintTo(const AliasCase& c, std::ostream* os) { *os << c.name; }

class ExfatCaseAlias : public ::testing::TestWithParam<AliasCase> {};

TEST_P(ExfatCaseAlias, CopyOntoItselfIsRefusedHoweverItIsCancelled) {
  QEN_REQUIRE_EXFAT();
  const AliasCase& c = GetParam();
  WithExfat([&c](const std::string& vol) {
    MakeTree(vol, c.tree);
    const std::string data = Pattern(3 * kChunk + 5);
    WriteFile(vol + "/" + c.src, data);
    const Tree before = SnapshotOf(vol);
    ExpectEveryCopyRefused(vol + "/" + c.src, vol + "/" + c.dst, data);
    Remount(vol);
    EXPECT_EQ(before, SnapshotOf(vol));
  });
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, ExfatCaseAlias,
    ::testing::Values(AliasCase{"File", "", "a", "A"},
                      AliasCase{"Folder", "DIR/", "DIR/a", "dir/a"},
                      AliasCase{"FolderAndFile", "DIR/", "DIR/a", "dir/A"},
                      AliasCase{"DeeperFolders", "TOP/DIR/", "TOP/DIR/x", "top/dir/x"},
                      AliasCase{"MixedCaseAtEveryLevel", "TOP/DIR/", "TOP/DIR/x", "Top/dIr/X"},
                      AliasCase{"LettersBeyondAscii", "\xc3\x89T\xc3\x89/",
                                "\xc3\x89T\xc3\x89/\xc3\xa9l\xc3\xa8ve",
                                "\xc3\xa9t\xc3\xa9/\xc3\x89L\xc3\x88VE"}),
    qen_test::RowName());

struct MoveCase {
  const char* name;
  const char* tree;  // the volume before the move
  const char* src;
  const char* dst;
  const char* after;  // the volume after it; null: as before
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

// A file large enough that a copy onto itself would reach the chunk loop more than once.
constexpr char kLargeFile[] = "large";

class ExfatMove : public ::testing::TestWithParam<MoveCase> {};

// Every file is kept with its bytes: where the destination is the source spelt otherwise,
// nothing changes at all; where it is another directory, the files arrive and the sources go.
TEST_P(ExfatMove, KeepsEveryFile) {
  QEN_REQUIRE_EXFAT();
  const MoveCase& c = GetParam();
  WithExfat([&c](const std::string& vol) {
    MakeTree(vol, c.tree);
    const std::string large = Pattern(2 * kChunk + 17, 3);
    WriteFile(vol + "/" + c.src + "/" + kLargeFile, large);
    const Tree before = SnapshotOf(vol);
    recursiveMove((vol + "/" + c.src).c_str(), (vol + "/" + c.dst).c_str());
    Remount(vol);
    if (c.after == nullptr) {
      EXPECT_EQ(before, SnapshotOf(vol));
    } else {
      TempDir expected;
      MakeTree(expected.path(), c.after);
      Tree want = Snapshot(expected.path());
      want[std::string(c.dst) + "/" + kLargeFile] = large;
      EXPECT_EQ(Compact(want), SnapshotOf(vol));
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Trees, ExfatMove,
    ::testing::Values(
        MoveCase{"TopFolder", "DIR/a=1\nDIR/b=2\nDIR/SUB/c=3\nDIR/SUB/DEEP/d=4\n", "DIR", "dir",
                 nullptr},
        MoveCase{"TopFolderMixedCase", "Photos/a=1\nPhotos/Trip/b=2\n", "Photos", "pHOTOS",
                 nullptr},
        MoveCase{"DeeperTree", "TOP/DIR/x=1\nTOP/DIR/y=2\nTOP/z=3\n", "TOP", "top", nullptr},
        MoveCase{"DeeperFolders", "TOP/DIR/x=1\nTOP/DIR/SUB/y=2\n", "TOP/DIR", "top/dir", nullptr},
        // Two different directories: a real move, which the same-file check must not stop.
        MoveCase{"AnotherFolder", "src/a=1\nsrc/SUB/b=2\ndst/\n", "src", "dst",
                 "src/\ndst/a=1\ndst/SUB/b=2\n"},
        MoveCase{"AnotherFolderWithTheSubfolderInAnotherCase",
                 "src/a=1\nsrc/SUB/b=2\ndst/sub/old=0\n", "src", "dst",
                 "src/\nsrc/SUB/\ndst/a=1\ndst/sub/b=2\ndst/sub/old=0\n"},
        // "a" lands on the destination's "A", which is another file: it is overwritten, as on
        // any volume, and the source goes.
        MoveCase{"AnotherFolderWithTheFileInAnotherCase", "src/a=new\ndst/A=old\n", "src", "dst",
                 "src/\ndst/A=new\n"}),
    qen_test::RowName());

// Between two different files the copy goes ahead, also where the directories are one under two
// spellings.
struct DistinctCase {
  const char* name;
  const char* tree;
  const char* src;
  const char* dst;
  const char* lands;  // where the bytes are to be found afterwards (the volume's own spelling)
};

void PrintTo(const DistinctCase& c, std::ostream* os) { *os << c.name; }

class ExfatDistinctFiles : public ::testing::TestWithParam<DistinctCase> {};

TEST_P(ExfatDistinctFiles, AreCopied) {
  QEN_REQUIRE_EXFAT();
  const DistinctCase& c = GetParam();
  WithExfat([&c](const std::string& vol) {
    MakeTree(vol, c.tree);
    const std::string data = Pattern(kChunk + 9, 5);
    WriteFile(vol + "/" + c.src, data);
    int cancel = 0;
    LogCapture log;
    EXPECT_EQ(0,
              Qen_UtilsCopyFile((vol + "/" + c.src).c_str(), (vol + "/" + c.dst).c_str(), &cancel));
    EXPECT_EQ(PropLines(vol + "/" + c.dst), log.Messages());
    Remount(vol);
    EXPECT_EQ(Shown(data), BytesOf(vol + "/" + c.src));
    EXPECT_EQ(Shown(data), BytesOf(vol + "/" + c.lands));
  });
}

INSTANTIATE_TEST_SUITE_P(Names, ExfatDistinctFiles,
                         ::testing::Values(DistinctCase{"NewNameInTheFolderSpeltOtherwise", "DIR/",
                                                        "DIR/a", "dir/b", "DIR/b"},
                                           DistinctCase{"ExistingFileInTheFolderSpeltOtherwise",
                                                        "DIR/B=old\n", "DIR/a", "dir/b", "DIR/B"},
                                           DistinctCase{"SameNameInAnotherFolder", "DIR/\nOTHER/\n",
                                                        "DIR/a", "other/a", "OTHER/a"}),
                         qen_test::RowName());

// Beyond ASCII the library does not fold case itself: a destination spelling that the directory
// does not list, with letters the volume folds by its own table, names some other existing
// entry. That may be the source, so the copy is refused, even where it is another file ("ä"
// onto "Ö", which the volume resolves to an existing "ö"): a refusal, never a loss.
TEST(ExfatLettersBeyondAscii, UnlistedSpellingOfAnotherFileIsRefused) {
  QEN_REQUIRE_EXFAT();
  WithExfat([](const std::string& vol) {
    MakeTree(vol, "DIR/\xc3\xb6=old\n");
    const std::string data = Pattern(kChunk + 9, 5);
    WriteFile(vol + "/DIR/\xc3\xa4", data);
    const std::string src = vol + "/DIR/\xc3\xa4";
    const std::string dst = vol + "/dir/\xc3\x96";
    int cancel = 0;
    LogCapture log;
    EXPECT_EQ(-1, Qen_UtilsCopyFile(src.c_str(), dst.c_str(), &cancel));
    EXPECT_EQ(RefusedLines(src, dst), log.Messages());
    Remount(vol);
    EXPECT_EQ(Shown(data), BytesOf(src));
    EXPECT_EQ("old", ReadFile(vol + "/DIR/\xc3\xb6"));
  });
}

// --- a FUSE view of a raw mount, as on a device ---------------------------------------------

using qen_test::Raw;
using qen_test::RawName;

// A volume's raw mount at /mnt/media_rw/<id> and bindfs's FUSE view of it at /storage/<id>, with
// device and inode numbers of its own.
class StorageView : public qen_test::MediaVolume {
 public:
  explicit StorageView(Raw raw)
      : MediaVolume(kVolume, raw == Raw::kTmpfs ? 64 : 32, raw, View::kBindfs) {}
};

// Which side a path of a case is taken from.
enum class Side { kStorage, kRaw };

struct Direction {
  const char* name;
  Side from;
  Side to;
};

void PrintTo(const Direction& d, std::ostream* os) { *os << d.name; }

const Direction kBothDirections[] = {{"StorageToRaw", Side::kStorage, Side::kRaw},
                                     {"RawToStorage", Side::kRaw, Side::kStorage}};

// Runs `body` in a scratch root with a StorageView of the kind asked for.
void WithStorageView(Raw raw, const std::function<void(const StorageView&)>& body) {
  qen_test::RunInScratchRoot([&] {
    {
      StorageView view(raw);
      ASSERT_TRUE(view.ok());
      // The two sides are one volume, and the view numbers its files on its own.
      struct stat r;
      struct stat s;
      ASSERT_EQ(0, stat(view.raw().c_str(), &r));
      ASSERT_EQ(0, stat(view.storage().c_str(), &s));
      ASSERT_NE(r.st_dev, s.st_dev);
      body(view);
    }  // both FUSE mounts go here, before the body ends
  });
}

// Skips the test, with the reason, where the views cannot be made (GTEST_SKIP returns from the
// test body itself, hence a macro).
#define QEN_REQUIRE_VIEWS(raw)                                   \
  do {                                                           \
    QEN_REQUIRE_ROOT();                                          \
    if (!qen_test::HaveBindfs()) GTEST_SKIP() << "needs bindfs"; \
    if ((raw) == Raw::kExfat && !qen_test::HaveExfat()) {        \
      GTEST_SKIP() << "needs exfatprogs and exfat-fuse";         \
    }                                                            \
  } while (0)

std::string On(const StorageView& view, Side side, const std::string& rest) {
  return (side == Side::kStorage ? view.storage() : view.raw()) + (rest.empty() ? "" : "/" + rest);
}

std::string Name(Raw raw, const Direction& d) { return std::string(RawName(raw)) + d.name; }

// The tree every view test starts from, on the raw side; "d/large" is written beside it.
constexpr char kViewTree[] = "d/a=alpha\nd/b=\nd/sub/c=gamma\nd/sub/deeper/e=epsilon\nd/empty/\n";

using ViewParam = std::tuple<Raw, Direction>;

std::string ViewParamName(const ::testing::TestParamInfo<ViewParam>& param) {
  return Name(std::get<0>(param.param), std::get<1>(param.param));
}

Tree MakeViewTree(const StorageView& view) {
  MakeTree(view.raw(), kViewTree);
  WriteFile(view.raw() + "/d/large", Pattern(3 * kChunk + 1, 7));
  return SnapshotOf(view.raw());
}

class ViewMove : public ::testing::TestWithParam<ViewParam> {};

// The directory and its view are one: the move changes nothing, whichever side it starts from.
TEST_P(ViewMove, OfAFolderOntoItselfKeepsEveryFile) {
  const Raw raw = std::get<0>(GetParam());
  const Direction& dir = std::get<1>(GetParam());
  QEN_REQUIRE_VIEWS(raw);
  WithStorageView(raw, [&dir](const StorageView& view) {
    const Tree before = MakeViewTree(view);
    recursiveMove(On(view, dir.from, "d").c_str(), On(view, dir.to, "d").c_str());
    EXPECT_EQ(before, SnapshotOf(view.raw()));
    // The volume's top directory onto itself, too.
    recursiveMove(On(view, dir.from, "").c_str(), On(view, dir.to, "").c_str());
    EXPECT_EQ(before, SnapshotOf(view.raw()));
  });
}

// Two different directories across the views: the files arrive, and the sources go.
TEST_P(ViewMove, ToAnotherFolderMovesEveryFile) {
  const Raw raw = std::get<0>(GetParam());
  const Direction& dir = std::get<1>(GetParam());
  QEN_REQUIRE_VIEWS(raw);
  WithStorageView(raw, [&dir](const StorageView& view) {
    const Tree before = MakeViewTree(view);
    // "e" exists with "sub" in it, so that the move merges at two levels; "deeper" and "empty"
    // are missing there and go to mv whole.
    MakeTree(view.raw(), "e/sub/\n");
    recursiveMove(On(view, dir.from, "d").c_str(), On(view, dir.to, "e").c_str());
    Tree want;
    for (const auto& [path, content] : before) {
      want[StartsWith(path, "d/") ? "e" + path.substr(1) : path] = content;
    }
    want["d/sub"] = "<dir>";  // a merged directory stays, emptied
    want["e"] = "<dir>";
    EXPECT_EQ(want, SnapshotOf(view.raw()));
  });
}

// Into a directory of its own, across the views: a subfolder that would be handed to mv into the
// very directory mv copies stays where it is (mv would copy its own output again and again until
// the path grew too long); everything else moves as it does on one volume, and nothing is lost.
TEST_P(ViewMove, IntoAFolderOfItsOwnEndsAndLosesNothing) {
  const Raw raw = std::get<0>(GetParam());
  const Direction& dir = std::get<1>(GetParam());
  QEN_REQUIRE_VIEWS(raw);
  WithStorageView(raw, [&dir](const StorageView& view) {
    MakeViewTree(view);
    MakeTree(view.raw(), "d/in/x=inside\n");
    Strings before;
    for (const auto& [path, content] : SnapshotOf(view.raw())) {
      if (content != "<dir>") before.push_back(content);
    }
    recursiveMove(On(view, dir.from, "d").c_str(), On(view, dir.to, "d/in").c_str());
    Strings after;
    for (const auto& [path, content] : SnapshotOf(view.raw())) {
      EXPECT_EQ(std::string::npos, path.find("in/in")) << path;
      if (content != "<dir>") after.push_back(content);
    }
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(before, after);
    EXPECT_EQ("inside", ReadFile(view.raw() + "/d/in/x"));
  });
}

INSTANTIATE_TEST_SUITE_P(Volumes, ViewMove,
                         ::testing::Combine(::testing::Values(Raw::kTmpfs, Raw::kExt4, Raw::kExfat),
                                            ::testing::ValuesIn(kBothDirections)),
                         ViewParamName);

class ViewCopy : public ::testing::TestWithParam<ViewParam> {};

TEST_P(ViewCopy, OfAFileOntoItsViewIsRefusedHoweverItIsCancelled) {
  const Raw raw = std::get<0>(GetParam());
  const Direction& dir = std::get<1>(GetParam());
  QEN_REQUIRE_VIEWS(raw);
  WithStorageView(raw, [&dir](const StorageView& view) {
    const Tree before = MakeViewTree(view);
    const std::string data = ReadFile(view.raw() + "/d/large");
    ExpectEveryCopyRefused(On(view, dir.from, "d/large"), On(view, dir.to, "d/large"), data);
    ExpectEveryCopyRefused(On(view, dir.from, "d/sub/c"), On(view, dir.to, "d/sub/c"), "gamma");
    EXPECT_EQ(before, SnapshotOf(view.raw()));
  });
}

// Different files across the views are copied: the same name in another directory, another name in
// the same directory, and (where the volume tells case apart) a name that differs in case only.
TEST_P(ViewCopy, OfDifferentFilesAcrossTheViewsGoesAhead) {
  const Raw raw = std::get<0>(GetParam());
  const Direction& dir = std::get<1>(GetParam());
  QEN_REQUIRE_VIEWS(raw);
  WithStorageView(raw, [raw, &dir](const StorageView& view) {
    MakeViewTree(view);
    MakeTree(view.raw(), "e/large=older and longer than nothing\n");
    const std::string data = ReadFile(view.raw() + "/d/large");
    const std::string src = On(view, dir.from, "d/large");
    Strings targets{"e/large", "d/copy", "e/new"};
    if (raw != Raw::kExfat) targets.push_back("d/LARGE");
    for (const std::string& target : targets) {
      SCOPED_TRACE(target);
      const std::string dst = On(view, dir.to, target);
      int cancel = 0;
      LogCapture log;
      EXPECT_EQ(0, Qen_UtilsCopyFile(src.c_str(), dst.c_str(), &cancel));
      EXPECT_EQ(PropLines(dst), log.Messages());
      EXPECT_EQ(Shown(data), BytesOf(view.raw() + "/" + target));
      EXPECT_EQ(Shown(data), BytesOf(view.raw() + "/d/large"));
    }
    // A cancelled copy between two different files removes its own destination only.
    const std::string dst = On(view, dir.to, "e/cancelled");
    EXPECT_EQ(-1, CopyCancelled(src, dst, Cancel::kAfterFirstChunk));
    EXPECT_FALSE(Exists(view.raw() + "/e/cancelled"));
    EXPECT_EQ(Shown(data), BytesOf(view.raw() + "/d/large"));
  });
}

INSTANTIATE_TEST_SUITE_P(Volumes, ViewCopy,
                         ::testing::Combine(::testing::Values(Raw::kTmpfs, Raw::kExt4, Raw::kExfat),
                                            ::testing::ValuesIn(kBothDirections)),
                         ViewParamName);

// Another name of the file across the views is the same file too: a hard link, or a source
// named through a symbolic link. The copy is refused, also when cancelled, and every name keeps
// the bytes.
struct OtherNameCase {
  const char* name;
  const char* tree;  // beside the view tree, on the raw side
  bool hard_link;    // "d/second" is made a hard link of "d/large"
  const char* src;
  const char* dst;
};

void PrintTo(const OtherNameCase& c, std::ostream* os) { *os << c.name; }

class ViewOtherName : public ::testing::TestWithParam<OtherNameCase> {};

TEST_P(ViewOtherName, CopyOntoTheFileIsRefusedHoweverItIsCancelled) {
  const OtherNameCase& c = GetParam();
  QEN_REQUIRE_VIEWS(Raw::kTmpfs);
  WithStorageView(Raw::kTmpfs, [&c](const StorageView& view) {
    MakeViewTree(view);
    MakeTree(view.raw(), c.tree);
    if (c.hard_link) {
      ASSERT_EQ(0, link((view.raw() + "/d/large").c_str(), (view.raw() + "/d/second").c_str()));
    }
    const Tree before = SnapshotOf(view.raw());
    const std::string data = ReadFile(view.raw() + "/d/large");
    for (const Direction& d : kBothDirections) {
      SCOPED_TRACE(d.name);
      ExpectEveryCopyRefused(On(view, d.from, c.src), On(view, d.to, c.dst), data);
      EXPECT_EQ(before, SnapshotOf(view.raw()));
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Names, ViewOtherName,
    ::testing::Values(OtherNameCase{"HardLink", "", true, "d/large", "d/second"},
                      OtherNameCase{"SourceThroughALink", "d/link->large\n", false, "d/link",
                                    "d/large"},
                      OtherNameCase{"SourceThroughALinkInAnotherFolder", "e/link->../d/large\n",
                                    false, "e/link", "d/large"}),
    qen_test::RowName());

// A caller that may write an existing file, but not make one in its directory, copies into it
// across the views as anywhere else: the check makes its probe in the source's directory instead.
// Where neither directory takes a probe, nothing tells the two apart and the copy is refused.
TEST(ViewUnwritableFolder, ExistingFileIsCopiedInto) {
  QEN_REQUIRE_VIEWS(Raw::kTmpfs);
  WithStorageView(Raw::kTmpfs, [](const StorageView& view) {
    MakeViewTree(view);
    MakeTree(view.raw(), "shut/target=old\n");
    ASSERT_EQ(0, chmod((view.raw() + "/shut/target").c_str(), 0666));
    ASSERT_EQ(0, chmod((view.raw() + "/shut").c_str(), 0555));
    const std::string data = ReadFile(view.raw() + "/d/large");
    for (const bool source_folder_writable : {true, false}) {
      ASSERT_EQ(0, chmod((view.raw() + "/d").c_str(), source_folder_writable ? 0777 : 0755));
      for (const Direction& d : kBothDirections) {
        SCOPED_TRACE(std::string(d.name) + (source_folder_writable ? "" : ", no folder writable"));
        const std::string src = On(view, d.from, "d/large");
        const std::string dst = On(view, d.to, "shut/target");
        qen_test::RunUnprivileged([&] {
          int cancel = 0;
          LogCapture log;
          if (source_folder_writable) {
            EXPECT_EQ(0, Qen_UtilsCopyFile(src.c_str(), dst.c_str(), &cancel));
            EXPECT_EQ(PropLines(dst)[0], log.Messages().at(0));  // the copy went ahead
          } else {
            EXPECT_EQ(-1, Qen_UtilsCopyFile(src.c_str(), dst.c_str(), &cancel));
            EXPECT_EQ(Untellable(src, dst, 13), log.Messages().at(0));
          }
        });
        EXPECT_EQ(source_folder_writable ? Shown(data) : Shown(""),
                  BytesOf(view.raw() + "/shut/target"));
        ASSERT_EQ(0, truncate((view.raw() + "/shut/target").c_str(), 0));
      }
    }
  });
}

// The device's own layout on exFAT: the view and a case alias at once.
TEST(ViewOfExfat, CaseAliasAcrossTheViewsKeepsEveryFile) {
  QEN_REQUIRE_VIEWS(Raw::kExfat);
  WithStorageView(Raw::kExfat, [](const StorageView& view) {
    MakeTree(view.raw(), "DCIM/Camera/a=1\nDCIM/Camera/b=2\nDCIM/x=3\n");
    const std::string data = Pattern(2 * kChunk + 1, 11);
    WriteFile(view.raw() + "/DCIM/Camera/large", data);
    const Tree before = SnapshotOf(view.raw());
    for (const Direction& d : kBothDirections) {
      SCOPED_TRACE(d.name);
      recursiveMove(On(view, d.from, "DCIM").c_str(), On(view, d.to, "dcim").c_str());
      EXPECT_EQ(before, SnapshotOf(view.raw()));
      ExpectEveryCopyRefused(On(view, d.from, "DCIM/Camera/large"),
                             On(view, d.to, "dcim/CAMERA/Large"), data);
    }
    EXPECT_EQ(before, SnapshotOf(view.raw()));
  });
}

// The source reached through the view, the destination a bind mount of one of the source's own
// subfolders on the raw side: no subfolder is handed to mv into itself (which would nest it until
// the path grew too long, filling the volume), and nothing is lost.
class ViewIntoBindMount : public ::testing::TestWithParam<Raw> {};

TEST_P(ViewIntoBindMount, OfASubfolderOfTheSourceNestsNothingAndLosesNothing) {
  const Raw raw = GetParam();
  QEN_REQUIRE_VIEWS(raw);
  WithStorageView(raw, [](const StorageView& view) {
    MakeViewTree(view);
    MakeTree(view.raw(), "d/sub/deeper/more/f=phi\n");
    ASSERT_EQ(0, mkdir("/mnt/bound", 0755));
    ASSERT_EQ(
        0, mount((view.raw() + "/d/sub/deeper").c_str(), "/mnt/bound", nullptr, MS_BIND, nullptr))
        << strerror(errno);
    Strings before;
    for (const auto& [path, content] : SnapshotOf(view.raw())) {
      if (content != "<dir>") before.push_back(content);
    }
    // mv nesting the directory in itself would run for many seconds: the child ends with the alarm.
    alarm(120);
    recursiveMove(On(view, Side::kStorage, "d").c_str(), "/mnt/bound");
    alarm(0);
    EXPECT_TRUE(qen_test::Unmount("/mnt/bound"));
    Strings after;
    Strings nested;
    for (const auto& [path, content] : SnapshotOf(view.raw())) {
      if (path.find("deeper/sub") != std::string::npos) nested.push_back(path);
      if (content != "<dir>") after.push_back(content);
    }
    EXPECT_TRUE(nested.empty()) << nested.size() << " nested entries, the first " << nested[0];
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    if (nested.empty()) {
      EXPECT_EQ(before, after);  // (a nested tree holds too many to print)
    }
    // The files of the top directory went into the bound directory.
    EXPECT_EQ("alpha", ReadFile(view.raw() + "/d/sub/deeper/a"));
    EXPECT_FALSE(Exists(view.raw() + "/d/a"));
  });
}

INSTANTIATE_TEST_SUITE_P(Volumes, ViewIntoBindMount, ::testing::Values(Raw::kTmpfs, Raw::kExt4),
                         [](const ::testing::TestParamInfo<Raw>& param) {
                           return std::string(RawName(param.param));
                         });

// --- an overlay whose upper layer is the directory itself ----------------------------------------

// An overlay (overlayfs) of an empty lower directory and the directory "raw" as its upper layer, on
// a tmpfs, mounted on "ovl": every file of "raw" is shown there under other device numbers.
class OverlayOfFolder {
 public:
  explicit OverlayOfFolder(const TempDir& t) : ovl_(t / "ovl") {
    if (!qen_test::MountTmpfs(t / "vol", "size=32m")) return;
    MakeTree(t / "vol", "lower/\nraw/\nwork/\n");
    raw_ = t / "vol/raw";
    const std::string options =
        "lowerdir=" + t / "vol/lower" + ",upperdir=" + raw_ + ",workdir=" + t / "vol/work";
    mounted_ = mount("overlay", ovl_.c_str(), "overlay", 0, options.c_str()) == 0;
  }
  ~OverlayOfFolder() {
    if (mounted_) qen_test::Unmount(ovl_);
    if (!raw_.empty()) qen_test::Unmount(raw_.substr(0, raw_.rfind('/')));
  }
  OverlayOfFolder(const OverlayOfFolder&) = delete;
  OverlayOfFolder& operator=(const OverlayOfFolder&) = delete;

  bool ok() const { return mounted_; }
  const std::string& raw() const { return raw_; }
  const std::string& ovl() const { return ovl_; }

 private:
  std::string ovl_;
  std::string raw_;
  bool mounted_ = false;
};

// Runs `body` in a private mount namespace with an OverlayOfFolder whose directory holds the view
// tree and "d/large" (`large`), made below a fresh scratch directory.
void WithOverlay(const std::string& large,
                 const std::function<void(const OverlayOfFolder&, const Tree& before)>& body) {
  TempDir t;
  ASSERT_EQ(0, mkdir((t / "vol").c_str(), 0755));
  ASSERT_EQ(0, mkdir((t / "ovl").c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    OverlayOfFolder overlay(t);
    ASSERT_TRUE(overlay.ok()) << strerror(errno);
    MakeTree(overlay.raw(), kViewTree);
    WriteFile(overlay.raw() + "/d/large", large);
    body(overlay, SnapshotOf(overlay.raw()));
  });
}

// The move from the directory into its overlay, and back, copies every file onto itself: each copy
// is refused, and every file stays with its bytes.
TEST(OverlayView, MoveBetweenTheFolderAndItsOverlayKeepsEveryFile) {
  QEN_REQUIRE_ROOT();
  WithOverlay(Pattern(3 * kChunk + 1, 7), [](const OverlayOfFolder& overlay, const Tree& before) {
    // The overlay shows the directory's files under other numbers.
    struct stat r;
    struct stat o;
    ASSERT_EQ(0, stat((overlay.raw() + "/d/large").c_str(), &r));
    ASSERT_EQ(0, stat((overlay.ovl() + "/d/large").c_str(), &o));
    ASSERT_NE(r.st_dev, o.st_dev);
    for (const auto& [from, to] :
         {std::pair(overlay.raw(), overlay.ovl()), std::pair(overlay.ovl(), overlay.raw())}) {
      SCOPED_TRACE(from + " into " + to);
      LogCapture log;
      recursiveMove(from.c_str(), to.c_str());
      EXPECT_TRUE(qen_test::LacksLineStartingWith(log.Messages(), qen_test::kDeleteFilePrefix));
      EXPECT_EQ(before, SnapshotOf(overlay.raw()));
      recursiveMove((from + "/d").c_str(), (to + "/d").c_str());
      EXPECT_EQ(before, SnapshotOf(overlay.raw()));
    }
  });
}

// A copy of a file onto itself through the overlay is refused, also when cancelled, in both
// directions.
TEST(OverlayView, CopyOntoItselfThroughTheOverlayIsRefusedHoweverItIsCancelled) {
  QEN_REQUIRE_ROOT();
  const std::string data = Pattern(3 * kChunk + 1, 7);
  WithOverlay(data, [&](const OverlayOfFolder& overlay, const Tree& before) {
    ExpectEveryCopyRefused(overlay.raw() + "/d/large", overlay.ovl() + "/d/large", data);
    ExpectEveryCopyRefused(overlay.ovl() + "/d/large", overlay.raw() + "/d/large", data);
    ExpectEveryCopyRefused(overlay.raw() + "/d/sub/c", overlay.ovl() + "/d/sub/c", "gamma");
    EXPECT_EQ(before, SnapshotOf(overlay.raw()));
  });
}

}  // namespace
