// The qen tool as the foreground job of a pseudo-terminal: the names qen ls quotes there, and qen
// cp's progress bar (its frames, its last frame, a destination that was there, narrow terminals).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/qen_run.h"
#include "support/table.h"
#include "support/temp_dir.h"

namespace {

using qen_test::InTerminal;
using qen_test::MakeTree;
using qen_test::Outcome;
using qen_test::Qen;
using qen_test::ReadFile;
using qen_test::RunOptions;
using qen_test::Strings;
using qen_test::TempDir;
using qen_test::TerminalOutcome;

// On a terminal qen ls quotes a name that needs it, as ls does; to a pipe it writes the name
// raw, and with -0 ends the entry with NUL.
struct TerminalNameCase {
  const char* name;
  // Becomes LC_ALL, which overrides the other locale variables and so decides which bytes count as
  // printable characters.
  const char* locale;
  // The bytes of the name on disk, expected unchanged when the output is a pipe.
  std::string raw;
  std::string shown;
};

void PrintTo(const TerminalNameCase& c, std::ostream* os) { *os << c.name; }

class QenLsOnTerminal : public ::testing::TestWithParam<TerminalNameCase> {};

TEST_P(QenLsOnTerminal, QuotesTheNameOnATerminalOnly) {
  QEN_REQUIRE_TOOL();
  const TerminalNameCase& c = GetParam();
  TempDir t;
  MakeTree(t.path(), "d/\n");
  // The file is written directly because the description given to MakeTree uses a newline to end
  // an entry, and one of these names contains a newline.
  qen_test::WriteFile(t / "d" + "/" + c.raw, "x");
  RunOptions options;
  options.env = {std::string("LC_ALL=") + c.locale};
  TerminalOutcome term = InTerminal({"ls", t / "d"}, options, 100);
  EXPECT_EQ(0, term.status) << term.screen;
  // The terminal turns each "\n" the tool writes into "\r\n". The pipe further down does not, so
  // there the line ends in "\n" alone.
  EXPECT_NE(std::string::npos, term.screen.find("file\t" + c.shown + "\r\n")) << term.screen;
  // For names that need no quotes this check would contradict the one above. The tab in front
  // matters: 'with space' in quotes still contains the raw name, but a quote then stands between
  // it and the tab.
  if (c.raw != c.shown) {
    EXPECT_EQ(std::string::npos, term.screen.find("\t" + c.raw)) << term.screen;
  }
  Outcome piped = Qen({"ls", t / "d"}, options);
  EXPECT_NE(std::string::npos, piped.out.find("file\t" + c.raw + "\n")) << piped.out;
  Outcome null = Qen({"ls", "-0", t / "d"}, options);
  // The NUL is added as a std::string of length one; as a literal, "\0" would be appended as an
  // empty string and the terminator would go unchecked.
  EXPECT_NE(std::string::npos, null.out.find("file\t" + c.raw + std::string(1, '\0'))) << null.out;
}

// Blanks lead to single quotes, a single quote to double quotes, and control or unprintable bytes
// to $'...' with escapes. In the C locale the bytes C3 A9 come out in octal: 0xC3 = 3*64 + 0*8 + 3
// gives \303, and 0xA9 = 2*64 + 5*8 + 1 gives \251.
const TerminalNameCase kTerminalNames[] = {
    {"Plain", "C", "photo.jpg", "photo.jpg"},
    {"Blank", "C", "with space", "'with space'"},
    {"SingleQuote", "C", "it's", "\"it's\""},
    {"Newline", "C", "new\nline", "$'new\\nline'"},
    {"Tab", "C", "tab\there", "$'tab\\there'"},
    {"EscapeSequence", "C", "esc\033[31mred", "$'esc\\033[31mred'"},
    {"Utf8InAUtf8Locale", "C.UTF-8", "\xC3\xA9t\xC3\xA9.jpg", "\xC3\xA9t\xC3\xA9.jpg"},
    {"Utf8InTheCLocale", "C", "\xC3\xA9t\xC3\xA9", "$'\\303\\251t\\303\\251'"},
};

INSTANTIATE_TEST_SUITE_P(Cases, QenLsOnTerminal, ::testing::ValuesIn(kTerminalNames),
                         qen_test::RowName());

struct ProgressCase {
  const char* name;
  off_t size;  // of a sparse source
  int columns;
  const char* total;  // as the bar shows it
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class QenProgressOnTerminal : public ::testing::TestWithParam<ProgressCase> {};

// The copy runs to its end with nothing interrupting it, and the captured screen is then split
// into the frames of the bar. -q does not suppress the bar.
TEST_P(QenProgressOnTerminal, LastFrameShowsHundredPercentAndTheTotal) {
  QEN_REQUIRE_TOOL();
  const ProgressCase& c = GetParam();
  TempDir t;
  const std::string src = t / "src.bin";
  int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Extending the file allocates no data, so even the largest source is made at once.
  ASSERT_EQ(0, ftruncate(fd, c.size));
  close(fd);
  TerminalOutcome o = InTerminal({"-q", "cp", src, t / "dst.bin"}, RunOptions(), c.columns);
  ASSERT_EQ(0, o.status) << o.screen;
  struct stat st;
  ASSERT_EQ(0, stat((t / "dst.bin").c_str(), &st));
  EXPECT_EQ(c.size, st.st_size);
  Strings frames = qen_test::StatusFrames(o.screen);
  ASSERT_FALSE(frames.empty()) << o.screen;
  const std::string& last = frames.back();
  EXPECT_NE(std::string::npos, last.find("] 100%")) << last;
  EXPECT_NE(std::string::npos, last.find(std::string(c.total) + " / " + c.total)) << last;
  EXPECT_NE(std::string::npos, last.find(" in 0:")) << "the time taken: " << last;
  EXPECT_NE(std::string::npos, o.screen.find(last + "\r\n")) << "the bar stays on its line";
  // A frame narrower than the one before could leave old characters at its right end. Staying
  // below the number of columns keeps the last column free, so that no frame wraps to a second
  // line.
  for (const std::string& frame : frames) {
    EXPECT_EQ(last.size(), frame.size()) << "every frame as wide as the last: " << frame;
    EXPECT_LT(frame.size(), static_cast<size_t>(c.columns)) << frame;
  }
  // A quick copy may draw its last frame only. That one shows the time taken in place of rate and
  // ETA, so the opening frame is checked only when there is a separate one.
  if (frames.size() > 1) {
    // Drawn as the copy begins: nothing yet to make a rate of.
    EXPECT_NE(std::string::npos, frames.front().find("-- B/s")) << frames.front();
    EXPECT_NE(std::string::npos, frames.front().find("ETA -:--:--")) << frames.front();
  }
}

const ProgressCase kProgress[] = {
    {"EmptyFile", 0, 100, "0 B"},
    {"ThreeMiB", 3 << 20, 100, "3.0 MiB"},
    {"NarrowTerminal", 3 << 20, 64, "3.0 MiB"},
    {"WideTerminal", 3 << 20, 200, "3.0 MiB"},
    {"SeveralFrames", 256 << 20, 100, "256.0 MiB"},
};

INSTANTIATE_TEST_SUITE_P(Cases, QenProgressOnTerminal, ::testing::ValuesIn(kProgress),
                         qen_test::RowName());

// What a frame of the bar shows: percent, bytes done and in all. False when it shows none.
bool ShownProgress(const std::string& frame, int* percent, double* done, double* total) {
  size_t at = frame.find('%');
  // The percentage fills three characters before the '%', padded with blanks that atoi skips. With
  // fewer than three, at - 3 would wrap round, as size_t is unsigned.
  if (at == std::string::npos || at < 3) return false;
  *percent = atoi(frame.substr(at - 3, 3).c_str());
  char done_unit[16] = {};
  char total_unit[16] = {};
  // For "   0%         0 B / 256.0 MiB" this reads 0, "B", 256.0 and "MiB". The width 15 leaves
  // room for the NUL in the 16-byte arrays. On a return of false the outputs may already be partly
  // set.
  if (sscanf(frame.c_str() + at + 1, " %lf %15s / %lf %15s", done, done_unit, total, total_unit) !=
      4) {
    return false;
  }
  // Scales both figures in place through the caller's pointers. Any unit other than the three
  // listed, "B" among them, counts as bytes: 256.0 MiB becomes 268435456.
  for (auto unit : {std::make_pair(done, done_unit), std::make_pair(total, total_unit)}) {
    const std::string u = unit.second;
    double scale = u == "KiB" ? 1024.0 : u == "MiB" ? 1048576.0 : u == "GiB" ? 1073741824.0 : 1.0;
    *unit.first *= scale;
  }
  return true;
}

// The bar shows the bytes the copy has written, never the destination's size: a file that was
// there keeps its old length until the copy cuts it at the end.
struct ExistingDestinationCase {
  const char* name;
  off_t existing;  // size of the destination before the copy; -1 for none
};

void PrintTo(const ExistingDestinationCase& c, std::ostream* os) { *os << c.name; }

class QenProgressOverExisting : public ::testing::TestWithParam<ExistingDestinationCase> {};

TEST_P(QenProgressOverExisting, ShowsTheBytesCopiedSoFar) {
  QEN_REQUIRE_TOOL();
  const off_t size = off_t{256} << 20;
  TempDir t;
  const std::string src = t / "src.bin";
  const std::string dst = t / "dst.bin";
  int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, size));
  close(fd);
  if (GetParam().existing >= 0) {
    fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, GetParam().existing));
    // Marks the start of the old file without changing its length. The sparse source reads as
    // zeros, so three NULs are expected here after the copy.
    ASSERT_EQ(3, pwrite(fd, "old", 3, 0));
    close(fd);
  }
  TerminalOutcome o = InTerminal({"-q", "cp", src, dst}, RunOptions(), 100);
  ASSERT_EQ(0, o.status) << o.screen;
  struct stat st;
  ASSERT_EQ(0, stat(dst.c_str(), &st));
  EXPECT_EQ(size, st.st_size);
  EXPECT_EQ(std::string(3, '\0'), ReadFile(dst).substr(0, 3)) << "the old data is overwritten";

  Strings frames = qen_test::StatusFrames(o.screen);
  ASSERT_GE(frames.size(), 2u) << "a first frame before the copy, a last one after: " << o.screen;
  // Starting below zero lets the first frame, at 0 percent and 0 bytes, pass the comparisons.
  int last_percent = -1;
  double last_done = -1;
  for (size_t i = 0; i < frames.size(); ++i) {
    int percent = 0;
    double done = 0;
    double total = 0;
    ASSERT_TRUE(ShownProgress(frames[i], &percent, &done, &total)) << frames[i];
    // Comparing doubles for equality works here because 256.0 * 1048576 is exact.
    EXPECT_EQ(static_cast<double>(size), total) << frames[i];
    // This is where a bar fed by the destination's length would show: the longer file starts at
    // 768 MiB, three times the total.
    EXPECT_LE(done, total) << frames[i];
    EXPECT_GE(percent, last_percent) << frames[i];
    // Equal values are allowed, since the bar shows rounded figures and two frames may fall on the
    // same one.
    EXPECT_GE(done, last_done) << frames[i];
    if (i + 1 < frames.size()) {
      // Nearly done must not read as done: 255.9 of 256 MiB is 99.96 percent and may show as 99 at
      // most.
      EXPECT_LT(percent, 100) << "before the copy is done: " << frames[i];
    }
    last_percent = percent;
    last_done = done;
  }
  EXPECT_NE(std::string::npos, frames.front().find("   0%         0 B / 256.0 MiB"))
      << "nothing is copied before the copy begins: " << frames.front();
  EXPECT_NE(std::string::npos, frames.back().find(" 100%   256.0 MiB / 256.0 MiB"))
      << frames.back();
}

// The source is 256 MiB, so the rows cover no destination, one of the same length, one that has to
// grow and one that has to be cut.
const ExistingDestinationCase kExistingDestinations[] = {
    {"NewFile", -1},
    {"EqualFile", off_t{256} << 20},
    {"ShorterFile", off_t{64} << 20},
    {"LongerFile", off_t{768} << 20},
};

INSTANTIATE_TEST_SUITE_P(Cases, QenProgressOverExisting, ::testing::ValuesIn(kExistingDestinations),
                         qen_test::RowName());

// At any width every frame of the bar keeps to the terminal with whole fields, so that each one
// covers the last on its line and none wraps.
TEST(QenTool, ProgressFitsNarrowTerminalsWithWholeFields) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  const std::string src = t / "src.bin";
  int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, off_t{64} << 20));
  close(fd);
  // The fields shown depend on the width. " 100%    64.0 MiB / 64.0 MiB" takes 28 characters: it
  // fits below 30 columns but not 20, where only the percentage is left. At 64 columns the bar
  // itself appears as well.
  const std::pair<int, const char*> widths[] = {
      {8, " 100%"}, {20, " 100%"}, {30, " 100%    64.0 MiB / 64.0 MiB"}, {64, "] 100%"}};
  for (const auto& w : widths) {
    TerminalOutcome o = InTerminal({"-q", "cp", src, t / "dst.bin"}, RunOptions(), w.first);
    ASSERT_EQ(0, o.status) << o.screen;
    Strings frames = qen_test::StatusFrames(o.screen);
    ASSERT_FALSE(frames.empty()) << o.screen;
    for (const std::string& frame : frames) {
      EXPECT_LT(frame.size(), static_cast<size_t>(w.first)) << w.first << ": " << frame;
      int percent = 0;
      double done = 0;
      double total = 0;
      // Frames without byte counts are complete with the percentage alone; one that has them must
      // parse with both figures and both units.
      if (frame.find(" / ") != std::string::npos) {
        EXPECT_TRUE(ShownProgress(frame, &percent, &done, &total)) << "cut: " << frame;
      }
    }
    EXPECT_NE(std::string::npos, frames.back().find(w.second)) << w.first << ": " << frames.back();
    // The sequence would mean that a line was ended and the next frame drawn below it, since
    // "\r\033[K" returns to the start of a line and clears it.
    EXPECT_EQ(std::string::npos, o.screen.find("\r\n\r\033[K")) << "no line left behind";
  }
}

}  // namespace
