// recursiveMove against a power cut: the move runs on a FUSE file system that records every
// operation, and the state a cut after each one would leave (on a journalling file system that
// keeps only what was flushed) must hold every file whole, at its source or at its destination.
// The source and the destination are on one such volume, or on two that share one record (a
// move across file systems, whose directories missing at the destination are made there).
//
// QEN_POWER_CUT_UNFLUSHED=1 in the environment moves with the internal MoveTree and its flush
// turned off instead, to see the test catch a move that removes sources before their copies
// reached storage (the merge layouts then fail).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Qen_utils.h"
#include "files/move.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/power_cut_fs.h"
#include "support/power_cut_replay.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/volumes.h"

namespace {

using qen_test::Bytes;
using qen_test::PowerCutReplay;
using qen_test::RecordedOp;
using qen_test::RecordingFs;
using qen_test::TempDir;

// The source tree: its directories (below the source) and files spread over them.
const std::vector<std::string> kSourceFolders = {
    "photos", "photos/2024", "photos/2024/trip", "photos/2025", "docs", "docs/old", "music"};
constexpr size_t kFileCount = 260;

// Sizes around the copy's chunk (128 KiB) and the page, up to a few hundred KiB; every third
// file takes one of these, the others a small random size.
const std::vector<size_t> kEdgeSizes = {0,      1,      511,    4096,   4097,   65536,
                                        131071, 131072, 131073, 262144, 300001, 409600};

struct SourceFile {
  std::string path;  // below the source (and, once moved, below the destination)
  std::string bytes;
};

std::vector<SourceFile> MakeSourceFiles() {
  std::mt19937 gen(20240611);
  std::vector<SourceFile> files;
  for (size_t i = 0; i < kFileCount; ++i) {
    const size_t folder = i % (kSourceFolders.size() + 1);
    const std::string dir = folder == 0 ? "" : kSourceFolders[folder - 1] + "/";
    const size_t size =
        i % 3 == 0 ? kEdgeSizes[(i / 3) % kEdgeSizes.size()] : static_cast<size_t>(gen() % 32768);
    files.push_back({dir + "file" + std::to_string(i), Bytes(size, static_cast<unsigned>(i + 1))});
  }
  return files;
}

struct Layout {
  const char* name;
  bool destination_exists;
  // Directories that already exist below the destination; a source directory missing there is
  // handed over: renamed, or made on the other volume and merged into.
  std::vector<std::string> destination_folders;
  // Every n-th file already has an older copy (of another size) at the destination; 0: none.
  size_t older_copy_every;
  // A move that copies files is cut at least this often.
  size_t min_cut_points;
  // The move flushes its batches with one flush of the volume each (as on ext4 or f2fs), which
  // this file system records as a flush of every file, instead of one flush per copy.
  bool volume_flush;
  // The source is on one volume ("a"), the destination on another ("b").
  bool across = false;
};

std::ostream& operator<<(std::ostream& out, const Layout& layout) { return out << layout.name; }

const Layout kLayouts[] = {
    {"MergeIntoExistingTree", true, kSourceFolders, 0, 200, false},
    {"MergeWithRenamedFolders", true, {"photos", "docs"}, 0, 200, false},
    {"MergeOverOlderCopies", true, kSourceFolders, 3, 200, false},
    {"RenameOfTheWholeTree", false, {}, 0, 1, false},
    {"MergeIntoExistingTreeByVolumeFlushes", true, kSourceFolders, 0, 200, true},
    {"MergeOverOlderCopiesByVolumeFlushes", true, kSourceFolders, 3, 200, true},
    {"HandOffOfTheWholeTreeAcrossVolumes", false, {}, 0, 200, false, true},
    {"MergeWithFoldersMadeAcrossVolumes", true, {"photos", "docs"}, 0, 200, false, true},
    {"HandOffAcrossVolumesByVolumeFlushes", false, {}, 0, 200, true, true},
};

// The recording file system of the running case, for the move's volume flush.
RecordingFs* g_volume = nullptr;

int FlushRecordedVolume(int fd) {
  if (syncfs(fd) != 0) return -1;
  g_volume->RecordVolumeFlush();
  return 0;
}

bool WriteWhole(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && ok;
}

// Every entry below `dir`, by path relative to the top ("" for the top itself): true for a
// directory.
void ListTree(const std::string& dir, const std::string& rel, std::map<std::string, bool>* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const struct dirent* ent = readdir(d)) {
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    const std::string path = rel.empty() ? ent->d_name : rel + "/" + ent->d_name;
    struct stat st;
    if (lstat((dir + "/" + ent->d_name).c_str(), &st) != 0) continue;
    (*out)[path] = S_ISDIR(st.st_mode);
    if (S_ISDIR(st.st_mode)) ListTree(dir + "/" + ent->d_name, path, out);
  }
  closedir(d);
}

bool Unflushed() {
  const char* value = getenv("QEN_POWER_CUT_UNFLUSHED");
  return value != nullptr && strcmp(value, "1") == 0;
}

class PowerCutTest : public ::testing::TestWithParam<Layout> {};

TEST_P(PowerCutTest, EveryFileIsWholeAtItsSourceOrItsDestination) {
  QEN_REQUIRE_ROOT();
  if (!qen_test::RecordingFsBuilt()) GTEST_SKIP() << "built without libfuse3";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse: " << strerror(errno);
  const Layout& layout = GetParam();
  const std::vector<SourceFile> files = MakeSourceFiles();

  TempDir scratch;
  const std::string backing = scratch / "backing";
  const std::string mnt = scratch / "mnt";
  const std::string other_mnt = scratch / "other";
  ASSERT_EQ(0, mkdir(backing.c_str(), 0755));
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
  ASSERT_EQ(0, mkdir(other_mnt.c_str(), 0755));
  // Where the two trees are, in the record (and below the backing directory), and through the
  // mounts.
  const std::string src_rel = layout.across ? "a/src" : "src";
  const std::string dst_rel = layout.across ? "b/dst" : "dst";

  qen_test::RunInMountNamespace([&] {
    ASSERT_TRUE(qen_test::MountTmpfs(backing, "mode=0755")) << strerror(errno);
    if (layout.across) {
      ASSERT_EQ(0, mkdir((backing + "/a").c_str(), 0755));
      ASSERT_EQ(0, mkdir((backing + "/b").c_str(), 0755));
    }
    // The trees are made in the backing directory; they are the durable start of the recording.
    ASSERT_EQ(0, mkdir((backing + "/" + src_rel).c_str(), 0755));
    for (const std::string& folder : kSourceFolders) {
      ASSERT_EQ(0, mkdir((backing + "/" + src_rel + "/" + folder).c_str(), 0755));
    }
    if (layout.destination_exists) {
      ASSERT_EQ(0, mkdir((backing + "/" + dst_rel).c_str(), 0755));
      for (const std::string& folder : layout.destination_folders) {
        ASSERT_EQ(0, mkdir((backing + "/" + dst_rel + "/" + folder).c_str(), 0755));
      }
    }
    for (size_t i = 0; i < files.size(); ++i) {
      ASSERT_TRUE(WriteWhole(backing + "/" + src_rel + "/" + files[i].path, files[i].bytes));
      if (layout.older_copy_every != 0 && i % layout.older_copy_every == 0) {
        const size_t size = i % 2 == 0 ? files[i].bytes.size() + 1000 : files[i].bytes.size() / 2;
        ASSERT_TRUE(
            WriteWhole(backing + "/" + dst_rel + "/" + files[i].path, Bytes(size, 7000 + i)));
      }
    }

    std::vector<RecordedOp> ops;
    qen_test::FsStart start;
    double move_seconds = 0;
    {
      // One volume, or two (the source's and the destination's) that share one record.
      std::unique_ptr<RecordingFs> fs;
      std::unique_ptr<RecordingFs> other;
      if (layout.across) {
        fs = std::make_unique<RecordingFs>(backing + "/a", mnt, "a");
        other = std::make_unique<RecordingFs>(backing + "/b", other_mnt, *fs, "b");
      } else {
        fs = std::make_unique<RecordingFs>(backing, mnt);
      }
      for (RecordingFs* volume : {fs.get(), other.get()}) {
        if (volume == nullptr) continue;
        ASSERT_TRUE(volume->mounted()) << volume->error();
        std::string why;
        ASSERT_TRUE(volume->FlushesReachIt(&why)) << why;
      }
      fs->Restart();
      RecordingFs& destination_volume = other ? *other : *fs;
      {
        qen_test::LogCapture quiet;  // thousands of lines; what they say is tested elsewhere
        const auto begin = std::chrono::steady_clock::now();
        const std::string src = mnt + "/src";
        const std::string dst = (layout.across ? other_mnt : mnt) + "/dst";
        if (Unflushed() || layout.volume_flush) {
          qen::MoveOptions options;
          options.flush_copies = !Unflushed();
          g_volume = &destination_volume;
          if (layout.volume_flush) options.flush_volume = FlushRecordedVolume;
          qen::MoveTree(src.c_str(), dst.c_str(), options);
          g_volume = nullptr;
        } else {
          recursiveMove(src.c_str(), dst.c_str());
        }
        move_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      }
      ops = fs->Ops();
      start = fs->start();
      if (other) {
        ASSERT_TRUE(other->Unmount());
      }
      ASSERT_TRUE(fs->Unmount());
    }

    // The move itself did its work: every file is at the destination with its bytes.
    for (const SourceFile& file : files) {
      ASSERT_EQ(file.bytes, qen_test::ReadFile(backing + "/" + dst_rel + "/" + file.path))
          << dst_rel << "/" << file.path << " after the move";
    }
    size_t flushes = 0;
    size_t folder_flushes = 0;
    size_t volume_flushes = 0;
    size_t renames = 0;
    size_t folders_made = 0;
    size_t folders_removed = 0;
    for (const RecordedOp& op : ops) {
      flushes += op.kind == RecordedOp::Kind::kFlush;
      folder_flushes += op.kind == RecordedOp::Kind::kFlushDir;
      volume_flushes += op.kind == RecordedOp::Kind::kFlushVolume;
      // The sources' own way to their removal (a rename aside) is no directory handed over.
      renames +=
          op.kind == RecordedOp::Kind::kRename && op.to.find("/.qen-aside") == std::string::npos;
      folders_made += op.kind == RecordedOp::Kind::kMkdir;
      folders_removed += op.kind == RecordedOp::Kind::kRmdir;
    }
    ASSERT_GE(ops.size() + 1, layout.min_cut_points) << "too few operations to cut";
    if (layout.volume_flush && !Unflushed()) {
      ASSERT_GT(volume_flushes, 0u) << "the batches were not flushed by volume";
      ASSERT_EQ(0u, flushes) << "copies flushed one by one besides the volume";
    }
    const size_t missing = (layout.destination_exists ? 0 : 1) + kSourceFolders.size() -
                           layout.destination_folders.size();
    if (layout.across) {
      // Each directory missing at the destination made there, and its emptied source removed.
      ASSERT_GE(folders_made, missing) << "folders missing at the destination were not made";
      ASSERT_GE(folders_removed, missing) << "emptied source folders were not removed";
      ASSERT_EQ(0u, renames);
    } else {
      ASSERT_GE(renames, missing > 0 ? 1u : 0u) << "no folder was renamed whole";
    }

    // A cut after each operation (and before the first).
    PowerCutReplay replay(start, ops);
    size_t failed_cuts = 0;
    std::string first_failure;
    do {
      std::vector<const SourceFile*> lost;
      for (const SourceFile& file : files) {
        if (!replay.Holds(src_rel + "/" + file.path, file.bytes) &&
            !replay.Holds(dst_rel + "/" + file.path, file.bytes)) {
          lost.push_back(&file);
        }
      }
      if (lost.empty()) continue;
      if (failed_cuts++ != 0) continue;
      std::ostringstream out;
      out << "a power cut after operation " << replay.applied() << " of " << ops.size();
      if (replay.applied() > 0) out << " (" << Describe(replay.last()) << ")";
      out << " leaves " << lost.size() << " file(s) whole neither at the source nor at the "
          << "destination, among them:";
      for (size_t i = 0; i < lost.size() && i < 5; ++i) {
        out << "\n  " << lost[i]->path << " (" << lost[i]->bytes.size()
            << " bytes): src: " << replay.What(src_rel + "/" + lost[i]->path)
            << "; dst: " << replay.What(dst_rel + "/" + lost[i]->path);
      }
      out << "\nthe operations up to it:";
      for (size_t k = replay.applied() > 6 ? replay.applied() - 6 : 0; k < replay.applied(); ++k) {
        out << "\n  " << k + 1 << ": " << Describe(ops[k]);
      }
      first_failure = out.str();
    } while (replay.Step());
    EXPECT_EQ(0u, failed_cuts) << failed_cuts << " of " << ops.size() + 1
                               << " cut points lose a file; the first:\n"
                               << first_failure;

    // The recorder saw every change of the namespace: the full replay names what the backing
    // directory holds.
    std::map<std::string, bool> actual;
    ListTree(backing, "", &actual);
    std::map<std::string, bool> replayed;
    for (const auto& [path, id] : replay.entries()) replayed[path] = id == 0;
    EXPECT_EQ(actual, replayed);

    printf(
        "%s: %zu operations (%zu file flushes, %zu folder flushes, %zu volume flushes, %zu "
        "renames, %zu folders made, %zu removed), %zu cut points checked; the move took %.2f s\n",
        layout.name, ops.size(), flushes, folder_flushes, volume_flushes, renames, folders_made,
        folders_removed, ops.size() + 1, move_seconds);
    EXPECT_TRUE(qen_test::Unmount(backing));
  });
}

INSTANTIATE_TEST_SUITE_P(Layouts, PowerCutTest, ::testing::ValuesIn(kLayouts), qen_test::RowName());

}  // namespace
