// Searches of the lines a LogCapture took (support/log_capture.h). The checks return an
// AssertionResult whose failure message shows the line(s) looked for and the lines logged (the
// first kShownLines of them, and how many there were), each quoted with its control characters
// spelt out, so that a failure reads as what was expected beside what the library said:
//   EXPECT_TRUE(HasLine(log.Messages(), Emptied(path, 0)));
#pragma once

#include <gtest/gtest.h>
#include <stddef.h>

#include <string>
#include <vector>

namespace qen_test {

// How many of the lines logged a failure message shows.
inline constexpr size_t kShownLines = 40;

// The lines that begin with `prefix`, sorted.
std::vector<std::string> WithPrefix(const std::vector<std::string>& lines,
                                    const std::string& prefix);

// `expected` is one of the lines.
::testing::AssertionResult HasLine(const std::vector<std::string>& lines,
                                   const std::string& expected);
// `expected` is exactly one of the lines: it was logged once.
::testing::AssertionResult HasLineOnce(const std::vector<std::string>& lines,
                                       const std::string& expected);
// None of the lines is `unexpected`.
::testing::AssertionResult LacksLine(const std::vector<std::string>& lines,
                                     const std::string& unexpected);
// None of the lines begins with `prefix`.
::testing::AssertionResult LacksLineStartingWith(const std::vector<std::string>& lines,
                                                 const std::string& prefix);
// Some line is `expected`, or its start longer than `longer_than` characters (the platform log cuts
// a long line at its buffer's end).
::testing::AssertionResult HasLineOrItsStart(const std::vector<std::string>& lines,
                                             const std::string& expected, size_t longer_than);
// The lines `run` were logged one after the other, in that order.
::testing::AssertionResult HasConsecutiveLines(const std::vector<std::string>& lines,
                                               const std::vector<std::string>& run);
// The last lines logged are `tail`, in that order.
::testing::AssertionResult EndsWithLines(const std::vector<std::string>& lines,
                                         const std::vector<std::string>& tail);

}  // namespace qen_test
