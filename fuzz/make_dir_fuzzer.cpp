// Qen_UtilsMakeDir on arbitrary paths inside a scratch directory.
//
// Each input runs in a fresh work directory W (holding a directory "d", a file "f", a link "l" to
// "d" and a dangling link "dangle" to "gone"), with W as the working directory. The input is a path
// up to its first NUL; one that starts with '/' is placed below W's absolute path, so that a
// leading '/' is exercised too. What is checked:
//   - 0 exactly when the path afterwards resolves to a directory (the whole chain exists),
//     otherwise -1 (this file system never runs out of space here);
//   - a path of more than 4,096 characters gives -1 and nothing is made; the empty path gives 0;
//   - nothing outside W changes: W's parent holds W alone, and the directory above keeps its
//     modification time; no descriptor is left open and the working directory is unchanged.
// Containment is by construction, not by hope: a path is only run when no prefix of it climbs
// above W, counting "." as staying and ".." as one level up. The links in W point at siblings,
// so a ".." after one lands where the count says. Paths that would climb out are skipped. The
// checks of W's surroundings are the tripwire behind that rule; nothing else may add entries to
// the directory the fuzzer works in: give each run its own $QEN_FUZZ_TMPDIR (default: the working
// directory).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Qen_utils.h"

namespace {

constexpr size_t kPathMax = QEN_PATH_MAX;

std::string g_outer;  // absolute: the fuzzer's own directory; holds "w" alone during an input
std::string g_work;   // absolute: g_outer + "/w"
struct timespec g_above_mtime;

[[noreturn]] void Fail(const char* what, const std::string& path) {
  fprintf(stderr, "make_dir fuzzer: %s; path of %zu bytes: \"%.200s\"\n", what, path.size(),
          path.c_str());
  abort();
}

[[noreturn]] void SetUpFailed(const char* what) {
  fprintf(stderr, "make_dir fuzzer: %s: %s\n", what, strerror(errno));
  abort();
}

// Removes everything below the working directory's entry `name` (a real directory), then it.
// Descends with chdir so that trees deeper than any path limit go too, without holding a
// descriptor per level; a link is removed, never followed.
void RemoveBelowCwd(const char* name) {
  struct stat st;
  if (lstat(name, &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(name);
    return;
  }
  if (chdir(name) != 0) SetUpFailed("chdir while cleaning up");
  std::vector<std::string> names;
  if (DIR* dir = opendir(".")) {
    while (const struct dirent* e = readdir(dir)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(dir);
  }
  for (const std::string& n : names) RemoveBelowCwd(n.c_str());
  if (chdir("..") != 0) SetUpFailed("chdir .. while cleaning up");
  if (rmdir(name) != 0) SetUpFailed("rmdir while cleaning up");
}

size_t CountEntries(const std::string& dir_path) {
  size_t n = 0;
  if (DIR* dir = opendir(dir_path.c_str())) {
    while (const struct dirent* e = readdir(dir)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
    }
    closedir(dir);
  }
  return n;
}

// The process's open descriptors, the listing's own not counted.
size_t CountOpenFds() {
  const size_t n = CountEntries("/proc/self/fd");
  return n > 0 ? n - 1 : 0;
}

// True when no prefix of `path`, taken from W, climbs above W.
bool StaysInside(const std::string& path) {
  long depth = 0;
  size_t i = 0;
  while (i < path.size()) {
    const size_t end = path.find('/', i) == std::string::npos ? path.size() : path.find('/', i);
    const std::string component = path.substr(i, end - i);
    if (component == "..") {
      if (--depth < 0) return false;
    } else if (!component.empty() && component != ".") {
      ++depth;
    }
    i = end + 1;
  }
  return true;
}

// True when `path` (resolved lexically from the working directory) reaches a link after a component
// that does not exist yet: the chain made below that component never follows a link, so such a
// path may name a directory (through the link) and still give -1.
bool LinkBelowAMissingComponent(const std::string& path) {
  std::vector<std::string> stack;
  bool missing_seen = false;
  size_t i = 0;
  const std::string rest =
      path.compare(0, g_work.size(), g_work) == 0 ? path.substr(g_work.size()) : path;
  while (i <= rest.size()) {
    size_t end = rest.find('/', i);
    if (end == std::string::npos) end = rest.size();
    const std::string component = rest.substr(i, end - i);
    i = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(component);
    std::string prefix = ".";
    for (const std::string& c : stack) prefix += "/" + c;
    struct stat st;
    if (lstat(prefix.c_str(), &st) != 0) {
      missing_seen = true;
    } else if (missing_seen && S_ISLNK(st.st_mode)) {
      return true;
    }
  }
  return false;
}

void CheckSurroundings(const std::string& path) {
  struct stat st;
  if (stat((g_outer + "/..").c_str(), &st) != 0 || st.st_mtim.tv_sec != g_above_mtime.tv_sec ||
      st.st_mtim.tv_nsec != g_above_mtime.tv_nsec) {
    Fail("the folder above the fuzzer's own folder changed", path);
  }
}

void RemoveOuter() {
  if (g_outer.empty() || chdir(g_outer.c_str()) != 0) return;
  RemoveBelowCwd("w");
  if (chdir("..") == 0) rmdir(g_outer.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Below $QEN_FUZZ_TMPDIR, else the working directory the fuzzer was started in.
  const char* base = getenv("QEN_FUZZ_TMPDIR");
  char cwd[PATH_MAX];
  if (base == nullptr || base[0] == '\0') {
    if (getcwd(cwd, sizeof(cwd)) == nullptr) SetUpFailed("getcwd");
    base = cwd;
  }
  std::string outer_template = std::string(base) + "/qen-make-dir-fuzz.XXXXXX";
  std::vector<char> buffer(outer_template.begin(), outer_template.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) SetUpFailed("mkdtemp");
  g_outer = buffer.data();
  g_work = g_outer + "/w";
  struct stat st;
  if (stat((g_outer + "/..").c_str(), &st) != 0) SetUpFailed("stat");
  g_above_mtime = st.st_mtim;
  umask(022);
  atexit(RemoveOuter);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const std::string input(text, strnlen(text, size));
  if (!StaysInside(input)) return 0;
  const std::string path = !input.empty() && input[0] == '/' ? g_work + input : input;

  if (mkdir(g_work.c_str(), 0755) != 0 || chdir(g_work.c_str()) != 0 || mkdir("d", 0755) != 0 ||
      symlink("d", "l") != 0 || symlink("gone", "dangle") != 0) {
    SetUpFailed("making the work folder");
  }
  const int file = open("f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (file < 0) SetUpFailed("making the work folder");
  close(file);
  const size_t fixture_entries = CountEntries(".");
  const size_t open_fds = CountOpenFds();
  const bool link_below_missing = LinkBelowAMissingComponent(path);

  const int result = Qen_UtilsMakeDir(path.c_str());

  if (CountOpenFds() != open_fds) Fail("a descriptor was left open", path);

  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr || g_work != cwd) Fail("working folder changed", path);
  if (path.size() > kPathMax || path.empty()) {
    if (result != (path.empty() ? 0 : -1)) Fail("wrong result for an empty or long path", path);
    if (CountEntries(".") != fixture_entries || CountEntries("d") != 0) {
      Fail("something was made for an empty or long path", path);
    }
  } else {
    struct stat st;
    const bool is_dir = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (result != 0 && result != -1) Fail("result is neither 0 nor -1", path);
    if ((result == 0) != is_dir && !(result == -1 && link_below_missing)) {
      Fail(is_dir ? "-1 but the chain exists" : "0 but the path is not a directory", path);
    }
  }

  if (CountEntries(g_outer) != 1) Fail("something appeared beside the work folder", path);
  if (chdir(g_outer.c_str()) != 0) SetUpFailed("chdir");
  RemoveBelowCwd("w");
  CheckSurroundings(path);
  return 0;
}
