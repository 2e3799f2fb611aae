#include "support/kill_tree.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>

#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace qen_test {

KillTree::KillTree(size_t count, size_t max_size) {
  const size_t kSizes[] = {0, 1, 100, 4095, 4096, 65536, 131071, 131072, 131073, 300000, max_size};
  std::mt19937 gen(12345);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same tree every run
  for (size_t i = 0; i < count; ++i) {
    size_t size = kSizes[i % (sizeof(kSizes) / sizeof(kSizes[0]))];
    // Sizes above the cap become random ones below it: with max_size 100000, the 131071 entry
    // turns into something from 0 to 99999. max_size must not be 0 here.
    if (size > max_size) size = gen() % max_size;
    std::string bytes(size, '\0');
    for (size_t j = 0; j < size; ++j) bytes[j] = static_cast<char>(gen());
    // File 10 becomes dir3/sub1/f10; the index in the name keeps paths unique.
    files["dir" + std::to_string(i % 7) + "/sub" + std::to_string(i % 3) + "/f" +
          std::to_string(i)] = bytes;
  }
}

void KillTree::Build(const std::string& src, const std::string& dst) const {
  for (const auto& [path, bytes] : files) {
    const std::string dir = path.substr(0, path.rfind('/'));
    MakeTree(src, dir + "/");
    MakeTree(dst, dir + "/");
    WriteFile(src + "/" + path, bytes);
  }
}

namespace {

// The relative path of the file that `path` (relative too) names aside: the same directory, the
// name without ".qen-aside", the eight digits of its tag and the '.' after them. Empty when
// `path` is no aside name.
std::string AsideOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  static const std::string kPrefix = ".qen-aside";
  if (path.compare(start, kPrefix.size(), kPrefix) != 0) return "";
  const size_t tag = start + kPrefix.size();
  if (path.size() <= tag + 9 || path[tag + 8] != '.') return "";
  for (size_t i = tag; i < tag + 8; ++i) {
    if (strchr("0123456789abcdef", path[i]) == nullptr) return "";
  }
  return path.substr(0, start) + path.substr(tag + 9);
}

}  // namespace

size_t KillTree::Check(const std::string& src, const std::string& dst, Left left) const {
  // What the source holds under aside names, by the name each stands for.
  std::map<std::string, std::string> aside;
  for (const auto& [path, what] : Snapshot(src)) {
    const std::string of = AsideOf(path);
    if (!of.empty()) aside[of] = what;
  }
  size_t at_destination = 0;
  for (const auto& [path, bytes] : files) {
    const auto set_aside = aside.find(path);
    const bool src_whole =
        ReadFile(src + "/" + path) == bytes ||
        (left == Left::kAsideNames && set_aside != aside.end() && set_aside->second == bytes);
    const bool dst_whole = ReadFile(dst + "/" + path) == bytes;
    EXPECT_TRUE(src_whole || dst_whole) << path << " (" << bytes.size() << " bytes) lost";
    if (dst_whole) ++at_destination;
  }
  for (const std::string& root : {src, dst}) {
    for (const auto& [path, what] : Snapshot(root)) {
      const bool allowed =
          root == src && left == Left::kAsideNames && files.count(AsideOf(path)) == 1;
      EXPECT_TRUE(what == "<dir>" || files.count(path) == 1 || allowed)
          << root << ": stray " << path;
    }
  }
  return at_destination;
}

}  // namespace qen_test
