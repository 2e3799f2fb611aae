// qen rm's reading of a tree removal's lines. The library logs, for each directory D, "szDirName
// [D]" when it begins, one or two lines per file ("szFilePath = P ret = R", "remove File Fail",
// "result = [0|255]"), "No Eixst Dir! [S]" for a subfolder S that does not open, and at the end
// either "rmdir success" or "rmdir  Failed" for D: a stack of the directories begun gives each line
// its directory, and which directory failed because of what failed below it.
#include "removal_report.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "files/log_texts.h"
#include "library_lines.h"
#include "messages.h"
#include "quoting.h"
#include "terminal.h"

namespace qen_tool {
namespace {

// The library's texts, as files/log_texts.h spells them: a line is known by the text before its
// first conversion.
constexpr std::string_view kBegin = TextBefore(QEN_TEXT_DIR_ENTERED);
constexpr std::string_view kNoDir = TextBefore(QEN_TEXT_DIR_ABSENT);
constexpr std::string_view kResult = TextBefore(QEN_TEXT_DIR_RESULT);
constexpr std::string_view kResultOkEnd = "0]";  // the result 0, as the line ends with it
constexpr char kRemovedDir[] = QEN_TEXT_DIR_REMOVED;
constexpr char kDirFailed[] = QEN_TEXT_DIR_UNREMOVED;

bool StartsWith(const std::string& line, std::string_view prefix) {
  return line.compare(0, prefix.size(), prefix.data(), prefix.size()) == 0;
}

// liblog cuts a message at its buffer (1,023 characters on a host): a line of that length may
// lack its end, and the path in it its last part.
constexpr size_t kCutAt = 1023;

// Whether a result line (one that starts with kResult) gives 0.
bool IsResultOk(const std::string& line) {
  return std::string_view(line).substr(kResult.size()) == kResultOkEnd;
}

// The path between `prefix` and the closing ']' of a line "PREFIX%s]"; empty when the line was
// cut, so that no path is named that is not the entry's.
std::string Bracketed(const std::string& line, std::string_view prefix) {
  if (line.size() >= kCutAt || line.back() != ']') return "";
  return line.substr(prefix.size(), line.size() - prefix.size() - 1);
}

// The path of "szFilePath = %s ret = %d"; empty when the line was cut.
std::string RemovedPath(const std::string& line, size_t prefix) {
  size_t ret = line.rfind(" ret = ");
  if (line.size() >= kCutAt || ret == std::string::npos || ret < prefix) return "";
  return line.substr(prefix, ret - prefix);
}

struct Dir {
  std::string path;           // empty when its line was cut
  bool failed_below = false;  // an entry below it stayed
};

// The one report under way (the watcher is a plain function).
struct State {
  const Invocation* inv = nullptr;
  bool verbose = false;
  std::vector<Dir> folders;  // begun and not yet ended, outermost first
  std::string file;          // the file whose removal is under way; empty when none or cut
  bool told_below = false;
};
State* g_state = nullptr;

// A cause below the directory asked for, `path` (empty when its line was cut: then it is not told,
// and the directory asked for is named instead): told at once, and every directory above it knows.
void TellCause(const std::string& path, int err, const char* fallback) {
  State& s = *g_state;
  if (!s.folders.empty()) s.folders.back().failed_below = true;
  if (path.empty()) return;
  fflush(stdout);  // after the -v lines of what went before it
  Complain(*s.inv, "cannot remove " + Quoted(path) + ": " + (err != 0 ? strerror(err) : fallback));
  s.told_below = true;
}

void Verbose(const std::string& what, const std::string& path) {
  if (g_state->verbose && !path.empty()) printf("%s %s\n", what.c_str(), Quoted(path).c_str());
}

// Whether the directory `path` holds anything but "." and "..".
bool HoldsEntries(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool holds = false;
  while (const struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      holds = true;
      break;
    }
  }
  closedir(dir);
  return holds;
}

void Watch(const std::string& line) {
  State& s = *g_state;
  // QEN_TEXT_REMOVE_FAILED, which may follow, is not looked at: the result line after it says
  // the same for an entry of a directory.
  constexpr std::string_view removed_prefix = TextBefore(QEN_TEXT_REMOVED);
  if (StartsWith(line, removed_prefix)) {
    s.file = RemovedPath(line, removed_prefix.size());
  } else if (StartsWith(line, kResult)) {
    // Only files below the top directory have a result line; a file operand is its caller's.
    if (IsResultOk(line)) {
      Verbose("removed", s.file);
    } else {
      TellCause(s.file, s.file.empty() ? 0 : RemovalError(s.file), "not removed");
    }
    s.file.clear();
  } else if (StartsWith(line, kBegin)) {
    s.folders.push_back({Bracketed(line, kBegin), false});
  } else if (StartsWith(line, kNoDir)) {
    // A subfolder that does not open; the directory asked for is its caller's to tell.
    if (s.folders.empty()) return;
    std::string path = Bracketed(line, kNoDir);
    int err = 0;
    if (!path.empty()) {
      int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      err = fd < 0 ? errno : 0;
      if (fd >= 0) close(fd);
    }
    TellCause(path, err, "it did not open as a directory");
  } else if (line == kRemovedDir || line == kDirFailed) {
    if (s.folders.empty()) return;
    Dir done = s.folders.back();
    s.folders.pop_back();
    if (line == kRemovedDir) {
      Verbose("removed directory", done.path);
    } else if (done.failed_below) {
      if (!s.folders.empty()) s.folders.back().failed_below = true;
    } else if (!s.folders.empty()) {
      // Nothing below it stayed: it is a cause of its own.
      TellCause(done.path, done.path.empty() ? 0 : RemovalError(done.path), "not removed");
    }
  }
}

}  // namespace

RemovalReport::RemovalReport(const Invocation& inv, bool verbose) {
  g_state = new State;
  g_state->inv = &inv;
  g_state->verbose = verbose;
  WatchLogLines(Watch);
}

RemovalReport::~RemovalReport() {
  WatchLogLines(nullptr);
  delete g_state;
  g_state = nullptr;
}

bool RemovalReport::told_below() const { return g_state->told_below; }

int RemovalError(const std::string& path) {
  std::string bare = path.substr(0, path.find_last_not_of('/') + 1);
  size_t slash = bare.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : bare.substr(0, slash);
  if (faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  struct stat folder;
  struct stat entry;
  uid_t me = geteuid();
  if (me != 0 && stat(parent.c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 &&
      lstat(bare.c_str(), &entry) == 0 && entry.st_uid != me && folder.st_uid != me) {
    return EPERM;
  }
  if (lstat(bare.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode) && HoldsEntries(bare)) {
    return ENOTEMPTY;
  }
  return 0;
}

}  // namespace qen_tool
