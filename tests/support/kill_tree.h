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

  // What a check allows beside the tree's own names.
  enum class Left {
    kNothing,  // nothing at all: the state after a move that ran to its end
    // A source under the aside name a removal gives it between its rename and its unlink, in its
    // own directory: the state a kill may leave, until the next move of that directory puts it
    // back.
    kAsideNames,
  };

  // Every file is whole at the source or whole at the destination; nothing else is anywhere but
  // what `left` allows. Returns how many were whole at the destination.
  size_t Check(const std::string& src, const std::string& dst, Left left = Left::kNothing) const;
};

}  // namespace qen_test
