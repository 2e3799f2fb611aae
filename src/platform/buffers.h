// Heap buffers with an owner (HeapBuffer, PathBuffer for a path the library builds), and the
// platform's path limit that such a path keeps to.
#pragma once

#include <stddef.h>
#include <stdlib.h>

#include <utility>

#include "Qen_utils.h"

namespace qen {

// A zero-filled heap block of `Size` bytes; empty (get() == nullptr) when the heap refused.
template <size_t Size>
class HeapBuffer {
 public:
  HeapBuffer() : data_(static_cast<char*>(calloc(1, Size))) {}
  HeapBuffer(HeapBuffer&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
  HeapBuffer& operator=(HeapBuffer&& other) noexcept {
    if (this != &other) {
      free(data_);
      data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
  }
  HeapBuffer(const HeapBuffer&) = delete;
  HeapBuffer& operator=(const HeapBuffer&) = delete;
  ~HeapBuffer() { free(data_); }

  static constexpr size_t size() { return Size; }
  char* get() { return data_; }
  const char* get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  char* data_;
};

// The platform's path limit: a path of QEN_PATH_MAX characters or more is refused
// (ENAMETOOLONG), however its components are reached, so it names nothing an operation may touch.
inline bool PathFits(size_t length) { return length < QEN_PATH_MAX; }

// A path the library builds: QEN_PATH_MAX characters and the terminator.
using PathBuffer = HeapBuffer<QEN_PATH_MAX + 1>;

}  // namespace qen
