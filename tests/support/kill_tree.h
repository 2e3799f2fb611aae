// A tree for the tests that kill a move at random moments: a few hundred files of varied sizes,
// with deterministic bytes per file, and the check that no file was lost.
#pragma once

#include <stddef.h>

#include <map>
#include <string>

namespace qen_test {

// A tree of a few hundred files of varied sizes, with deterministic bytes per file.
struct KillTree {
  std::map<std::string, std::string> files;  // relative path -> bytes

  explicit KillTree(size_t count, size_t max_size);

  void Build(const std::string& src, const std::string& dst) const;

  // Every file is whole at the source or whole at the destination; nothing else is anywhere.
  // Returns how many were whole at the destination.
  size_t Check(const std::string& src, const std::string& dst) const;
};

}  // namespace qen_test
