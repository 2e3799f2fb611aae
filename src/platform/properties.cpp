// Property reads. A device asks the property service. A host has none: there the values come
// from the build.prop-style file named by $QEN_PROPERTIES (one key=value a line; '#' lines and
// empty lines ignored; the value is everything after the first '=' to the end of the line,
// untrimmed; the last line of a key wins), read afresh on every call. On a device a platform
// build asks through libcutils; an NDK build, which has no libcutils, asks the C library.
#include "platform/properties.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef __ANDROID__
#if __has_include(<cutils/properties.h>)
#include <cutils/properties.h>
#define QEN_HAVE_LIBCUTILS 1
#else
#include <sys/system_properties.h>
#endif
#endif

namespace qen {
namespace {

// Not needed where libcutils stores the value.
[[maybe_unused]] int StoreValue(char* value, const char* text, size_t length) {
  if (length > kPropertyValueMax - 1) length = kPropertyValueMax - 1;
  memcpy(value, text, length);
  value[length] = '\0';
  return static_cast<int>(length);
}

#ifndef __ANDROID__
// Looks `key` up in the stand-in file; true with the last value found (possibly empty).
bool ReadHostProperty(const char* key, char* value) {
  const char* file_name = getenv("QEN_PROPERTIES");
  if (file_name == nullptr || file_name[0] == '\0') return false;
  FILE* file = fopen(file_name, "re");
  if (file == nullptr) return false;
  const size_t key_length = strlen(key);
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  bool found = false;
  while ((length = getline(&line, &capacity, file)) >= 0) {
    if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    if (length == 0 || line[0] == '#') continue;
    if (static_cast<size_t>(length) <= key_length || line[key_length] != '=' ||
        memcmp(line, key, key_length) != 0) {
      continue;
    }
    StoreValue(value, line + key_length + 1, static_cast<size_t>(length) - key_length - 1);
    found = true;
  }
  free(line);
  fclose(file);
  return found;
}
#endif

}  // namespace

int PropertyGet(const char* key, char* value, const char* default_value) {
#if defined(__ANDROID__) && defined(QEN_HAVE_LIBCUTILS)
  return property_get(key, value, default_value);
#elif defined(__ANDROID__)
  // What property_get does: the default for a property that is not set or is empty.
  const int length = __system_property_get(key, value);
  if (length > 0) return length;
  return StoreValue(value, default_value, strlen(default_value));
#else
  if (ReadHostProperty(key, value) && value[0] != '\0') return static_cast<int>(strlen(value));
  return StoreValue(value, default_value, strlen(default_value));
#endif
}

}  // namespace qen
