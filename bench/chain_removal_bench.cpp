// Directory chains and tree removal beside mkdir -p and rm -rf, on tmpfs, for one or more
// builds of the library loaded side by side in one process (each from its own shared object),
// so that a change and the code before it are measured in the same run, interleaved round by
// round. Prints the median and the spread (min-max) of every row.
//
//   chain_removal_bench [--runs N] [--dir TMPFS_FOLDER] [LIBRARY.so ...]
//
// Without a library argument, the library of this build tree is measured. Rows: a chain of
// 1,000 directories made with Qen_UtilsMakeDir and with `mkdir -p`; a tree of 100 directories of
// 1,000 small files removed with Qen_UtilsDeleteDirEx (its log written to a file, as a
// device's log daemon would take it) and with `rm -rf`; and a process start of `true`, which
// the two tools pay in every run and the library calls do not.
#include <dlfcn.h>
#include <errno.h>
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
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using qen_bench::Exists;
using qen_bench::kFilesPerFolder;
using qen_bench::kFolders;
using qen_bench::MakeTree;
using qen_bench::Run;

constexpr int kChainDepth = 1000;
struct Library {
  std::string path;
  int (*make_dir)(const char*);
  int (*delete_dir)(const char*);
};

struct Row {
  std::string name;
  std::vector<double> seconds;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Time(const std::function<bool()>& work) {
  const auto start = std::chrono::steady_clock::now();
  if (!work()) {
    fprintf(stderr, "chain_removal_bench: a timed step failed\n");
    exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void RemoveAll(const std::string& path) {
  if (Exists(path)) Run({"rm", "-rf", "--", path});
}

bool Load(const std::string& path, Library* lib) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "chain_removal_bench: %s\n", dlerror());
    return false;
  }
  lib->path = path;
  lib->make_dir = reinterpret_cast<int (*)(const char*)>(dlsym(handle, "Qen_UtilsMakeDir"));
  lib->delete_dir =
      reinterpret_cast<int (*)(const char*)>(dlsym(handle, "_Z20Qen_UtilsDeleteDirExPKc"));
  if (lib->make_dir == nullptr || lib->delete_dir == nullptr) {
    fprintf(stderr, "chain_removal_bench: %s lacks the operations\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string base;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, atoi(argv[++i]));
    } else if (a == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else if (a.rfind("--", 0) == 0) {
      fprintf(stderr, "usage: %s [--runs N] [--dir TMPFS_FOLDER] [LIBRARY.so ...]\n", argv[0]);
      return 2;
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty()) paths.emplace_back(QEN_LIBRARY_PATH);
  std::vector<Library> libs(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!Load(paths[i], &libs[i])) return 1;
  }

  const qen_bench::ScratchDir folder(base, "qen-chain-removal-bench");
  if (!folder.ok()) return 1;
  base = folder.path();
  qen_bench::FileLog log(base + "/bench.log");
  if (!log.ok()) return 1;

  std::string chain_rest;
  for (int i = 0; i < kChainDepth; ++i) chain_rest += i == 0 ? "c" : "/c";
  const std::string chain_top = base + "/chain";
  const std::string chain = chain_top + "/" + chain_rest;
  const std::string tree = base + "/tree";

  std::vector<Row> rows;
  for (const Library& lib : libs) rows.push_back({"mkdir 1,000 levels  library " + lib.path, {}});
  rows.push_back({"mkdir 1,000 levels  mkdir -p", {}});
  for (const Library& lib : libs) rows.push_back({"remove 100,000 files library " + lib.path, {}});
  rows.push_back({"remove 100,000 files rm -rf", {}});
  rows.push_back({"process start       true", {}});

  // Chains are cheap: several measurements per round, so that each median rests on as many.
  const int chain_repeats = 5;
  for (int round = 0; round < runs; ++round) {
    size_t row = 0;
    for (int k = 0; k < chain_repeats; ++k) {
      for (size_t i = 0; i < libs.size(); ++i) {
        RemoveAll(chain_top);
        rows[i].seconds.push_back(Time([&] { return libs[i].make_dir(chain.c_str()) == 0; }));
      }
      RemoveAll(chain_top);
      rows[libs.size()].seconds.push_back(Time([&] {
        return Run({"mkdir", "-p", "--", chain}) == 0;
      }));
    }
    RemoveAll(chain_top);
    row = libs.size() + 1;
    for (size_t i = 0; i < libs.size(); ++i) {
      if (!MakeTree(tree)) {
        perror("making the tree");
        return 1;
      }
      rows[row + i].seconds.push_back(Time([&] {
        const int result = libs[i].delete_dir(tree.c_str());
        log.Flush();
        return result == 0 && !Exists(tree);
      }));
      if (!log.Clear()) return 1;
    }
    if (!MakeTree(tree)) {
      perror("making the tree");
      return 1;
    }
    rows[row + libs.size()].seconds.push_back(Time([&] {
      return Run({"rm", "-rf", "--", tree}) == 0 && !Exists(tree);
    }));
    for (int k = 0; k < chain_repeats; ++k) {
      rows.back().seconds.push_back(Time([] { return Run({"true"}) == 0; }));
    }
    fprintf(stderr, "chain_removal_bench: round %d of %d done\n", round + 1, runs);
  }
  printf("folder %s (%s), %d rounds\n", base.c_str(), folder.kind(), runs);
  printf("%-60s %5s %10s %10s %10s\n", "row", "n", "median ms", "min ms", "max ms");
  for (const Row& r : rows) {
    const auto [lo, hi] = std::minmax_element(r.seconds.begin(), r.seconds.end());
    printf("%-60s %5zu %10.2f %10.2f %10.2f\n", r.name.c_str(), r.seconds.size(),
           Median(r.seconds) * 1e3, *lo * 1e3, *hi * 1e3);
  }
  const double mkdir_p = Median(rows[libs.size()].seconds);
  const double rm_rf = Median(rows[2 * libs.size() + 1].seconds);
  for (size_t i = 0; i < libs.size(); ++i) {
    printf("ratio library / tool (medians)  %s: mkdir %.2f, remove %.2f\n", libs[i].path.c_str(),
           Median(rows[i].seconds) / mkdir_p, Median(rows[libs.size() + 1 + i].seconds) / rm_rf);
  }
  return 0;
}
