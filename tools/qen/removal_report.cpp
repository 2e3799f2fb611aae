// qen rm's reading of a tree removal's lines. The library logs, for each folder D, "szDirName
// [D]" when it begins, one or two lines per file ("szFilePath = P ret = R", "remove File Fail",
// "result = [0|255]"), "No Eixst Dir! [S]" for a subfolder S that does not open, and at the end
// either "rmdir success" or "rmdir  Failed" for D: a stack of the folders begun gives each line
// its folder, and which folder failed because of what failed below it.
#include "removal_report.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files/log_texts.h"
#include "messages.h"
#include "quoting.h"
#include "terminal.h"

namespace qen_tool {
namespace {

// The library's texts (files/log_texts.h for those it shares; the others are its own spelling in
// remove.cpp, as the tests' log_lines.h spells them too).
constexpr char kBegin[] = "DeleteDirX: szDirName [";
constexpr char kNoDir[] = "DeleteDirX: No Eixst Dir! [";
constexpr char kResultOk[] = "DeleteDirX: DeleteDirX result = [0]";
constexpr char kResult[] = "DeleteDirX: DeleteDirX result = [";
constexpr char kRemovedDir[] = "DeleteDirX : rmdir success. return TRUE";
constexpr char kDirFailed[] = "DeleteDirX : rmdir  Failed. return FALSE";

bool StartsWith(const std::string& line, const char* prefix) {
  return line.compare(0, strlen(prefix), prefix) == 0;
}

// The text between `prefix` and the last ']' (all of the rest when a long line was cut).
std::string Bracketed(const std::string& line, const char* prefix) {
  std::string rest = line.substr(strlen(prefix));
  size_t end = rest.rfind(']');
  return end == std::string::npos ? rest : rest.substr(0, end);
}

struct Folder {
  std::string path;
  bool failed_below = false;  // an entry below it was told as a cause
};

// The one report under way (the watcher is a plain function).
struct State {
  const Invocation* inv = nullptr;
  bool verbose = false;
  std::vector<Folder> folders;  // begun and not yet ended, outermost first
  std::string file;             // the file whose removal is under way; empty when none or cut
  bool file_failed = false;
  bool told_below = false;
};
State* g_state = nullptr;

// A cause below the folder asked for: told at once, and every folder above it knows.
void TellCause(const std::string& path, int err, const char* fallback) {
  State& s = *g_state;
  fflush(stdout);  // after the -v lines of what went before it
  Complain(*s.inv, "cannot remove " + Quoted(path) + ": " + (err != 0 ? strerror(err) : fallback));
  if (!s.folders.empty()) s.folders.back().failed_below = true;
  s.told_below = true;
}

void Verbose(const std::string& what, const std::string& path) {
  if (g_state->verbose) printf("%s %s\n", what.c_str(), Quoted(path).c_str());
}

// Whether the folder `path` holds anything but "." and "..".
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

constexpr size_t Length(const char* text) { return std::char_traits<char>::length(text); }

void Watch(const std::string& line) {
  State& s = *g_state;
  static const std::string removed_prefix(QEN_TEXT_REMOVED, strstr(QEN_TEXT_REMOVED, "%s"));
  static const std::string remove_failed(QEN_TEXT_REMOVE_FAILED,
                                         Length(QEN_TEXT_REMOVE_FAILED) - 1);  // less its '\n'
  if (StartsWith(line, removed_prefix.c_str())) {
    size_t ret = line.rfind(" ret = ");
    s.file = ret == std::string::npos
                 ? ""
                 : line.substr(removed_prefix.size(), ret - removed_prefix.size());
    s.file_failed = false;
  } else if (line == remove_failed) {
    s.file_failed = true;
  } else if (StartsWith(line, kResult)) {
    // Only files below the top folder are told here; a file operand is its caller's.
    if (line == kResultOk) {
      if (!s.file.empty()) Verbose("removed", s.file);
    } else if (!s.file.empty()) {
      TellCause(s.file, RemovalError(s.file), "not removed");
    } else if (!s.folders.empty()) {
      s.folders.back().failed_below = true;
      s.told_below = true;
    }
    s.file.clear();
  } else if (StartsWith(line, kBegin)) {
    s.folders.push_back({Bracketed(line, kBegin), false});
  } else if (StartsWith(line, kNoDir)) {
    // A subfolder that does not open; the folder asked for is its caller's to tell.
    if (s.folders.empty()) return;
    std::string path = Bracketed(line, kNoDir);
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) close(fd);
    TellCause(path, err, "it did not open as a directory");
  } else if (line == kRemovedDir || line == kDirFailed) {
    if (s.folders.empty()) return;
    Folder done = s.folders.back();
    s.folders.pop_back();
    if (line == kRemovedDir) {
      Verbose("removed directory", done.path);
    } else if (done.failed_below) {
      if (!s.folders.empty()) s.folders.back().failed_below = true;
    } else if (!s.folders.empty()) {
      // Nothing below it failed: it is a cause of its own.
      TellCause(done.path, RemovalError(done.path), "not removed");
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
