// qen cp, mv and mirror: the subcommands that carry what is at SRC to DST. Their rows (name,
// flags, operands, help) come first, as each command's usage; then what a person at a terminal
// sees while the long ones run (a progress bar fed by a watching thread; a count of moved files),
// and at the end the Run functions that the rows name.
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
#include "file_probes.h"
#include "messages.h"
#include "move_count.h"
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

const Command kTransferCommands[] = {
    {"cp", RunCp, "", "SRC DST", "cp SRC DST              copy a file, with progress and Ctrl-C",
     "Usage: qen cp [-q] SRC DST\n"
     "Copies the file SRC to the file path DST (Qen_UtilsCopyFile; DST names the file to\n"
     "write, not a folder to copy into). On a terminal a progress bar shows bytes, percent,\n"
     "rate and time left, in fields of fixed width; rate and time left appear once half a\n"
     "second of the copy has been seen, and the last frame shows 100%, the total, the\n"
     "average rate and the time taken. Ctrl-C sets the copy's cancellation flag: the copy\n"
     "stops after the chunk in progress and removes DST, as the library does.\n"
     "A DST that did not exist is created with the permission bits 0777 less the umask\n"
     "(the library's rule; with the usual umask 022 that is rwxr-xr-x, executable): the\n"
     "source's mode is not copied. An existing DST keeps its mode.\n"
     "Exit status: 0 when the library reports a complete copy, 1 when it reports failure,\n"
     "130 when Ctrl-C cancelled the copy. A failure gives its reason, e.g. \"cannot create\n"
     "regular file 'nodir/x': No such file or directory\".\n"},
    {"mv", RunMv, "", "SRC DST",
     "mv SRC DST              merge SRC into an existing DST, or move it there",
     "Usage: qen mv [-q] SRC DST\n"
     "Unlike mv(1), an existing directory DST is merged into, not moved below: the contents\n"
     "of SRC go into DST itself (qen mv photos backup puts photos/a.jpg at backup/a.jpg).\n"
     "Moves the contents of the directory SRC (recursiveMove): into DST when DST is a\n"
     "directory (each file copied and its source removed, folders merged; the merged source\n"
     "folders stay, emptied), else SRC is renamed to DST; on another file system DST is made\n"
     "and SRC merged into it, then removed if it is left empty (no mv(1) is run). On a\n"
     "terminal a count of the files moved appears once the move has run for a second. A DST\n"
     "that is SRC itself or lies below it is refused before anything is touched.\n"
     "Ctrl-C stops the move where it is: every file is whole at the source or at DST (each\n"
     "copy reaches storage before its source goes), the status line is finished and qen says\n"
     "\"stopped after N files; the rest are still at the source; the same command finishes\n"
     "the move\", with exit status 130. A file whose copy was under way stays at the source;\n"
     "the next run copies it again over the partial copy.\n"
     "Files copied into an existing folder are created with the permission bits 0777 less\n"
     "the umask (with umask 022, rwxr-xr-x), as qen cp does; a folder renamed whole keeps\n"
     "its modes, and a folder made on another file system gets its source's.\n"
     "recursiveMove reports nothing, so qen checks the outcome itself.\n"
     "Exit status: 0 when DST is a directory afterwards and nothing but (emptied) folders is\n"
     "left below SRC; 1 when SRC does not open as a directory or DST is SRC or below it\n"
     "(nothing is done), or when entries were left behind (their number is printed, and the\n"
     "first few are named with the reason each stayed); 130 when Ctrl-C stopped it.\n"},
    {"mirror", RunMirror, "--hidden", "SRC DST",
     "mirror [--hidden] SRC DST  reproduce SRC's folders below DST",
     "Usage: qen mirror [-q] [--hidden] SRC DST\n"
     "Creates DST and, below it, a folder for every folder below SRC; no file is copied and\n"
     "nothing is removed (__ProcesRmpDir). Names beginning with '.' are left out, or with\n"
     "--hidden taken in (__ProcesRmpDirIncludeHidden); either way each is logged.\n"
     "The mirror reports nothing, so qen checks the outcome itself.\n"
     "Exit status: 0 when SRC opened and DST is a directory afterwards; 1 otherwise.\n"},
};

}  // namespace

std::vector<Command> TransferCommands() {
  return {std::begin(kTransferCommands), std::end(kTransferCommands)};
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

constexpr char kNotRegular[] = " is not a regular file";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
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
    if (line.rfind("unable to open src = ", 0) == 0) {
      return "cannot open " + Quoted(src) + " for reading: " + LibraryReason(saved_errno, line);
    }
    if (line.rfind("unable to open dst = ", 0) == 0) {
      return "cannot create regular file " + Quoted(dst) + ": " + LibraryReason(saved_errno, line);
    }
    if (line.rfind("Copy refused : src = ", 0) == 0 && EndsWith(line, kNotRegular)) {
      return "cannot copy " + Quoted(src) + ": not a regular file" + KindInParentheses(src);
    }
    if (line.rfind("Copy refused : dst = ", 0) == 0 && EndsWith(line, kNotRegular)) {
      return "cannot copy to " + Quoted(dst) + ": not a regular file" + KindInParentheses(dst);
    }
    if (line.rfind("Copy refused : unable to tell", 0) == 0) {
      return "cannot copy " + Quoted(src) + " to " + Quoted(dst) +
             ": cannot tell whether they are the same file (" + LibraryReason(saved_errno, line) +
             ")";
    }
    if (line.rfind("Copy refused", 0) == 0) {
      return Quoted(src) + " and " + Quoted(dst) + " are the same file";
    }
    if (line.rfind("Copy interrupted", 0) == 0) {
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
  return "cannot copy " + Quoted(src) + " to " + Quoted(dst) + ": " +
         LibraryReason(saved_errno, "the library reported failure");
}

// The move's status line, fitted to the terminal: "qen mv: 12 files moved", or without its
// "qen mv: " where that does not fit.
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

// Tells why a copy did not complete; returns the exit status that goes with it.
int CopyFailed(const Invocation& inv, bool cancelled, int saved_errno) {
  const std::string& src = inv.args[0];
  const std::string& dst = inv.args[1];
  if (cancelled) {
    Complain(inv, std::string("cancelled; ") + Quoted(dst) +
                      (Exists(dst) ? " is still there" : " is gone"));
    return kExitInterrupted;
  }
  Complain(inv, CopyFailure(src, dst, saved_errno));
  return kExitFailed;
}

// Ends the tool on Ctrl-C while a move runs, from a thread of its own, with how far it got.
class InterruptWatch {
 public:
  void Start() {
    if (pipe2(g_interrupt_pipe, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] {
      char c = 0;
      while (read(g_interrupt_pipe[0], &c, 1) < 0 && errno == EINTR) {
      }
      if (c != 'i' || done_.load()) return;
      uint64_t n = RemovedFileCount();
      ExitWithMessage(MovedCount(n),
                      "qen mv: stopped after " + std::to_string(n) + (n == 1 ? " file" : " files") +
                          "; the rest are still at the source; the same command finishes the move",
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
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The count of moved files as the terminal's status line, once the move has run for a second.
class MoveCounter {
 public:
  void Start() {
    if (!StderrIsTerminal()) return;
    thread_ = std::thread([this] {
      if (stop_.WaitFor(std::chrono::seconds(1))) return;
      shown_ = true;
      do {
        ShowStatus(MovedCount(RemovedFileCount()));
      } while (!stop_.WaitFor(std::chrono::milliseconds(200)));
    });
  }

  // The move has returned: the last count stays on screen when one was shown.
  void Finish() {
    stop_.Stop();
    if (!thread_.joinable()) return;
    thread_.join();
    if (shown_) {
      ShowStatus(MovedCount(RemovedFileCount()));
      EndStatus(/*keep=*/true);
    }
  }

 private:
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

// Entries the move left behind that are named in its message; the others are counted.
constexpr size_t kNamedLeft = 5;

// recursiveMove reports nothing: what it left tells how it went.
int MoveOutcome(const Invocation& inv) {
  const std::string& src = inv.args[0];
  const std::string& dst = inv.args[1];
  unsigned long long left = 0;
  std::vector<std::string> named;
  if (DirectoryError(src) != 0) {
    left = Exists(src) ? 1 : 0;
  } else {
    // "/." makes the walk start beyond `src` when that is a link to the folder.
    const std::string root = src + "/.";
    WalkTree(root, 0, [&](const char* path, const struct stat& st, int type, int) {
      // An entry that cannot be looked at (FTW_NS) is passed over.
      if (type == FTW_D || type == FTW_NS) return 0;
      ++left;
      if (named.size() < kNamedLeft) {
        std::string rel = std::string(path).substr(std::min(strlen(path), root.size() + 1));
        std::string shown = src + (src.back() == '/' ? "" : "/") + rel;
        named.push_back(Quoted(shown) + ": " +
                        (KeptAsChanged(shown) ? "it changed after it was copied (another "
                                                "process wrote it), so it stays; the same "
                                                "command moves it"
                                              : WhyLeft(src, dst, rel, st, type)));
      }
      return 0;
    });
  }
  if (!Qen_UtilsCheckDir(dst.c_str())) {
    Complain(inv, Quoted(dst) + " is not a directory afterwards; the move did not happen");
    return kExitFailed;
  }
  if (left > 0) {
    Complain(inv, std::to_string(left) + (left == 1 ? " entry was" : " entries were") +
                      " not moved and remain below " + Quoted(src));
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

int RunCp(const Invocation& inv) {
  const std::string& src = inv.args[0];
  const std::string& dst = inv.args[1];
  OnSignal(SIGINT, OnInterrupt, SA_RESTART);

  StopSignal stop;
  std::thread watcher;
  // The clock starts before the copy does, so that no rate is ever taken over a span shorter
  // than the one the bytes took.
  Clock::time_point start = Clock::now();
  ProgressMeter meter(SizeOf(src));
  if (StderrIsTerminal()) {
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

  // From here on Ctrl-C ends the tool as usual; the copy has returned.
  signal(SIGINT, SIG_DFL);
  bool cancelled = __atomic_load_n(&g_cancel, __ATOMIC_SEQ_CST) != 0;
  stop.Stop();
  if (watcher.joinable()) {
    watcher.join();
    if (rc == 0) ShowStatus(meter.FinalLine(TerminalColumns(), seconds, SizeOf(dst)));
    EndStatus(/*keep=*/true);
  }
  // A Ctrl-C after the copy's last look at the flag comes too late to stop it.
  if (rc == 0) return kExitOk;
  return CopyFailed(inv, cancelled, saved_errno);
}

int RunMv(const Invocation& inv) {
  const std::string& src = inv.args[0];
  if (!Qen_UtilsCheckDir(src.c_str())) {
    // recursiveMove would return without a word; say why nothing happens.
    int err = DirectoryError(src);
    Complain(inv, "cannot move " + Quoted(src) + ": " +
                      (err != 0 ? strerror(err) : "it does not open as a directory") +
                      "; nothing was moved");
    return kExitFailed;
  }
  if (!MoveTargetAllowed(inv)) return kExitFailed;
  InterruptWatch interrupt;
  interrupt.Start();
  MoveCounter counter;
  counter.Start();
  recursiveMove(src.c_str(), inv.args[1].c_str());
  interrupt.Finish();
  counter.Finish();
  return MoveOutcome(inv);
}

int RunMirror(const Invocation& inv) {
  bool hidden = inv.Has("--hidden");
  const std::string& src = inv.args[0];
  const std::string& dst = inv.args[1];
  bool src_opens = Qen_UtilsCheckDir(src.c_str()) == 1;
  int src_errno = src_opens ? 0 : DirectoryError(src);
  ForgetLogLines();
  if (hidden) {
    __ProcesRmpDirIncludeHidden(src.c_str(), dst.c_str());
  } else {
    __ProcesRmpDir(src.c_str(), dst.c_str());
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
