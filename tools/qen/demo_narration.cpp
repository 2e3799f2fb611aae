// How qen demo narrates its tour (demo_narration.h): the work directory, the numbered steps, the
// account's lines and the library's log, the checks, and the run of a script's steps until the
// end or a signal.
#include "demo_narration.h"

#include <errno.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "signals.h"
#include "terminal.h"
#include "tree_walk.h"

namespace qen_tool {
namespace {

// The signal that stops the tour (0 while none has come). The handler only records it: the tour
// stops after the step in progress and removes its directory before the tool ends.
volatile sig_atomic_t g_interrupted = 0;
void OnDemoInterrupt(int sig) { g_interrupted = sig; }

// Whether the one who reads the tour is gone (a closed terminal, a reader that went away): the
// rest of the step in progress is then not written, since a write to a full pipe nobody reads
// would keep the tour from ever reaching its end and removing its directory.
bool NobodyReads() { return g_interrupted == SIGHUP || g_interrupted == SIGPIPE; }

// A long log is shown by its first and last lines.
constexpr size_t kLogHead = 6;
constexpr size_t kLogTail = 2;

// Removes the demo's directory, whatever the library left of it, never following a link; stops at
// the first entry that cannot be removed. Only ever given the directory mkdtemp made.
void RemoveDir(const std::string& path) {
  WalkTree(path, FTW_DEPTH,
           [](const char* entry, const struct stat&, int, int) { return remove(entry); });
}

// `text` with every `from` in it written `to`.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The whole tour in its directory, which is removed when it returns; the exit status.
int RunTour(const Invocation& inv, const TourScript& script) {
  auto start = std::chrono::steady_clock::now();
  Tour t(inv.quiet);
  if (!t.MakeRoot()) return kExitFailed;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("qen demo: %s\n", script.title);
  printf("work folder: %s (written $D below); it is removed at the end\n", t.root().c_str());

  bool built = script.build(t);
  for (auto step : script.steps) {
    if (!built || g_interrupted) break;
    step(t);
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (NobodyReads()) return kExitInterrupted;
  if (g_interrupted) {
    // As a shell reports a job that a signal ended: 128 + its number (130 Ctrl-C, 143 kill).
    const bool terminated = g_interrupted == SIGTERM;
    printf("\n%s; the work folder is removed.\n", terminated ? "Terminated" : "Interrupted");
    return terminated ? kExitTerminated : kExitInterrupted;
  }
  if (t.misses() > 0 || !built) {
    printf("\nDone in %.2f s, but %d check(s) failed (see \"!! unexpected\" above).\n",
           took.count(), t.misses());
    return kExitFailed;
  }
  printf("\nDone in %.2f s; every step did what it says above.\n", took.count());
  return kExitOk;
}

}  // namespace

Tour::~Tour() {
  if (!root_.empty()) RemoveDir(root_);
}

bool Tour::MakeRoot() {
  const char* base = getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/qen-demo.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    fprintf(stderr, "qen demo: cannot make a folder like %s: %s\n", tmpl.c_str(), strerror(errno));
    return false;
  }
  root_ = buf.data();
  return true;
}

std::string Tour::Show(std::string text) const {
  text = Replace(text, root_, "$D");
  for (const auto& a : abbreviations_) text = Replace(text, a.first, a.second);
  return text;
}

void Tour::Abbreviate(const std::string& text, const std::string& shown) {
  abbreviations_.emplace_back(text, shown);
}

void Tour::Step(const char* title) {
  ++step_;
  if (NobodyReads()) return;
  printf("\n%d. %s\n", step_, title);
}

void Tour::Say(const std::string& text) {
  if (!NobodyReads()) printf("   %s\n", Show(text).c_str());
}

void Tour::Expect(bool ok, const std::string& what) {
  if (!ok) {
    ++misses_;
    if (NobodyReads()) return;
    printf("   !! unexpected: %s\n", Show(what).c_str());
  }
}

void Tour::BeginLog() { BeginLogCapture(); }

std::vector<std::string> Tour::EndLog() {
  std::vector<std::string> lines = EndLogCapture();
  if (lines.empty()) {
    Say("library log: (nothing)");
  } else if (quiet_) {
    Say("library log: " + std::to_string(lines.size()) + (lines.size() == 1 ? " line" : " lines") +
        " (left out: -q)");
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

std::vector<std::string> Tree(const std::string& root) {
  // The sort key is the relative path with each '/' as a NUL, which sorts before any byte of a
  // name: a directory's entries then follow it, before the next name at its level.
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

int PresentTour(const Invocation& inv, const TourScript& script) {
  // Ctrl-C, kill, a closed terminal (SIGHUP) and a reader that went away (SIGPIPE, as in
  // "qen demo | head -3") all stop the tour the same way, so that its directory is removed.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) OnSignal(sig, OnDemoInterrupt, 0);
  int status = RunTour(inv, script);
  const int stopped_by = g_interrupted;
  if (stopped_by == SIGHUP || stopped_by == SIGPIPE) {
    // The directory is gone; end as the signal would have ended the tool, with nothing more to say
    // to a terminal or reader that is no longer there.
    signal(stopped_by, SIG_DFL);
    raise(stopped_by);
  }
  return status;
}

}  // namespace qen_tool
