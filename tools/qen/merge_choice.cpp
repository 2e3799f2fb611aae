// The choice per file of qen mv: looked at on the destination's open directory, just before the
// library copies, and the bookkeeping that tells afterwards what was replaced, kept or left whole
// at both places.
#include "merge_choice.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_probes.h"
#include "quoting.h"
#include "terminal.h"

namespace qen_tool {
namespace {

bool Newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

qen::CopyChoice MergeChoice::Choose(void* context, int dst_dir_fd, const char* name,
                                    const char* src_path, const char* dst_path) {
  auto* self = static_cast<MergeChoice*>(context);
  const qen::CopyChoice choice = self->Decide(dst_dir_fd, name, src_path, dst_path);
  struct stat src_st;
  const uint64_t size =
      lstat(src_path, &src_st) == 0 && S_ISREG(src_st.st_mode) ? src_st.st_size : 0;
  std::lock_guard<std::mutex> lock(self->mutex_);
  // The file before this one is dealt with, whatever became of it.
  self->done_bytes_ += self->current_size_;
  self->current_size_ = 0;
  self->current_src_.clear();
  self->current_dst_.clear();
  if (choice == qen::CopyChoice::kKeep) {
    if (self->backup_failures_.count(src_path) == 0) self->kept_.insert(src_path);
    self->done_bytes_ += size;
    return choice;
  }
  if (choice == qen::CopyChoice::kCopyIfAbsent) self->exclusive_.insert(src_path);
  self->handed_[src_path] = dst_path;
  self->current_src_ = src_path;
  self->current_dst_ = dst_path;
  self->current_exclusive_ = choice == qen::CopyChoice::kCopyIfAbsent;
  self->current_size_ = size;
  return choice;
}

qen::CopyChoice MergeChoice::Decide(int dst_dir_fd, const char* name, const char* src_path,
                                    const char* dst_path) {
  struct stat there;
  if (fstatat(dst_dir_fd, name, &there, AT_SYMLINK_NOFOLLOW) != 0) {
    // Nothing there now: with any rule, nothing that comes meanwhile is written over either.
    return Guarded() ? qen::CopyChoice::kCopyIfAbsent : qen::CopyChoice::kCopy;
  }
  if (rules_.no_clobber) return qen::CopyChoice::kKeep;
  // Only a regular file is ever written into; the copy refuses anything else and says so.
  if (!S_ISREG(there.st_mode)) return qen::CopyChoice::kCopy;
  if (rules_.update) {
    struct stat src_st;
    if (stat(src_path, &src_st) != 0 || !Newer(src_st.st_mtim, there.st_mtim)) {
      return qen::CopyChoice::kKeep;
    }
  }
  if (rules_.interactive && !Ask(dst_path)) return qen::CopyChoice::kKeep;
  if (rules_.backup) {
    // The old file keeps its inode and data under its new name: a hard link of it elsewhere is
    // untouched, and the copy makes a file of its own.
    const std::string backup = std::string(name) + "~";
    if (renameat(dst_dir_fd, name, dst_dir_fd, backup.c_str()) != 0) {
      const std::string why = Quoted(dst_path) + " could not be kept as " +
                              Quoted(std::string(dst_path) + "~") + " (" + strerror(errno) +
                              "), so it was not replaced";
      std::lock_guard<std::mutex> lock(mutex_);
      backup_failures_[src_path] = why;
      return qen::CopyChoice::kKeep;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    over_existing_.insert(src_path);
    return qen::CopyChoice::kCopyIfAbsent;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  over_existing_.insert(src_path);
  return qen::CopyChoice::kCopy;
}

bool MergeChoice::Ask(const char* dst_path) {
  std::lock_guard<std::mutex> lock(screen_);
  EndStatus(/*keep=*/false);
  fprintf(stderr, "qen mv: overwrite %s? ", Quoted(dst_path).c_str());
  fflush(stderr);
  char answer[64] = {};
  if (fgets(answer, sizeof(answer), stdin) == nullptr) {
    fputc('\n', stderr);
    return false;
  }
  return answer[0] == 'y' || answer[0] == 'Y';
}

void MergeChoice::NoteRemoved(const std::string& path) {
  std::string dst;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handed_.find(path);
    if (it == handed_.end()) return;
    dst = it->second;
    handed_.erase(it);
    if (over_existing_.erase(path) != 0) ++replaced_;
  }
  if (rules_.verbose) {
    std::lock_guard<std::mutex> lock(screen_);
    // Below the status line, which the next frame draws again.
    EndStatus(/*keep=*/false);
    printf("%s -> %s\n", Quoted(path).c_str(), Quoted(dst).c_str());
    fflush(stdout);
  }
}

bool MergeChoice::Kept(const std::string& src_path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.count(src_path) != 0;
}

size_t MergeChoice::KeptCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.size();
}

size_t MergeChoice::ReplacedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return replaced_;
}

std::string MergeChoice::BackupFailure(const std::string& src_path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = backup_failures_.find(src_path);
  return it == backup_failures_.end() ? std::string() : it->second;
}

bool MergeChoice::Exclusive(const std::string& src_path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exclusive_.count(src_path) != 0;
}

std::string MergeChoice::Current(bool* exclusive) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (exclusive != nullptr) *exclusive = current_exclusive_;
  return current_dst_;
}

size_t MergeChoice::WholeAtBothPlaces() const {
  std::map<std::string, std::string> handed;
  std::string current;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handed = handed_;
    current = current_src_;
  }
  size_t whole = 0;
  for (const auto& h : handed) {
    struct stat src_st;
    struct stat dst_st;
    uint64_t offset = 0;
    if (lstat(h.first.c_str(), &src_st) != 0 || lstat(h.second.c_str(), &dst_st) != 0 ||
        !S_ISREG(dst_st.st_mode) || dst_st.st_size != src_st.st_size) {
      continue;
    }
    // The copy under way is whole only once it has closed its destination.
    if (h.first == current && WriteOffsetOf(h.second, &offset)) continue;
    ++whole;
  }
  return whole;
}

}  // namespace qen_tool
