/*
 * Replays a recording on an in-memory tree to give what a cut after each operation would leave.
 * Step() edits two maps that together are the state: names to file identities, and identities to
 * the bytes and size that survive. Names and data meet only through the identity, so a rename
 * leaves file data alone. Holds() and What() read both maps as of the last step, and steps only go
 * forward.
 */
#include "support/power_cut_replay.h"

#include <string.h>

#include <algorithm>
#include <sstream>

namespace qen_test {

PowerCutReplay::PowerCutReplay(const FsStart& start, const std::vector<RecordedOp>& ops)
    : ops_(ops), entries_(start.entries), files_(start.files) {}

// The search starts at the path plus a slash, not at the next entry, because other names can sort
// in between: erasing "a" must take "a/b" and leave "a-b", which sorts before it.
void PowerCutReplay::Erase(const std::string& path) {
  entries_.erase(path);
  const std::string below = path + "/";
  auto it = entries_.lower_bound(below);
  while (it != entries_.end() && it->first.compare(0, below.size(), below) == 0) {
    it = entries_.erase(it);
  }
}

void PowerCutReplay::Rename(const std::string& from, const std::string& to) {
  // Without this return, erasing the target would remove the very entry being renamed.
  if (from == to) return;
  // What the new name held is replaced (a file, or an empty directory).
  Erase(to);
  // Gathered apart and inserted last, so the walk over the old names does not meet new ones. From
  // "src/a" to "dst/b", "src/a/f" becomes "dst/b" plus "/f".
  EntryMap moved;
  auto top = entries_.find(from);
  if (top == entries_.end()) return;
  moved[to] = top->second;
  entries_.erase(top);
  const std::string below = from + "/";
  auto it = entries_.lower_bound(below);
  while (it != entries_.end() && it->first.compare(0, below.size(), below) == 0) {
    moved[to + it->first.substr(from.size())] = it->second;
    it = entries_.erase(it);
  }
  entries_.insert(moved.begin(), moved.end());
}

bool PowerCutReplay::Step() {
  if (applied_ == ops_.size()) return false;
  const RecordedOp& op = ops_[applied_++];
  using Kind = RecordedOp::Kind;
  switch (op.kind) {
    case Kind::kCreate:
      entries_[op.path] = op.file;
      files_[op.file] = DurableData{};
      break;
    case Kind::kMkdir:
      entries_[op.path] = 0;
      break;
    case Kind::kWrite:
      // Data that no flush has reached yet is lost in a power cut.
      break;
    case Kind::kTruncate:
      // A size change is metadata: it is journalled, and cuts or extends what was flushed.
      files_[op.file].size = op.length;
      break;
    case Kind::kRename:
      Rename(op.path, op.to);
      break;
    case Kind::kUnlink:
    case Kind::kRmdir:
      Erase(op.path);
      break;
    case Kind::kFlush:
      // The flush sets the size anew as well, so earlier truncates no longer count.
      files_[op.file] = DurableData{op.content, op.content ? op.content->size() : 0};
      break;
    case Kind::kFlushDir:
      // Names are already durable in order in this model.
      break;
    case Kind::kFlushVolume:
      for (const auto& [file, content] : op.volume) {
        files_[file] = DurableData{content, content ? content->size() : 0};
      }
      break;
  }
  return true;
}

bool PowerCutReplay::Holds(const std::string& path, const std::string& bytes) {
  auto entry = entries_.find(path);
  if (entry == entries_.end() || entry->second == 0) return false;
  auto file = files_.find(entry->second);
  if (file == files_.end()) return bytes.empty();
  const DurableData& data = file->second;
  if (data.size != bytes.size()) return false;
  // The key holds addresses, so the caller must keep each expected string in place and unchanged
  // between calls. The size belongs to it because a truncate changes the answer for the same
  // flushed bytes.
  const auto key = std::make_tuple(static_cast<const void*>(data.flushed.get()), data.size,
                                   static_cast<const void*>(&bytes));
  auto known = compared_.find(key);
  if (known != compared_.end()) return known->second;
  // With "abc" flushed and a size of 5, three bytes are compared and the other two must be zeros.
  const size_t kept = data.flushed ? std::min<size_t>(data.flushed->size(), data.size) : 0;
  bool equal = kept == 0 || memcmp(data.flushed->data(), bytes.data(), kept) == 0;
  for (size_t i = kept; equal && i < bytes.size(); ++i) equal = bytes[i] == '\0';
  compared_.emplace(key, equal);
  return equal;
}

std::string PowerCutReplay::What(const std::string& path) const {
  auto entry = entries_.find(path);
  if (entry == entries_.end()) return "missing";
  if (entry->second == 0) return "a directory";
  auto file = files_.find(entry->second);
  const uint64_t size = file == files_.end() ? 0 : file->second.size;
  const uint64_t flushed =
      file == files_.end() || !file->second.flushed ? 0 : file->second.flushed->size();
  std::ostringstream out;
  out << "file #" << entry->second << " holding " << size << " bytes (" << flushed << " flushed)";
  return out.str();
}

}  // namespace qen_test
