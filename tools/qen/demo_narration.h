// The narration engine of qen demo: the tour's work directory, how it numbers its steps, prints
// what each one did (the work directory as $D, long names shortened, the library's log) and counts
// the checks that missed, and how it runs a script's steps until one is interrupted. The script,
// the steps themselves, is demo.cpp.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "qen.h"

namespace qen_tool {

// The narrator of one tour, and the owner of its work directory, which it removes when it goes.
class Tour {
 public:
  explicit Tour(bool quiet) : quiet_(quiet) {}
  ~Tour();

  // Makes the work directory below $TMPDIR (or /tmp); false, once told, when it cannot.
  bool MakeRoot();

  const std::string& root() const { return root_; }
  // `rest` below the work directory.
  std::string P(const std::string& rest) const { return root_ + "/" + rest; }

  // Text as the account writes it: the work directory as $D, long names abbreviated.
  std::string Show(std::string text) const;
  // From now on `text` is written as `shown`.
  void Abbreviate(const std::string& text, const std::string& shown);

  // Begins the next step, numbered, with its title.
  void Step(const char* title);
  // One line of the account.
  void Say(const std::string& text);

  // Checks what a step should have done; a miss is reported and makes the tour fail.
  void Expect(bool ok, const std::string& what);

  // Begins collecting what the library logs.
  void BeginLog();
  // Prints what the library logged since BeginLog (the first lines of it, when there are many).
  std::vector<std::string> EndLog();

  int misses() const { return misses_; }

 private:
  bool quiet_;
  std::string root_;
  std::vector<std::pair<std::string, std::string>> abbreviations_;
  int step_ = 0;
  int misses_ = 0;
};

// Every entry below `root`, by relative path, directories marked with a '/', each directory's
// entries sorted by name and listed right after it.
std::vector<std::string> Tree(const std::string& root);

// A name of more than 60 characters shortened, with its length.
std::string Shorten(const std::string& name);

// Says `label` and the entries below it, one a line, or that there are none.
void SayTree(Tour& t, const std::string& label, const std::vector<std::string>& entries);

// " -> RC", for the result of a call.
std::string Result(int rc);

// What a tour tells: its title, how it makes its sample, and the steps that follow.
struct TourScript {
  const char* title;                   // after "qen demo: " on the first line
  bool (*build)(Tour&);                // makes the sample; false when it could not (no step runs)
  std::vector<void (*)(Tour&)> steps;  // in order, each under a Step of its own
};

// Runs `script` in a fresh work directory and removes the directory at the end, also when a step
// fails or a signal (Ctrl-C, kill, a closed terminal, a reader gone) stops the tour after the
// step in progress; the exit status. After SIGHUP or SIGPIPE the tool ends by that signal.
int PresentTour(const Invocation& inv, const TourScript& script);

}  // namespace qen_tool
