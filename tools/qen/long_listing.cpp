// qen ls -l's columns (long_listing.h).
#include "long_listing.h"

#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qen_tool {
namespace {

// Builds the text of a long listing in two passes. RowOf turns one stat result into strings,
// through ModeText, ListingTime and the name lookups, and UnknownRow fills in for an entry without
// one; LayOut then needs all the rows together, since the widths come from the widest of them. No
// state is kept between calls.
char TypeLetter(mode_t mode) {
  if (S_ISDIR(mode)) return 'd';
  if (S_ISLNK(mode)) return 'l';
  if (S_ISCHR(mode)) return 'c';
  if (S_ISBLK(mode)) return 'b';
  if (S_ISFIFO(mode)) return 'p';
  if (S_ISSOCK(mode)) return 's';
  return S_ISREG(mode) ? '-' : '?';
}

// The owner's name, or its number when it has none (as ls).
std::string OwnerName(uid_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  // The strings of `pw` live in this buffer, so it has to last until pw_name is copied into the
  // returned string.
  std::vector<char> buffer(16384);
  // An unknown id is no error for getpwuid_r: it returns 0 and leaves `found` null, so both are
  // tested.
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  struct group gr;
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

}  // namespace

std::string ModeText(mode_t mode) {
  std::string text(10, '-');
  text[0] = TypeLetter(mode);
  const char kLetters[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    // 0400 is the owner's read bit, and each shift moves one letter to the right: 0755 gives
    // "rwxr-xr-x" after the type letter.
    if ((mode & (0400 >> i)) != 0) text[1 + i] = kLetters[i];
  }
  // The set-id and sticky bits take the place of the execute bit they go with.
  const struct {
    mode_t bit;
    int at;
    char with_x, without_x;
  } kSpecial[] = {{S_ISUID, 3, 's', 'S'}, {S_ISGID, 6, 's', 'S'}, {S_ISVTX, 9, 't', 'T'}};
  // Runs after the loop above because it reads the 'x' that loop wrote: 04755 becomes "-rwsr-xr-x"
  // for a regular file, 04644 "-rwSr--r--".
  for (const auto& s : kSpecial) {
    if ((mode & s.bit) != 0) text[s.at] = text[s.at] == 'x' ? s.with_x : s.without_x;
  }
  return text;
}

std::string ListingTime(time_t when, time_t now) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm t;
  // A time whose year does not fit struct tm is shown as its raw count of seconds.
  if (localtime_r(&when, &t) == nullptr) return std::to_string(static_cast<long long>(when));
  // Six months as ls reckons them: half of a Gregorian year.
  const double kSixMonths = 31556952.0 / 2;
  const double age = difftime(now, when);
  char text[32];
  // `age` is negative for a time in the future. The limit is 15778476 seconds, about 182.6 days,
  // and counts as recent itself.
  if (age >= -kSixMonths && age <= kSixMonths) {
    snprintf(text, sizeof(text), "%s %2d %02d:%02d", kMonths[t.tm_mon], t.tm_mday, t.tm_hour,
             t.tm_min);
  } else {
    // The year is padded to five places, the width of "11:53", so both forms take 12 characters
    // for a four-digit year.
    snprintf(text, sizeof(text), "%s %2d %5d", kMonths[t.tm_mon], t.tm_mday, t.tm_year + 1900);
  }
  return text;
}

LongRow RowOf(const struct stat& st, time_t now) {
  LongRow row;
  row.known = true;
  row.mode = ModeText(st.st_mode);
  row.links = std::to_string(static_cast<unsigned long long>(st.st_nlink));
  row.owner = OwnerName(st.st_uid);
  row.group = GroupName(st.st_gid);
  // A device has no length to show, so its major and minor numbers stand in the size column, as
  // "8, 1".
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    row.size = std::to_string(major(st.st_rdev)) + ", " + std::to_string(minor(st.st_rdev));
  } else {
    row.size = std::to_string(static_cast<long long>(st.st_size));
  }
  row.time = ListingTime(st.st_mtime, now);
  return row;
}

LongRow UnknownRow() {
  LongRow row;
  row.mode = "??????????";
  row.links = row.owner = row.group = row.size = "?";
  // Eleven blanks and the '?' make 12 characters, the width of ListingTime's usual text, since
  // LayOut does not pad this column.
  row.time = "           ?";
  return row;
}

std::vector<std::string> LayOut(const std::vector<LongRow>& rows) {
  // Widths count bytes, not screen columns. With no rows they stay 0 and the result is empty.
  size_t links = 0, owner = 0, group = 0, size = 0;
  for (const LongRow& r : rows) {
    links = std::max(links, r.links.size());
    owner = std::max(owner, r.owner.size());
    group = std::max(group, r.group.size());
    size = std::max(size, r.size.size());
  }
  std::vector<std::string> lines;
  for (const LongRow& r : rows) {
    std::string line = r.mode + " ";
    // The subtractions cannot go below zero, as each width is the maximum over these same rows.
    line += std::string(links - r.links.size(), ' ') + r.links + " ";
    line += r.owner + std::string(owner - r.owner.size(), ' ') + " ";
    line += r.group + std::string(group - r.group.size(), ' ') + " ";
    line += std::string(size - r.size.size(), ' ') + r.size + " ";
    // The closing blank is the gap before the name, which the caller adds.
    line += r.time + " ";
    lines.push_back(line);
  }
  return lines;
}

}  // namespace qen_tool
