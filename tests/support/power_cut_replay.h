// The replay of a recording of the power-cut file system (support/power_cut_fs.h): the state a
// power cut would leave after any recorded operation.
//
// The replay follows the pessimistic model of a journalling file system: every namespace and
// metadata operation before the cut has happened, in order; a file holds only what it held at its
// last flush (fsync or fdatasync) before the cut, cut or extended by the size changes made since,
// and nothing at all when it was never flushed. Files are followed by identity across renames.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "support/power_cut_fs.h"

namespace qen_test {

// The state a power cut would leave, built one recorded operation at a time: after Step() has
// returned true k times, the state is that of a cut right after operation k.
class PowerCutReplay {
 public:
  PowerCutReplay(const FsStart& start, const std::vector<RecordedOp>& ops);

  size_t size() const { return ops_.size(); }
  size_t applied() const { return applied_; }
  // The operation applied last (the one the cut follows); only when applied() > 0.
  const RecordedOp& last() const { return ops_[applied_ - 1]; }
  // Applies the next operation; false when all are applied.
  bool Step();

  const EntryMap& entries() const { return entries_; }
  // True when a regular file at `path` would read exactly `bytes`.
  bool Holds(const std::string& path, const std::string& bytes);
  // What is at `path`: "missing", "a directory" or "a file whose surviving data is N bytes
  // (M flushed)".
  std::string What(const std::string& path) const;

 private:
  void Rename(const std::string& from, const std::string& to);
  void Erase(const std::string& path);  // the entry and everything below it

  std::vector<RecordedOp> ops_;
  size_t applied_ = 0;
  EntryMap entries_;
  std::map<uint64_t, DurableData> files_;
  // (flushed bytes, size, expected bytes) -> equal: a file's data is compared once per state.
  std::map<std::tuple<const void*, uint64_t, const void*>, bool> compared_;
};

}  // namespace qen_test
