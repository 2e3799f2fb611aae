// qen cp: the library's copy of a file, for each SRC, and of a tree with -r (its directories made,
// its files copied one by one, its links made anew), with the copy's progress bar on a terminal,
// drawn by a thread of its own, and Ctrl-C as the copy's cancellation.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "Qen_utils.h"
#include "copy_failure.h"
#include "file_probes.h"
#include "messages.h"
#include "path_names.h"
#include "progress.h"
#include "qen.h"
#include "quoting.h"
#include "signals.h"
#include "stop_signal.h"
#include "terminal.h"

namespace qen_tool {
namespace {

int RunCp(const Invocation& inv);

const Subcommand kCpSubcommand = {
    "cp",
    RunCp,
    "-r|-R|--recursive -p|--preserve",
    "SRC... DST",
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
    "\"cannot create regular file 'nodir/x': No such file or directory\".\n"};

}  // namespace

Subcommand CpSubcommand() { return kCpSubcommand; }

namespace {

// The copy's cancellation flag. The library reads it afresh between chunks; the SIGINT handler
// sets it with an atomic store, which is async-signal-safe for a lock-free int.
int g_cancel = 0;

void OnInterrupt(int) { __atomic_store_n(&g_cancel, 1, __ATOMIC_SEQ_CST); }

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

// cp -r: the directory `src` copied to the directory path `dst` (made, or merged into when it is a
// directory already), with everything below it. Returns the exit status.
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

// Whether the directory `dst` (which need not exist yet) would lie within the directory `src`: the
// part of it that exists, resolved, compared with `src` resolved.
bool WithinItself(const std::string& src, const std::string& dst) {
  char* src_real = realpath(src.c_str(), nullptr);
  if (src_real == nullptr) return false;
  std::string folder = dst;
  char* real = nullptr;
  while ((real = realpath(folder.c_str(), nullptr)) == nullptr && folder != "." && folder != "/") {
    folder = DirOf(folder);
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
      // "newd/" names a directory; a file is never made in its place.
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

}  // namespace
}  // namespace qen_tool
