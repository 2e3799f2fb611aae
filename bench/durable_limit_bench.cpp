// The one-thread durable limit of the merge of 10,000 small files: the same files as
// move_mirror_bench's merge10kFiles row (10,000 files of 4 KiB in one directory), written from
// memory by one thread and flushed once (syncfs), timed the same way (a fresh directory a run,
// everything written back before the clock starts).
//
//   durable_limit_bench [--benchmark_filter=...]   (QEN_BENCH_DIR picks the disk directory;
//                                                   QEN_BENCH_REMOUNT, see cold_volume.h, makes
//                                                   the runs cold)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bench_support.h"
#include "cold_volume.h"

namespace {

using qen_bench::Run;

constexpr int kFiles = 10000;
constexpr int kFileSize = 4096;

std::string g_base;  // removed at the end

void RemoveAll(const std::string& path) { Run({"rm", "-rf", "--", path}); }

// Writes the files into the new directory `dst` and flushes its volume once; false on a failure.
bool WriteDurably(const std::string& dst) {
  static const std::string bytes(kFileSize, 'q');
  if (mkdir(dst.c_str(), 0755) != 0) return false;
  const int dir_fd = open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  char name[64];
  bool ok = true;
  for (int i = 0; i < kFiles && ok; ++i) {
    snprintf(name, sizeof(name), "f%05d", i);
    const int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == kFileSize;
    if (fd >= 0) close(fd);
  }
  ok = ok && syncfs(dir_fd) == 0;
  close(dir_fd);
  return ok;
}

void DurableLimit(benchmark::State& state, const std::string& root) {
  const std::string dst = root + "/dst";
  for (auto _ : state) {
    RemoveAll(dst);
    sync();
    if (!qen_bench::RemountCold()) {
      state.SkipWithError("cannot remount the volume");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    if (!WriteDurably(dst)) {
      state.SkipWithError("cannot write the files");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  RemoveAll(dst);
}

}  // namespace

int main(int argc, char** argv) {
  // A directory of its own, made anew inside the one chosen (or beside the program), is all that
  // the benchmark writes and removes.
  g_base = qen_bench::MakeOwnDir(getenv("QEN_BENCH_DIR"), "durable-limit-bench");
  if (g_base.empty()) {
    fprintf(stderr, "cannot make the benchmark's folder (QEN_BENCH_DIR: %s)\n",
            getenv("QEN_BENCH_DIR") != nullptr ? getenv("QEN_BENCH_DIR") : "unset");
    return 1;
  }
  const std::string root = g_base;
  benchmark::RegisterBenchmark("merge10kFiles/disk/durableLimit_oneThread",
                               [root](benchmark::State& state) { DurableLimit(state, root); })
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  RemoveAll(g_base);
  return 0;
}
