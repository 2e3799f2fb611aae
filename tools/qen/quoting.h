// Names and library lines made safe to print: quoted as ls shows a name on a terminal, as
// coreutils names a path in a message, or with C escapes for what is not printable in the
// locale. Inline and pure, so that qen_tool_units_test drives them without the tool.
#pragma once

#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include <string>

namespace qen_tool {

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

}  // namespace qen_tool
