// Moves that run at once in a cycle, each tree into the next (X into Y and Y into X, ...), each
// tree on a volume of its row's and holding directories that no other tree has (so handed over,
// across file systems made and merged into): every file is whole at one place or another
// afterwards, none is torn, and no file is left under a name that no tree had.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Qen_utils.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/scratch_volume.h"
#include "support/table.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/volumes.h"

namespace {

using qen_test::Bytes;
using qen_test::Raw;
using qen_test::ScratchVolume;
using qen_test::Snapshot;
using qen_test::TempDir;
using qen_test::WriteFile;

using Tree = std::map<std::string, std::string>;

// Where a tree of the cycle lives.
enum class Volume {
  kOwnTmpfs,  // a tmpfs of its own
  kOwnExt4,   // an ext4 image of its own
  kOwnExfat,  // an exFAT image of its own, through exfat-fuse
  kShared,    // one tmpfs that every tree marked so shares
};

// One row: the trees of the cycle, in its order (tree i is moved into tree i + 1, the last into
// the first, all at once), each on its volume; `movers` of them are moved (the trees of the
// cycle); the rounds to run.
struct CycleCase {
  const char* name;
  std::vector<Volume> volumes;
  size_t movers;
  int rounds;
};

void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.name; }

constexpr size_t kFilesPerFolder = 40;

// What tree `i` holds at the start of a round: a directory of its own (missing in every other tree,
// so handed over), a directory of a name that every tree has (merged), a directory nested in its
// own, and files of their own content, some larger than the copy's chunk.
Tree TreeOf(size_t i, int round) {
  Tree tree;
  const std::string own = "own" + std::to_string(i);
  for (const std::string& folder : {own, own + "/nested/deeper", std::string("common")}) {
    for (size_t f = 0; f < kFilesPerFolder; ++f) {
      const std::string name = folder + "/t" + std::to_string(i) + "_" + std::to_string(f);
      const size_t size = f % 8 == 0 ? 200000 : 3000 + f;
      tree[name] = Bytes(size, static_cast<unsigned>(round * 1000 + i * 100 + f));
    }
  }
  return tree;
}

void Make(const std::string& root, const Tree& tree) {
  for (const auto& [path, bytes] : tree) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const std::string folder = root + "/" + path.substr(0, slash);
      ASSERT_TRUE(mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST) << folder;
    }
    WriteFile(root + "/" + path, bytes);
  }
}

class MoveHandOffCycle : public ::testing::TestWithParam<CycleCase> {};

TEST_P(MoveHandOffCycle, LosesNoFileAndLeavesNoNameOfItsOwn) {
  QEN_REQUIRE_ROOT();
  const CycleCase& c = GetParam();
  ASSERT_EQ(c.volumes.size(), c.movers);
  for (Volume v : c.volumes) {
    if (v == Volume::kOwnExfat && !qen_test::HaveExfat()) {
      GTEST_SKIP() << "needs exfatprogs and exfat-fuse";
    }
  }
  TempDir t;
  for (size_t i = 0; i < c.movers; ++i)
    ASSERT_EQ(0, mkdir((t / ("v" + std::to_string(i))).c_str(), 0755));
  ASSERT_EQ(0, mkdir((t / "shared").c_str(), 0755));
  qen_test::RunInMountNamespace([&] {
    std::vector<std::unique_ptr<ScratchVolume>> volumes;
    std::unique_ptr<ScratchVolume> shared;
    std::vector<std::string> roots;
    for (size_t i = 0; i < c.movers; ++i) {
      const std::string dir = t / ("v" + std::to_string(i));
      switch (c.volumes[i]) {
        case Volume::kOwnTmpfs:
          volumes.push_back(std::make_unique<ScratchVolume>(Raw::kTmpfs, dir, 128));
          break;
        case Volume::kOwnExt4:
          volumes.push_back(std::make_unique<ScratchVolume>(Raw::kExt4, dir, 128));
          break;
        case Volume::kOwnExfat:
          volumes.push_back(std::make_unique<ScratchVolume>(Raw::kExfat, dir, 128));
          break;
        case Volume::kShared:
          if (!shared) shared = std::make_unique<ScratchVolume>(Raw::kTmpfs, t / "shared", 256);
          ASSERT_TRUE(shared->ok());
          roots.push_back(t / ("shared/tree" + std::to_string(i)));
          continue;
      }
      ASSERT_TRUE(volumes.back()->ok());
      roots.push_back(dir + "/tree");
    }
    qen_test::LogCapture quiet;  // thousands of lines; what they say is tested elsewhere
    size_t lost = 0;
    size_t torn = 0;
    size_t strangers = 0;
    size_t kept = 0;
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // What every name held at the start, in whichever tree it was.
      Tree all;
      for (size_t i = 0; i < c.movers; ++i) {
        ASSERT_EQ(0, qen_test::Shell("rm -rf '" + roots[i] + "' && mkdir '" + roots[i] + "'"));
        const Tree tree = TreeOf(i, round);
        ASSERT_NO_FATAL_FAILURE(Make(roots[i], tree));
        all.insert(tree.begin(), tree.end());
      }
      // Each mover after the first starts a little later, by a step that changes from round to
      // round, so that it finds the directories the others are still filling.
      const auto step = std::chrono::microseconds(1500 * (round % 5));
      std::vector<std::thread> movers;
      for (size_t i = 0; i < c.movers; ++i) {
        const std::string from = roots[i];
        const std::string into = roots[(i + 1) % c.movers];
        const auto late = step * static_cast<int>(i);
        movers.emplace_back([from, into, late] {
          std::this_thread::sleep_for(late);
          recursiveMove(from.c_str(), into.c_str());
        });
      }
      for (std::thread& mover : movers) mover.join();
      std::map<std::string, size_t> found;
      for (size_t i = 0; i < c.movers; ++i) {
        for (const auto& [path, what] : Snapshot(roots[i])) {
          if (what == "<dir>") continue;
          const auto original = all.find(path);
          if (original == all.end()) {
            if (++strangers <= 5) ADD_FAILURE() << roots[i] << "/" << path << ": no tree had it";
            continue;
          }
          if (what != original->second) {
            if (++torn <= 5) ADD_FAILURE() << roots[i] << "/" << path << " is torn";
            continue;
          }
          ++found[path];
        }
      }
      for (const auto& [path, bytes] : all) {
        const auto at = found.find(path);
        if (at == found.end()) {
          if (++lost <= 5) ADD_FAILURE() << path << " is whole nowhere";
        } else {
          kept += at->second - 1;
        }
      }
    }
    EXPECT_EQ(0u, lost);
    EXPECT_EQ(0u, torn);
    EXPECT_EQ(0u, strangers);
    printf("%s: %d rounds of %zu files; %zu copies left beside their source\n", c.name, c.rounds,
           c.movers * 3 * kFilesPerFolder, kept);
    roots.clear();
    volumes.clear();
    shared.reset();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cycles, MoveHandOffCycle,
    ::testing::Values(
        CycleCase{"OppositeAcrossTwoTmpfs", {Volume::kOwnTmpfs, Volume::kOwnTmpfs}, 2, 30},
        CycleCase{"OppositeAcrossTmpfsAndExt4", {Volume::kOwnTmpfs, Volume::kOwnExt4}, 2, 30},
        CycleCase{"ThreeWayAcrossTmpfsExt4AndTmpfs",
                  {Volume::kOwnTmpfs, Volume::kOwnExt4, Volume::kOwnTmpfs},
                  3,
                  30}),
    qen_test::RowName());

}  // namespace
