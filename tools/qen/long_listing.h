// The columns of qen ls -l, as ls -l writes them: the type and mode ("drwxr-xr-x"), the link
// count, owner, group, size (or a device's numbers), the time of the last change to the data
// and the name. Pure, apart from the owner and group names, which come from the system.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

namespace qen_tool {

// "drwxr-xr-x", "-rw-r--r--", "lrwxrwxrwx", "prw-r--r--", with s/S, t/T for the set-id and
// sticky bits, as ls shows them.
std::string ModeText(mode_t mode);

// As ls -l in the C locale: "Jan  3 11:53" for a time within six months of `now` (either
// side), else "Jan  3  2026".
std::string ListingTime(time_t when, time_t now);

// One entry's columns; `known` is false when the entry could not be looked at (ls writes '?'
// then).
struct LongRow {
  bool known = false;
  std::string mode;
  std::string links;
  std::string owner;
  std::string group;
  std::string size;
  std::string time;
};

// The columns of the entry with the status `st` (lstat's), at `now`.
LongRow RowOf(const struct stat& st, time_t now);
// The columns of an entry that could not be looked at.
LongRow UnknownRow();

// Each row's columns laid out as ls -l does: the numbers right-aligned and the names left-
// aligned to the widest of the rows, one blank between two columns; what follows is the name.
std::vector<std::string> LayOut(const std::vector<LongRow>& rows);

}  // namespace qen_tool
