// The library's log lines as the tests expect them, spelt once: each function gives the exact
// message text (typos, spacing and trailing newlines included) for the values it is given.
// Read them with LogCapture (support/log_capture.h).
#pragma once

#include <string.h>

#include <string>
#include <vector>

namespace qen_test {

using LogLines = std::vector<std::string>;

inline void Append(LogLines& to, const LogLines& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// --- the copy ------------------------------------------------------------------------------

inline constexpr char kCopyCancelled[] = "Copy Cancelled";
inline constexpr char kCancelDeleted[] = "Copy cancel : Deleting dst file success";

// The time carry-over that ends every copy.
inline std::string Prop(const std::string& path) { return "tring to change prop = " + path; }
// Prop for the destination and, for a /storage/ destination, for its raw path too.
inline LogLines PropLines(const std::string& dst) {
  LogLines lines{Prop(dst)};
  if (dst.compare(0, strlen("/storage/"), "/storage/") == 0) {
    lines.push_back(Prop("/mnt/media_rw/" + dst.substr(strlen("/storage/"))));
  }
  return lines;
}
// The carry-over's failures: the source's times not read, the destination's not set.
inline std::string GetstatFailed(int error) { return "getstat failed = " + std::to_string(error); }
inline constexpr char kUtimensatFailedPrefix[] = "utimensat failed";
inline std::string UtimensatFailed(int error) {
  return std::string(kUtimensatFailedPrefix) + " = " + std::to_string(error);
}
inline std::string SizeZero(const std::string& path) { return "file size 0, " + path; }
// `end` is "src" or "dst".
inline constexpr char kUnableToOpenPrefix[] = "unable to open";
inline std::string UnableToOpen(const std::string& end, const std::string& path, int error) {
  return std::string(kUnableToOpenPrefix) + " " + end + " = " + path +
         ", errno = " + std::to_string(error);
}
inline std::string NotRegular(const std::string& end, const std::string& path) {
  return "Copy refused : " + end + " = " + path + " is not a regular file";
}
inline std::string Refused(const std::string& src, const std::string& dst) {
  return "Copy refused : src = " + src + " and dst = " + dst + " are the same file";
}
// Refused, then the carry-over's lines for `dst`.
inline LogLines RefusedLines(const std::string& src, const std::string& dst) {
  LogLines lines{Refused(src, dst)};
  Append(lines, PropLines(dst));
  return lines;
}
inline std::string Untellable(const std::string& src, const std::string& dst, int error) {
  return "Copy refused : unable to tell src = " + src + " from dst = " + dst +
         ", errno = " + std::to_string(error);
}
inline std::string Interrupted(unsigned long long act, unsigned long long tot) {
  return "Copy interrupted act = " + std::to_string(act) + ", tot = " + std::to_string(tot);
}
inline std::string CancelRm(const std::string& dst) { return "Copy cancel : rm " + dst; }

// --- removal -------------------------------------------------------------------------------

// Every line of a file's removal begins so.
inline constexpr char kDeleteFilePrefix[] = "DeleteFile";
inline constexpr char kRemoveFail[] = "DeleteFile : remove File Fail\n";

// The emptying of one file, with its result; the path follows the prefix.
inline constexpr char kEmptiedPrefix[] = "DeleteFile : szFilePath = ";
inline std::string Emptied(const std::string& path, int result) {
  return std::string(kEmptiedPrefix) + path + " ret = " + std::to_string(result);
}
// One file removed as a step of a directory's removal.
inline LogLines FileLines(const std::string& path, int emptied, bool removed) {
  LogLines lines = {Emptied(path, emptied)};
  if (!removed) lines.push_back(kRemoveFail);
  lines.push_back(std::string("DeleteDirX: DeleteDirX result = [") + (removed ? "0" : "255") +
                  "]\n");
  return lines;
}
inline LogLines NoDir(const std::string& path) {
  return {"DeleteDirX: Directory does not exist", "DeleteDirX: No Eixst Dir! [" + path + "]\n"};
}
// A level below the top entered, and begun.
inline std::string Call(const std::string& path) {
  return "DeleteDirX : DeleteDirX call[" + path + "] \n";
}
inline constexpr char kBeginPrefix[] = "DeleteDirX: szDirName [";  // cut long lines keep it
inline std::string Begin(const std::string& path) { return kBeginPrefix + path + "]\n"; }
// A directory's own removal at the end of its level.
inline LogLines End(const std::string& path, bool removed) {
  LogLines lines = {"DeleteDirX : remove Dir[" + path + "] \n"};
  if (removed) {
    lines.push_back("DeleteDirX : rmdir success. return TRUE");
  } else {
    lines.push_back("DeleteDirX : rmdir  Failed. return FALSE");
    lines.push_back("DeleteDirX : rmdir[" + path + "] Fail. return FALSE");
  }
  return lines;
}

// --- the move ------------------------------------------------------------------------------

// A source kept because it is no longer the file that was copied.
inline std::string KeptSource(const std::string& path) {
  return "Move : src = " + path + " changed since it was copied, kept";
}
// A copy whose flush failed, or that is no longer the file written: its source stays.
inline std::string Unflushed(const std::string& path, int error) {
  return "Copy : unable to flush dst = " + path + ", errno = " + std::to_string(error);
}

// --- free space ----------------------------------------------------------------------------

inline constexpr char kCheckingFreeSpace[] = "checking freespace";
inline std::string FreeSpaceDone(unsigned long long bytes) {
  return "checking freespace don = " + std::to_string(bytes);
}
// A failed measure: the caller's `bytes` are kept and reported as they were.
inline LogLines FreeSpaceFailed(int error, unsigned long long bytes) {
  return {kCheckingFreeSpace, "fail to get freesapce = " + std::to_string(error),
          FreeSpaceDone(bytes)};
}

// --- the mirror ----------------------------------------------------------------------------

inline std::string NotAbleToOpen(const std::string& path) { return "not able to open : " + path; }
inline std::string IgnoreFolder(const std::string& name) { return "ignore folder = " + name; }
inline std::string IncludeHiddenFolder(const std::string& name) {
  return "include hidden folder also = " + name;
}

// --- the descriptor registry -------------------------------------------------------------

// A path registered whose hash an earlier node's path already has, one line per earlier node.
inline std::string Duplicate(const std::string& earlier, const std::string& path) {
  return "Duplicate  = " + earlier + ", path = " + path;
}

// --- the command queue ---------------------------------------------------------------------

inline constexpr char kQueueFull[] = "Q full .. waiting";
inline constexpr char kQueueEmpty[] = "Q empty .. waiting";

// --- the allocation trace ------------------------------------------------------------------

inline constexpr char kNoLeak[] = "***** NO MEMORY LEAK ************************";
inline constexpr char kEmptyListFree[] =
    "*** Double free file name line (gpFenkOsclMemTrace == NULL)*********";
inline std::string DoubleFree(const std::string& file, int line) {
  return "*** Double free file name " + file + " line " + std::to_string(line) + "*********";
}
inline std::string Leak(const std::string& name, int line, int size) {
  return "***** MEMORY LEAK fn Name " + name + " Line number " + std::to_string(line) + " size " +
         std::to_string(size);
}
inline std::string Total(int total) {
  return "***** Total Mem Allocated = " + std::to_string(total);
}

}  // namespace qen_test
