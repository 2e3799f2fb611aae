// Tree move and merge and directory mirroring side by side with rsync, and what the flush of
// each copied file before its source is removed costs, on tmpfs and on disk.
//
//   move_mirror_bench [--benchmark_filter=...]   (as root the tmpfs cases run in a private mount
//                                                 namespace; QEN_BENCH_DIR picks the disk
//                                                 directory; QEN_BENCH_REMOUNT, see
//                                                 cold_volume.h, makes the disk runs cold)
#include <android/log.h>
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "Qen_utils.h"
#include "bench_support.h"
#include "cold_volume.h"
#include "files/move.h"

namespace {

using qen_bench::Exists;
using qen_bench::kFilesPerFolder;
using qen_bench::kFolders;
using qen_bench::MakeTree;
using qen_bench::Run;

constexpr int kFiles = 10000;
constexpr int kFileSize = 4096;
constexpr int kFanOut = 100;  // 100 directories of 100 entries: 10,000 files or directories

std::string g_base;   // removed at the end
std::string g_disk;   // a directory on the disk that holds the build tree
std::string g_tmpfs;  // a tmpfs mounted in this process's own namespace; empty when none
std::map<std::string, std::pair<double, int>> g_seconds;  // label -> total seconds, runs

void DiscardLog(const struct __android_logger_data*, const char*) {}

void RemoveAll(const std::string& path) { Run({"rm", "-rf", "--", path}); }

void MakeFiles(const std::string& dir, int count, const char* prefix) {
  static const std::string bytes(kFileSize, 'q');
  mkdir(dir.c_str(), 0755);
  char name[64];
  for (int i = 0; i < count; ++i) {
    snprintf(name, sizeof(name), "/%s%05d", prefix, i);
    const int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != kFileSize) abort();
    close(fd);
  }
}

// 10,000 files in one directory: every one is copied, flushed and removed.
void MakeFlat(const std::string& src) { MakeFiles(src, kFiles, "f"); }

// 100 directories of 100 files: a merge into an empty destination hands each directory to mv.
void MakeDirs(const std::string& src) {
  mkdir(src.c_str(), 0755);
  for (int i = 0; i < kFanOut; ++i) MakeFiles(src + "/d" + std::to_string(i), kFanOut, "f");
}

// 100 directories of 100 empty directories, plus one file in each of the first.
void MakeDirectoryTree(const std::string& src) {
  mkdir(src.c_str(), 0755);
  for (int i = 0; i < kFanOut; ++i) {
    const std::string top = src + "/d" + std::to_string(i);
    mkdir(top.c_str(), 0755);
    close(open((top + "/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    for (int j = 0; j < kFanOut; ++j) mkdir((top + "/e" + std::to_string(j)).c_str(), 0755);
  }
}

using Maker = void (*)(const std::string&);
using Operation = void (*)(const std::string& src, const std::string& dst);

void MoveSynced(const std::string& src, const std::string& dst) {
  recursiveMove(src.c_str(), dst.c_str());
}
void MoveUnsynced(const std::string& src, const std::string& dst) {
  qen::MoveOptions options;
  options.flush_copies = false;
  qen::MoveTree(src.c_str(), dst.c_str(), options);
}
void RsyncMove(const std::string& src, const std::string& dst) {
  Run({"rsync", "-a", "--remove-source-files", src + "/", dst + "/"});
}
void RsyncMoveFsync(const std::string& src, const std::string& dst) {
  Run({"rsync", "-a", "--fsync", "--remove-source-files", src + "/", dst + "/"});
}
void Mirror(const std::string& src, const std::string& dst) {
  __ProcesRmpDir(src.c_str(), dst.c_str());
}
void RsyncMirror(const std::string& src, const std::string& dst) {
  Run({"rsync", "-a", "-f+ */", "-f- *", src + "/", dst + "/"});
}

// One timed run per iteration on a fresh tree; the tree is built and written back before the
// clock starts, so that the flushes measured are the operation's own.
void Timed(benchmark::State& state, const std::string& label, const std::string& root, Maker make,
           bool make_destination, Operation op) {
  const std::string src = root + "/src";
  const std::string dst = root + "/dst";
  for (auto _ : state) {
    RemoveAll(src);
    RemoveAll(dst);
    make(src);
    if (make_destination) mkdir(dst.c_str(), 0755);
    sync();
    // A cold run (bench/loop_disk --cold) finds nothing of the disk's data in memory.
    if (root == g_disk && !qen_bench::RemountCold()) {
      state.SkipWithError("cannot remount the volume");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    op(src, dst);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    g_seconds[label].first += seconds;
    g_seconds[label].second += 1;
  }
  RemoveAll(src);
  RemoveAll(dst);
}

void Register(const std::string& label, const std::string& root, Maker make, bool make_destination,
              Operation op, int iterations) {
  if (root.empty()) return;
  benchmark::RegisterBenchmark(
      label.c_str(),
      [=](benchmark::State& state) { Timed(state, label, root, make, make_destination, op); })
      ->UseManualTime()
      ->Iterations(iterations)
      ->Unit(benchmark::kMillisecond);
}

double Mean(const std::string& label) {
  auto it = g_seconds.find(label);
  if (it == g_seconds.end() || it->second.second == 0) return 0;
  return it->second.first / it->second.second;
}

void Ratio(const char* what, const std::string& a, const std::string& b) {
  const double ta = Mean(a);
  const double tb = Mean(b);
  if (ta <= 0 || tb <= 0) return;
  printf("  %-58s %9.1f ms / %9.1f ms = %6.2f\n", what, ta * 1e3, tb * 1e3, ta / tb);
}

bool SetUpDirs() {
  // A directory of its own, made anew inside the one chosen (or beside the program), is all that
  // the benchmark writes and removes: nothing that was there before is touched.
  g_base = qen_bench::MakeOwnDir(getenv("QEN_BENCH_DIR"), "move-mirror-bench");
  if (g_base.empty()) return false;
  g_disk = g_base + "/disk";
  mkdir(g_disk.c_str(), 0755);
  const std::string tmpfs = g_base + "/tmpfs";
  mkdir(tmpfs.c_str(), 0755);
  // The tmpfs lives in this process's own mount namespace: it goes away with the process. Cold
  // runs remount the disk's volume, which a tmpfs mounted inside it would keep busy.
  if (qen_bench::ColdRuns()) {
    fprintf(stderr, "cold runs: tmpfs cases skipped\n");
  } else if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
             mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             mount("bench", tmpfs.c_str(), "tmpfs", 0, "size=2g") == 0) {
    g_tmpfs = tmpfs;
  } else {
    fprintf(stderr, "no private tmpfs (needs root): tmpfs cases skipped\n");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!SetUpDirs()) {
    fprintf(stderr, "cannot make the benchmark's folder (QEN_BENCH_DIR: %s)\n",
            getenv("QEN_BENCH_DIR") != nullptr ? getenv("QEN_BENCH_DIR") : "unset");
    return 1;
  }
  // The library logs every removal and copy; a device's log daemon takes them cheaply, a
  // terminal would not. Messages are dropped here.
  __android_log_set_logger(DiscardLog);

  for (const auto& [where, root, iterations] :
       std::vector<std::tuple<std::string, std::string, int>>{{"tmpfs", g_tmpfs, 3},
                                                              {"disk", g_disk, 1}}) {
    const std::string m = "merge10kFiles/" + where + "/";
    Register(m + "recursiveMove", root, MakeFlat, true, MoveSynced, iterations);
    Register(m + "recursiveMove_noFlush", root, MakeFlat, true, MoveUnsynced, iterations);
    Register(m + "rsync", root, MakeFlat, true, RsyncMove, iterations);
    Register(m + "rsync_fsync", root, MakeFlat, true, RsyncMoveFsync, iterations);
    const std::string f = "merge100x100/" + where + "/";
    Register(f + "recursiveMove", root, MakeDirs, true, MoveSynced, iterations);
    Register(f + "rsync", root, MakeDirs, true, RsyncMove, iterations);
    const std::string d = "mirror10kDirs/" + where + "/";
    Register(d + "__ProcesRmpDir", root, MakeDirectoryTree, false, Mirror, iterations);
    Register(d + "rsync", root, MakeDirectoryTree, false, RsyncMirror, iterations);
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  printf("\nRatios (ours / theirs; below 1 is faster):\n");
  for (const char* where : {"tmpfs", "disk"}) {
    const std::string w = where;
    Ratio(("merge 10,000 files, " + w + ": recursiveMove / rsync").c_str(),
          "merge10kFiles/" + w + "/recursiveMove", "merge10kFiles/" + w + "/rsync");
    Ratio(("merge 10,000 files, " + w + ": recursiveMove / rsync --fsync").c_str(),
          "merge10kFiles/" + w + "/recursiveMove", "merge10kFiles/" + w + "/rsync_fsync");
    Ratio(("merge 10,000 files, " + w + ": flush cost, with / without").c_str(),
          "merge10kFiles/" + w + "/recursiveMove", "merge10kFiles/" + w + "/recursiveMove_noFlush");
    Ratio(("merge 100 folders x 100 files, " + w + ": recursiveMove / rsync").c_str(),
          "merge100x100/" + w + "/recursiveMove", "merge100x100/" + w + "/rsync");
    Ratio(("mirror 10,000 folders, " + w + ": __ProcesRmpDir / rsync").c_str(),
          "mirror10kDirs/" + w + "/__ProcesRmpDir", "mirror10kDirs/" + w + "/rsync");
  }
  if (!g_tmpfs.empty()) umount2(g_tmpfs.c_str(), MNT_DETACH);
  RemoveAll(g_base);
  return 0;
}
