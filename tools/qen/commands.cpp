// The subcommands that make one library call and report its result.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Qen_utils.h"
#include "qen.h"

namespace qen_tool {
namespace {

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// Counts below the open directory `dir_fd`; takes ownership of it.
unsigned long long CountBelow(int dir_fd) {
  // fdopendir takes over the descriptor only when it succeeds, so the failure path closes it by
  // hand; otherwise closedir at the end releases it.
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    close(dir_fd);
    return 0;
  }
  unsigned long long count = 0;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    // Links are not followed, so a link to a folder counts as one entry and does not lead the walk
    // out of the tree or round in a loop. An entry that vanished since readdir is left out of the
    // count.
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW repeats the link rule in case the name was replaced since the stat: the open
      // then fails and the entry counts as one. Each level keeps its own directory open while it
      // descends, so a deep tree costs one descriptor per level.
      int child = openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) {
        count += CountBelow(child);
      } else {
        ++count;  // a folder that cannot be looked into counts as left behind
      }
    } else {
      ++count;
    }
  }
  closedir(dir);
  return count;
}

}  // namespace

// When the path does not open as a directory, anything that exists there counts as 1 and a missing
// path as 0. Unlike the entries below it, `path` itself may be a link to a directory, which is
// followed.
unsigned long long CountNonDirectories(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? 1 : 0;
  }
  return CountBelow(fd);
}

std::string HumanBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  size_t unit = 0;
  // The second test keeps the index inside kUnits, so huge values stay in PiB. 1536 becomes "1.5
  // KiB". Rounding happens after the unit is chosen, so 1048575 prints as "1024.0 KiB".
  while (bytes >= 1024.0 && unit + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    snprintf(text, sizeof(text), "%.0f B", bytes);
  } else {
    snprintf(text, sizeof(text), "%.1f %s", bytes, kUnits[unit]);
  }
  return text;
}

int RunMkdir(const Invocation& inv) {
  int status = kExitOk;
  // The second check runs only when the first passes; whichever fails leaves the exit status to
  // return in `status`. The other commands start the same way.
  if (!ExpectFlags(inv, {}, &status) || !ExpectArgs(inv, 1, "PATH", &status)) return status;
  const std::string& path = inv.args[0];
  // Cleared so that a failure which sets no errno does not report a stale reason, and copied right
  // after the call because building the message may change it.
  errno = 0;
  int rc = Qen_UtilsMakeDir(path.c_str());
  int err = errno;
  if (rc == 0) return kExitOk;
  if (rc == -2) {
    Complain(inv, Quoted(path) + " could not be made: no space left on the volume");
  } else if (path.size() > QEN_PATH_MAX) {
    Complain(inv, Quoted(path) + " could not be made: longer than 4096 characters");
  } else {
    Complain(inv, Quoted(path) + " could not be made" +
                      (err != 0 ? std::string(": ") + strerror(err) : std::string()));
  }
  return kExitFailed;
}

int RunLs(const Invocation& inv) {
  int status = kExitOk;
  if (!ExpectFlags(inv, {}, &status) || !ExpectArgs(inv, 1, "DIR", &status)) return status;
  DIR* dir = Qen_UtilsOpenDir(inv.args[0].c_str());
  if (dir == nullptr) {
    Complain(inv, Quoted(inv.args[0]) + " does not open as a directory: " + strerror(errno));
    return kExitFailed;
  }
  // Qen_UtilsReadDir gives 0 both at the end and for an entry it passes over; only the stream's
  // position tells them apart.
  std::vector<char> storage(sizeof(Qen_UtilsDirEntry));
  auto* entry = reinterpret_cast<Qen_UtilsDirEntry*>(storage.data());
  unsigned long long passed_over = 0;
  for (;;) {
    long before = telldir(dir);
    if (Qen_UtilsReadDir(dir, entry) == 1) {
      printf("%s\t%s\n", entry->type == QEN_ENTRY_DIR ? "dir" : "file", entry->name);
      continue;
    }
    // A position that did not move means the end of the stream. One that did move means an entry
    // was consumed without being delivered, so it is counted and the loop goes on.
    if (telldir(dir) == before) break;
    ++passed_over;
  }
  Qen_UtilsCloseDir(dir);
  // Passed-over entries are reported but do not change the exit status.
  if (passed_over > 0) {
    Complain(inv, "note: the library passed over " + std::to_string(passed_over) +
                      " entries (names too long for its entry record)");
  }
  return kExitOk;
}

int RunSize(const Invocation& inv) {
  int status = kExitOk;
  if (!ExpectFlags(inv, {}, &status) || !ExpectArgs(inv, 1, "FILE", &status)) return status;
  const std::string& path = inv.args[0];
  uint64_t size = Qen_UtilsGetFileSize64Bits(path.c_str());
  if (size == UINT64_MAX) {
    Complain(inv, Quoted(path) + " cannot be measured (seeking to its end failed)");
    return kExitFailed;
  }
  if (size == 0) {
    // The library gives 0 for a file it cannot open too; tell the two apart for the exit status.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      Complain(inv, Quoted(path) + " cannot be opened: " + strerror(errno));
      return kExitFailed;
    }
    close(fd);
  }
  printf("%" PRIu64 "\n", size);
  return kExitOk;
}

int RunDf(const Invocation& inv) {
  int status = kExitOk;
  if (!ExpectFlags(inv, {}, &status) || !ExpectArgs(inv, 1, "PATH", &status)) return status;
  uint64_t bytes = 0;
  if (QEN_GetFreeSpace(inv.args[0].c_str(), &bytes) != 0) {
    Complain(inv, "free space of " + Quoted(inv.args[0]) + " cannot be read");
    return kExitFailed;
  }
  printf("%" PRIu64 "\n", bytes);
  return kExitOk;
}

int RunRm(const Invocation& inv) {
  int status = kExitOk;
  if (!ExpectFlags(inv, {}, &status) || !ExpectArgs(inv, 1, "PATH", &status)) return status;
  // A copy, because a link named with a trailing slash is shortened below.
  std::string path = inv.args[0];
  struct stat st;
  // A path that cannot be examined takes the file route, where the library's result decides the
  // exit status.
  bool is_dir = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (is_dir && path.size() > 1 && path.back() == '/') {
    // "link/" resolves through the link; what is named is the link itself, removed as a file.
    std::string bare = path.substr(0, path.find_last_not_of('/') + 1);
    struct stat bare_st;
    if (!bare.empty() && lstat(bare.c_str(), &bare_st) == 0 && S_ISLNK(bare_st.st_mode)) {
      path = bare;
      is_dir = false;
    }
  }
  int rc;
  if (is_dir) {
    struct stat root;
    // Compares device and inode instead of the text, so other spellings of the root, such as "/."
    // or "/tmp/..", are refused too.
    if (stat("/", &root) == 0 && root.st_dev == st.st_dev && root.st_ino == st.st_ino) {
      Complain(inv, "refusing to remove the root folder");
      return kExitFailed;
    }
    rc = Qen_UtilsDeleteDirEx(path.c_str());
  } else {
    rc = Qen_UtilsDeleteFile(path.c_str());
  }
  if (rc != 0) {
    Complain(inv, Quoted(path) + " was not removed" +
                      (is_dir ? " (whatever could be removed below it is gone)" : ""));
    return kExitFailed;
  }
  return kExitOk;
}

int RunMirror(const Invocation& inv) {
  int status = kExitOk;
  if (!ExpectFlags(inv, {"--hidden"}, &status) || !ExpectArgs(inv, 2, "SRC and DST", &status)) {
    return status;
  }
  // "--hidden" is the one flag accepted above, so any flag present means it.
  bool hidden = !inv.flags.empty();
  const std::string& src = inv.args[0];
  const std::string& dst = inv.args[1];
  // The mirror calls give no result to test, so the outcome is judged around them: SRC is probed
  // before the call and DST after it.
  bool src_opens = Qen_UtilsCheckDir(src.c_str()) == 1;
  if (hidden) {
    __ProcesRmpDirIncludeHidden(src.c_str(), dst.c_str());
  } else {
    __ProcesRmpDir(src.c_str(), dst.c_str());
  }
  if (!src_opens) {
    Complain(inv, Quoted(src) + " does not open as a directory; nothing was made");
    return kExitFailed;
  }
  if (!Qen_UtilsCheckDir(dst.c_str())) {
    Complain(inv, Quoted(dst) + " is not a directory afterwards");
    return kExitFailed;
  }
  return kExitOk;
}

int RunHide(const Invocation& inv) {
  int status = kExitOk;
  if (!ExpectFlags(inv, {}, &status) || !ExpectArgs(inv, 1, "PATH", &status)) return status;
  // The transform grows the text by one character in place: one spare byte beyond the terminator.
  std::vector<char> buffer(inv.args[0].begin(), inv.args[0].end());
  // For "a/b" this makes five bytes: three characters, one for the growth and one for the
  // terminator.
  buffer.resize(buffer.size() + 2, '\0');
  add_tempdir_toEnd(buffer.data());
  printf("%s\n", buffer.data());
  return kExitOk;
}

int RunHash(const Invocation& inv) {
  int status = kExitOk;
  if (!ExpectFlags(inv, {"--elf"}, &status)) return status;
  // Checked here because the number of strings is open, while ExpectArgs is given a fixed count.
  if (inv.args.empty()) return UsageError(inv, "expected at least one STRING, got none");
  bool elf = !inv.flags.empty();
  for (const std::string& s : inv.args) {
    uint32_t h = elf ? elfhash(s.c_str()) : hash(s.c_str());
    // Padded to eight digits, so a value of 26 prints as 0x0000001A and the strings line up in one
    // column.
    printf("0x%08" PRIX32 "  %s\n", h, s.c_str());
  }
  return kExitOk;
}

}  // namespace qen_tool
