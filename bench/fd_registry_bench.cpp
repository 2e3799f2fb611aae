// Registry registration and removal at 10, 1,000 and 10,000 nodes, in nodes per second.
// Registration walks the list to its tail and removal walks the whole list, so both grow with
// the list's length.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Qen_utils.h"

namespace {

std::vector<std::string> Paths(size_t n) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < n; ++i) paths.push_back("/mnt/media_rw/volume/" + std::to_string(i));
  return paths;
}

// Registers n distinct paths into an empty list, then drops the whole list.
void BM_Register(benchmark::State& state) {
  const std::vector<std::string> paths = Paths(static_cast<size_t>(state.range(0)));
  const std::vector<unsigned char> info(QEN_FD_NODE_INFO_SIZE, 0x5A);
  for (auto _ : state) {
    Qen_UtilsFdNode* head = nullptr;
    for (size_t i = 0; i < paths.size(); ++i) {
      Qen_UtilsAdd_toFdList(&head, static_cast<int>(i), paths[i].c_str(), info.data());
    }
    state.PauseTiming();
    Qen_UtilsClose_allOpenFds(&head);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Drops n nodes one path at a time, newest first (each drop walks the rest of the list).
void BM_Remove(benchmark::State& state) {
  const std::vector<std::string> paths = Paths(static_cast<size_t>(state.range(0)));
  const std::vector<unsigned char> info(QEN_FD_NODE_INFO_SIZE, 0x5A);
  for (auto _ : state) {
    state.PauseTiming();
    Qen_UtilsFdNode* head = nullptr;
    for (size_t i = 0; i < paths.size(); ++i) {
      Qen_UtilsAdd_toFdList(&head, static_cast<int>(i), paths[i].c_str(), info.data());
    }
    state.ResumeTiming();
    for (size_t i = paths.size(); i-- > 0;) Qen_UtilsRemove_MountPath(&head, paths[i].c_str());
    benchmark::DoNotOptimize(head);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Register)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Remove)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
