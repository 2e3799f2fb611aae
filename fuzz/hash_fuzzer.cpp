// elfhash and hash against a plain reference written from their definitions: the PJW hash in
// 64-bit arithmetic masked to 32 bits, and the four-step finaliser with its rotations built from
// a doubled word. The input is split at NUL bytes; every piece is hashed.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "Qen_utils.h"

namespace {

constexpr uint64_t kWord = 0xFFFFFFFFu;

uint32_t ReferenceElf(const std::string& s) {
  uint64_t h = 0;
  for (const char ch : s) {
    h = ((h << 4) + static_cast<unsigned char>(ch)) & kWord;
    const uint64_t top = h & 0xF0000000u;
    h ^= top >> 24;
    h &= ~top & kWord;
  }
  return static_cast<uint32_t>(h);
}

uint64_t RotateRight(uint64_t x, unsigned n) { return ((x | (x << 32)) >> n) & kWord; }

uint32_t ReferenceHash(const std::string& s) {
  uint64_t h = ReferenceElf(s);
  h = (h + (~(h << 9) & kWord)) & kWord;
  h ^= RotateRight(h, 14);
  h = (h + ((h << 4) & kWord)) & kWord;
  h ^= RotateRight(h, 10);
  return static_cast<uint32_t>(h);
}

[[noreturn]] void Fail(const char* what, const std::string& s) {
  fprintf(stderr, "hash fuzzer: %s for a string of %zu bytes\n", what, s.size());
  abort();
}

void Check(const std::string& s) {
  const uint32_t elf = elfhash(s.c_str());
  if (elf != ReferenceElf(s)) Fail("elfhash differs", s);
  if ((elf & 0xF0000000u) != 0) Fail("elfhash has a top bit set", s);
  if (hash(s.c_str()) != ReferenceHash(s)) Fail("hash differs", s);
}

}  // namespace

// The reference must agree with the published values before it judges the library.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  struct Known {
    const char* text;
    uint32_t elf;
    uint32_t hash;
  };
  static const Known kKnown[] = {
      {"", 0x00000000u, 0x00000000u},                            // both map 0 to 0
      {"a", 0x00000061u, 0xB953496Au},                           // one byte
      {"abc", 0x00006783u, 0x612748ABu},                         // no fold yet
      {"abcdefghijklmnopqrstuvwxyz", 0x08D1E00Au, 0xE3D3C359u},  // folds repeatedly
      {"\xE9", 0x000000E9u, 0x0E186CA8u},                        // unsigned byte
  };

  for (const Known& k : kKnown) {
    if (ReferenceElf(k.text) != k.elf || ReferenceHash(k.text) != k.hash) {
      Fail("the reference disagrees with a known value", k.text);
    }
    Check(k.text);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  size_t at = 0;
  do {
    const size_t length = strnlen(text + at, size - at);
    Check(std::string(text + at, length));
    at += length + 1;
  } while (at < size);
  return 0;
}
