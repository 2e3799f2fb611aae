// The chunked copy and the tree removal side by side with cp and rm -rf, in the same run, on
// tmpfs: a 1 GiB file copied, a tree of 100,000 small files removed (the removal's log goes to
// a file, as a device's log daemon would take it). Prints the best of a few runs and the ratios.
//
//   remove_copy_bench [tmpfs directory]   (default: a fresh directory below /dev/shm; needs ~2.2
//   GiB
//                                       of memory)
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Qen_utils.h"
#include "bench_support.h"

namespace {

using qen_bench::Exists;
using qen_bench::kFilesPerFolder;
using qen_bench::kFolders;
using qen_bench::MakeTree;
using qen_bench::Run;

// MakeSource writes whole 1 MiB blocks, so this has to stay a multiple of 1 MiB: 1 << 30 bytes is
// exactly 1,024 writes.
constexpr size_t kCopySize = size_t{1} << 30;
constexpr int kCopyRuns = 3;
constexpr int kRemoveRuns = 2;
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool MakeSource(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<char> block(1 << 20);
  // The product is taken before the shift and only the low 8 bits are kept: byte 1 is 2654435761
  // >> 13 = 324027, stored as the bit pattern of 187.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
  for (size_t done = 0; done < kCopySize; done += block.size()) {
    block[0] = static_cast<char>(done >> 20);  // no two blocks alike
    // A short write, as on a tmpfs that fills up, counts as a failure just like -1.
    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Declared before the log, so it is destroyed after it: the log unlinks its file first, and
  // rmdir, which needs an empty directory, comes last.
  const qen_bench::ScratchDir folder(argc > 1 ? argv[1] : "", "qen-remove-copy-bench");
  if (!folder.ok()) return 1;
  const std::string& base = folder.path();
  printf("folder %s (%s)\n", base.c_str(), folder.kind());

  qen_bench::FileLog log(base + "/bench.log");
  if (!log.ok()) return 1;

  const std::string src = base + "/source.bin";
  const std::string dst = base + "/copy.bin";
  if (!MakeSource(src)) {
    perror("making the 1 GiB source");
    return 1;
  }
  // Larger than any real run, so the first run replaces it.
  double best_lib = 1e9;
  double best_cp = 1e9;
  int cancel = 0;
  for (int run = 0; run < kCopyRuns; ++run) {
    auto start = std::chrono::steady_clock::now();
    const int result = Qen_UtilsCopyFile(src.c_str(), dst.c_str(), &cancel);
    // The time is taken before the unlink, which is therefore not counted. Unlinking after each
    // copy makes every run create its file anew and keeps at most the source and one copy, 2 GiB,
    // in the folder.
    const double lib = Seconds(start);
    unlink(dst.c_str());
    start = std::chrono::steady_clock::now();
    // This time includes starting the cp process and waiting for it; the library call runs in this
    // process.
    const int cp = Run({"cp", "--", src, dst});
    const double cp_seconds = Seconds(start);
    unlink(dst.c_str());
    if (result != 0 || cp != 0) {
      fprintf(stderr, "copy failed: library %d, cp %d\n", result, cp);
      return 1;
    }
    best_lib = std::min(best_lib, lib);
    best_cp = std::min(best_cp, cp_seconds);
  }
  // Gives back 1 GiB before the trees are built.
  unlink(src.c_str());
  const double mib = static_cast<double>(kCopySize) / (1 << 20);
  printf("copy 1 GiB   Qen_UtilsCopyFile %8.3f s  %7.0f MiB/s\n", best_lib, mib / best_lib);
  printf("copy 1 GiB   cp                %8.3f s  %7.0f MiB/s\n", best_cp, mib / best_cp);
  printf("copy ratio   library / cp      %8.2f\n", best_lib / best_cp);

  const std::string tree = base + "/tree";
  double best_remove = 1e9;
  double best_rm = 1e9;
  for (int run = 0; run < kRemoveRuns; ++run) {
    // MakeTree fails when its root already exists, so each removal must have been complete before
    // the next tree is made.
    if (!MakeTree(tree)) {
      perror("making the tree");
      return 1;
    }
    auto start = std::chrono::steady_clock::now();
    const int result = Qen_UtilsDeleteDirEx(tree.c_str());
    // Inside the timed span, so log lines still buffered by stdio are charged to the library's
    // removal.
    log.Flush();
    const double lib = Seconds(start);
    if (result != 0 || Exists(tree)) {
      fprintf(stderr, "tree removal failed: %d\n", result);
      return 1;
    }
    if (!MakeTree(tree)) {
      perror("making the tree");
      return 1;
    }
    start = std::chrono::steady_clock::now();
    const int rm = Run({"rm", "-rf", "--", tree});
    const double rm_seconds = Seconds(start);
    if (rm != 0 || Exists(tree)) {
      fprintf(stderr, "rm -rf failed: %d\n", rm);
      return 1;
    }
    // The two minimums are kept apart, so the final ratio may compare different rounds.
    best_remove = std::min(best_remove, lib);
    best_rm = std::min(best_rm, rm_seconds);
  }
  // The log is not cleared between rounds, so this is the sum of them all; the shift below rounds
  // down to whole MiB.
  const long long log_bytes = log.Size();
  // 100 * 1,000 = 100,000 files; the directories removed with them are not counted in the rate.
  const int entries = kFolders * kFilesPerFolder;
  printf("remove 100k  Qen_UtilsDeleteDirEx %6.3f s  %8.0f files/s  (log %lld MiB in all)\n",
         best_remove, entries / best_remove, log_bytes >> 20);
  printf("remove 100k  rm -rf               %6.3f s  %8.0f files/s\n", best_rm, entries / best_rm);
  printf("remove ratio library / rm         %6.2f\n", best_remove / best_rm);
  return 0;
}
