// Scratch directories and small trees for tests, under the build tree ($QEN_TEST_TMPDIR).
#pragma once

#include <sys/types.h>

#include <string>

namespace qen_test {

// A fresh, empty directory, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rest) const { return path_ + "/" + rest; }

 private:
  std::string path_;
};

// Builds entries below `root` from a compact description, one entry a line:
//   "dir/"            a directory (parents are made as needed)
//   "file=content"    a regular file holding `content` ("file" alone: an empty file)
//   "link->target"    a symbolic link to `target`
//   "fifo|"           a FIFO
void MakeTree(const std::string& root, const std::string& description);

// Test data: `size` bytes of a pattern that repeats only after long runs (Pattern), or
// pseudo-random bytes (Bytes); the same for the same `seed`.
std::string Pattern(size_t size, unsigned seed = 1);
std::string Bytes(size_t size, unsigned seed);

// Writes `content` to `path` (created or truncated); aborts the test on failure.
void WriteFile(const std::string& path, const std::string& content);
// Makes `path` a file of `size` bytes that holds no data blocks (one hole: it reads as zeroes, is
// made at once and takes no room); aborts the test on failure.
void WriteSparseFile(const std::string& path, off_t size);
// The whole content of `path`, or "<missing>" when it cannot be read.
std::string ReadFile(const std::string& path);
// The rest of what descriptor `fd` reads; closes it.
std::string ReadAll(int fd);
bool Exists(const std::string& path);  // lstat succeeds
bool IsDir(const std::string& path);   // lstat: a directory, not a link to one

// Removes `path` and everything below it, by descriptor, never following a link. Used by the
// fixtures to clean up; independent of the library under test.
void RemoveAll(const std::string& path);

// The scratch root for all tests: $QEN_TEST_TMPDIR, else a directory below /tmp (on a device,
// /data/local/tmp).
std::string ScratchRoot();

}  // namespace qen_test
