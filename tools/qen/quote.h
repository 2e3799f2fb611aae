// How qen ls shows a name on a terminal: as ls does by default, in a form a shell reads back as
// the same name, so that a newline, a tab or an escape sequence in a name can neither split a
// line nor reach the terminal. Printable characters are those of the locale's character set
// (LC_CTYPE); the caller sets the locale.
#pragma once

#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include <string>

namespace qen_tool {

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

}  // namespace quote_detail

// The name as it is when nothing in it needs quoting; 'name' when it holds blanks or characters
// a shell treats specially ("name" when it holds a ' and nothing that double quotes expand);
// $'...' with C escapes (\n, \t, \033, ...) when it holds anything that is not printable.
inline std::string QuoteName(const std::string& name) {
  static const char kSpecial[] = " !\"$&'()*;<=>?[\\]^`|";
  bool needs_quotes = name.empty() || name[0] == '#' || name[0] == '~';
  bool unprintable = false;
  for (size_t i = 0; i < name.size();) {
    size_t len = quote_detail::PrintableLength(name.data() + i, name.size() - i);
    if (len == 0) {
      unprintable = true;
      break;
    }
    if (len == 1 && strchr(kSpecial, name[i]) != nullptr) needs_quotes = true;
    i += len;
  }
  if (unprintable) {
    std::string out = "$'";
    for (size_t i = 0; i < name.size();) {
      size_t len = quote_detail::PrintableLength(name.data() + i, name.size() - i);
      if (len > 0) {
        if (name[i] == '\'' || name[i] == '\\') out += '\\';
        out.append(name, i, len);
        i += len;
        continue;
      }
      unsigned char c = static_cast<unsigned char>(name[i]);
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\v':
          out += "\\v";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default: {
          char octal[8];
          snprintf(octal, sizeof(octal), "\\%03o", c);
          out += octal;
        }
      }
      ++i;
    }
    return out + "'";
  }
  if (!needs_quotes) return name;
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

}  // namespace qen_tool
