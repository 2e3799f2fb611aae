/*
 * Puts a shell script named mv in a scratch folder and that folder at the head of PATH, so a
 * search for mv finds the script. The script appends what it was started with to log files in the
 * same folder and then becomes the real program. Calls() parses the argument log back into lists,
 * and the destructor puts the saved PATH value back.
 */
#include "support/recording_mv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qen_test {
namespace {

std::string FindOnPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace

RecordingMv::RecordingMv(double sleep_seconds) {
  // This search must come before PATH changes, or it would find the script itself, which would
  // then run itself without end.
  const std::string real = FindOnPath("mv");
  EXPECT_FALSE(real.empty());
  const std::string script = dir_ / "mv";
  // Logging comes before the sleep, so the records are there while a call still sleeps. The final
  // exec keeps the process id, so the caller gets the real program's exit status.
  WriteFile(
      script,
      "#!/bin/sh\n"
      "log=" +
          dir_.path() +
          "\n"
          "printf '%s\\0' \"$#\" \"$@\" >> \"$log/args\"\n"
          "for f in /proc/$$/fd/*; do readlink \"$f\"; done >> \"$log/fds\"\n"
          "while read -r line; do case $line in SigBlk:*|SigIgn:*) echo \"$line\";; esac; "
          "done < /proc/$$/status >> \"$log/signals\"\n" +
          (sleep_seconds > 0 ? "sleep " + std::to_string(sleep_seconds) + "\n" : std::string()) +
          "exec " + real + " \"$@\"\n");
  EXPECT_EQ(0, chmod(script.c_str(), 0755));
  const char* old = getenv("PATH");
  old_path_ = old != nullptr ? old : "";
  setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
}

RecordingMv::~RecordingMv() { setenv("PATH", old_path_.c_str(), 1); }

std::vector<std::vector<std::string>> RecordingMv::Calls() const {
  const std::string raw = ReadFile(dir_ / "args");
  std::vector<std::string> items;
  size_t start = 0;
  while (start < raw.size() && raw != "<missing>") {
    const size_t end = raw.find('\0', start);
    if (end == std::string::npos) break;
    items.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::vector<std::string>> calls;
  for (size_t i = 0; i < items.size();) {
    // A record is a count and that many words, each ended by a NUL, which no argument can contain:
    // 2, a, b gives one call of two arguments and moves i by 3.
    const size_t n = strtoul(items[i].c_str(), nullptr, 10);
    calls.emplace_back(items.begin() + static_cast<long>(i) + 1,
                       items.begin() + static_cast<long>(i + 1 + n));
    i += 1 + n;
  }
  return calls;
}

}  // namespace qen_test
