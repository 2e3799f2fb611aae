// qen cp, mv and mirror: the subcommands that carry what is at SRC to DST. Their rows (name,
// flags, operands, help) come first, as each command's usage; then what a person at a terminal
// sees while the long ones run (the copy's progress bar and the move's status line, fed by
// watching threads; what Ctrl-C says), what a move left and why, the copy of a tree, and at the
// end the Run functions that the rows name.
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
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Qen_utils.h"
#include "dry_run.h"
#include "file_probes.h"
#include "files/move.h"
#include "library_lines.h"
#include "merge_choice.h"
#include "messages.h"
#include "move_count.h"
#include "path_names.h"
#include "progress.h"
#include "qen.h"
#include "quoting.h"
#include "signals.h"
#include "status_fields.h"
#include "terminal.h"
#include "tree_walk.h"

namespace qen_tool {
namespace {

int RunCp(const Invocation& inv);
int RunMv(const Invocation& inv);
int RunMirror(const Invocation& inv);

const Subcommand kTransferSubcommands[] = {
    {"cp", RunCp, "-r|-R|--recursive -p|--preserve", "SRC... DST",
     "[-v] [-r] [-p] SRC DST\n[-v] [-r] [-p] SRC... DIR",
     "copy files (folders with -r), with progress and Ctrl-C",
     "Copies the file SRC to DST (Qen_UtilsCopyFile), or each SRC into the existing folder\n"
     "DIR under its own name, as cp does (cp f DIR/, cp a b c DIR). With -r (-R) a folder\n"
     "is copied with everything below it: its folders made, its files copied one by one, its\n"
     "symbolic links made anew; a folder is never copied into itself. -p gives each copy the\n"
     "source's mode and times; -v prints \"'a' -> 'b'\" for each file copied.\n"
     "A symbolic link at DST is never written through (\"'DST' is a symbolic link; not\n"
     "written through\"), and a DST that ends in '/' must be a folder.\n"
     "On a terminal a progress bar shows bytes, percent, rate and time left, in fields of\n"
     "fixed width; rate and time left appear once half a second of the copy has been seen,\n"
     "and the last frame shows 100%, the total, the average rate and the time taken. Ctrl-C\n"
     "sets the copy's cancellation flag: the copy stops after the chunk in progress and\n"
     "removes DST, as the library does.\n"
     "A DST that did not exist is created with the permission bits 0777 less the umask\n"
     "(the library's rule; with the usual umask 022 that is rwxr-xr-x, executable): without\n"
     "-p the source's mode is not copied. An existing DST keeps its mode.\n"
     "Exit status: 0 when the library reports a complete copy of every SRC, 1 when it\n"
     "reports a failure, 130 when Ctrl-C cancelled a copy. A failure gives its reason, e.g.\n"
     "\"cannot create regular file 'nodir/x': No such file or directory\".\n"},
    {"mv", RunMv, "-n|--no-clobber -i|--interactive -b|--backup -u|--update --dry-run", "SRC DST",
     "[-v] [-n|-i|-b|-u] [--dry-run] SRC DST", "merge the folder SRC into DST, or move SRC there",
     "Unlike mv(1), an existing directory DST is merged into, not moved below: the contents\n"
     "of SRC go into DST itself (qen mv photos backup puts photos/a.jpg at backup/a.jpg).\n"
     "A file of DST that has a namesake in SRC is REPLACED by it unless an option says\n"
     "otherwise; on a terminal qen says before the move how many files it will replace, and\n"
     "after it how many it replaced.\n"
     "  -n, --no-clobber   a file that exists at DST is left at both places, never written\n"
     "                     (nor one that appears there while the move runs)\n"
     "  -i, --interactive  asks before replacing each file (\"overwrite 'backup/a.jpg'?\")\n"
     "  -b, --backup       keeps each file replaced as NAME~ beside it\n"
     "  -u, --update       replaces a file only by a newer one\n"
     "  -v, --verbose      prints \"'photos/a.jpg' -> 'backup/a.jpg'\" for each file moved\n"
     "  --dry-run          says what would be moved, replaced or kept; touches nothing\n"
     "Moves the contents of the directory SRC (recursiveMove): into DST when DST is a\n"
     "directory (each file copied, flushed, checked and its source removed, folders merged;\n"
     "the merged source folders stay, emptied), else SRC is renamed to DST; on another file\n"
     "system DST is made and SRC merged into it, then removed if it is left empty (no mv(1)\n"
     "is run). A file SRC is moved the same way, one file: to DST, or into DST when that is\n"
     "a folder. A symbolic link SRC is moved itself, as mv does, to a name where nothing\n"
     "stands (never merged, never followed). A DST that is SRC itself, lies below it, or is\n"
     "the folder SRC is in (qen mv photos .), is refused before anything is touched.\n"
     "On a terminal the status line shows the files moved, bytes, percent and time left.\n"
     "Ctrl-C stops the move where it is: every file is whole at the source or at DST (each\n"
     "copy reaches storage before its source goes), the status line is finished and qen says\n"
     "\"stopped after N files; the rest are still at the source; the same command finishes\n"
     "the move\", and how many files are whole at both places, with exit status 130. A file\n"
     "whose copy was under way stays at the source.\n"
     "Files copied into an existing folder are created with the permission bits 0777 less\n"
     "the umask (with umask 022, rwxr-xr-x), as qen cp does; a folder renamed whole keeps\n"
     "its modes, and a folder made on another file system gets its source's.\n"
     "recursiveMove reports nothing, so qen checks the outcome itself.\n"
     "Exit status: 0 when everything was moved or kept as asked; 1 when SRC does not open,\n"
     "DST is refused (nothing is done), or entries were left behind (their number is\n"
     "printed, and the first few are named with the reason each stayed); 130 when Ctrl-C\n"
     "stopped it.\n"},
    {"mirror", RunMirror, "--hidden --dry-run", "SRC DST", "[--hidden] [--dry-run] SRC DST",
     "reproduce SRC's folders below DST",
     "Creates DST and, below it, a folder for every folder below SRC; no file is copied and\n"
     "nothing is removed (__ProcesRmpDir). Names beginning with '.' are left out, or with\n"
     "--hidden taken in (__ProcesRmpDirIncludeHidden); either way each is logged.\n"
     "--dry-run says which folders would be made (\"would make 'DST/a'\") and touches nothing.\n"
     "The mirror reports nothing, so qen checks the outcome itself.\n"
     "Exit status: 0 when SRC opened and DST is a directory afterwards; 1 otherwise.\n"},
};

}  // namespace

std::vector<Subcommand> TransferSubcommands() {
  return {std::begin(kTransferSubcommands), std::end(kTransferSubcommands)};
}

namespace {

using Clock = std::chrono::steady_clock;

// The copy's cancellation flag. The library reads it afresh between chunks; the SIGINT handler
// sets it with an atomic store, which is async-signal-safe for a lock-free int.
int g_cancel = 0;

void OnInterrupt(int) { __atomic_store_n(&g_cancel, 1, __ATOMIC_SEQ_CST); }

// Wakes a watching thread early when the operation it watches has returned.
class StopSignal {
 public:
  // Waits up to `d`; true once Stop() was called.
  bool WaitFor(Clock::duration d) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, d, [this] { return stopped_; });
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// " (a FIFO)" and the like for what `path` names, a link followed; empty when that is not known.
std::string KindInParentheses(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
  const char* kind = KindOf(st.st_mode);
  return strcmp(kind, "not a regular file") == 0 ? "" : std::string(" (") + kind + ")";
}

// The reason of a failed copy, from the library's last lines: which side it could not open and
// why, coreutils' way, or the error it left.
std::string CopyFailure(const std::string& src, const std::string& dst, int saved_errno) {
  std::vector<std::string> lines = RecentLogLines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string& line = *it;
    switch (CopyLineOf(line)) {
      case CopyLine::kOther:
        continue;
      case CopyLine::kSrcUnopened:
        return "cannot open " + Quoted(src) + " for reading: " + LibraryReason(saved_errno, line);
      case CopyLine::kDstUnopened: {
        struct stat st;
        if (lstat(dst.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
          return Quoted(dst) + " is a symbolic link; not written through";
        }
        return "cannot create regular file " + Quoted(dst) + ": " +
               LibraryReason(saved_errno, line);
      }
      case CopyLine::kSrcNotRegular:
        return "cannot copy " + Quoted(src) + ": not a regular file" + KindInParentheses(src);
      case CopyLine::kDstNotRegular:
        return "cannot copy to " + Quoted(dst) + ": not a regular file" + KindInParentheses(dst);
      case CopyLine::kUntold:
        return "cannot copy " + Quoted(src) + " to " + Quoted(dst) +
               ": cannot tell whether they are the same file (" + LibraryReason(saved_errno, line) +
               ")";
      case CopyLine::kRefused:
        return Quoted(src) + " and " + Quoted(dst) + " are the same file";
      case CopyLine::kInterrupted: {
        // Reading or writing stopped early: the error the library left says why.
        struct stat st;
        if (stat(src.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
          return "cannot copy " + Quoted(src) + ": " +
                 (S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file");
        }
        return "cannot copy " + Quoted(src) + " to " + Quoted(dst) + ": " +
               (saved_errno != 0 ? strerror(saved_errno) : Printable(line));
      }
    }
  }
  return "cannot copy " + Quoted(src) + " to " + Quoted(dst) + ": " +
         LibraryReason(saved_errno, "the library reported failure");
}

// "1 file", "12 files".
std::string Files(uint64_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

// The move's count, fitted to the terminal: "qen mv: 12 files moved", or without its "qen mv: "
// where that does not fit.
std::string MovedCount(uint64_t n) {
  return FitFields(
      TerminalColumns(),
      {{"qen mv: ", 1}, {std::to_string(n) + (n == 1 ? " file" : " files") + " moved", 2}});
}

// Ctrl-C during a move: the handler only writes a byte to a pipe, and a thread of the tool's
// own reads it and ends the tool (the move cannot be cancelled, and stopping it at any moment
// loses nothing).
int g_interrupt_pipe[2] = {-1, -1};

void OnMoveInterrupt(int) {
  int saved_errno = errno;
  char c = 'i';
  ssize_t ignored = write(g_interrupt_pipe[1], &c, 1);
  (void)ignored;
  errno = saved_errno;
}

// Draws the copy's progress bar on the terminal every 100 ms until `stop`; after a Ctrl-C it
// keeps the frame where the copy stopped. Runs on a thread of its own. The bytes shown are the
// copy's own write offset in the destination, not the destination's size: a file that was there
// before keeps its old length until the copy cuts it at the end.
void DrawProgress(StopSignal* stop, const std::string* dst, ProgressMeter* meter,
                  Clock::time_point start) {
  while (!stop->WaitFor(std::chrono::milliseconds(100))) {
    uint64_t written = 0;
    if (WriteOffsetOf(*dst, &written)) meter->Sample(SecondsSince(start), written);
    if (__atomic_load_n(&g_cancel, __ATOMIC_SEQ_CST) != 0) {
      // The clean-up empties the destination; keep the bar where the copy stopped.
      ShowStatus(meter->Line(TerminalColumns(), "cancelling"));
      stop->WaitFor(std::chrono::hours(24));
      return;
    }
    ShowStatus(meter->Line(TerminalColumns()));
  }
}

// Tells why the copy of `src` to `dst` did not complete; returns the exit status that goes with
// it.
int CopyFailed(const Invocation& inv, const std::string& src, const std::string& dst,
               bool cancelled, int saved_errno) {
  if (cancelled) {
    Complain(inv, std::string("cancelled; ") + Quoted(dst) +
                      (Exists(dst) ? " is still there" : " is gone"));
    return kExitInterrupted;
  }
  Complain(inv, CopyFailure(src, dst, saved_errno));
  return kExitFailed;
}

// Ends the tool on Ctrl-C while a move runs, from a thread of its own, with how far it got: the
// files moved, and those whole at both places (copied, their sources waiting for the flush of
// their batch). A copy under way into a file that the move made itself (-n, -b, -i, -u) is
// removed, so that no half file is left where the next run would keep it as a namesake.
class InterruptWatch {
 public:
  explicit InterruptWatch(MergeChoice* choice) : choice_(choice) {}

  void Start() {
    if (pipe2(g_interrupt_pipe, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] {
      char c = 0;
      while (read(g_interrupt_pipe[0], &c, 1) < 0 && errno == EINTR) {
      }
      if (c != 'i' || done_.load()) return;
      bool exclusive = false;
      const std::string current = choice_->Current(&exclusive);
      uint64_t offset = 0;
      // Only while a descriptor of this process still writes it: the copy's own file.
      if (exclusive && !current.empty() && WriteOffsetOf(current, &offset)) {
        (void)unlink(current.c_str());
      }
      const uint64_t n = RemovedFileCount();
      const size_t whole = choice_->WholeAtBothPlaces();
      ExitWithMessage(MovedCount(n),
                      "qen mv: stopped after " + Files(n) +
                          "; the rest are still at the source; the same command finishes the "
                          "move\nqen mv: " +
                          Files(whole) + (whole == 1 ? " is" : " are") +
                          " whole at both places (copied; the source not yet removed)",
                      kExitInterrupted);
    });
    OnSignal(SIGINT, OnMoveInterrupt, SA_RESTART);
  }

  // The move has returned: Ctrl-C ends the tool as usual again, and the thread is gone.
  void Finish() {
    done_ = true;
    if (!thread_.joinable()) return;
    signal(SIGINT, SIG_DFL);
    char c = 'q';
    ssize_t ignored = write(g_interrupt_pipe[1], &c, 1);
    (void)ignored;
    thread_.join();
  }

 private:
  MergeChoice* const choice_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The move's status line: the files moved, then as much of the bar (bytes, percent, time left)
// as the terminal leaves room for.
std::string MoveFrame(uint64_t moved, const ProgressMeter& meter) {
  const int columns = TerminalColumns();
  const std::string head = MovedCount(moved);
  return head + meter.Line(columns - static_cast<int>(head.size()));
}

// The move's status line on the terminal, once the move has run for a second: fed from the
// bytes of the files dealt with and the write offset of the copy under way, against the size
// of the tree taken before the move began.
class MoveProgress {
 public:
  MoveProgress(MergeChoice* choice, uint64_t total) : choice_(choice), meter_(total) {}

  void Start() {
    if (!StderrIsTerminal()) return;
    start_ = Clock::now();
    thread_ = std::thread([this] {
      if (stop_.WaitFor(std::chrono::seconds(1))) return;
      shown_ = true;
      do {
        Draw();
      } while (!stop_.WaitFor(std::chrono::milliseconds(200)));
    });
  }

  // The move has returned: the last count stays on screen when one was shown.
  void Finish() {
    stop_.Stop();
    if (!thread_.joinable()) return;
    thread_.join();
    if (shown_) {
      const std::lock_guard<std::mutex> lock(choice_->screen());
      const std::string head = MovedCount(RemovedFileCount());
      ShowStatus(head + meter_.FinalLine(TerminalColumns() - static_cast<int>(head.size()),
                                         SecondsSince(start_), choice_->DoneBytes()));
      EndStatus(/*keep=*/true);
    }
  }

 private:
  void Draw() {
    const std::lock_guard<std::mutex> lock(choice_->screen());
    uint64_t done = choice_->DoneBytes();
    const std::string current = choice_->Current(nullptr);
    uint64_t offset = 0;
    if (!current.empty() && WriteOffsetOf(current, &offset)) done += offset;
    meter_.Sample(SecondsSince(start_), done);
    ShowStatus(MoveFrame(RemovedFileCount(), meter_));
  }

  MergeChoice* const choice_;
  ProgressMeter meter_;
  Clock::time_point start_;
  StopSignal stop_;
  std::atomic<bool> shown_{false};
  std::thread thread_;
};

// What stands at `path` (not followed), for a reason: "a file", "a symbolic link", "a FIFO", ...;
// null when nothing does.
const char* WhatIsAt(const std::string& path, struct stat* st) {
  if (lstat(path.c_str(), st) != 0) return nullptr;
  return S_ISREG(st->st_mode) ? "a file" : KindOf(st->st_mode);
}

// Why the move left the entry `rel` (below `src`, with `st` and nftw's `type`) behind, from what
// stands at the destination and at the source now.
std::string WhyLeft(const std::string& src, const std::string& dst, const std::string& rel,
                    const struct stat& st, int type) {
  if (type == FTW_DNR) return "a folder that cannot be read";
  struct stat at;
  if (S_ISDIR(st.st_mode)) {
    const std::string there = dst + "/" + rel;
    const char* what = WhatIsAt(there, &at);
    return Quoted(there) + " is " + (what != nullptr ? what : "not a folder") +
           " where the source has a folder";
  }
  // A folder of the source whose place at the destination holds something else.
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    std::string above = dst + "/" + rel.substr(0, slash);
    const char* what = WhatIsAt(above, &at);
    if (what == nullptr) break;
    if (!S_ISDIR(at.st_mode)) {
      return Quoted(above) + " is " + what + " where the source has a folder";
    }
  }
  const std::string there = dst + "/" + rel;
  const char* what = WhatIsAt(there, &at);
  if (what != nullptr && S_ISLNK(at.st_mode)) {
    return Quoted(there) + " is a symbolic link, which is never written through";
  }
  if (what != nullptr && !S_ISREG(at.st_mode)) return Quoted(there) + " is " + what;
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    if (stat((src + "/" + rel).c_str(), &target) != 0) return "a symbolic link that leads nowhere";
    return std::string("a symbolic link to ") +
           (S_ISREG(target.st_mode) ? "a file" : KindOf(target.st_mode));
  }
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file (") + KindOf(st.st_mode) + ")";
  return "its copy did not complete, or the source changed while it was copied (the same command "
         "tries it again)";
}

// Why a file whose copy was to make a file of its own at `there` stayed at the source.
std::string NotWrittenOver(const std::string& there) {
  return Quoted(there) +
         " stands there and was not written over (it appeared while the move ran), or the copy "
         "into it did not complete";
}

// Entries the move left behind that are named in its message; the others are counted.
constexpr size_t kNamedLeft = 5;

// Why the move left the entry `rel` below `src` (`shown` in messages) behind: what the library
// said of it, what the choice met, or what stands at both places now.
std::string LeftBecause(const MergeChoice& choice, const std::string& src, const std::string& dst,
                        const std::string& rel, const struct stat& st, int type) {
  const std::string shown = src + (src.back() == '/' ? "" : "/") + rel;
  if (KeptAsChanged(shown)) {
    return "it changed after it was copied (another process wrote it), so it stays; the same "
           "command moves it";
  }
  std::string backup_failure = choice.BackupFailure(shown);
  if (!backup_failure.empty()) return backup_failure;
  if (choice.Exclusive(shown) && Exists(dst + "/" + rel)) return NotWrittenOver(dst + "/" + rel);
  return WhyLeft(src, dst, rel, st, type);
}

// recursiveMove reports nothing: what it left tells how it went. Files that `choice` kept at the
// source (by -n, -u, a "no" to -i, or a namesake that appeared while the move ran) are no failure.
int MoveOutcome(const Invocation& inv, const MergeChoice& choice) {
  const std::string& src = inv.args[0];
  const std::string& dst = inv.args[1];
  unsigned long long left = 0;
  std::vector<std::string> named;
  if (DirectoryError(src) != 0) {
    left = Exists(src) ? 1 : 0;
  } else {
    // "/." makes the walk start beyond `src` when that is a link to the folder.
    const std::string root = src + "/.";
    std::string clash;  // a folder of the source whose place at the destination holds a file
    WalkTree(root, 0, [&](const char* path, const struct stat& st, int type, int) {
      // An entry that cannot be looked at (FTW_NS) is passed over.
      if (type == FTW_NS) return 0;
      std::string rel = std::string(path).substr(std::min(strlen(path), root.size() + 1));
      std::string shown = src + (src.back() == '/' ? "" : "/") + rel;
      if (type == FTW_D) {
        // An empty folder (or one of folders only) that could not be merged is an entry left.
        struct stat at;
        if (rel.empty() || (!clash.empty() && rel.compare(0, clash.size(), clash) == 0)) return 0;
        const std::string there = dst + "/" + rel;
        if (lstat(there.c_str(), &at) != 0 || S_ISDIR(at.st_mode)) return 0;
        clash = rel + "/";
        if (CountNonDirectories(path) != 0) return 0;
      } else if (choice.Kept(shown)) {
        return 0;
      }
      ++left;
      if (named.size() < kNamedLeft) {
        named.push_back(Quoted(shown) + ": " + LeftBecause(choice, src, dst, rel, st, type));
      }
      return 0;
    });
  }
  if (!Qen_UtilsCheckDir(dst.c_str())) {
    Complain(inv, Quoted(dst) + " is not a directory afterwards; the move did not happen");
    return kExitFailed;
  }
  if (left > 0) {
    Complain(inv, std::to_string(left) +
                      (left == 1 ? " entry was not moved and remains below "
                                 : " entries were not moved and remain below ") +
                      Quoted(src));
    for (const std::string& n : named) Complain(inv, "not moved: " + n);
    if (left > named.size()) {
      Complain(inv, "and " + std::to_string(left - named.size()) + " more not moved");
    }
    return kExitFailed;
  }
  return kExitOk;
}

// A move onto SRC itself or into a folder below it is refused before anything is touched, as mv
// refuses it: the merge would otherwise walk into what it is making. DST need not exist; the
// part of it that does is resolved (links followed) and its folders up to the root compared
// with SRC by device and inode.
bool MoveTargetAllowed(const Invocation& inv) {
  const std::string& src = inv.args[0];
  const std::string& dst = inv.args[1];
  struct stat src_st;
  if (stat(src.c_str(), &src_st) != 0) return true;  // the move itself says what is wrong
  std::string existing = dst;
  bool whole = true;  // `existing` is DST itself
  struct stat st;
  while (stat(existing.c_str(), &st) != 0) {
    size_t end = existing.find_last_not_of('/');
    size_t slash = end == std::string::npos ? std::string::npos : existing.rfind('/', end);
    if (slash == std::string::npos) {
      existing = ".";
    } else {
      existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    whole = false;
    if (existing == "." || existing == "/") break;
  }
  char* resolved = realpath(existing.c_str(), nullptr);
  if (resolved == nullptr) return true;
  std::string folder = resolved;
  free(resolved);
  for (bool first = true;; first = false) {
    if (stat(folder.c_str(), &st) == 0 && st.st_dev == src_st.st_dev &&
        st.st_ino == src_st.st_ino) {
      if (first && whole) {
        Complain(inv, Quoted(src) + " and " + Quoted(dst) + " are the same file");
      } else {
        Complain(inv,
                 "cannot move " + Quoted(src) + " to a subdirectory of itself, " + Quoted(dst));
      }
      return false;
    }
    if (folder == "/") return true;
    size_t slash = folder.rfind('/');
    folder = slash == 0 ? "/" : folder.substr(0, slash);
  }
}

void PrintArrow(const std::string& from, const std::string& to) {
  printf("%s -> %s\n", Quoted(from).c_str(), Quoted(to).c_str());
  fflush(stdout);
}

// What qen cp was asked for beyond copying.
struct CopyRules {
  bool recursive = false;
  bool preserve = false;
  bool verbose = false;
};

// -p: the source's mode and times, given to the copy through a descriptor of its own (the copy
// is a regular file the library made or wrote; a link at its name is not followed).
bool Preserve(const Invocation& inv, const std::string& src, const std::string& dst) {
  struct stat st;
  int fd = -1;
  bool ok = stat(src.c_str(), &st) == 0 &&
            (fd = open(dst.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) >= 0;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ok = ok && fchmod(fd, st.st_mode & 07777) == 0 && futimens(fd, times) == 0;
  const int error = errno;
  if (fd >= 0) close(fd);
  if (!ok)
    Complain(inv, "cannot preserve mode and times of " + Quoted(dst) + ": " + strerror(error));
  return ok;
}

// Copies the file `src` to the file path `dst` with the library's copy, the bar on a terminal
// when `bar`; returns the exit status.
int CopyOne(const Invocation& inv, const CopyRules& rules, const std::string& src,
            const std::string& dst, bool bar) {
  StopSignal stop;
  std::thread watcher;
  // The clock starts before the copy does, so that no rate is ever taken over a span shorter
  // than the one the bytes took.
  Clock::time_point start = Clock::now();
  ProgressMeter meter(SizeOf(src));
  if (bar && StderrIsTerminal()) {
    // The first frame, before the copy begins: nothing copied yet, whatever DST holds.
    meter.Sample(0, 0);
    ShowStatus(meter.Line(TerminalColumns()));
    watcher = std::thread(DrawProgress, &stop, &dst, &meter, start);
  }

  ForgetLogLines();
  errno = 0;
  int rc = Qen_UtilsCopyFile(src.c_str(), dst.c_str(), &g_cancel);
  int saved_errno = errno;
  double seconds = SecondsSince(start);

  bool cancelled = __atomic_load_n(&g_cancel, __ATOMIC_SEQ_CST) != 0;
  stop.Stop();
  if (watcher.joinable()) {
    watcher.join();
    if (rc == 0) ShowStatus(meter.FinalLine(TerminalColumns(), seconds, SizeOf(dst)));
    EndStatus(/*keep=*/true);
  }
  // A Ctrl-C after the copy's last look at the flag comes too late to stop it.
  if (rc != 0) return CopyFailed(inv, src, dst, cancelled, saved_errno);
  if (rules.verbose) PrintArrow(src, dst);
  if (rules.preserve && !Preserve(inv, src, dst)) return kExitFailed;
  return kExitOk;
}

// The worse of two exit statuses: an interruption before a failure before success.
int Worse(int a, int b) {
  if (a == kExitInterrupted || b == kExitInterrupted) return kExitInterrupted;
  return a != kExitOk ? a : b;
}

// cp -r: the folder `src` copied to the folder path `dst` (made, or merged into when it is a
// folder already), with everything below it. Returns the exit status.
int CopyTree(const Invocation& inv, const CopyRules& rules, const std::string& src,
             const std::string& dst) {
  struct stat st;
  if (stat(src.c_str(), &st) != 0) {
    Complain(inv, "cannot stat " + Quoted(src) + ": " + strerror(errno));
    return kExitFailed;
  }
  if (mkdir(dst.c_str(), 0777) == 0) {
    if (rules.verbose) PrintArrow(src, dst);
  } else {
    const int error = errno;
    struct stat there;
    if (error != EEXIST || lstat(dst.c_str(), &there) != 0 || !S_ISDIR(there.st_mode)) {
      if (error == EEXIST && lstat(dst.c_str(), &there) == 0 && S_ISLNK(there.st_mode)) {
        Complain(inv, Quoted(dst) + " is a symbolic link; not written through");
      } else {
        Complain(inv, "cannot create directory " + Quoted(dst) + ": " +
                          strerror(error == EEXIST ? ENOTDIR : error));
      }
      return kExitFailed;
    }
  }
  std::vector<std::string> names;
  if (!SortedNames(src, &names)) {
    Complain(inv, "cannot open directory " + Quoted(src) + ": " + strerror(errno));
    return kExitFailed;
  }
  int status = kExitOk;
  for (const std::string& name : names) {
    if (__atomic_load_n(&g_cancel, __ATOMIC_SEQ_CST) != 0) return kExitInterrupted;
    const std::string from = Below(src, name);
    const std::string to = Below(dst, name);
    struct stat entry;
    if (lstat(from.c_str(), &entry) != 0) {
      Complain(inv, "cannot stat " + Quoted(from) + ": " + strerror(errno));
      status = Worse(status, kExitFailed);
    } else if (S_ISDIR(entry.st_mode)) {
      status = Worse(status, CopyTree(inv, rules, from, to));
    } else if (S_ISREG(entry.st_mode)) {
      status = Worse(status, CopyOne(inv, rules, from, to, /*bar=*/false));
    } else if (S_ISLNK(entry.st_mode)) {
      // A link is made anew, never followed: what it leads to may be anywhere.
      char target[4096];
      ssize_t n = readlink(from.c_str(), target, sizeof(target) - 1);
      if (n < 0 || (target[n] = '\0', symlink(target, to.c_str())) != 0) {
        Complain(inv, "cannot create symbolic link " + Quoted(to) + ": " + strerror(errno));
        status = Worse(status, kExitFailed);
      } else if (rules.verbose) {
        PrintArrow(from, to);
      }
    } else {
      Complain(inv, "cannot copy " + Quoted(from) + ": not a regular file (" +
                        KindOf(entry.st_mode) + ")");
      status = Worse(status, kExitFailed);
    }
    if (status == kExitInterrupted) return status;
  }
  if (rules.preserve) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (chmod(dst.c_str(), st.st_mode & 07777) != 0 ||
        utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      Complain(inv, "cannot preserve mode and times of " + Quoted(dst) + ": " + strerror(errno));
      status = Worse(status, kExitFailed);
    }
  }
  return status;
}

// Whether the folder `dst` (which need not exist yet) would lie within the folder `src`: the
// part of it that exists, resolved, compared with `src` resolved.
bool WithinItself(const std::string& src, const std::string& dst) {
  char* src_real = realpath(src.c_str(), nullptr);
  if (src_real == nullptr) return false;
  std::string folder = dst;
  char* real = nullptr;
  while ((real = realpath(folder.c_str(), nullptr)) == nullptr && folder != "." && folder != "/") {
    folder = FolderOf(folder);
  }
  bool within = false;
  if (real != nullptr) {
    const std::string a = src_real;
    const std::string b = real;
    within = b == a || b.compare(0, a.size() + 1, a + "/") == 0;
  }
  free(real);
  free(src_real);
  return within;
}

int RunCp(const Invocation& inv) {
  // At least SRC and DST: main has counted them (SRC... DST).
  const size_t count = inv.args.size();
  CopyRules rules;
  rules.recursive = inv.Has("-r");
  rules.preserve = inv.Has("-p");
  rules.verbose = inv.verbose;
  const std::string& dst = inv.args.back();
  const bool into = IsDirectory(dst);
  const bool slash = dst.back() == '/';
  if (!into && count > 2) {
    Complain(inv, "target " + Quoted(dst) + " is not a directory");
    return kExitFailed;
  }
  OnSignal(SIGINT, OnInterrupt, SA_RESTART);
  int status = kExitOk;
  for (size_t i = 0; i + 1 < count && status != kExitInterrupted; ++i) {
    const std::string& src = inv.args[i];
    const std::string target = into ? Below(dst, BaseName(src)) : dst;
    if (IsDirectory(src) && rules.recursive) {
      if (WithinItself(src, target)) {
        Complain(inv,
                 "cannot copy a directory, " + Quoted(src) + ", into itself, " + Quoted(target));
        status = Worse(status, kExitFailed);
      } else {
        status = Worse(status, CopyTree(inv, rules, src, target));
      }
    } else if (slash && !into) {
      // "newd/" names a folder; a file is never made in its place.
      Complain(inv, "cannot create regular file " + Quoted(dst) + ": " + strerror(ENOTDIR));
      status = Worse(status, kExitFailed);
    } else {
      status = Worse(status, CopyOne(inv, rules, src, target, /*bar=*/true));
    }
  }
  // From here on Ctrl-C ends the tool as usual; the copies have returned.
  signal(SIGINT, SIG_DFL);
  return status;
}

// The rules of qen mv's options.
MergeRules MoveRules(const Invocation& inv) {
  MergeRules rules;
  rules.no_clobber = inv.Has("-n");
  rules.interactive = inv.Has("-i");
  rules.backup = inv.Has("-b");
  rules.update = inv.Has("-u");
  rules.verbose = inv.verbose;
  return rules;
}

void OnRemoved(void* context, const std::string& path) {
  static_cast<MergeChoice*>(context)->NoteRemoved(path);
}

// A symbolic link SRC is moved itself, as mv moves it: to DST, or into DST when that is a folder,
// only where nothing stands yet (a rename that replaces nothing, or a new link made and the old
// one removed across file systems). It is never merged into and never followed.
int MoveLink(const Invocation& inv, const MergeRules& rules, bool dry_run) {
  const std::string& src = inv.args[0];
  const std::string& dst = inv.args[1];
  struct stat st;
  const std::string target =
      lstat(dst.c_str(), &st) == 0 && IsDirectory(dst) ? Below(dst, BaseName(src)) : dst;
  if (lstat(target.c_str(), &st) == 0) {
    if (rules.no_clobber) return kExitOk;
    Complain(inv, "cannot move the symbolic link " + Quoted(src) + " to " + Quoted(target) + ": " +
                      strerror(EEXIST) + " (a link is moved only to a new name)");
    return kExitFailed;
  }
  if (dry_run) {
    printf("would move the symbolic link %s -> %s\n", Quoted(src).c_str(), Quoted(target).c_str());
    return kExitOk;
  }
  if (renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    char text[4096];
    ssize_t n = -1;
    const bool other_volume = errno == EXDEV || errno == EINVAL;
    if (!other_volume || (n = readlink(src.c_str(), text, sizeof(text) - 1)) < 0 ||
        (text[n] = '\0', symlink(text, target.c_str())) != 0 || unlink(src.c_str()) != 0) {
      Complain(inv,
               "cannot move " + Quoted(src) + " to " + Quoted(target) + ": " + strerror(errno));
      return kExitFailed;
    }
  }
  if (rules.verbose) PrintArrow(src, target);
  return kExitOk;
}

// Why a folder cannot take what the move brings or gives away: 0, or the error access(2) gives
// for writing into it.
int NotWritable(const std::string& folder) {
  return access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

// qen mv of one file SRC: to DST, or into DST when that is a folder, copied, flushed and checked
// before its source goes (the library's move of one file).
int MoveOne(const Invocation& inv, const MergeRules& rules, bool dry_run) {
  const std::string& src = inv.args[0];
  const std::string& dst = inv.args[1];
  const bool into = IsDirectory(dst);
  if (!into && dst.back() == '/') {
    Complain(inv, "cannot move " + Quoted(src) + " to " + Quoted(dst) + ": " + strerror(ENOTDIR));
    return kExitFailed;
  }
  const std::string target = into ? Below(dst, BaseName(src)) : dst;
  struct stat there;
  const bool stands = lstat(target.c_str(), &there) == 0;
  if (stands && S_ISDIR(there.st_mode)) {
    Complain(inv,
             "cannot overwrite directory " + Quoted(target) + " with non-directory " + Quoted(src));
    return kExitFailed;
  }
  for (const std::string& folder : {FolderOf(target), FolderOf(src)}) {
    if (const int error = NotWritable(folder)) {
      Complain(inv,
               "cannot move " + Quoted(src) + " to " + Quoted(target) + ": " + strerror(error));
      return kExitFailed;
    }
  }
  if (dry_run) {
    printf("%s\n", stands ? DryRunChoice(rules, src, target, there).c_str()
                          : ("would move " + Quoted(src) + " -> " + Quoted(target)).c_str());
    return kExitOk;
  }
  MergeChoice choice(rules);
  WatchRemovals(OnRemoved, &choice);
  qen::MoveOptions options;
  options.choose = MergeChoice::Choose;
  options.choose_context = &choice;
  InterruptWatch interrupt(&choice);
  interrupt.Start();
  MoveProgress progress(&choice, SizeOf(src));
  progress.Start();
  ForgetLogLines();
  errno = 0;
  qen::MoveOneFile(src.c_str(), target.c_str(), options);
  const int saved_errno = errno;
  interrupt.Finish();
  progress.Finish();
  WatchRemovals(nullptr, nullptr);
  if (choice.Kept(src)) {
    if (rules.verbose) Complain(inv, "not replacing " + Quoted(target));
    return kExitOk;
  }
  if (!Exists(src) && Exists(target)) return kExitOk;
  if (KeptAsChanged(src)) {
    Complain(inv, "not moved: " + Quoted(src) +
                      ": it changed after it was copied (another process wrote it), so it "
                      "stays; the same command moves it");
    return kExitFailed;
  }
  if (!choice.BackupFailure(src).empty()) {
    Complain(inv, "not moved: " + Quoted(src) + ": " + choice.BackupFailure(src));
    return kExitFailed;
  }
  if (choice.Exclusive(src) && Exists(target)) {
    Complain(inv, "not moved: " + Quoted(src) + ": " + NotWrittenOver(target));
    return kExitFailed;
  }
  // The copy's own reason, as qen cp gives it ("'f' and './f' are the same file", ...).
  Complain(inv, CopyFailure(src, target, saved_errno));
  return kExitFailed;
}

// Files below `src`, their bytes, those whose namesake at `dst` is a file the merge would write
// over, and the folders (below `src`, the highest only) that have no counterpart at `dst` and so
// go whole.
struct TreeTotals {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t namesakes = 0;
  std::vector<std::string> whole;
};

TreeTotals Measure(const std::string& src, const std::string& dst) {
  TreeTotals totals;
  const std::string root = src + "/.";
  WalkTree(root, 0, [&](const char* path, const struct stat& st, int type, int) {
    const std::string rel = std::string(path).substr(std::min(strlen(path), root.size() + 1));
    struct stat there;
    if (type == FTW_D && !rel.empty() && lstat((dst + "/" + rel).c_str(), &there) != 0 &&
        (totals.whole.empty() ||
         rel.compare(0, totals.whole.back().size() + 1, totals.whole.back() + "/") != 0)) {
      totals.whole.push_back(rel);
    }
    if (type != FTW_F || !S_ISREG(st.st_mode)) return 0;
    ++totals.files;
    totals.bytes += static_cast<uint64_t>(st.st_size);
    if (lstat((dst + "/" + rel).c_str(), &there) == 0 && S_ISREG(there.st_mode)) {
      ++totals.namesakes;
    }
    return 0;
  });
  return totals;
}

// Whether the folder `dst` is the folder that holds `src`: a merge there would spill SRC's
// contents beside it.
bool IsParentOf(const std::string& dst, const std::string& src) {
  struct stat a;
  struct stat b;
  return stat(dst.c_str(), &a) == 0 && stat(FolderOf(src).c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int RunMv(const Invocation& inv) {
  const std::string& src = inv.args[0];
  const std::string& dst = inv.args[1];
  const MergeRules rules = MoveRules(inv);
  const bool dry_run = inv.Has("--dry-run");
  struct stat st;
  if (lstat(src.c_str(), &st) != 0) {
    Complain(inv, "cannot move " + Quoted(src) + ": " + strerror(errno) + "; nothing was moved");
    return kExitFailed;
  }
  if (S_ISLNK(st.st_mode) && src.back() != '/') return MoveLink(inv, rules, dry_run);
  if (!S_ISDIR(st.st_mode) && !IsDirectory(src)) return MoveOne(inv, rules, dry_run);
  if (!Qen_UtilsCheckDir(src.c_str())) {
    // recursiveMove would return without a word; say why nothing happens.
    int err = DirectoryError(src);
    Complain(inv, "cannot move " + Quoted(src) + ": " +
                      (err != 0 ? strerror(err) : "it does not open as a directory") +
                      "; nothing was moved");
    return kExitFailed;
  }
  if (!MoveTargetAllowed(inv)) return kExitFailed;
  struct stat there;
  // What DST names, a link followed: a file, a link to one or a link that leads nowhere is never
  // replaced by a folder.
  const bool stands = stat(dst.c_str(), &there) == 0;
  const bool merge = stands && S_ISDIR(there.st_mode);
  if ((stands && !merge) || (!stands && lstat(dst.c_str(), &there) == 0)) {
    Complain(inv,
             "cannot overwrite non-directory " + Quoted(dst) + " with directory " + Quoted(src));
    return kExitFailed;
  }
  if (merge && IsParentOf(dst, src)) {
    Complain(inv, Quoted(src) + " and " + Quoted(Below(dst, BaseName(src))) + " are the same file");
    return kExitFailed;
  }
  // The move writes into DST (or its folder) and removes from SRC: a folder that refuses either
  // would leave every entry behind, each with the same reason.
  // (A merge writes into DST and removes from SRC; a move whole renames SRC from its folder into
  // DST's.)
  const std::vector<std::string> written =
      merge ? std::vector<std::string>{dst, src}
            : std::vector<std::string>{FolderOf(dst), FolderOf(src)};
  for (const std::string& folder : written) {
    if (const int error = NotWritable(folder)) {
      Complain(inv, "cannot move " + Quoted(src) + " to " + Quoted(dst) + ": " + strerror(error) +
                        "; nothing was moved");
      return kExitFailed;
    }
  }
  if (dry_run) {
    if (merge) {
      DryRunMerge(rules, src, dst);
    } else {
      printf("would move %s -> %s (the folder whole)\n", Quoted(src).c_str(), Quoted(dst).c_str());
    }
    return kExitOk;
  }
  const TreeTotals totals = merge ? Measure(src, dst) : TreeTotals{};
  const bool tell = StderrIsTerminal() && !rules.no_clobber && !rules.update &&
                    !rules.interactive && totals.namesakes > 0;
  if (tell) {
    Complain(inv, Files(totals.namesakes) + " of " + Quoted(dst) + " will be replaced by " +
                      (totals.namesakes == 1 ? "its namesake" : "their namesakes") + " from " +
                      Quoted(src) + (rules.backup ? " (the old ones kept as NAME~)" : ""));
  }
  MergeChoice choice(rules);
  WatchRemovals(OnRemoved, &choice);
  qen::MoveOptions options;
  options.choose = MergeChoice::Choose;
  options.choose_context = &choice;
  InterruptWatch interrupt(&choice);
  interrupt.Start();
  MoveProgress progress(&choice, totals.bytes);
  progress.Start();
  qen::MoveTree(src.c_str(), dst.c_str(), options);
  interrupt.Finish();
  progress.Finish();
  WatchRemovals(nullptr, nullptr);
  if (rules.verbose) {
    // The files are told as their sources go; a folder moved whole is told once it is there.
    for (const std::string& rel : totals.whole) {
      const std::string from = Below(src, rel);
      const std::string to = Below(dst, rel);
      if (!Exists(from) && Exists(to)) PrintArrow(from, to);
    }
    if (!merge && !Exists(src) && Exists(dst)) PrintArrow(src, dst);
  }
  const int status = MoveOutcome(inv, choice);
  if (tell) Complain(inv, "replaced " + Files(choice.ReplacedCount()) + " of " + Quoted(dst));
  if (const size_t kept = choice.KeptCount()) {
    Complain(inv, Files(kept) +
                      (kept == 1 ? " was not replaced and stays" : " were not replaced and stay") +
                      " at the source (a namesake stands at " + Quoted(dst) + ")");
  }
  return status;
}

int RunMirror(const Invocation& inv) {
  bool hidden = inv.Has("--hidden");
  const std::string& src = inv.args[0];
  const std::string& dst = inv.args[1];
  bool src_opens = Qen_UtilsCheckDir(src.c_str()) == 1;
  int src_errno = src_opens ? 0 : DirectoryError(src);
  if (src_opens && inv.Has("--dry-run")) {
    DryRunMirror(hidden, src, dst);
    return kExitOk;
  }
  ForgetLogLines();
  if (src_opens || !inv.Has("--dry-run")) {
    if (hidden) {
      __ProcesRmpDirIncludeHidden(src.c_str(), dst.c_str());
    } else {
      __ProcesRmpDir(src.c_str(), dst.c_str());
    }
  }
  if (!src_opens) {
    Complain(inv, "cannot mirror " + Quoted(src) + ": " +
                      (src_errno != 0 ? strerror(src_errno) : "it does not open as a directory") +
                      "; nothing was made");
    return kExitFailed;
  }
  if (!Qen_UtilsCheckDir(dst.c_str())) {
    int dst_errno = DirectoryError(dst);
    Complain(inv, Quoted(dst) + " is not a directory afterwards: " +
                      (dst_errno != 0 ? strerror(dst_errno) : LibraryReason(0, "unknown")));
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

}  // namespace qen_tool
