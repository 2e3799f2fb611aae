// An `mv` put first on the search path that records how the library started it, for the tests of
// the move's hand-off of a missing folder to mv.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qen_test {

// An `mv` first on the search path that records each call (its arguments, the targets of the
// descriptors it was started with, its signal mask and ignored signals), optionally sleeps,
// then runs the system's mv with the same arguments. The shell reads its own status with
// builtins only: a forked grep may read it while the shell, forking, has every signal blocked.
class RecordingMv {
 public:
  explicit RecordingMv(double sleep_seconds = 0);
  ~RecordingMv();
  RecordingMv(const RecordingMv&) = delete;
  RecordingMv& operator=(const RecordingMv&) = delete;

  // Each call's arguments after argv[0].
  std::vector<std::vector<std::string>> Calls() const;
  std::string Descriptors() const { return ReadFile(dir_ / "fds"); }
  std::string Signals() const { return ReadFile(dir_ / "signals"); }

 private:
  TempDir dir_;
  std::string old_path_;
};

}  // namespace qen_test
