// The ELF (PJW) string hash and the finalised hash that names a path in the descriptor registry.
#include <stdint.h>

#include "Qen_utils.h"

namespace {

constexpr uint32_t RotateRight(uint32_t x, unsigned n) { return (x >> n) | (x << (32u - n)); }

}  // namespace

uint32_t elfhash(const char* str) {
  if (str == nullptr) return 0;
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(str); *p != 0; ++p) {
    h = (h << 4) + *p;
    const uint32_t g = h & 0xF0000000u;
    h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

uint32_t hash(const char* str) {
  uint32_t h = elfhash(str);
  h += ~(h << 9);
  h ^= RotateRight(h, 14);
  h += h << 4;
  h ^= RotateRight(h, 10);
  return h;
}
