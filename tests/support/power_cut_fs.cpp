/*
 * Serves a backing directory through a FUSE mount and keeps an ordered record of the changes made
 * through it, with the bytes each file held when it was flushed. Callbacks run on a server thread:
 * each performs the operation on the backing tree first and appends a record only if that
 * succeeded. Files are tracked by a numeric identity rather than by name, so that renames and
 * unlinks do not confuse them. Several volumes can share one journal, and its mutex guards the
 * record and identity maps against the threads that read them. Restart sets the starting tree
 * against which the later record is to be read. Without libfuse3 the same interface is built from
 * stubs that never mount.
 */
#include "support/power_cut_fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>

#include "support/child.h"
#include "support/volumes.h"

#if QEN_HAVE_FUSE3
// Must come before fuse.h, which uses it to choose the API, including the callback signatures used
// below.
#define FUSE_USE_VERSION 31
#include <fuse.h>
#endif

namespace qen_test {

std::string Describe(const RecordedOp& op) {
  std::ostringstream out;
  using Kind = RecordedOp::Kind;
  switch (op.kind) {
    case Kind::kCreate:
      out << "create #" << op.file << " " << op.path;
      break;
    case Kind::kMkdir:
      out << "mkdir " << op.path;
      break;
    case Kind::kWrite:
      out << "write #" << op.file << " (" << op.path << ") " << op.length << " bytes at "
          << op.offset;
      break;
    case Kind::kTruncate:
      out << "truncate #" << op.file << " (" << op.path << ") to " << op.length;
      break;
    case Kind::kRename:
      out << "rename " << op.path << " -> " << op.to;
      if (op.flags != 0) out << " (flags " << op.flags << ")";
      break;
    case Kind::kUnlink:
      out << "unlink " << op.path;
      break;
    case Kind::kRmdir:
      out << "rmdir " << op.path;
      break;
    case Kind::kFlush:
      // For a flush, nonzero flags mean that only fdatasync was asked for. The size shown is that
      // of the content captured, or 0 if there is none.
      out << (op.flags != 0 ? "fdatasync #" : "fsync #") << op.file << " (" << op.path << ") "
          << (op.content ? op.content->size() : 0) << " bytes";
      break;
    case Kind::kFlushDir:
      out << "fsync of the folder " << op.path;
      break;
    case Kind::kFlushVolume:
      out << "flush of the volume (" << op.volume.size() << " files)";
      break;
  }
  return out.str();
}

// --- the recording file system ----------------------------------------------------------------

#if QEN_HAVE_FUSE3

bool RecordingFsBuilt() { return true; }

// What every volume of one recording shares: the record, in the one order in which the volumes'
// requests were served, and the identities of the files (by backing device and inode).
struct Journal {
  std::mutex mutex;
  std::vector<RecordedOp> ops;
  // An inode number can be used again once its file is gone, so an entry here holds only until a
  // new file is created on the same inode; IdentityOf then replaces it.
  std::map<std::pair<dev_t, ino_t>, uint64_t> ids;  // backing file -> file identity
  std::map<uint64_t, uint64_t> fd_ids;              // open backing descriptor -> file identity
  std::map<uint64_t, std::string> fd_names;  // open backing descriptor -> the name it was opened by
  // The bytes each file last had in a flush of a volume, shared by the next one while the same.
  std::map<uint64_t, std::shared_ptr<const std::string>> volume_content;
  // Starts at 1 because 0 stands for "no identity" in lookups and for a directory in a starting
  // tree. Restart does not reset it, so identities are not handed out twice.
  uint64_t next_id = 1;
  std::vector<RecordingFs::State*> volumes;  // every volume recording here, in the order mounted
};

// One volume's side of the recording. The reference members are aliases into the journal, which
// the shared pointer keeps alive. Members are initialised in the order of declaration, so
// `journal` has to stay declared above them.
struct RecordingFs::State {
  explicit State(std::shared_ptr<Journal> shared, std::string name)
      : journal(std::move(shared)),
        prefix(std::move(name)),
        mutex(journal->mutex),
        ops(journal->ops),
        ids(journal->ids),
        fd_ids(journal->fd_ids),
        fd_names(journal->fd_names),
        volume_content(journal->volume_content),
        next_id(journal->next_id) {}

  int root = -1;  // the backing directory
  struct fuse* fuse = nullptr;
  std::shared_ptr<Journal> journal;
  // Where the volume's paths go in the record ("" for its root itself).
  const std::string prefix;
  std::mutex& mutex;
  std::vector<RecordedOp>& ops;
  std::map<std::pair<dev_t, ino_t>, uint64_t>& ids;
  std::map<uint64_t, uint64_t>& fd_ids;
  std::map<uint64_t, std::string>& fd_names;
  std::map<uint64_t, std::shared_ptr<const std::string>>& volume_content;
  uint64_t& next_id;

  // A path of this volume ("a/f", "." for its root) as the record names it.
  std::string InRecord(const std::string& path) const {
    // With the prefix "sd", "a/f" becomes "sd/a/f" and "." becomes "sd"; with an empty prefix both
    // stay as they are.
    if (prefix.empty()) return path;
    return path == "." ? prefix : prefix + "/" + path;
  }

  // Times reported in slots of this many nanoseconds, the change time as the modification time
  // (0: as the backing directory has them).
  std::atomic<long> time_slot_ns{0};

  // Takes the mutex itself, and that mutex is not recursive, so a caller must not hold it. Paths
  // are given relative to the volume and get their prefix here, once.
  void Record(RecordedOp op) {
    op.path = InRecord(op.path);
    if (op.kind == RecordedOp::Kind::kRename) op.to = InRecord(op.to);
    std::lock_guard<std::mutex> lock(mutex);
    ops.push_back(std::move(op));
  }

  // The identity of the file open on `fd` (opened by `name`); a fresh one when `fresh` (a new
  // file).
  uint64_t IdentityOf(int fd, const char* name, bool fresh) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    std::lock_guard<std::mutex> lock(mutex);
    // The subscript inserts 0 for an inode not seen before, which the next line takes as a request
    // for a number. `fresh` overrides even a known entry, since that entry may belong to a deleted
    // file whose inode was reused.
    uint64_t& id = ids[{st.st_dev, st.st_ino}];
    if (fresh || id == 0) id = next_id++;
    fd_ids[static_cast<uint64_t>(fd)] = id;
    fd_names[static_cast<uint64_t>(fd)] = name;
    return id;
  }

  // Must run before the descriptor is closed: after that the same number can be given to another
  // file, whose entries would be the ones erased.
  void Forget(uint64_t fd) {
    std::lock_guard<std::mutex> lock(mutex);
    fd_ids.erase(fd);
    fd_names.erase(fd);
  }

  // A name for messages: the current one, else the one the file was opened by.
  std::string NameOf(const char* path, uint64_t fd) {
    // Drops the leading slash, so "/a/b" gives "a/b" and "/" gives ".". The path is null when
    // libfuse passes only the descriptor, as nullpath_ok in Init allows.
    if (path != nullptr) return path[1] == '\0' ? "." : path + 1;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = fd_names.find(fd);
    return it == fd_names.end() ? "?" : it->second;
  }

  uint64_t IdentityOfFd(uint64_t fd) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = fd_ids.find(fd);
    return it == fd_ids.end() ? 0 : it->second;
  }
};

namespace {

using State = RecordingFs::State;

// The pointer given to fuse_new and returned again by Init. The context belongs to the request
// being served, so this works only inside a callback.
State* Self() { return static_cast<RecordingFs::State*>(fuse_get_context()->private_data); }

// A FUSE path ("/a/b", "/") as a path relative to the backing directory ("a/b", ".").
const char* Rel(const char* path) {
  if (path == nullptr) return ".";
  while (*path == '/') ++path;
  return *path == '\0' ? "." : path;
}

// FUSE callbacks report failure as a negated errno. Wrap the system call directly, so that nothing
// between the two can change errno.
int Errno(int result) { return result < 0 ? -errno : result; }

void* Init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  // Every read and write goes to the daemon (no page cache), every lookup and attribute too.
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->attr_timeout = 0;
  // A removed name is removed here at once (no ".fuse_hidden" rename), and operations on open
  // files reach the callbacks by descriptor even when the file has no name any more.
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  cfg->use_ino = 1;
  // With a writeback cache the kernel would hold writes back and merge them, and the record would
  // show its schedule instead of the program's own writes.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  // What is returned here becomes the context's private_data, so returning anything else would
  // break Self.
  return fuse_get_context()->private_data;
}

// `t` cut down to a multiple of `slot` nanoseconds.
struct timespec InSlot(struct timespec t, long slot) {
  // Integer division drops the remainder: with a slot of 2000000000, a time of 5.3 s gives
  // 5300000000 / 2000000000 = 2, and so 4 s. The slot must not be 0, which GetAttr checks before
  // calling.
  const long long ns = (static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec) / slot * slot;
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  State* self = Self();
  const int result = fi != nullptr ? Errno(fstat(static_cast<int>(fi->fh), st))
                                   : Errno(fstatat(self->root, Rel(path), st, AT_SYMLINK_NOFOLLOW));
  if (const long slot = self->time_slot_ns.load(); result == 0 && slot > 0) {
    st->st_atim = InSlot(st->st_atim, slot);
    st->st_mtim = InSlot(st->st_mtim, slot);
    // Comes after the modification time was cut down, so both report the same slot and the change
    // time cannot reveal a finer one.
    st->st_ctim = st->st_mtim;
  }
  return result;
}

int ReadLink(const char* path, char* buf, size_t size) {
  // readlinkat does not terminate what it writes, so one byte is kept back for the terminator. A
  // longer target is cut to fit.
  const ssize_t n = readlinkat(Self()->root, Rel(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int MkDir(const char* path, mode_t mode) {
  State* self = Self();
  // The pattern of the callbacks that change names: act on the backing tree, return the error
  // unrecorded if that fails, and record only what took place.
  if (mkdirat(self->root, Rel(path), mode) != 0) return -errno;
  RecordedOp op;
  op.kind = RecordedOp::Kind::kMkdir;
  op.path = Rel(path);
  self->Record(std::move(op));
  return 0;
}

int Unlink(const char* path) {
  State* self = Self();
  if (unlinkat(self->root, Rel(path), 0) != 0) return -errno;
  RecordedOp op;
  op.kind = RecordedOp::Kind::kUnlink;
  op.path = Rel(path);
  self->Record(std::move(op));
  return 0;
}

int RmDir(const char* path) {
  State* self = Self();
  if (unlinkat(self->root, Rel(path), AT_REMOVEDIR) != 0) return -errno;
  RecordedOp op;
  op.kind = RecordedOp::Kind::kRmdir;
  op.path = Rel(path);
  self->Record(std::move(op));
  return 0;
}

int Rename(const char* from, const char* to, unsigned int flags) {
  State* self = Self();
  // An exchange is not modelled by the replay; callers fall back to a plain rename.
  if ((flags & RENAME_EXCHANGE) != 0) return -EINVAL;
  // Other flags, such as RENAME_NOREPLACE, are passed on, so the backing file system enforces
  // them. They are also kept in the record.
  if (renameat2(self->root, Rel(from), self->root, Rel(to), flags) != 0) return -errno;
  RecordedOp op;
  op.kind = RecordedOp::Kind::kRename;
  op.path = Rel(from);
  op.to = Rel(to);
  op.flags = flags;
  self->Record(std::move(op));
  return 0;
}

// Changes of mode, owner and times are carried out on the backing file but leave no entry in the
// record.
int ChMod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (fi != nullptr) return Errno(fchmod(static_cast<int>(fi->fh), mode));
  return Errno(fchmodat(Self()->root, Rel(path), mode, 0));
}

int ChOwn(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  if (fi != nullptr) return Errno(fchown(static_cast<int>(fi->fh), uid, gid));
  return Errno(fchownat(Self()->root, Rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

void RecordTruncate(State* self, std::string name, uint64_t id, off_t size) {
  RecordedOp op;
  op.kind = RecordedOp::Kind::kTruncate;
  op.path = std::move(name);
  op.file = id;
  op.length = static_cast<uint64_t>(size);
  self->Record(std::move(op));
}

int Truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  State* self = Self();
  // An open file already has its identity under its descriptor. Without a handle, the path is
  // opened below just long enough to truncate the file and learn its identity.
  if (fi != nullptr) {
    if (ftruncate(static_cast<int>(fi->fh), size) != 0) return -errno;
    RecordTruncate(self, self->NameOf(path, fi->fh), self->IdentityOfFd(fi->fh), size);
    return 0;
  }
  const int fd = openat(self->root, Rel(path), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  int result = ftruncate(fd, size) == 0 ? 0 : -errno;
  if (result == 0) {
    const uint64_t id = self->IdentityOf(fd, Rel(path), false);
    RecordTruncate(self, self->NameOf(path, 0), id, size);
  }
  self->Forget(static_cast<uint64_t>(fd));
  close(fd);
  return result;
}

// The backing descriptor is opened for reading and writing whatever the caller asked (the kernel
// checks the caller's access), so that a flush can read what it made durable; writes go to the
// offsets the kernel gives.
int OpenBacking(State* self, const char* path, int flags, mode_t mode) {
  // O_APPEND has to go because on Linux pwrite to such a descriptor appends whatever the offset.
  // O_TRUNC is taken out so that Create and Open can truncate as a separate, recorded step.
  // O_DIRECT would demand aligned buffers.
  const int keep = flags & ~(O_ACCMODE | O_APPEND | O_TRUNC | O_NOCTTY | O_DIRECT);
  int fd = openat(self->root, Rel(path), keep | O_RDWR | O_CLOEXEC, mode);
  // The wider access can be refused where the caller's own would not be, as for a read-only file
  // or a program being run. The second try uses the caller's access mode and creates nothing.
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
    fd = openat(self->root, Rel(path), (keep & ~(O_CREAT | O_EXCL)) | (flags & O_ACCMODE), mode);
  }
  return fd;
}

// Closes a descriptor whose open failed half-way; the error as a FUSE result.
int CloseFailed(State* self, int fd) {
  // Saved first because close may overwrite errno.
  const int error = errno;
  self->Forget(static_cast<uint64_t>(fd));
  close(fd);
  return -error;
}

int Create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  State* self = Self();
  struct stat st;
  // Has to be asked before the open, as O_CREAT does not tell whether the file was made or found.
  // The answer decides both whether the identity is new and whether a creation is recorded.
  const bool existed = fstatat(self->root, Rel(path), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const int fd = OpenBacking(self, path, fi->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  const uint64_t id = self->IdentityOf(fd, Rel(path), !existed);
  if (!existed) {
    RecordedOp op;
    op.kind = RecordedOp::Kind::kCreate;
    op.path = Rel(path);
    op.file = id;
    self->Record(std::move(op));
  }
  // A file just created is empty already, so only one that existed gets a truncation, recorded
  // under the identity it had.
  if ((fi->flags & O_TRUNC) != 0 && existed) {
    if (ftruncate(fd, 0) != 0) return CloseFailed(self, fd);
    RecordTruncate(self, Rel(path), id, 0);
  }
  return 0;
}

int Open(const char* path, struct fuse_file_info* fi) {
  State* self = Self();
  const int fd = OpenBacking(self, path, fi->flags & ~(O_CREAT | O_EXCL), 0);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  const uint64_t id = self->IdentityOf(fd, Rel(path), false);
  // The truncation that OpenBacking left out is done here, when the identity is known and it can
  // be recorded. If it fails, the open fails as a whole and the descriptor is released.
  if ((fi->flags & O_TRUNC) != 0) {
    if (ftruncate(fd, 0) != 0) return CloseFailed(self, fd);
    RecordTruncate(self, Rel(path), id, 0);
  }
  return 0;
}

int Read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  const ssize_t n = pread(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int Write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  State* self = Self();
  const ssize_t n = pwrite(static_cast<int>(fi->fh), buf, size, offset);
  if (n < 0) return -errno;
  RecordedOp op;
  op.kind = RecordedOp::Kind::kWrite;
  op.path = self->NameOf(path, fi->fh);
  op.file = self->IdentityOfFd(fi->fh);
  op.offset = static_cast<uint64_t>(offset);
  // The count actually written, which can be less than `size`. The bytes themselves are not
  // recorded here; contents enter the record with a flush.
  op.length = static_cast<uint64_t>(n);
  self->Record(std::move(op));
  return static_cast<int>(n);
}

ssize_t CopyFileRange(const char* path_in, struct fuse_file_info* fi_in, off_t off_in,
                      const char* path_out, struct fuse_file_info* fi_out, off_t off_out,
                      size_t len, int flags) {
  (void)path_in;
  State* self = Self();
  const ssize_t n =
      copy_file_range(static_cast<int>(fi_in->fh), &off_in, static_cast<int>(fi_out->fh), &off_out,
                      len, static_cast<unsigned>(flags));
  if (n < 0) return -errno;
  RecordedOp op;
  op.kind = RecordedOp::Kind::kWrite;
  op.path = self->NameOf(path_out, fi_out->fh);
  op.file = self->IdentityOfFd(fi_out->fh);
  // copy_file_range has moved off_out past the copied bytes, so the start is found by going back:
  // a copy of 50 bytes to offset 100 leaves 150, and 150 - 50 = 100. The record shows it as a
  // plain write to the destination.
  op.offset = static_cast<uint64_t>(off_out - n);
  op.length = static_cast<uint64_t>(n);
  self->Record(std::move(op));
  return n;
}

int StatFs(const char*, struct statvfs* st) { return Errno(fstatvfs(Self()->root, st)); }

// FUSE sends this when a descriptor is closed, not when durability is asked for, so it succeeds
// without leaving a record.
int Flush(const char*, struct fuse_file_info*) { return 0; }

int Release(const char*, struct fuse_file_info* fi) {
  Self()->Forget(fi->fh);
  close(static_cast<int>(fi->fh));
  return 0;
}

// The whole content of the file open on `fd`.
std::shared_ptr<const std::string> ReadAll(int fd) {
  auto bytes = std::make_shared<std::string>();
  char chunk[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = pread(fd, chunk, sizeof(chunk), at);
    if (n < 0) return nullptr;
    if (n == 0) break;
    bytes->append(chunk, static_cast<size_t>(n));
    at += n;
  }
  return bytes;
}

int FSync(const char* path, int datasync, struct fuse_file_info* fi) {
  State* self = Self();
  const int fd = static_cast<int>(fi->fh);
  // The sync comes first, so the content read below is recorded as durable only once the backing
  // file system has accepted it. Requests are served one at a time, so no write through the mount
  // can slip in between.
  if ((datasync != 0 ? fdatasync(fd) : fsync(fd)) != 0) return -errno;
  RecordedOp op;
  op.kind = RecordedOp::Kind::kFlush;
  op.path = self->NameOf(path, fi->fh);
  op.file = self->IdentityOfFd(fi->fh);
  op.flags = datasync != 0 ? 1 : 0;
  op.content = ReadAll(fd);
  // A flush whose bytes cannot be read back is reported to the caller as failed, not recorded
  // without content.
  if (!op.content) return -EIO;
  self->Record(std::move(op));
  return 0;
}

// An open directory: its stream, and the name it was opened by (for messages).
struct OpenFolder {
  DIR* dir;
  std::string name;
};

OpenFolder* FolderOf(struct fuse_file_info* fi) { return reinterpret_cast<OpenFolder*>(fi->fh); }

int OpenDir(const char* path, struct fuse_file_info* fi) {
  const int fd = openat(Self()->root, Rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  // On success the stream owns the descriptor and closedir closes it; only the failure branch
  // closes it directly.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    close(fd);
    return -error;
  }
  fi->fh = reinterpret_cast<uintptr_t>(new OpenFolder{dir, Rel(path)});
  return 0;
}

int ReadDir(const char*, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info* fi,
            enum fuse_readdir_flags) {
  DIR* dir = FolderOf(fi)->dir;
  // The requested offset is ignored: each call starts from the beginning and hands over entries
  // with offset 0, which tells libfuse that the listing comes in one piece.
  rewinddir(dir);
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart. Cleared
    // here, it makes the return below 0 at the end of the folder.
    errno = 0;
    const struct dirent* ent = readdir(dir);
    if (ent == nullptr) return -errno;
    struct stat st;
    memset(&st, 0, sizeof(st));
    st.st_ino = ent->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(ent->d_type));
    if (filler(buf, ent->d_name, &st, 0, static_cast<enum fuse_fill_dir_flags>(0)) != 0) return 0;
  }
}

int ReleaseDir(const char*, struct fuse_file_info* fi) {
  OpenFolder* folder = FolderOf(fi);
  closedir(folder->dir);
  delete folder;
  return 0;
}

int FSyncDir(const char* path, int datasync, struct fuse_file_info* fi) {
  State* self = Self();
  const int fd = dirfd(FolderOf(fi)->dir);
  if ((datasync != 0 ? fdatasync(fd) : fsync(fd)) != 0) return -errno;
  RecordedOp op;
  op.kind = RecordedOp::Kind::kFlushDir;
  op.path = path != nullptr ? Rel(path) : FolderOf(fi)->name;
  op.flags = datasync != 0 ? 1 : 0;
  self->Record(std::move(op));
  return 0;
}

int Utimens(const char* path, const struct timespec times[2], struct fuse_file_info* fi) {
  if (fi != nullptr) return Errno(futimens(static_cast<int>(fi->fh), times));
  return Errno(utimensat(Self()->root, Rel(path), times, AT_SYMLINK_NOFOLLOW));
}

int Access(const char* path, int mask) {
  return Errno(faccessat(Self()->root, Rel(path), mask, AT_SYMLINK_NOFOLLOW));
}

struct fuse_operations Operations() {
  struct fuse_operations ops;
  // libfuse treats a null callback as an operation that is not supported. Links, symbolic links
  // and fallocate have none here, so they fail through the mount instead of changing the tree
  // without a record.
  memset(&ops, 0, sizeof(ops));
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readlink = ReadLink;
  ops.mkdir = MkDir;
  ops.unlink = Unlink;
  ops.rmdir = RmDir;
  ops.rename = Rename;
  ops.chmod = ChMod;
  ops.chown = ChOwn;
  ops.truncate = Truncate;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = StatFs;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = FSync;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.releasedir = ReleaseDir;
  ops.fsyncdir = FSyncDir;
  ops.access = Access;
  ops.create = Create;
  ops.utimens = Utimens;
  ops.copy_file_range = CopyFileRange;
  return ops;
}

// Walks the backing tree below `dir_fd` (named `rel`, "" for the top), depth first: `visit` gets
// each directory and regular file, by its path relative to the top, its status and a descriptor
// open on it (closed afterwards).
void WalkBacking(int dir_fd, const std::string& rel,
                 const std::function<void(const std::string&, const struct stat&, int)>& visit) {
  // Opening "." gives the stream a descriptor of its own, so closedir leaves the caller's `dir_fd`
  // open.
  const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  while (const struct dirent* ent = readdir(dir)) {
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    const std::string path = rel.empty() ? ent->d_name : rel + "/" + ent->d_name;
    struct stat st;
    if (fstatat(dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Tested before the open, as opening a FIFO for reading could block. Symbolic links are passed
    // over too.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    const int child = openat(dirfd(dir), ent->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    visit(path, st, child);
    // The directory is visited before its contents, so a visitor meets parents ahead of their
    // children.
    if (S_ISDIR(st.st_mode)) WalkBacking(child, path, visit);
    close(child);
  }
  closedir(dir);
}

// Reads the backing tree into `start`, every file with a fresh identity.
void TakeTree(RecordingFs::State* self, FsStart* start) {
  // A named volume's root is listed as a directory, marked by identity 0 like the others. An
  // unnamed one has no entry for its root.
  if (!self->prefix.empty()) start->entries[self->prefix] = 0;
  WalkBacking(self->root, "", [&](const std::string& path, const struct stat& st, int fd) {
    if (S_ISDIR(st.st_mode)) {
      start->entries[self->InRecord(path)] = 0;
      return;
    }
    uint64_t id;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      id = self->next_id++;
      self->ids[{st.st_dev, st.st_ino}] = id;
    }
    auto content = ReadAll(fd);
    start->entries[self->InRecord(path)] = id;
    // A file that could not be read still gets its name and identity, with null content and a size
    // of 0.
    start->files[id] = DurableData{content, content ? content->size() : 0};
  });
}

// Adds every regular file of the backing tree, by identity and with its bytes, to `op` (a flush
// of the volume).
void TakeVolume(RecordingFs::State* self, RecordedOp* op) {
  WalkBacking(self->root, "", [&](const std::string&, const struct stat& st, int fd) {
    if (!S_ISREG(st.st_mode)) return;
    std::shared_ptr<const std::string> content = ReadAll(fd);
    std::lock_guard<std::mutex> lock(self->mutex);
    auto id = self->ids.find({st.st_dev, st.st_ino});
    // A file with no identity, such as one put straight into the backing directory since the last
    // Restart, is left out.
    if (content && id != self->ids.end()) {
      std::shared_ptr<const std::string>& last = self->volume_content[id->second];
      // Equal bytes keep the earlier string, so ten flushes over an unchanged file hold one copy
      // of it and not ten.
      if (!last || *last != *content) last = content;
      op->volume.emplace_back(id->second, last);
    }
  });
}

}  // namespace

RecordingFs::RecordingFs(const std::string& backing, const std::string& mountpoint,
                         const std::string& name)
    : RecordingFs(backing, mountpoint, std::make_shared<Journal>(), name) {}

// Joins the journal of `shared`, so both volumes' operations fall into one sequence. A distinct
// `name` keeps their paths apart in it.
RecordingFs::RecordingFs(const std::string& backing, const std::string& mountpoint,
                         RecordingFs& shared, const std::string& name)
    : RecordingFs(backing, mountpoint, shared.state_->journal, name) {}

RecordingFs::RecordingFs(const std::string& backing, const std::string& mountpoint,
                         std::shared_ptr<Journal> journal, const std::string& name)
    : mountpoint_(mountpoint), state_(new State(std::move(journal), name)) {
  // Registered before anything can fail; the destructor takes the entry out again, whether or not
  // the mount succeeded.
  state_->journal->volumes.push_back(state_.get());
  state_->root = open(backing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (state_->root < 0) {
    error_ = "cannot open the backing folder " + backing + ": " + strerror(errno);
    return;
  }
  const char* argv[] = {"qen-power-cut", "-o", "fsname=qen-power-cut,subtype=qen-power-cut"};
  struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  const struct fuse_operations ops = Operations();
  state_->fuse = fuse_new(&args, &ops, sizeof(ops), state_.get());
  fuse_opt_free_args(&args);
  if (state_->fuse == nullptr) {
    error_ = "fuse_new failed";
    return;
  }
  if (fuse_mount(state_->fuse, mountpoint.c_str()) != 0) {
    error_ = "cannot mount on " + mountpoint;
    fuse_destroy(state_->fuse);
    state_->fuse = nullptr;
    return;
  }
  mounted_ = true;
  // One request at a time: the order of the record is the order in which they were served.
  struct fuse* fuse = state_->fuse;
  server_ = std::thread([fuse] { fuse_loop(fuse); });
  // Reads the backing directories directly, not through the mount. On a shared journal this also
  // clears what the other volumes had recorded so far.
  Restart();
}

RecordingFs::~RecordingFs() {
  // A mount that would not go leaves its server running until the process ends.
  if (!Unmount() && server_.joinable()) server_.detach();
  if (state_->root >= 0) close(state_->root);
  // Later restarts through another volume walk this list, so the pointer must be gone before the
  // state is.
  std::vector<State*>& volumes = state_->journal->volumes;
  for (size_t i = 0; i < volumes.size(); ++i) {
    if (volumes[i] == state_.get()) volumes.erase(volumes.begin() + static_cast<long>(i));
  }
}

bool RecordingFs::Unmount() {
  if (!mounted_) return true;
  // The kernel ends the connection with the mount: the loop then returns.
  const bool gone = qen_test::Unmount(mountpoint_);
  // Nothing has been torn down at this point, so the call can be repeated once whatever held the
  // mount is gone.
  if (!gone) return false;
  // The loop uses the fuse handle until it returns, so the thread is joined before the handle is
  // destroyed.
  if (server_.joinable()) server_.join();
  fuse_unmount(state_->fuse);
  fuse_destroy(state_->fuse);
  state_->fuse = nullptr;
  mounted_ = false;
  return true;
}

// Begins a new record: clears the shared operations and identities, then numbers the files of all
// the volumes on the journal afresh. The starting tree is stored in this object only. The trees
// are read after the mutex is released, so the volumes should be idle meanwhile.
void RecordingFs::Restart() {
  FsStart start;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->ops.clear();
    state_->ids.clear();
    state_->volume_content.clear();
  }
  for (State* volume : state_->journal->volumes) TakeTree(volume, &start);
  start_ = std::move(start);
}

// Affects only the times GetAttr reports, not those stored, and 0 turns it off. The slot is atomic
// because the server thread reads it.
void RecordingFs::ReportTimesIn(long slot_ns) { state_->time_slot_ns = slot_ns; }

// Records the files of this volume alone, as they read now, without syncing anything. TakeVolume
// releases the mutex after each file, so Record can take it afterwards.
void RecordingFs::RecordVolumeFlush() {
  RecordedOp op;
  op.kind = RecordedOp::Kind::kFlushVolume;
  TakeVolume(state_.get(), &op);
  state_->Record(std::move(op));
}

// Returns a copy made under the mutex, so the caller can go through it while the server goes on
// recording.
std::vector<RecordedOp> RecordingFs::Ops() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->ops;
}

// Flushes a small file and its folder through the mount, then looks for both in the record. The
// probe's own operations stay in the record until the next Restart.
bool RecordingFs::FlushesReachIt(std::string* why) {
  const std::string dir = mountpoint_ + "/.flush-probe";
  const std::string file = dir + "/probe";
  if (mkdir(dir.c_str(), 0755) != 0) {
    *why = "mkdir through the mount: " + std::string(strerror(errno));
    return false;
  }
  bool done = false;
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 && dir_fd >= 0 && write(fd, "probe", 5) == 5 && fdatasync(fd) == 0 &&
      fsync(dir_fd) == 0) {
    done = true;
  } else {
    *why = "write and flush through the mount: " + std::string(strerror(errno));
  }
  if (fd >= 0) close(fd);
  if (dir_fd >= 0) close(dir_fd);
  unlink(file.c_str());
  rmdir(dir.c_str());
  if (!done) return false;
  bool file_flush = false;
  bool dir_flush = false;
  for (const RecordedOp& op : Ops()) {
    // Asks for the exact call and its effect: an fdatasync, of the probe's path under this
    // volume's prefix, with the five bytes written.
    if (op.kind == RecordedOp::Kind::kFlush && op.flags == 1 && op.content &&
        *op.content == "probe" && op.path == state_->InRecord(".flush-probe/probe")) {
      file_flush = true;
    }
    if (op.kind == RecordedOp::Kind::kFlushDir && op.path == state_->InRecord(".flush-probe")) {
      dir_flush = true;
    }
  }
  if (!file_flush) *why = "a file's fdatasync did not reach the file system";
  if (!dir_flush) *why = "a folder's fsync did not reach the file system";
  if (!file_flush || !dir_flush) {
    *why += "; recorded:";
    for (const RecordedOp& op : Ops()) *why += "\n  " + Describe(op);
  }
  return file_flush && dir_flush;
}

#else  // !QEN_HAVE_FUSE3

// In a build without libfuse3 the object never mounts and carries an error text instead. Unmount
// succeeds because there is nothing to undo, the record stays empty, and the flush probe fails
// with that same text.
bool RecordingFsBuilt() { return false; }

struct RecordingFs::State {};

RecordingFs::RecordingFs(const std::string& backing, const std::string& mountpoint,
                         const std::string& name)
    : mountpoint_(mountpoint), error_("built without libfuse3") {
  (void)backing;
  (void)name;
}
RecordingFs::RecordingFs(const std::string& backing, const std::string& mountpoint,
                         RecordingFs& shared, const std::string& name)
    : RecordingFs(backing, mountpoint, name) {
  (void)shared;
}
RecordingFs::~RecordingFs() = default;
bool RecordingFs::Unmount() { return true; }
void RecordingFs::Restart() {}
void RecordingFs::RecordVolumeFlush() {}
void RecordingFs::ReportTimesIn(long) {}
std::vector<RecordedOp> RecordingFs::Ops() const { return {}; }
bool RecordingFs::FlushesReachIt(std::string* why) {
  *why = error_;
  return false;
}

#endif  // QEN_HAVE_FUSE3

}  // namespace qen_test
