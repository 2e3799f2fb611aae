// The entry walk and the path join shared by every tree operation, and the checks and opens of a
// caller's own path (whether it names anything, its directory, its parent).
#include "files/dir_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <utility>

#include "platform/buffers.h"

namespace qen {

bool JoinPath(PathBuffer& out, const char* base, const char* name) {
  const size_t base_length = strlen(base);
  // An empty `base` still gets the slash: "" and "b" give "/b". "/a/" and "/b" give "/a//b", as
  // neither slash is dropped.
  const bool direct = name[0] == '/' || (base_length > 0 && base[base_length - 1] == '/');
  const int n = snprintf(out.get(), out.size(), direct ? "%s%s" : "%s/%s", base, name);
  // snprintf returns the length the whole path would have had, so a cut shows here although `out`
  // holds only the shortened text.
  return n >= 0 && PathFits(static_cast<size_t>(n));
}

void FillDirEntry(BorrowedFd dir_fd, const struct dirent* ent, Qen_UtilsDirEntry* entry) {
  const size_t length = strnlen(ent->d_name, sizeof(entry->name) - 1);
  memcpy(entry->name, ent->d_name, length);
  // Zero the rest of the entry's record, as the stream held it, and always terminate.
  size_t clear_to = ent->d_reclen;
  // The record length counts the fields before the name too: a 3-character name in a 24-byte
  // record clears bytes 3 to 23. Both bounds keep `clear_to` above `length`, so the subtraction
  // below cannot wrap.
  if (clear_to < length + 1) clear_to = length + 1;
  if (clear_to > sizeof(entry->name)) clear_to = sizeof(entry->name);
  memset(entry->name + length, 0, clear_to - length);

  unsigned char type = ent->d_type;
  if (type == DT_UNKNOWN) {
    // The file system records no types: one status call, on this entry only.
    struct stat st;
    // A failed call leaves the type unknown, which is then reported as a file, as a link is.
    if (fstatat(dir_fd.get(), entry->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      type = DT_DIR;
    }
  }
  entry->type = type == DT_DIR ? QEN_ENTRY_DIR : QEN_ENTRY_FILE;
}

bool NamesSomething(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    errno = path == nullptr ? EFAULT : ENOENT;
    return false;
  }
  return true;
}

int OpenDirectoryPath(const char* path) {
  return OpenRetrying(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

UniqueFd OpenChildDir(BorrowedFd dir_fd, const char* name) {
  return UniqueFd(OpenRetrying(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool IsSystemRoot(BorrowedFd dir_fd) {
  struct stat dir_st;
  struct stat root_st;
  if (fstat(dir_fd.get(), &dir_st) != 0 || stat("/", &root_st) != 0) return false;
  // Inode numbers are unique only within one device, so both must agree.
  return dir_st.st_dev == root_st.st_dev && dir_st.st_ino == root_st.st_ino;
}

// `base_` points into `name`, and without a slash `fd_` is only borrowed: both must outlive this
// object. "a/b/c" opens "a/b" and leaves "c".
ParentDir::ParentDir(BorrowedFd dir_fd, const char* name) : fd_(dir_fd.get()), base_(name) {
  const char* slash = strrchr(name, '/');
  if (slash == nullptr) return;
  base_ = slash + 1;
  // Set before the buffer is checked, so that a failed allocation leaves ok() false.
  fd_ = -1;
  PathBuffer leading;
  if (!leading) return;
  // For "/c" the slash itself is kept, since a length of 0 would give an empty path.
  const int length = slash == name ? 1 : static_cast<int>(slash - name);
  snprintf(leading.get(), leading.size(), "%.*s", length, name);
  owned_.reset(OpenRetrying(dir_fd, leading.get(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  fd_ = owned_.get();
}

DirWalk DirWalk::FromFd(UniqueFd fd) {
  DirWalk walk;
  walk.dir_ = Fdopendir(std::move(fd));
  return walk;
}

DirWalk DirWalk::OpenPath(const char* path) { return FromFd(UniqueFd(OpenDirectoryPath(path))); }

DirWalk DirWalk::OpenChild(BorrowedFd parent_fd, const char* name) {
  return FromFd(OpenChildDir(parent_fd, name));
}

const Qen_UtilsDirEntry* DirWalk::Next() {
  if (!*this) return nullptr;
  auto* entry = reinterpret_cast<Qen_UtilsDirEntry*>(entry_.get());
  for (;;) {
    entry->type = QEN_ENTRY_NONE;
    d_type_ = DT_UNKNOWN;
    // readdir returns null both at the end and on an error; only errno, cleared first, tells them
    // apart.
    errno = 0;
    const struct dirent* ent = readdir(dir_.get());
    if (ent == nullptr) return nullptr;
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    FillDirEntry(fd(), ent, entry);
    // Keeps the stream's own answer, even where FillDirEntry had to ask the file system.
    d_type_ = ent->d_type;
    return entry;
  }
}

bool DirWalk::Stat(struct stat* st) const { return dir_ && fstat(fd(), st) == 0; }

}  // namespace qen
