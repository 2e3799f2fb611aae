// Pieces of the qen tool that need no process of their own: the progress bar's text (rate, time
// left, fixed width, the last frame), the quoting of names that qen ls shows on a terminal and
// that messages name, the fitting of a status line's fields, df -h's sizes, qen mv's count of
// moved files and kept sources read from the library's lines, and the reasons of a failed copy
// read from the copy's lines (both from the library's spelling of them, files/log_texts.h), and
// the usage texts made from a subcommand's row.
#include <android/log.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "../tools/qen/human_readable.h"
#include "../tools/qen/library_lines.h"
#include "../tools/qen/move_count.h"
#include "../tools/qen/progress.h"
#include "../tools/qen/qen.h"
#include "../tools/qen/quoting.h"
#include "../tools/qen/removal_report.h"
#include "../tools/qen/status_fields.h"
#include "../tools/qen/terminal.h"
#include "../tools/qen/usage.h"
#include "files/log_texts.h"
#include "support/table.h"

namespace {

using qen_tool::FitFields;
using qen_tool::ProgressMeter;
using qen_tool::Quoted;
using qen_tool::QuoteName;

constexpr uint64_t kMiB = 1024 * 1024;

struct MeterCase {
  const char* name;
  uint64_t total;
  std::vector<std::pair<double, uint64_t>> samples;  // seconds since the start, bytes done
  const char* percent;                               // " 45%"
  const char* rate;                                  // "100.0 MiB/s", or "-- B/s"
  const char* time_left;                             // "ETA 0:00:02", or "ETA -:--:--"
};

void PrintTo(const MeterCase& c, std::ostream* os) { *os << c.name; }

class ProgressFrame : public ::testing::TestWithParam<MeterCase> {};

TEST_P(ProgressFrame, ShowsPercentRateAndTimeLeft) {
  const MeterCase& c = GetParam();
  ProgressMeter meter(c.total);
  for (const auto& s : c.samples) meter.Sample(s.first, s.second);
  std::string line = meter.Line(120);
  EXPECT_NE(std::string::npos, line.find(c.percent)) << line;
  EXPECT_NE(std::string::npos, line.find(" " + std::string(c.rate))) << line;
  EXPECT_NE(std::string::npos, line.find(c.time_left)) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressFrame,
    ::testing::Values(
        // A copy's first look comes microseconds after it began, with a few chunks written: no
        // rate may be made of that.
        MeterCase{"FirstSampleTellsNoRate",
                  100 * kMiB,
                  {{0.00002, 4 * kMiB}},
                  "  4%",
                  "-- B/s",
                  "ETA -:--:--"},
        MeterCase{"SamplesSpanningLessThanHalfASecondTellNoRate",
                  100 * kMiB,
                  {{0.0, 0}, {0.2, 20 * kMiB}, {0.4, 40 * kMiB}},
                  " 40%",
                  "-- B/s",
                  "ETA -:--:--"},
        MeterCase{"HalfASecondGivesRateAndTimeLeft",
                  100 * kMiB,
                  {{0.0, 0}, {0.25, 5 * kMiB}, {0.5, 10 * kMiB}},
                  " 10%",
                  "20.0 MiB/s",
                  "ETA 0:00:05"},
        MeterCase{"RateFollowsTheLastSecondsOnly",
                  1000 * kMiB,
                  {{0, 0},
                   {1, 100 * kMiB},
                   {2, 200 * kMiB},
                   {3, 300 * kMiB},
                   {4, 400 * kMiB},
                   {5, 500 * kMiB},
                   {6, 510 * kMiB},
                   {7, 520 * kMiB},
                   {8, 530 * kMiB},
                   {9, 540 * kMiB},
                   {10, 550 * kMiB},
                   {11, 560 * kMiB}},
                  " 56%",
                  "10.0 MiB/s",
                  "ETA 0:00:44"},
        MeterCase{"NearlyDoneIsNotYetHundred",
                  1000,
                  {{0, 0}, {1, 999}},
                  " 99%",
                  "999 B/s",
                  "ETA 0:00:00"},
        MeterCase{
            "HoursLeft", 100ull << 30, {{0, 0}, {1, kMiB}}, "  0%", "1.0 MiB/s", "ETA 28:26:39"}),
    qen_test::RowName());

// Every frame of one copy has the same width, so that each covers the last exactly, whatever the
// numbers; the bar is as wide as the terminal allows, up to 40 columns.
TEST(ProgressFrame, EveryFrameOfACopyHasTheSameWidth) {
  for (int columns : {50, 80, 100, 200}) {
    for (uint64_t total : {uint64_t{0}, uint64_t{900}, 3 * kMiB, uint64_t{5} << 30}) {
      ProgressMeter meter(total);
      size_t width = meter.Line(columns).size();
      EXPECT_LE(width, static_cast<size_t>(columns - 1)) << columns;
      for (int step = 0; step <= 40; ++step) {
        meter.Sample(step * 0.1, total / 40 * step);
        EXPECT_EQ(width, meter.Line(columns).size()) << meter.Line(columns);
      }
      EXPECT_EQ(width, meter.FinalLine(columns, 4.0, total).size()) << columns << " " << total;
    }
  }
}

TEST(ProgressFrame, LastFrameShowsHundredPercentTheTotalAndTheTimeTaken) {
  ProgressMeter meter(3 * kMiB);
  meter.Sample(0.1, kMiB);
  std::string last = meter.FinalLine(100, 2.0, 3 * kMiB);
  EXPECT_NE(std::string::npos, last.find("[" + std::string(40, '#') + "] 100%")) << last;
  EXPECT_NE(std::string::npos, last.find("3.0 MiB / 3.0 MiB")) << last;
  EXPECT_NE(std::string::npos, last.find("1.5 MiB/s")) << "the average rate: " << last;
  EXPECT_NE(std::string::npos, last.find("in 0:00:02")) << last;
  EXPECT_EQ(std::string::npos, last.find("ETA")) << last;
}

struct QuoteCase {
  const char* name;
  const char* locale;  // LC_CTYPE while quoting
  std::string raw;
  std::string shown;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class QuoteNameCase : public ::testing::TestWithParam<QuoteCase> {
 protected:
  void SetUp() override {
    if (setlocale(LC_CTYPE, GetParam().locale) == nullptr) {
      GTEST_SKIP() << "no locale " << GetParam().locale;
    }
  }
  void TearDown() override { setlocale(LC_CTYPE, "C"); }
};

TEST_P(QuoteNameCase, ShowsTheNameAsAShellReadsItBack) {
  EXPECT_EQ(GetParam().shown, QuoteName(GetParam().raw));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteNameCase,
    ::testing::Values(
        QuoteCase{"Plain", "C", "photo-2024_01.jpg", "photo-2024_01.jpg"},
        QuoteCase{"Blank", "C", "with space", "'with space'"},
        QuoteCase{"ShellSpecial", "C", "a*b", "'a*b'"},
        QuoteCase{"LeadingTilde", "C", "~a", "'~a'"},
        QuoteCase{"InnerTildeAndHash", "C", "a~b#c", "a~b#c"},
        QuoteCase{"SingleQuote", "C", "it's", "\"it's\""},
        QuoteCase{"SingleQuoteAndDollar", "C", "it's $5", "'it'\\''s $5'"},
        QuoteCase{"Newline", "C", "new\nline", "$'new\\nline'"},
        QuoteCase{"Tab", "C", "tab\there", "$'tab\\there'"},
        QuoteCase{"EscapeSequence", "C", "esc\033[31mred", "$'esc\\033[31mred'"},
        QuoteCase{"ControlWithQuoteAndBackslash", "C", "a'\\\r", "$'a\\'\\\\\\r'"},
        QuoteCase{"Delete", "C", "del\177", "$'del\\177'"},
        QuoteCase{"Utf8InUtf8Locale", "C.UTF-8", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        QuoteCase{"Utf8InCLocale", "C", "\xC3\xA9t\xC3\xA9", "$'\\303\\251t\\303\\251'"},
        QuoteCase{"InvalidUtf8", "C.UTF-8", "\xFF\xFE", "$'\\377\\376'"},
        QuoteCase{"C1ControlInUtf8", "C.UTF-8",
                  "a\xC2\x9B"
                  "31m",
                  "$'a\\302\\23331m'"}),
    qen_test::RowName());

// Names in messages are quoted as coreutils quotes them in its diagnostics: always, and with
// anything unprintable as a C escape in a $'...' piece, so that a message stays on one line.
class QuotedInMessage : public QuoteNameCase {};

TEST_P(QuotedInMessage, KeepsTheMessageOnOneLineAndTheTerminalClean) {
  EXPECT_EQ(GetParam().shown, Quoted(GetParam().raw));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedInMessage,
    ::testing::Values(QuoteCase{"Plain", "C", "photo.jpg", "'photo.jpg'"},
                      QuoteCase{"Empty", "C", "", "''"},
                      QuoteCase{"Blank", "C", "with space", "'with space'"},
                      QuoteCase{"SingleQuote", "C", "it's", "\"it's\""},
                      QuoteCase{"SingleQuoteAndDollar", "C", "it's $5", "'it'\\''s $5'"},
                      QuoteCase{"Newline", "C", "a\nb", "'a'$'\\n''b'"},
                      QuoteCase{"NewlineFirst", "C", "\nb", "''$'\\n''b'"},
                      QuoteCase{"NewlineLast", "C", "a\n", "'a'$'\\n'"},
                      QuoteCase{"EscapeSequence", "C", "x\033[31my", "'x'$'\\033''[31my'"},
                      QuoteCase{"TwoControlsInARow", "C", "a\t\rb", "'a'$'\\t\\r''b'"},
                      QuoteCase{"QuoteBesideAControl", "C", "it's\n", "'it'\\''s'$'\\n'"},
                      QuoteCase{"Utf8InUtf8Locale", "C.UTF-8", "\xC3\xA9t\xC3\xA9",
                                "'\xC3\xA9t\xC3\xA9'"},
                      QuoteCase{"Utf8InCLocale", "C", "\xC3\xA9", "''$'\\303\\251'"}),
    qen_test::RowName());

// A status line keeps whole fields, dropping the lowest-ranked first, and never reaches the last
// column.
struct FitCase {
  const char* name;
  int columns;
  const char* fitted;
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class FitStatusFields : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitStatusFields, DropsWholeFieldsLowestRankFirst) {
  const std::vector<qen_tool::StatusField> fields = {
      {"[bar]", 1}, {" 45%", 5}, {" 1.0 MiB / 2.0 MiB", 4}, {" 3.0 MiB/s", 2}, {" cancelling", 3}};
  EXPECT_EQ(GetParam().fitted, FitFields(GetParam().columns, fields));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FitStatusFields,
    ::testing::Values(
        FitCase{"AllFit", 80, "[bar] 45% 1.0 MiB / 2.0 MiB 3.0 MiB/s cancelling"},
        FitCase{"ExactlyOneColumnSpare", 49, "[bar] 45% 1.0 MiB / 2.0 MiB 3.0 MiB/s cancelling"},
        FitCase{"OneColumnShortDropsTheLowest", 48, " 45% 1.0 MiB / 2.0 MiB 3.0 MiB/s cancelling"},
        FitCase{"ThenTheRate", 40, " 45% 1.0 MiB / 2.0 MiB cancelling"},
        FitCase{"ThenTheNote", 30, " 45% 1.0 MiB / 2.0 MiB"}, FitCase{"ThenTheBytes", 20, " 45%"},
        FitCase{"NothingFits", 4, ""}, FitCase{"NoColumns", 0, ""}),
    qen_test::RowName());

// At every width each frame of the bar, the cancelling one included, keeps to the terminal and
// holds its fields whole: the percent always, the bytes whole or not at all.
TEST(ProgressFrame, FitsEveryWidthWithWholeFields) {
  for (int columns = 1; columns <= 120; ++columns) {
    ProgressMeter meter(5 * kMiB);
    meter.Sample(0.0, 0);
    meter.Sample(1.0, 2 * kMiB);
    for (const std::string& line : {meter.Line(columns), meter.Line(columns, "cancelling"),
                                    ProgressMeter(5 * kMiB).FinalLine(columns, 2.0, 5 * kMiB)}) {
      EXPECT_LT(line.size(), static_cast<size_t>(std::max(columns, 1))) << columns << ": " << line;
      if (line.find('/') != std::string::npos && line.find(" / ") != std::string::npos) {
        EXPECT_NE(std::string::npos, line.find(" / 5.0 MiB")) << columns << ": " << line;
      }
      if (line.find("ETA") != std::string::npos) {
        EXPECT_NE(std::string::npos, line.find("ETA 0:00:0")) << columns << ": " << line;
      }
      if (columns >= 6) {
        EXPECT_NE(std::string::npos, line.find('%')) << columns << ": " << line;
      }
      if (line.find("cancel") != std::string::npos) {
        EXPECT_NE(std::string::npos, line.find("cancelling")) << columns << ": " << line;
      }
    }
  }
  ProgressMeter meter(5 * kMiB);
  std::string cancelling = meter.Line(100, "cancelling");
  EXPECT_NE(std::string::npos, cancelling.find("  cancelling")) << cancelling;
  EXPECT_LT(cancelling.size(), 100u) << cancelling;
}

// qen df -h prints sizes as df -h does: powers of 1024, rounded up, one decimal below 10.
TEST(DfHumanSize, PrintsAsDfDoes) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"},
      {1023, "1023"},
      {1024, "1.0K"},
      {1025, "1.1K"},
      {1536, "1.5K"},
      {10 * 1024 - 1, "10K"},
      {10 * 1024, "10K"},
      {23 * kMiB + 1, "24M"},
      {1023 * kMiB + 1, "1.0G"},
      {uint64_t{1} << 30, "1.0G"},
      {(uint64_t{11} << 30) / 10, "1.1G"},
      {(uint64_t{11} << 30) / 10 + 1, "1.2G"},
      {uint64_t{236} << 30, "236G"},
      {uint64_t{3} << 40, "3.0T"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, qen_tool::DfHumanSize(c.first)) << c.first;
}

// qen mv counts the files moved and names the sources kept as changed from the library's lines.
TEST(MoveCount, CountsRemovalsAndNamesSourcesKeptAsChanged) {
  const uint64_t before = qen_tool::RemovedFileCount();
  qen_tool::CountRemoval("DeleteFile : szFilePath = /s/a ret = 0");
  qen_tool::CountRemoval("DeleteFile : szFilePath = /s/b ret = -1");
  qen_tool::CountRemoval("DeleteFile : remove File Fail\n");
  qen_tool::CountRemoval("Move : src = /s/with space changed since it was copied, kept");
  qen_tool::CountRemoval("tring to change prop = /d/a");
  EXPECT_EQ(before + 1, qen_tool::RemovedFileCount());
  EXPECT_TRUE(qen_tool::KeptAsChanged("/s/with space"));
  EXPECT_FALSE(qen_tool::KeptAsChanged("/s/a"));
  EXPECT_FALSE(qen_tool::KeptAsChanged("/s/with"));
}

// The same lines as the library makes them, from its one spelling of them (files/log_texts.h),
// which the counter reads its prefixes and suffixes from as well. A text changed there still
// reads right only if the counter can follow it: the path still the one %s that splits a text
// into what comes before and after it, and no line starting as another does (as a removal
// prefix that the failure line or a flush failure also begins with would). Lines made by
// snprintf from the formats, as the library makes them, fail here when that is broken. The texts
// themselves are what callers (scripts reading qen mv's log) see, so they are checked against
// the literal lines too: changing one is a change that callers see.
TEST(MoveCount, ReadsTheLinesAsTheLibraryFormatsThem) {
  char removed[256];
  char not_emptied[256];
  char failed[256];
  char kept[256];
  char unflushed[256];
  snprintf(removed, sizeof(removed), QEN_TEXT_REMOVED, "/t/a", 0);
  snprintf(not_emptied, sizeof(not_emptied), QEN_TEXT_REMOVED, "/t/b", -1);
  snprintf(failed, sizeof(failed), QEN_TEXT_REMOVE_FAILED);
  snprintf(kept, sizeof(kept), QEN_TEXT_KEPT_SOURCE, "/t/with space");
  snprintf(unflushed, sizeof(unflushed), QEN_TEXT_UNFLUSHED, "/t/c", 5);
  EXPECT_STREQ("DeleteFile : szFilePath = /t/a ret = 0", removed);
  EXPECT_STREQ("DeleteFile : szFilePath = /t/b ret = -1", not_emptied);
  EXPECT_STREQ("DeleteFile : remove File Fail\n", failed);
  EXPECT_STREQ("Move : src = /t/with space changed since it was copied, kept", kept);
  EXPECT_STREQ("Copy : unable to flush dst = /t/c, errno = 5", unflushed);

  const uint64_t before = qen_tool::RemovedFileCount();
  qen_tool::CountRemoval(removed);
  EXPECT_EQ(before + 1, qen_tool::RemovedFileCount()) << removed;
  qen_tool::CountRemoval(not_emptied);
  EXPECT_EQ(before + 2, qen_tool::RemovedFileCount()) << not_emptied;
  qen_tool::CountRemoval(failed);
  EXPECT_EQ(before + 1, qen_tool::RemovedFileCount()) << failed;
  // The failure line as a logger hands it on without its line end.
  std::string failed_bare(failed);
  while (!failed_bare.empty() && failed_bare.back() == '\n') failed_bare.pop_back();
  qen_tool::CountRemoval(failed_bare.c_str());
  EXPECT_EQ(before, qen_tool::RemovedFileCount()) << failed_bare;
  qen_tool::CountRemoval(kept);
  qen_tool::CountRemoval(unflushed);
  EXPECT_EQ(before, qen_tool::RemovedFileCount()) << kept << " / " << unflushed;
  EXPECT_TRUE(qen_tool::KeptAsChanged("/t/with space")) << kept;
  EXPECT_FALSE(qen_tool::KeptAsChanged("/t/with"));
  EXPECT_FALSE(qen_tool::KeptAsChanged("/t/c"));
  EXPECT_FALSE(qen_tool::KeptAsChanged("/t/a"));
}

// A line as the library makes it from one of its formats.
__attribute__((format(printf, 1, 2))) std::string Formatted(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  return line;
}

// qen rm's report of a tree removal, shown the removal's lines as the library formats them
// (through the tool's own log sink): with -v it names each file and directory removed; an entry
// that stayed is told as the cause, and the directories above it are not.
struct RemovalLines {
  const char* name;
  std::vector<std::string> lines;
  std::string out;    // standard output, with -v
  const char* cause;  // what standard error names; null: nothing
};

void PrintTo(const RemovalLines& c, std::ostream* os) { *os << c.name; }

const RemovalLines kRemovalLines[] = {
    {"FileAndItsDirectoryRemoved",
     {Formatted(QEN_TEXT_DIR_ENTERED, "/t/d"), Formatted(QEN_TEXT_REMOVED, "/t/d/f", 0),
      Formatted(QEN_TEXT_DIR_RESULT, 0), QEN_TEXT_DIR_REMOVED},
     "removed '/t/d/f'\nremoved directory '/t/d'\n",
     nullptr},
    {"FileThatStayed",
     {Formatted(QEN_TEXT_DIR_ENTERED, "/t/d"), Formatted(QEN_TEXT_DIR_ENTERED, "/t/d/e"),
      Formatted(QEN_TEXT_REMOVED, "/t/d/e/g", -1), QEN_TEXT_REMOVE_FAILED,
      Formatted(QEN_TEXT_DIR_RESULT, 255), QEN_TEXT_DIR_UNREMOVED, QEN_TEXT_DIR_UNREMOVED},
     "",
     "cannot remove '/t/d/e/g'"},
    {"DirectoryThatDidNotOpen",
     {Formatted(QEN_TEXT_DIR_ENTERED, "/t/d"), Formatted(QEN_TEXT_DIR_ABSENT, "/t/d/sub"),
      QEN_TEXT_DIR_UNREMOVED},
     "",
     "cannot remove '/t/d/sub'"},
};

class RemovalReportReads : public ::testing::TestWithParam<RemovalLines> {};

TEST_P(RemovalReportReads, TheLinesAsTheLibraryFormatsThem) {
  const RemovalLines& c = GetParam();
  qen_tool::InstallLogSink(false);
  qen_tool::Invocation inv;
  inv.name = "rm";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  bool told_below = false;
  {
    qen_tool::RemovalReport report(inv, true);
    for (const std::string& line : c.lines) {
      __android_log_print(ANDROID_LOG_ERROR, "qen-units", "%s", line.c_str());
    }
    told_below = report.told_below();
  }
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.out, out);
  EXPECT_EQ(c.cause != nullptr, told_below);
  if (c.cause != nullptr) {
    EXPECT_NE(std::string::npos, err.find(c.cause)) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, RemovalReportReads, ::testing::ValuesIn(kRemovalLines),
                         qen_test::RowName());

using qen_tool::CopyLine;

// Each of the copy's lines that the tool reads back, made from the library's own format as the
// copy makes it, and read as the line it is. The texts are also what a caller reading the log
// sees, so each is checked against its literal line too: changing one is a change callers see.
struct CopyLineCase {
  const char* name;
  std::string line;     // from the library's format
  const char* literal;  // the same line, spelt out
  CopyLine kind;        // what the tool reads it as
  int err;              // the error number it carries; 0 for none
};

class CopyLines : public ::testing::TestWithParam<CopyLineCase> {};

TEST_P(CopyLines, ReadAsTheLibraryFormatsThem) {
  const CopyLineCase& c = GetParam();
  EXPECT_EQ(c.literal, c.line);
  EXPECT_EQ(c.kind, qen_tool::CopyLineOf(c.line)) << c.line;
  int err = 0;
  EXPECT_EQ(c.err != 0, qen_tool::ErrnoInLine(c.line, &err)) << c.line;
  EXPECT_EQ(c.err, err) << c.line;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rows, CopyLines,
    ::testing::Values(
        CopyLineCase{"SrcUnopened", Formatted(QEN_TEXT_SRC_UNOPENED, "/s/a", 2), "unable to open src = /s/a, errno = 2", CopyLine::kSrcUnopened, 2},
        CopyLineCase{"DstUnopened", Formatted(QEN_TEXT_DST_UNOPENED, "/d/a", 13), "unable to open dst = /d/a, errno = 13", CopyLine::kDstUnopened, 13},
        CopyLineCase{"SrcNotRegular", Formatted(QEN_TEXT_SRC_NOT_REGULAR, "/s/fifo"), "Copy refused : src = /s/fifo is not a regular file", CopyLine::kSrcNotRegular, 0},
        CopyLineCase{"DstNotRegular", Formatted(QEN_TEXT_DST_NOT_REGULAR, "/d/dir"), "Copy refused : dst = /d/dir is not a regular file", CopyLine::kDstNotRegular, 0},
        CopyLineCase{"SameFile", Formatted(QEN_TEXT_SAME_FILE, "/s/f", "/s/./f"), "Copy refused : src = /s/f and dst = /s/./f are the same file", CopyLine::kRefused, 0},
        CopyLineCase{"SameFileNamedAsNotRegular", Formatted(QEN_TEXT_SAME_FILE, "/s/x is not a regular file", "/s/y"), "Copy refused : src = /s/x is not a regular file and dst = /s/y are the same file", CopyLine::kRefused, 0},
        CopyLineCase{"Untold", Formatted(QEN_TEXT_UNTOLD, "/s/f", "/d/f", 5), "Copy refused : unable to tell src = /s/f from dst = /d/f, errno = 5", CopyLine::kUntold, 5},
        CopyLineCase{"Interrupted", Formatted(QEN_TEXT_INTERRUPTED, 4096ULL, 8192ULL), "Copy interrupted act = 4096, tot = 8192", CopyLine::kInterrupted, 0},
        CopyLineCase{"Uncut", Formatted(QEN_TEXT_UNCUT, "/d/f", 10ULL, 28), "Copy : unable to cut dst = /d/f to 10, errno = 28", CopyLine::kOther, 28},
        CopyLineCase{"Unflushed", Formatted(QEN_TEXT_UNFLUSHED, "/d/f", 5), "Copy : unable to flush dst = /d/f, errno = 5", CopyLine::kOther, 5},
        CopyLineCase{"NoFreeSpace", Formatted(QEN_TEXT_NO_FREE_SPACE, 14), "fail to get freesapce = 14", CopyLine::kOther, 14},
        CopyLineCase{"ErrnoOutOfRange", Formatted(QEN_TEXT_SRC_UNOPENED, "/s/a", 0), "unable to open src = /s/a, errno = 0", CopyLine::kSrcUnopened, 0}),
    qen_test::RowName());
// clang-format on

// A row's line in "qen --help": the short flags together, each long one on its own, the
// operands, and the summary in the column after the short synopses (or two blanks after a long
// one); its help begins with a usage line for each of its forms.
TEST(Usage, MadeFromTheRow) {
  const qen_tool::Subcommand row = {"cp",
                                    nullptr,
                                    "-r|-R|--recursive -p|--preserve --dry-run",
                                    "SRC... DST",
                                    "[-r] SRC DST\n[-r] SRC... DIR",
                                    "copy files",
                                    "Copies.\n"};
  EXPECT_EQ("cp [-rp] [--dry-run] SRC... DST  copy files", qen_tool::Synopsis(row));
  const qen_tool::Subcommand short_row = {"size", nullptr, "", "FILE", "FILE", "size", ""};
  EXPECT_EQ("size FILE               size", qen_tool::Synopsis(short_row));
  const qen_tool::Subcommand bare = {"demo", nullptr, "", "", "[-q]", "a tour", ""};
  EXPECT_EQ("demo                    a tour", qen_tool::Synopsis(bare));

  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(nullptr, out);
  qen_tool::PrintHelp(out, row);
  fclose(out);
  EXPECT_STREQ("Usage: qen cp [-r] SRC DST\n   or: qen cp [-r] SRC... DIR\nCopies.\n", text);
  free(text);
}

}  // namespace
