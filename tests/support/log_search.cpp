/*
 * Turns searches over a list of logged lines into gtest assertion results. Each check runs a
 * standard algorithm over the lines and, when it does not hold, hands what it looked for and the
 * whole list to one shared formatter, which builds the failure message. No state is kept between
 * calls and the inputs are left as they are.
 */
#include "support/log_search.h"

#include <stdio.h>

#include <algorithm>

namespace qen_test {
namespace {

using Lines = std::vector<std::string>;

// A line in double quotes, its control characters (the trailing newlines some lines have) spelt
// as C escapes.
std::string Quoted(const std::string& line) {
  std::string out = "\"";
  for (const char c : line) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // The cast keeps bytes from 0x80 up, such as those of UTF-8 text, out of this branch where
        // char is signed; they are copied as they are. A carriage return (13) comes out as \x0d.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          snprintf(escaped, sizeof(escaped), "\\x%02x", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// `what` (say "expected the line"), the lines it names, then the lines logged.
::testing::AssertionResult Failure(const std::string& what, const Lines& named,
                                   const Lines& lines) {
  ::testing::AssertionResult result = ::testing::AssertionFailure();
  result << what << ":\n";
  for (const std::string& line : named) result << "    " << Quoted(line) << "\n";
  if (lines.empty()) return result << "  and no line was logged";
  result << "  among the " << lines.size() << (lines.size() == 1 ? " line" : " lines")
         << " logged:\n";
  const size_t shown = std::min(lines.size(), kShownLines);
  for (size_t i = 0; i < shown; ++i) result << "  " << i + 1 << ": " << Quoted(lines[i]) << "\n";
  if (shown < lines.size()) result << "  ... and " << lines.size() - shown << " more";
  return result;
}

}  // namespace

Lines WithPrefix(const Lines& lines, const std::string& prefix) {
  Lines out;
  for (const std::string& line : lines) {
    // A line shorter than the prefix compares unequal; an empty prefix matches every line.
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  }
  // Sorted, the result can be compared with a fixed list whatever order the lines were logged in.
  std::sort(out.begin(), out.end());
  return out;
}

::testing::AssertionResult HasLine(const Lines& lines, const std::string& expected) {
  if (std::find(lines.begin(), lines.end(), expected) != lines.end()) {
    return ::testing::AssertionSuccess();
  }
  return Failure("expected the line", {expected}, lines);
}

::testing::AssertionResult HasLineOnce(const Lines& lines, const std::string& expected) {
  const auto count = std::count(lines.begin(), lines.end(), expected);
  if (count == 1) return ::testing::AssertionSuccess();
  return Failure(count == 0
                     ? "expected the line once, found it not at all"
                     : "expected the line once, found it " + std::to_string(count) + " times",
                 {expected}, lines);
}

::testing::AssertionResult LacksLine(const Lines& lines, const std::string& unexpected) {
  if (std::find(lines.begin(), lines.end(), unexpected) == lines.end()) {
    return ::testing::AssertionSuccess();
  }
  return Failure("expected no line", {unexpected}, lines);
}

::testing::AssertionResult LacksLineStartingWith(const Lines& lines, const std::string& prefix) {
  if (WithPrefix(lines, prefix).empty()) return ::testing::AssertionSuccess();
  return Failure("expected no line beginning with", {prefix}, lines);
}

::testing::AssertionResult HasLineOrItsStart(const Lines& lines, const std::string& expected,
                                             size_t longer_than) {
  const auto is_expected = [&](const std::string& line) {
    // The whole logged line must equal the beginning of `expected`. With "abcdef" expected and
    // `longer_than` 3, "abcd" passes, "abc" is too short and "abcdefg" runs past the end and
    // differs.
    return line.size() > longer_than && expected.compare(0, line.size(), line) == 0;
  };
  if (std::any_of(lines.begin(), lines.end(), is_expected)) return ::testing::AssertionSuccess();
  return Failure("expected the line (or its start, longer than " + std::to_string(longer_than) +
                     " characters)",
                 {expected}, lines);
}

::testing::AssertionResult HasConsecutiveLines(const Lines& lines, const Lines& run) {
  if (std::search(lines.begin(), lines.end(), run.begin(), run.end()) != lines.end()) {
    return ::testing::AssertionSuccess();
  }
  return Failure("expected the lines, one after the other", run, lines);
}

::testing::AssertionResult EndsWithLines(const Lines& lines, const Lines& tail) {
  // The size test has to come first: std::equal takes tail.size() elements from `lines` without
  // looking for its end. An empty tail passes.
  if (tail.size() <= lines.size() && std::equal(tail.rbegin(), tail.rend(), lines.rbegin())) {
    return ::testing::AssertionSuccess();
  }
  return Failure("expected the last lines logged to be", tail, lines);
}

}  // namespace qen_test
