// Heap buffers with an owner (HeapBuffer, PathBuffer for a path the library builds, HeapArray
// for a fixed number of objects of one type), and the platform's path limit that such a path
// keeps to.
#pragma once

#include <stddef.h>
#include <stdlib.h>

#include <new>
#include <type_traits>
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

// `N` objects of type `T` in one zero-filled heap block, each made in place (a type with nothing
// to construct is left as the zeroes); empty (get() == nullptr) when the heap refused.
template <typename T, size_t N>
class HeapArray {
 public:
  HeapArray() : data_(static_cast<T*>(calloc(N, sizeof(T)))) {
    if constexpr (!std::is_trivially_default_constructible<T>::value) {
      if (data_ != nullptr) {
        for (size_t i = 0; i < N; ++i) ::new (static_cast<void*>(data_ + i)) T;
      }
    }
  }
  HeapArray(HeapArray&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
  HeapArray& operator=(HeapArray&& other) noexcept {
    if (this != &other) {
      Destroy();
      data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
  }
  HeapArray(const HeapArray&) = delete;
  HeapArray& operator=(const HeapArray&) = delete;
  ~HeapArray() { Destroy(); }

  static constexpr size_t size() { return N; }
  T* get() { return data_; }
  const T* get() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  void Destroy() {
    if constexpr (!std::is_trivially_destructible<T>::value) {
      if (data_ != nullptr) {
        for (size_t i = 0; i < N; ++i) data_[i].~T();
      }
    }
    free(data_);
  }

  T* data_;
};

// The platform's path limit: a path of QEN_PATH_MAX characters or more is refused
// (ENAMETOOLONG), however its components are reached, so it names nothing an operation may touch.
inline bool PathFits(size_t length) { return length < QEN_PATH_MAX; }

// A path the library builds: QEN_PATH_MAX characters and the terminator.
using PathBuffer = HeapBuffer<QEN_PATH_MAX + 1>;

}  // namespace qen
