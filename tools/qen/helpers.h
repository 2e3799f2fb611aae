// The small pieces every subcommand shares: sizes, quoting, human-readable bytes and times, the one
// tree walk, signal handlers. Reached through qen.h. The text pieces are inline, so that
// qen_tool_units_test can drive them without the tool; the rest lives in helpers.cpp.
#pragma once

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <wchar.h>
#include <wctype.h>

#include <functional>
#include <string>
#include <vector>

namespace qen_tool {

// "1.5 MiB" and the like: whole bytes below 1 KiB, else one decimal.
inline std::string HumanBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  size_t unit = 0;
  while (bytes >= 1024.0 && unit + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    snprintf(text, sizeof(text), "%.0f B", bytes);
  } else {
    snprintf(text, sizeof(text), "%.1f %s", bytes, kUnits[unit]);
  }
  return text;
}

// A size as df -h prints it: powers of 1024 with one letter (K, M, G, ...), rounded up, one
// decimal below 10: "512", "1.5K", "23M", "1.1G".
inline std::string DfHumanSize(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes);
  static const char kUnits[] = "KMGTPE";
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  value /= 1024.0;
  while (value >= 1024.0 && unit + 1 < sizeof(kUnits) - 1) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  double tenths = ceil(value * 10.0) / 10.0;
  if (tenths < 10.0) {
    snprintf(text, sizeof(text), "%.1f%c", tenths, kUnits[unit]);
    return text;
  }
  double whole = ceil(value);
  if (whole >= 1024.0 && unit + 1 < sizeof(kUnits) - 1) {
    snprintf(text, sizeof(text), "1.0%c", kUnits[unit + 1]);
    return text;
  }
  snprintf(text, sizeof(text), "%.0f%c", whole, kUnits[unit]);
  return text;
}

// "H:MM:SS", hours capped at 99.
inline std::string HoursMinutesSeconds(double seconds) {
  if (seconds < 0) seconds = 0;
  unsigned long s = seconds > 359999.0 ? 359999ul : static_cast<unsigned long>(seconds + 0.5);
  char text[32];
  snprintf(text, sizeof(text), "%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
  return text;
}

// One field of a status line: its text and its rank; when the line is too wide for the terminal,
// the fields of the lowest rank go first.
struct StatusField {
  std::string text;
  int rank;
};

// The fields in their order, as many whole ones as fit in `columns` less one (writing the last
// column makes some terminals wrap): fields are left out, lowest rank first, never cut. Empty
// when not even the highest-ranked one fits.
inline std::string FitFields(int columns, const std::vector<StatusField>& fields) {
  size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
  std::vector<bool> kept(fields.size(), true);
  size_t width = 0;
  for (const StatusField& f : fields) width += f.text.size();
  while (width > room) {
    size_t lowest = fields.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (kept[i] && (lowest == fields.size() || fields[i].rank < fields[lowest].rank)) lowest = i;
    }
    if (lowest == fields.size()) break;
    kept[lowest] = false;
    width -= fields[lowest].text.size();
  }
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (kept[i]) line += fields[i].text;
  }
  return line;
}

// How qen ls shows a name on a terminal: as ls does by default, in a form a shell reads back as
// the same name, so that a newline, a tab or an escape sequence in a name can neither split a
// line nor reach the terminal. Printable characters are those of the locale's character set
// (LC_CTYPE); the caller sets the locale.
namespace quote_detail {

// Length of the printable character at the start of `s` (of `n` bytes left), 0 when it is not
// printable or not a valid character.
inline size_t PrintableLength(const char* s, size_t n) {
  unsigned char c = static_cast<unsigned char>(*s);
  if (c < 0x80) return (c >= 0x20 && c < 0x7f) ? 1 : 0;
  mbstate_t state;
  memset(&state, 0, sizeof(state));
  wchar_t wc = 0;
  size_t len = mbrtowc(&wc, s, n, &state);
  if (len == 0 || len == static_cast<size_t>(-1) || len == static_cast<size_t>(-2)) return 0;
  return iswprint(static_cast<wint_t>(wc)) ? len : 0;
}

// The C escape of the unprintable byte `c`: \n, \t and the like, else three octal digits.
inline std::string Escaped(unsigned char c) {
  static const char kLetters[] = "\a\b\t\n\v\f\r";
  static const char kEscapes[] = "abtnvfr";
  const char* at = c != '\0' ? strchr(kLetters, c) : nullptr;
  if (at != nullptr) return std::string("\\") + kEscapes[at - kLetters];
  char octal[8];
  snprintf(octal, sizeof(octal), "\\%03o", c);
  return octal;
}

// $'...': printable characters as they are (' and \ escaped), everything else as C escapes.
inline std::string DollarQuoted(const std::string& name) {
  std::string out = "$'";
  for (size_t i = 0; i < name.size();) {
    size_t len = PrintableLength(name.data() + i, name.size() - i);
    if (len == 0) {
      out += Escaped(static_cast<unsigned char>(name[i]));
      ++i;
      continue;
    }
    if (name[i] == '\'' || name[i] == '\\') out += '\\';
    out.append(name, i, len);
    i += len;
  }
  return out + "'";
}

// 'name', each ' in it written '\''; or "name" when it holds a ' and nothing that double quotes
// expand.
inline std::string ShellQuoted(const std::string& name) {
  if (name.find('\'') != std::string::npos && name.find_first_of("\"$`\\!") == std::string::npos) {
    return "\"" + name + "\"";
  }
  std::string out = "'";
  for (char c : name) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace quote_detail

// The name as it is when nothing in it needs quoting; 'name' when it holds blanks or characters
// a shell treats specially ("name" when it holds a ' and nothing that double quotes expand);
// $'...' with C escapes (\n, \t, \033, ...) when it holds anything that is not printable.
inline std::string QuoteName(const std::string& name) {
  static const char kSpecial[] = " !\"$&'()*;<=>?[\\]^`|";
  bool needs_quotes = name.empty() || name[0] == '#' || name[0] == '~';
  for (size_t i = 0; i < name.size();) {
    size_t len = quote_detail::PrintableLength(name.data() + i, name.size() - i);
    if (len == 0) return quote_detail::DollarQuoted(name);
    if (len == 1 && strchr(kSpecial, name[i]) != nullptr) needs_quotes = true;
    i += len;
  }
  return needs_quotes ? quote_detail::ShellQuoted(name) : name;
}

// PATH as coreutils names it in a message: always quoted, 'PATH' ("PATH" when it holds a ' and
// nothing that double quotes expand), and any character that is not printable in the locale
// written as a C escape between $'...' pieces: 'a'$'\n''b'. So a newline cannot split the
// message and an escape sequence in a name cannot reach the terminal.
inline std::string Quoted(const std::string& path) {
  bool printable = true;
  for (size_t i = 0; i < path.size() && printable;) {
    size_t len = quote_detail::PrintableLength(path.data() + i, path.size() - i);
    printable = len > 0;
    i += len;
  }
  if (printable) return quote_detail::ShellQuoted(path);
  std::string out = "'";
  bool escaping = false;
  for (size_t i = 0; i < path.size();) {
    size_t len = quote_detail::PrintableLength(path.data() + i, path.size() - i);
    if (len == 0) {
      if (!escaping) out += "'$'";
      escaping = true;
      out += quote_detail::Escaped(static_cast<unsigned char>(path[i]));
      ++i;
      continue;
    }
    if (escaping) out += "''";
    escaping = false;
    if (path[i] == '\'') {
      out += "'\\''";
    } else {
      out.append(path, i, len);
    }
    i += len;
  }
  return out + "'";
}

// `text` with every character that is not printable in the locale written as a C escape, for a
// line of the library's that a message repeats.
inline std::string Printable(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t len = quote_detail::PrintableLength(text.data() + i, text.size() - i);
    if (len == 0) {
      out += quote_detail::Escaped(static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
  return out;
}

// Size in bytes of what `path` names, a link followed; 0 when it cannot be looked at.
uint64_t SizeOf(const std::string& path);

// The file offset of a descriptor of this process that is open for writing on the regular file
// at `path` (the same device and inode), from /proc/self/fdinfo: how far a copy into it has
// written. False when there is no such descriptor.
bool WriteOffsetOf(const std::string& path, uint64_t* offset);

// True when something, a dangling link included, stands at `path`.
bool Exists(const std::string& path);

// What a path names, for "not a regular file" messages: "a FIFO", "a socket", ...
const char* KindOf(mode_t mode);

// Why `path` does not open as a directory: the error number, or 0 when it does open.
int DirectoryError(const std::string& path);

// Number of entries below `path` that are not directories (links count as entries and are not
// followed; a folder that cannot be read counts as one); 0 when `path` does not exist, 1 when it
// is no directory.
unsigned long long CountNonDirectories(const std::string& path);

// The one tree walk of the tool: nftw over `root` and everything below it, never following a
// link (FTW_PHYS, plus `flags`, e.g. FTW_DEPTH for the entries of a folder before the folder).
// `visit` is given what nftw gives (the type is FTW_F, FTW_D, FTW_DNR, FTW_SL, FTW_NS, ...);
// a result other than 0 ends the walk with that result. Returns nftw's result (-1 when `root`
// cannot be looked at). One walk at a time per thread.
using TreeVisitor =
    std::function<int(const char* path, const struct stat& st, int type, int level)>;
int WalkTree(const std::string& root, int flags, const TreeVisitor& visit);

// Installs `handler` for `signal` with `flags` (SA_RESTART or 0), nothing blocked while it runs.
void OnSignal(int signal, void (*handler)(int), int flags);

}  // namespace qen_tool
