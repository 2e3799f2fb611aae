// hash and elfhash in bytes per second over paths of 16, 64 and 4,096 bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "Qen_utils.h"

namespace {

std::string PathOf(size_t length) {
  std::string path = "/mnt/media_rw/";
  // The prefix has 14 characters, so a length of 16 gives "/mnt/media_rw/ah". Steps of 7 visit all
  // 26 letters before repeating, as 7 and 26 share no factor; the resize below matters for lengths
  // under 14.
  for (size_t i = 0; path.size() < length; ++i) path += static_cast<char>('a' + (i * 7) % 26);
  path.resize(length);
  return path;
}

template <uint32_t (*Hash)(const char*)>
void BM_Hash(benchmark::State& state) {
  const std::string path = PathOf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Keeps the otherwise unused result, and so the call, from being optimised away.
    benchmark::DoNotOptimize(Hash(path.c_str()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(path.size()));
}

uint32_t Hash(const char* s) { return hash(s); }
uint32_t ElfHash(const char* s) { return elfhash(s); }

BENCHMARK_TEMPLATE(BM_Hash, Hash)->Arg(16)->Arg(64)->Arg(4096);
BENCHMARK_TEMPLATE(BM_Hash, ElfHash)->Arg(16)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
