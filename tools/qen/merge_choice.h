// What qen mv does with a file whose name already stands at the destination (-n, -i, -b, -u, or
// replace it), decided per file inside the library's move, and what the tool learns on the way:
// the files replaced and kept, and the file being copied now (for the progress and for Ctrl-C).
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "files/move.h"

namespace qen_tool {

struct MergeRules {
  bool no_clobber = false;   // -n: an existing file is left at both places
  bool interactive = false;  // -i: asked for each existing file
  bool backup = false;       // -b: the existing file is kept as NAME~
  bool update = false;       // -u: replaced only by a newer source
  bool verbose = false;      // -v: "'a' -> 'b'" on standard output for each file moved
};

// One move's choices. Choose() runs on the move's thread, inside the library; the other members
// may be called from any thread (the progress, the Ctrl-C watch, the log sink).
class MergeChoice {
 public:
  explicit MergeChoice(const MergeRules& rules) : rules_(rules) {}

  // The library's hook (qen::MoveOptions::choose); `context` is the MergeChoice.
  static qen::CopyChoice Choose(void* context, int dst_dir_fd, const char* name,
                                const char* src_path, const char* dst_path);

  // Whether the rules ask for anything but replacing.
  bool Guarded() const {
    return rules_.no_clobber || rules_.interactive || rules_.backup || rules_.update;
  }

  // The source `path` was removed (its removal's log line): its copy is whole at the destination.
  void NoteRemoved(const std::string& path);

  // Sources left where they are by the rules (or by the answer to -i), and the sources whose copy
  // would have written over an existing file and that are gone since (replaced files).
  bool Kept(const std::string& src_path) const;
  size_t KeptCount() const;
  size_t ReplacedCount() const;
  // Why the namesake of the source could not be kept as NAME~ (-b), so that the source stayed;
  // empty when it was not so.
  std::string BackupFailure(const std::string& src_path) const;
  // Whether the source was to be copied only into a file of its own making (O_EXCL).
  bool Exclusive(const std::string& src_path) const;

  // Bytes of the files dealt with before the one being copied now, and that file's destination
  // (empty when none).
  uint64_t DoneBytes() const { return done_bytes_.load(); }
  std::string Current(bool* exclusive) const;

  // Copies handed to the library whose source is still there, not counting the one under way:
  // each is whole at both places.
  size_t WholeAtBothPlaces() const;

  // Serialises the question of -i with the drawing of the status line.
  std::mutex& screen() { return screen_; }

 private:
  qen::CopyChoice Decide(int dst_dir_fd, const char* name, const char* src_path,
                         const char* dst_path);
  bool Ask(const char* dst_path);

  const MergeRules rules_;
  mutable std::mutex mutex_;
  std::set<std::string> kept_;
  std::map<std::string, std::string> backup_failures_;  // source -> why
  std::set<std::string> exclusive_;
  std::set<std::string> over_existing_;        // copies asked to write over an existing file
  std::map<std::string, std::string> handed_;  // source -> destination, not yet removed
  std::string current_src_;
  std::string current_dst_;
  bool current_exclusive_ = false;
  uint64_t current_size_ = 0;
  size_t replaced_ = 0;
  std::atomic<uint64_t> done_bytes_{0};
  std::mutex screen_;
};

}  // namespace qen_tool
