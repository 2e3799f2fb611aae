// How the tool reads the library's lines back: the error number a line ends with, and which of
// the copy's lines a line is. Both read the library's own spelling of those lines
// (files/log_texts.h), so that a text changed there is followed here.
#pragma once

#include <string>
#include <string_view>

namespace qen_tool {

// The text of one of the library's formats before its first conversion, and after its one path
// ("%s"): what a reader knows a line by.
constexpr std::string_view TextBefore(std::string_view format) {
  return format.substr(0, format.find('%'));
}
constexpr std::string_view TextAfterPath(std::string_view format) {
  return format.substr(format.find("%s") + 2);
}

// The error number a line of the library's carries ("..., errno = 2", "fail to get freesapce =
// 2"): true, with it in `*err`, when the line has one between 1 and 4095.
bool ErrnoInLine(const std::string& line, int* err);

// Which of the copy's lines tells why it failed.
enum class CopyLine {
  kOther,          // none of the copy's failures
  kSrcUnopened,    // the source did not open
  kDstUnopened,    // the destination did not open
  kSrcNotRegular,  // refused: the source is no regular file
  kDstNotRegular,  // refused: the destination is no regular file
  kUntold,         // refused: the two could not be told apart
  kRefused,        // refused otherwise: the two are one file
  kInterrupted,    // reading or writing stopped before the end
};
CopyLine CopyLineOf(const std::string& line);

}  // namespace qen_tool
