// The texts are taken apart at their conversions: a line is known by the text before its first
// one, and a refusal that names one path by the text after it too.
#include "library_lines.h"

#include <stdlib.h>

#include <string_view>

#include "files/log_texts.h"

namespace qen_tool {
namespace {

// Turns a line of the library's log back into a fact: an error number, or which failure of a copy
// it tells. The fixed parts of the texts are cut out at compile time; ErrnoInLine looks for one
// anywhere in the line and parses the digits after it, while CopyLineOf tests the line's start,
// and for two refusals its end too, in a set order.
constexpr std::string_view kErrno = TextBefore(QEN_TEXT_ERRNO);
constexpr std::string_view kNoFreeSpace = TextBefore(QEN_TEXT_NO_FREE_SPACE);
constexpr std::string_view kSrcUnopened = TextBefore(QEN_TEXT_SRC_UNOPENED);
constexpr std::string_view kDstUnopened = TextBefore(QEN_TEXT_DST_UNOPENED);
constexpr std::string_view kSrcNotRegular = TextBefore(QEN_TEXT_SRC_NOT_REGULAR);
constexpr std::string_view kSrcNotRegularEnd = TextAfterPath(QEN_TEXT_SRC_NOT_REGULAR);
constexpr std::string_view kDstNotRegular = TextBefore(QEN_TEXT_DST_NOT_REGULAR);
constexpr std::string_view kDstNotRegularEnd = TextAfterPath(QEN_TEXT_DST_NOT_REGULAR);
constexpr std::string_view kUntold = TextBefore(QEN_TEXT_UNTOLD);
constexpr std::string_view kRefused = QEN_TEXT_REFUSED;
constexpr std::string_view kInterrupted = TextBefore(QEN_TEXT_INTERRUPTED);
// An empty prefix would make StartsWith true for every line, and CopyLineOf would then stop at
// that case.
static_assert(!kErrno.empty() && !kNoFreeSpace.empty() && !kSrcUnopened.empty() &&
                  !kDstUnopened.empty() && !kUntold.empty() && !kInterrupted.empty(),
              "each text the tool reads begins with words of its own");
static_assert(kSrcUnopened != kDstUnopened && kSrcNotRegular != kDstNotRegular,
              "the two sides of a copy are told apart by the text before the path");

bool StartsWith(const std::string& line, std::string_view prefix) {
  return line.compare(0, prefix.size(), prefix.data(), prefix.size()) == 0;
}

bool EndsWith(const std::string& line, std::string_view end) {
  // The length test comes first, as the subtraction below would wrap around for a line shorter
  // than `end`.
  return line.size() >= end.size() &&
         line.compare(line.size() - end.size(), end.size(), end.data(), end.size()) == 0;
}

}  // namespace

bool ErrnoInLine(const std::string& line, int* err) {
  for (std::string_view marker : {kErrno, kNoFreeSpace}) {
    // The last occurrence counts, so the same words earlier in the line, in a path say, are passed
    // over.
    size_t at = line.rfind(marker.data(), std::string::npos, marker.size());
    if (at == std::string::npos) continue;
    const char* digits = line.c_str() + at + marker.size();
    char* end = nullptr;
    long value = strtol(digits, &end, 10);
    // No digits, zero or a value of 4096 and up moves on to the next marker; `*err` is written
    // only on success, and the range makes the cast to int lossless.
    if (end != digits && value > 0 && value < 4096) {
      *err = static_cast<int>(value);
      return true;
    }
  }
  return false;
}

CopyLine CopyLineOf(const std::string& line) {
  if (StartsWith(line, kSrcUnopened)) return CopyLine::kSrcUnopened;
  if (StartsWith(line, kDstUnopened)) return CopyLine::kDstUnopened;
  if (StartsWith(line, kSrcNotRegular) && EndsWith(line, kSrcNotRegularEnd)) {
    return CopyLine::kSrcNotRegular;
  }
  if (StartsWith(line, kDstNotRegular) && EndsWith(line, kDstNotRegularEnd)) {
    return CopyLine::kDstNotRegular;
  }
  // The refusals with a narrower match come before kRefused, which would otherwise take any of
  // them that begins with its text.
  if (StartsWith(line, kUntold)) return CopyLine::kUntold;
  // The one refusal left names two paths: that they are one file.
  if (StartsWith(line, kRefused)) return CopyLine::kRefused;
  if (StartsWith(line, kInterrupted)) return CopyLine::kInterrupted;
  return CopyLine::kOther;
}

}  // namespace qen_tool
