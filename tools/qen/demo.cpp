// qen demo: a guided tour of the library's file operations on a sample tree in a fresh folder,
// telling for every step what was called, what it returned, what it logged and what changed.
// Its row (name, flags, operands, help) comes first, as its usage; RunDemo is at the end.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Qen_utils.h"
#include "file_probes.h"
#include "human_readable.h"
#include "move_count.h"
#include "qen.h"
#include "signals.h"
#include "terminal.h"
#include "tree_walk.h"

namespace qen_tool {
namespace {

int RunDemo(const Invocation& inv);

const Command kDemoCommands[] = {
    {"demo", RunDemo, "", "", "demo                    a guided tour in a fresh temporary folder",
     "Usage: qen demo [-q]\n"
     "Builds a small sample tree in a fresh folder below $TMPDIR (or /tmp), then mirrors it,\n"
     "copies a file and cancels a copy from a second thread, merges a tree into an existing\n"
     "folder, hides a name and removes it all, printing what each step did, what the library\n"
     "returned and what it logged (-q leaves the log lines out). The folder is removed at the\n"
     "end, also when a step fails or Ctrl-C stops the tour.\n"
     "Exit status: 0 when every step did what the account says, 1 otherwise.\n"},
};

}  // namespace

std::vector<Command> DemoCommands() { return {std::begin(kDemoCommands), std::end(kDemoCommands)}; }

namespace {

// The signal that stops the tour (0 while none has come). The handler only records it: the tour
// stops after the step in progress and removes its folder before the tool ends.
volatile sig_atomic_t g_interrupted = 0;
void OnDemoInterrupt(int sig) { g_interrupted = sig; }

// A long log is shown by its first and last lines.
constexpr size_t kLogHead = 6;
constexpr size_t kLogTail = 2;

// Removes the demo's folder, whatever the library left of it, never following a link; stops at
// the first entry that cannot be removed. Only ever given the folder mkdtemp made.
void RemoveFolder(const std::string& path) {
  WalkTree(path, FTW_DEPTH,
           [](const char* entry, const struct stat&, int, int) { return remove(entry); });
}

class Tour {
 public:
  explicit Tour(bool quiet) : quiet_(quiet) {}
  ~Tour() {
    if (!root_.empty()) RemoveFolder(root_);
  }

  bool MakeRoot() {
    const char* base = getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/qen-demo.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
      fprintf(stderr, "qen demo: cannot make a folder like %s: %s\n", tmpl.c_str(),
              strerror(errno));
      return false;
    }
    root_ = buf.data();
    return true;
  }

  const std::string& root() const { return root_; }
  std::string P(const std::string& rest) const { return root_ + "/" + rest; }

  // Text as the account writes it: the work folder as $D, long names abbreviated.
  std::string Show(std::string text) const {
    text = Replace(text, root_, "$D");
    for (const auto& a : abbreviations_) text = Replace(text, a.first, a.second);
    return text;
  }
  void Abbreviate(const std::string& text, const std::string& shown) {
    abbreviations_.emplace_back(text, shown);
  }

  void Step(const char* title) {
    ++step_;
    printf("\n%d. %s\n", step_, title);
  }
  void Say(const std::string& text) { printf("   %s\n", Show(text).c_str()); }

  // Checks what a step should have done; a miss is reported and makes the tour fail.
  void Expect(bool ok, const std::string& what) {
    if (!ok) {
      ++misses_;
      printf("   !! unexpected: %s\n", Show(what).c_str());
    }
  }

  void BeginLog() { BeginLogCapture(); }
  // Prints what the library logged since BeginLog (the first lines of it, when there are many).
  std::vector<std::string> EndLog() {
    std::vector<std::string> lines = EndLogCapture();
    if (lines.empty()) {
      Say("library log: (nothing)");
    } else if (quiet_) {
      Say("library log: " + std::to_string(lines.size()) +
          (lines.size() == 1 ? " line" : " lines") + " (left out: -q)");
    } else {
      Say("library log (tag qen-utils, " + std::to_string(lines.size()) +
          (lines.size() == 1 ? " line):" : " lines):"));
      for (size_t i = 0; i < lines.size(); ++i) {
        if (lines.size() > kLogHead + kLogTail + 1 && i == kLogHead) {
          Say("  | ... (" + std::to_string(lines.size() - kLogHead - kLogTail) + " more)");
          i = lines.size() - kLogTail;
        }
        Say("  | " + lines[i]);
      }
    }
    return lines;
  }

  int misses() const { return misses_; }

 private:
  static std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
      text.replace(at, from.size(), to);
    }
    return text;
  }

  bool quiet_;
  std::string root_;
  std::vector<std::pair<std::string, std::string>> abbreviations_;
  int step_ = 0;
  int misses_ = 0;
};

bool WriteFile(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return close(fd) == 0 && ok;
}

// Every entry below `root`, by relative path, directories marked with a '/', each folder's
// entries sorted by name and listed right after it.
std::vector<std::string> Tree(const std::string& root) {
  // The sort key is the relative path with each '/' as a NUL, which sorts before any byte of a
  // name: a folder's entries then follow it, before the next name at its level.
  std::vector<std::pair<std::string, std::string>> keyed;
  WalkTree(root, 0, [&](const char* path, const struct stat&, int type, int level) {
    if (level == 0 || type == FTW_NS) return 0;
    std::string rel = path + root.size() + 1;
    std::string key = rel;
    std::replace(key.begin(), key.end(), '/', '\0');
    bool dir = type == FTW_D || type == FTW_DNR;
    keyed.emplace_back(std::move(key), dir ? rel + "/" : rel);
    return 0;
  });
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> entries;
  for (auto& k : keyed) entries.push_back(std::move(k.second));
  return entries;
}

std::string Shorten(const std::string& name) {
  if (name.size() <= 60) return name;
  return name.substr(0, 24) + "..." + name.substr(name.size() - 8) + " (" +
         std::to_string(name.size()) + " characters)";
}

void SayTree(Tour& t, const std::string& label, const std::vector<std::string>& entries) {
  if (entries.empty()) {
    t.Say(label + " (empty)");
    return;
  }
  t.Say(label);
  for (const std::string& e : entries) t.Say("    " + Shorten(e));
}

std::string Result(int rc) { return " -> " + std::to_string(rc); }

// The long name of the sample tree: 200 characters.
std::string LongName() {
  std::string name = "a-file-with-a-long-name";
  while (name.size() < 196) name += "-and-more";
  name.resize(196);
  return name + ".txt";
}

// The sample tree's folders, through the library; false when one was not made.
bool MakeSampleFolders(Tour& t) {
  const char* const folders[] = {"photos/2024/summer", "photos/2024/winter", "photos/My Albums",
                                 "photos/.cache/thumbs", "archive/2024"};
  bool ok = true;
  for (const char* f : folders) {
    int rc = Qen_UtilsMakeDir(t.P(f).c_str());
    t.Say("Qen_UtilsMakeDir(\"" + t.P(f) + "\")" + Result(rc));
    t.Expect(rc == 0 && Qen_UtilsCheckDir(t.P(f).c_str()), std::string(f) + " was not made");
    ok = ok && rc == 0;
  }
  return ok;
}

// The sample tree's files, by plain writes; false when one was not written.
bool WriteSampleFiles(Tour& t) {
  struct File {
    std::string path;
    std::string content;
  };
  const File files[] = {
      {"photos/notes.txt", "Trip list: tickets, charger, the good camera.\n"},
      {"photos/holiday notes 2024.txt", "A name with spaces.\n"},
      {"photos/" + LongName(), "A name of 200 characters.\n"},
      {"photos/.hidden-settings", "theme=dark\n"},
      {"photos/2024/summer/beach.jpg", std::string(3000, 'b')},
      {"photos/2024/summer/sunset.jpg", std::string(2000, 's')},
      {"photos/2024/winter/snow.jpg", std::string(1500, 'w')},
      {"photos/My Albums/family.jpg", std::string(2500, 'f')},
      {"photos/.cache/thumbs/beach.thumb", std::string(100, 't')},
      {"archive/readme.txt", "The archive, older than the photos.\n"},
      {"archive/2024/spring.jpg", std::string(1200, 'p')},
  };
  bool ok = true;
  for (const File& f : files) {
    bool written = WriteFile(t.P(f.path), f.content);
    t.Expect(written, "cannot write " + f.path);
    ok = ok && written;
  }
  return ok;
}

bool BuildSample(Tour& t) {
  t.Step("Build a sample tree (Qen_UtilsMakeDir for the folders, plain writes for the files)");
  bool ok = MakeSampleFolders(t);
  ok = WriteSampleFiles(t) && ok;
  t.Abbreviate(LongName(), Shorten(LongName()));
  t.Say("plus 11 files: hidden entries (.cache/, .hidden-settings), a name with spaces, a name");
  t.Say("of 200 characters, and an archive folder that already holds a 2024 folder");
  uint64_t size = Qen_UtilsGetFileSize64Bits(t.P("photos/2024/summer/beach.jpg").c_str());
  t.Say("Qen_UtilsGetFileSize64Bits(\"" + t.P("photos/2024/summer/beach.jpg") + "\") -> " +
        std::to_string(size));
  t.Expect(size == 3000, "beach.jpg should measure 3000 bytes");
  uint64_t free_bytes = 0;
  t.BeginLog();
  int rc = QEN_GetFreeSpace(t.root().c_str(), &free_bytes);
  t.Say("QEN_GetFreeSpace(\"" + t.root() + "\", &bytes)" + Result(rc) + ", bytes = " +
        std::to_string(free_bytes) + " (" + HumanBytes(static_cast<double>(free_bytes)) + ")");
  t.EndLog();
  t.Expect(rc == 0, "free space should be readable");
  return ok;
}

void ListPhotos(Tour& t) {
  t.Step("List photos/ entry by entry (Qen_UtilsOpenDir, Qen_UtilsReadDir, Qen_UtilsCloseDir)");
  DIR* dir = Qen_UtilsOpenDir(t.P("photos").c_str());
  t.Expect(dir != nullptr, "photos/ should open");
  if (dir == nullptr) return;
  std::vector<char> storage(sizeof(Qen_UtilsDirEntry));
  auto* entry = reinterpret_cast<Qen_UtilsDirEntry*>(storage.data());
  std::vector<std::string> lines;
  while (Qen_UtilsReadDir(dir, entry) == 1) {
    lines.push_back(std::string(entry->type == QEN_ENTRY_DIR ? "dir " : "file") + "  " +
                    Shorten(entry->name));
  }
  int rc = Qen_UtilsCloseDir(dir);
  std::sort(lines.begin(), lines.end());
  for (const std::string& l : lines) t.Say("  " + l);
  t.Say(std::to_string(lines.size()) + " entries (\".\" and \"..\" included, as the library " +
        "delivers them); Qen_UtilsCloseDir" + Result(rc));
  t.Expect(lines.size() == 9, "photos/ should list 9 entries");
}

void Mirror(Tour& t) {
  t.Step("Mirror the folder structure of photos/ (folders only, no files)");
  t.BeginLog();
  __ProcesRmpDir(t.P("photos").c_str(), t.P("mirror").c_str());
  t.Say("__ProcesRmpDir(\"" + t.P("photos") + "\", \"" + t.P("mirror") + "\")  (returns nothing)");
  t.EndLog();
  std::vector<std::string> made = Tree(t.P("mirror"));
  SayTree(t, "mirror/ now holds:", made);
  t.Expect(
      made == (std::vector<std::string>{"2024/", "2024/summer/", "2024/winter/", "My Albums/"}),
      "mirror/ should hold exactly the four visible folders");

  t.BeginLog();
  __ProcesRmpDirIncludeHidden(t.P("photos").c_str(), t.P("mirror-all").c_str());
  t.Say("__ProcesRmpDirIncludeHidden(\"" + t.P("photos") + "\", \"" + t.P("mirror-all") + "\")");
  t.EndLog();
  made = Tree(t.P("mirror-all"));
  SayTree(t, "mirror-all/ now holds:", made);
  t.Expect(made.size() == 6, "mirror-all/ should hold the hidden folders too");
  t.Say("(both log every name beginning with '.', files too, as a \"folder\"; no file is made)");
}

// Copies a small file whole.
void CopySmall(Tour& t) {
  int cancel = 0;
  t.BeginLog();
  int rc =
      Qen_UtilsCopyFile(t.P("photos/notes.txt").c_str(), t.P("notes-copy.txt").c_str(), &cancel);
  t.Say("Qen_UtilsCopyFile(\"" + t.P("photos/notes.txt") + "\", \"" + t.P("notes-copy.txt") +
        "\", &cancel)" + Result(rc));
  t.EndLog();
  t.Say("notes-copy.txt holds " + std::to_string(SizeOf(t.P("notes-copy.txt"))) +
        " bytes, as many as the source");
  t.Say("(\"tring to change prop\" is the time carry-over looking at the destination; only");
  t.Say("copies below /storage/ get the source's times)");
  t.Expect(rc == 0 && SizeOf(t.P("notes-copy.txt")) == SizeOf(t.P("photos/notes.txt")),
           "the small copy should be complete");
}

// Copies `src` to `dst` while a second thread sets the cancellation flag once `dst` has reached
// `at` bytes; gives the copy's result in `rc` and returns the size seen then (0 when the copy
// finished first).
uint64_t CopyCancelledAt(const std::string& src, const std::string& dst, uint64_t at, int* rc) {
  int cancel = 0;
  std::atomic<bool> copy_done{false};
  std::atomic<uint64_t> seen_at_cancel{0};
  std::thread canceller([&] {
    while (!copy_done.load()) {
      uint64_t seen = SizeOf(dst);
      if (seen >= at) {
        seen_at_cancel = seen;
        __atomic_store_n(&cancel, 1, __ATOMIC_SEQ_CST);
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  *rc = Qen_UtilsCopyFile(src.c_str(), dst.c_str(), &cancel);
  copy_done = true;
  canceller.join();
  return seen_at_cancel;
}

// Copies a large file and cancels the copy from a second thread.
void CopyCancelled(Tour& t) {
  // 256 MiB without data blocks: instant to make, and the copy writes every byte of it.
  const std::string big = t.P("big.bin");
  const std::string big_copy = t.P("big-copy.bin");
  constexpr uint64_t kBigSize = 256ull << 20;
  constexpr uint64_t kCancelAt = 1ull << 20;
  int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool made = fd >= 0 && ftruncate(fd, kBigSize) == 0;
  if (fd >= 0) close(fd);
  t.Expect(made, "cannot make big.bin");
  if (!made) return;

  t.BeginLog();
  int rc = 0;
  uint64_t seen_at_cancel = CopyCancelledAt(big, big_copy, kCancelAt, &rc);
  t.Say("Qen_UtilsCopyFile(\"" + big + "\" (" + HumanBytes(kBigSize) + "), \"" + big_copy +
        "\", &cancel)" + Result(rc));
  if (seen_at_cancel != 0) {
    t.Say("a second thread set cancel = 1 once the destination had reached " +
          HumanBytes(static_cast<double>(seen_at_cancel)) + ";");
    t.Say("the copy finished the chunk in progress, stopped and removed its destination:");
  } else {
    t.Say("the copy finished before the second thread saw it reach " + HumanBytes(kCancelAt));
  }
  t.EndLog();
  bool gone = !Exists(big_copy);
  t.Say(std::string("big-copy.bin afterwards: ") + (gone ? "gone" : "still there"));
  t.Expect(seen_at_cancel == 0 || (rc == -1 && gone),
           "a cancelled copy should return -1 and leave no destination");
  remove(big.c_str());
}

void Copy(Tour& t) {
  t.Step("Copy a file, then cancel a larger copy from a second thread (Qen_UtilsCopyFile)");
  CopySmall(t);
  CopyCancelled(t);
}

void Merge(Tour& t) {
  t.Step("Merge photos/ into the existing archive/ (recursiveMove)");
  SayTree(t, "archive/ before:", Tree(t.P("archive")));
  // Which source folders have a counterpart (merged) and which not (handed to mv whole).
  std::string merged;
  std::string handed;
  for (const std::string& e : Tree(t.P("photos"))) {
    if (e.back() != '/' || e.find('/') != e.size() - 1) continue;
    std::string& list = Qen_UtilsCheckDir(t.P("archive/" + e).c_str()) ? merged : handed;
    list += (list.empty() ? "" : ", ") + e;
  }
  uint64_t removed_before = RemovedFileCount();
  t.BeginLog();
  recursiveMove(t.P("photos").c_str(), t.P("archive").c_str());
  t.Say("recursiveMove(\"" + t.P("photos") + "\", \"" + t.P("archive") + "\")  (returns nothing)");
  std::vector<std::string> lines = t.EndLog();
  uint64_t moved = RemovedFileCount() - removed_before;
  t.Say("files copied one by one and their sources removed: " + std::to_string(moved) +
        " (one \"DeleteFile\" line each);");
  t.Say("merged, as they exist on both sides: " + merged);
  t.Say("handed whole to mv(1), which logs nothing, as archive/ lacked them: " + handed);
  std::vector<std::string> after = Tree(t.P("archive"));
  SayTree(t, "archive/ after:", after);
  std::vector<std::string> left = Tree(t.P("photos"));
  SayTree(t, "photos/ after (merged folders stay, emptied):", left);
  t.Expect(CountNonDirectories(t.P("photos")) == 0, "photos/ should hold no file any more");
  t.Expect(Exists(t.P("archive/2024/spring.jpg")) && Exists(t.P("archive/2024/summer/beach.jpg")),
           "archive/2024 should hold both the old and the moved photos");
}

void Hide(Tour& t) {
  t.Step("Hide a name (add_tempdir_toEnd), then mirror again");
  std::string path = t.P("archive/holiday notes 2024.txt");
  std::vector<char> buffer(path.begin(), path.end());
  buffer.resize(buffer.size() + 2, '\0');  // the transform needs one spare byte
  add_tempdir_toEnd(buffer.data());
  std::string hidden = buffer.data();
  t.Say("add_tempdir_toEnd(\"" + path + "\") turns the text into \"" + hidden + "\"");
  int rc = rename(path.c_str(), hidden.c_str());
  t.Say("the demo renames the file to it: rename()" + Result(rc));
  t.Expect(rc == 0 && Exists(hidden), "the hidden name should exist");
  t.BeginLog();
  __ProcesRmpDir(t.P("archive").c_str(), t.P("archive-folders").c_str());
  t.Say("__ProcesRmpDir(\"" + t.P("archive") + "\", \"" + t.P("archive-folders") +
        "\")  (returns nothing)");
  t.EndLog();
  SayTree(t, "archive-folders/ now holds:", Tree(t.P("archive-folders")));
  t.Expect(!Exists(t.P("archive-folders/.cache")), "the mirror should pass over .cache");
}

void RemoveAll(Tour& t) {
  t.Step("Remove everything (Qen_UtilsDeleteFile, Qen_UtilsDeleteDirEx)");
  t.BeginLog();
  int rc = Qen_UtilsDeleteFile(t.P("notes-copy.txt").c_str());
  t.Say("Qen_UtilsDeleteFile(\"" + t.P("notes-copy.txt") + "\")" + Result(rc));
  t.EndLog();
  t.Expect(rc == 0 && !Exists(t.P("notes-copy.txt")), "notes-copy.txt should be gone");
  size_t entries = Tree(t.root()).size();
  t.BeginLog();
  rc = Qen_UtilsDeleteDirEx(t.root().c_str());
  t.Say("Qen_UtilsDeleteDirEx(\"" + t.root() + "\") on " + std::to_string(entries) + " entries" +
        Result(rc));
  t.EndLog();
  bool gone = !Exists(t.root());
  t.Say(std::string("$D afterwards: ") + (gone ? "gone" : "still there"));
  t.Expect(rc == 0 && gone, "the whole work folder should be gone");
}

// The whole tour in its folder, which is removed when it returns; the exit status.
int RunTour(const Invocation& inv) {
  auto start = std::chrono::steady_clock::now();
  Tour t(inv.quiet);
  if (!t.MakeRoot()) return kExitFailed;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("qen demo: the file operations of libQen_utils on a sample tree\n");
  printf("work folder: %s (written $D below); it is removed at the end\n", t.root().c_str());

  void (*const steps[])(Tour&) = {ListPhotos, Mirror, Copy, Merge, Hide, RemoveAll};
  bool built = BuildSample(t);
  for (auto step : steps) {
    if (!built || g_interrupted) break;
    step(t);
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (g_interrupted) {
    printf("\nInterrupted; the work folder is removed.\n");
    return kExitInterrupted;
  }
  if (t.misses() > 0 || !built) {
    printf("\nDone in %.2f s, but %d check(s) failed (see \"!! unexpected\" above).\n",
           took.count(), t.misses());
    return kExitFailed;
  }
  printf("\nDone in %.2f s; every step did what it says above.\n", took.count());
  return kExitOk;
}

int RunDemo(const Invocation& inv) {
  // Ctrl-C, kill, a closed terminal (SIGHUP) and a reader that went away (SIGPIPE, as in
  // "qen demo | head -3") all stop the tour the same way, so that its folder is removed.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) OnSignal(sig, OnDemoInterrupt, 0);
  int status = RunTour(inv);
  const int stopped_by = g_interrupted;
  if (stopped_by == SIGHUP || stopped_by == SIGPIPE) {
    // The folder is gone; end as the signal would have ended the tool, with nothing more to say
    // to a terminal or reader that is no longer there.
    signal(stopped_by, SIG_DFL);
    raise(stopped_by);
  }
  return status;
}

}  // namespace

}  // namespace qen_tool
