// The path join (qen::JoinPath) and the hidden-name transform (add_tempdir_toEnd) against plain
// reference versions of their rules. The input is a base path, a NUL, and a name; the hidden
// name is made of the base, in a block of exactly its length plus two bytes (terminator and the
// one spare byte), so that AddressSanitizer reports any write beyond it.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "Qen_utils.h"
#include "files/dir_walk.h"
#include "platform/buffers.h"

namespace {

constexpr size_t kPathMax = 4096;

[[noreturn]] void Fail(const char* what, const std::string& input) {
  fprintf(stderr, "path fuzzer: %s (input of %zu bytes)\n", what, input.size());
  abort();
}

// The last component starts after the last '/' that is followed by another character (a final
// '/' does not count); a '.' goes in front of it.
std::string ReferenceHidden(const std::string& path) {
  size_t start = 0;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (path[i] == '/') start = i + 1;
  }
  return path.substr(0, start) + "." + path.substr(start);
}

void CheckHidden(const std::string& path) {
  const size_t length = path.size();
  char* block = static_cast<char*>(malloc(length + 2));
  if (block == nullptr) return;
  memcpy(block, path.c_str(), length + 1);
  block[length + 1] = 'Z';  // the spare byte: its old content must not matter
  add_tempdir_toEnd(block);
  const std::string expected = ReferenceHidden(path);
  if (memcmp(block, expected.c_str(), length + 2) != 0) Fail("hidden name differs", path);
  free(block);
}

// "%s%s" when the name starts with '/' or the base ends in '/', else "%s/%s"; the result cut to
// 4,096 characters; true only when nothing was cut and the path is shorter than the platform's
// limit of 4,096 characters.
void CheckJoin(const std::string& base, const std::string& name) {
  const bool direct = (!name.empty() && name[0] == '/') || (!base.empty() && base.back() == '/');
  const std::string joined = direct ? base + name : base + "/" + name;
  const std::string expected = joined.substr(0, kPathMax);
  qen::PathBuffer out;
  if (!out) return;
  memset(out.get(), 'Q', out.size());
  const bool ok = qen::JoinPath(out, base.c_str(), name.c_str());
  if (ok != (joined.size() < kPathMax)) Fail("join result differs", base + '\0' + name);
  if (strnlen(out.get(), out.size()) != expected.size() ||
      memcmp(out.get(), expected.c_str(), expected.size() + 1) != 0) {
    Fail("joined path differs", base + '\0' + name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  add_tempdir_toEnd(nullptr);  // does nothing
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const size_t base_length = strnlen(text, size);
  const std::string base(text, base_length);
  std::string name;
  if (base_length < size) {
    const char* rest = text + base_length + 1;
    name.assign(rest, strnlen(rest, size - base_length - 1));
  }
  CheckHidden(base);
  CheckHidden(name);
  CheckJoin(base, name);
  return 0;
}
