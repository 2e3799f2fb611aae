// qen ls -l: ls -l's columns (type and mode, links, owner, group, size, time, name and a link's
// target) for each entry the library lists, in its order; -a and -1, which change nothing.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qen/long_listing.h"
#include "support/qen_run.h"
#include "support/temp_dir.h"

namespace {

using qen_test::MakeTree;
using qen_test::Outcome;
using qen_test::Qen;
using qen_test::RunOptions;
using qen_test::Strings;
using qen_test::TempDir;

// 2020-01-02 03:04:05 UTC: more than six months ago, so ls shows the year.
constexpr time_t kOld = 1577934245;

void SetTimes(const std::string& path, time_t when) {
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

std::string Me() {
  const struct passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : std::to_string(geteuid());
}

std::string MyGroup() {
  const struct group* gr = getgrgid(getegid());
  return gr != nullptr ? gr->gr_name : std::to_string(getegid());
}

// A line of ls -l split at its blanks: mode, links, owner, group, size, month, day, time or
// year, then the name and what follows it.
struct LongLine {
  Strings fields;
  std::string name;    // with " -> target" for a link
  size_t name_at = 0;  // the column where the name begins
};

LongLine Parse(const std::string& line) {
  LongLine parsed;
  std::istringstream words(line);
  std::string word;
  for (int i = 0; i < 8 && words >> word; ++i) parsed.fields.push_back(word);
  size_t at = 0;
  for (int i = 0; i < 8; ++i) {
    at = line.find_first_not_of(' ', at);
    at = line.find(' ', at);
  }
  parsed.name_at = at + 1;
  parsed.name = line.substr(parsed.name_at);
  return parsed;
}

// The lines of `out`, each ended by `end`.
Strings Split(const std::string& out, char end = '\n') {
  Strings lines;
  size_t start = 0;
  for (size_t stop; (stop = out.find(end, start)) != std::string::npos; start = stop + 1) {
    lines.push_back(out.substr(start, stop - start));
  }
  return lines;
}

class QenLsLong : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeTree(t_.path(), "d/\nd/inner/\nf=12345\nl->f\nfifo|\nsu=x\nst/\nnew=abc\n");
    for (const auto& m : std::map<std::string, mode_t>{
             {"d", 0755}, {"f", 0640}, {"fifo", 0600}, {"su", 04755}, {"st", 01777}}) {
      ASSERT_EQ(0, chmod((t_ / m.first).c_str(), m.second));
    }
    for (const char* old : {"d", "f", "l", "fifo", "su", "st"}) SetTimes(t_ / old, kOld);
    options_.env = {"TZ=UTC", "LC_ALL=C"};
  }

  TempDir t_;
  RunOptions options_;
};

TEST_F(QenLsLong, GivesLsLongColumnsForEachEntry) {
  QEN_REQUIRE_TOOL();
  Outcome o = Qen({"ls", "-l", t_.path()}, options_);
  ASSERT_EQ(0, o.status) << o.err;
  EXPECT_EQ("", o.err);
  std::map<std::string, LongLine> by_name;
  size_t name_at = 0;
  for (const std::string& line : Split(o.out)) {
    LongLine parsed = Parse(line);
    ASSERT_EQ(8u, parsed.fields.size()) << line;
    if (name_at == 0) name_at = parsed.name_at;
    EXPECT_EQ(name_at, parsed.name_at) << "the names line up, as with ls -l:\n" << o.out;
    EXPECT_EQ(Me(), parsed.fields[2]) << line;
    EXPECT_EQ(MyGroup(), parsed.fields[3]) << line;
    by_name[parsed.name.substr(0, parsed.name.find(" -> "))] = parsed;
  }
  EXPECT_EQ(9u, by_name.size()) << "\".\", \"..\" and the seven entries:\n" << o.out;
  struct Expected {
    const char* name;
    const char* mode;
    const char* links;
    const char* size;  // empty: not checked (a directory's size is the file system's)
    const char* shown;
  };
  const Expected rows[] = {
      {"f", "-rw-r-----", "1", "5", "f"},      {"d", "drwxr-xr-x", "3", "", "d"},
      {"l", "lrwxrwxrwx", "1", "1", "l -> f"}, {"fifo", "prw-------", "1", "0", "fifo"},
      {"su", "-rwsr-xr-x", "1", "1", "su"},    {"st", "drwxrwxrwt", "2", "", "st"},
  };
  for (const Expected& r : rows) {
    ASSERT_EQ(1u, by_name.count(r.name)) << r.name << " in\n" << o.out;
    const LongLine& line = by_name[r.name];
    EXPECT_EQ(r.mode, line.fields[0]) << r.name;
    EXPECT_EQ(r.links, line.fields[1]) << r.name;
    if (r.size[0] != '\0') {
      EXPECT_EQ(r.size, line.fields[4]) << r.name;
    }
    EXPECT_EQ((Strings{"Jan", "2", "2020"}), Strings(line.fields.begin() + 5, line.fields.end()))
        << r.name;
    EXPECT_EQ(r.shown, line.name);
  }
  // Within six months: the time of day instead of the year.
  const LongLine& recent = by_name["new"];
  EXPECT_EQ("3", recent.fields[4]);
  EXPECT_EQ(5u, recent.fields[7].size()) << recent.fields[7];
  EXPECT_EQ(':', recent.fields[7][2]) << recent.fields[7];
}

TEST_F(QenLsLong, KeepsTheLibrarysOrderAndItsOtherForms) {
  QEN_REQUIRE_TOOL();
  Outcome plain = Qen({"ls", t_.path()}, options_);
  ASSERT_EQ(0, plain.status);
  Strings order;
  for (const std::string& line : Split(plain.out))
    order.push_back(line.substr(line.find('\t') + 1));
  Outcome lng = Qen({"ls", "-l", t_.path()}, options_);
  Strings long_order;
  for (const std::string& line : Split(lng.out)) {
    std::string name = Parse(line).name;
    long_order.push_back(name.substr(0, name.find(" -> ")));
  }
  EXPECT_EQ(order, long_order);
  // -0 ends each entry with NUL; several directories get their headings.
  Outcome null = Qen({"ls", "-l0", t_ / "d"}, options_);
  EXPECT_EQ(3u, Split(null.out, '\0').size()) << null.out;
  EXPECT_EQ(std::string::npos, null.out.find('\n'));
  Outcome several = Qen({"ls", "-l", t_ / "d", t_ / "st"}, options_);
  EXPECT_EQ(0u, several.out.find(t_ / "d" + ":\n")) << several.out;
  EXPECT_NE(std::string::npos, several.out.find("\n\n" + t_ / "st" + ":\n")) << several.out;
}

// On a terminal the name and a link's target are quoted as ls quotes them.
TEST_F(QenLsLong, QuotesNamesAndTargetsOnATerminal) {
  QEN_REQUIRE_TOOL();
  TempDir q;
  MakeTree(q.path(), "with space=1\n");
  ASSERT_EQ(0, symlink("new\nline", (q / "lk").c_str()));
  qen_test::TerminalOutcome term = qen_test::InTerminal({"ls", "-l", q.path()}, options_, 120);
  EXPECT_EQ(0, term.status) << term.screen;
  EXPECT_NE(std::string::npos, term.screen.find(" 'with space'\r\n")) << term.screen;
  EXPECT_NE(std::string::npos, term.screen.find(" lk -> $'new\\nline'\r\n")) << term.screen;
}

// -a and -1, typed out of habit, change nothing: every entry is listed, one a line.
TEST(QenLsHabit, AllAndOneALineAreAccepted) {
  QEN_REQUIRE_TOOL();
  TempDir t;
  MakeTree(t.path(), ".hidden=1\nvisible=2\nd/\n");
  Outcome plain = Qen({"ls", t.path()});
  ASSERT_EQ(0, plain.status);
  EXPECT_NE(std::string::npos, plain.out.find("file\t.hidden\n"));
  for (const Strings& args : {Strings{"ls", "-a", t.path()}, Strings{"ls", "--all", t.path()},
                              Strings{"ls", "-1", t.path()}, Strings{"ls", "-a1", t.path()},
                              Strings{"ls", "-1", "-a", "--", t.path()}}) {
    Outcome o = Qen(args);
    EXPECT_EQ(0, o.status) << args[1] << ": " << o.err;
    EXPECT_EQ(plain.out, o.out) << args[1];
    EXPECT_EQ("", o.err);
  }
  Outcome all_long = Qen({"ls", "-la1", t.path()});
  EXPECT_EQ(0, all_long.status) << all_long.err;
  EXPECT_EQ(qen_test::Lines(plain.out), qen_test::Lines(all_long.out)) << all_long.out;
}

// The mode as ls writes it, the set-id and sticky bits in the place of the execute bit they go
// with (lower case when that bit is set).
TEST(QenLsColumns, ModeTextIsThatOfLs) {
  const std::pair<mode_t, const char*> rows[] = {
      {S_IFREG | 0644, "-rw-r--r--"},  {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFLNK | 0777, "lrwxrwxrwx"},  {S_IFIFO | 0600, "prw-------"},
      {S_IFSOCK | 0755, "srwxr-xr-x"}, {S_IFCHR | 0666, "crw-rw-rw-"},
      {S_IFBLK | 0660, "brw-rw----"},  {S_IFREG | 04755, "-rwsr-xr-x"},
      {S_IFREG | 04644, "-rwSr--r--"}, {S_IFREG | 02755, "-rwxr-sr-x"},
      {S_IFREG | 02744, "-rwxr-Sr--"}, {S_IFDIR | 01777, "drwxrwxrwt"},
      {S_IFDIR | 01770, "drwxrwx--T"}, {S_IFREG | 0, "----------"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(r.second, qen_tool::ModeText(r.first)) << std::oct << r.first;
}

// Within six months of now, either side, the time of day; beyond, the year.
TEST(QenLsColumns, ListingTimeShowsTheYearBeyondSixMonths) {
  setenv("TZ", "UTC", 1);
  tzset();
  const time_t now = 1767225600;  // 2026-01-01 00:00:00 UTC
  const time_t half_year = 31556952 / 2;
  EXPECT_EQ("Jan  1 00:00", qen_tool::ListingTime(now, now));
  EXPECT_EQ("Jul  2 09:05", qen_tool::ListingTime(now - half_year, now));
  EXPECT_EQ("Jul  2  2025", qen_tool::ListingTime(now - half_year - 60, now));
  EXPECT_EQ("Jul  2 14:54", qen_tool::ListingTime(now + half_year, now));
  EXPECT_EQ("Jul  2  2026", qen_tool::ListingTime(now + half_year + 60, now));
}

// Numbers right-aligned, names left-aligned, to the widest of the rows; a device shows its
// numbers where a file shows its size.
TEST(QenLsColumns, LayOutAlignsAsLs) {
  struct stat small = {};
  small.st_mode = S_IFREG | 0644;
  small.st_nlink = 1;
  small.st_size = 5;
  small.st_uid = 0;
  small.st_gid = 0;
  struct stat device = small;
  device.st_mode = S_IFCHR | 0666;
  device.st_nlink = 12;
  device.st_rdev = makedev(1, 3);
  const time_t now = 1767225600;
  small.st_mtime = device.st_mtime = now;
  std::vector<qen_tool::LongRow> rows = {qen_tool::RowOf(small, now), qen_tool::RowOf(device, now),
                                         qen_tool::UnknownRow()};
  rows[0].owner = rows[1].owner = "root";
  rows[0].group = "root";
  rows[1].group = "wheel";
  rows[2].owner = rows[2].group = "?";
  const Strings lines = qen_tool::LayOut(rows);
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("-rw-r--r--  1 root root     5 Jan  1 00:00 ", lines[0]);
  EXPECT_EQ("crw-rw-rw- 12 root wheel 1, 3 Jan  1 00:00 ", lines[1]);
  EXPECT_EQ("??????????  ? ?    ?        ?            ? ", lines[2]);
}

}  // namespace
