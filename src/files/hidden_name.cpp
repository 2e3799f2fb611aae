// The hidden-name transform: a '.' put in front of a path's last component, in place.
#include <string.h>

#include "Qen_utils.h"

void add_tempdir_toEnd(char* path) {
  if (path == nullptr) return;
  // The last component starts after the last '/' that something other than the terminator
  // follows; a final '/' stays behind the component.
  size_t start = 0;
  size_t length = 0;
  for (; path[length] != '\0'; ++length) {
    if (path[length] == '/' && path[length + 1] != '\0') start = length + 1;
  }
  // The caller gives one spare byte after the terminator; the terminator moves into it.
  memmove(path + start + 1, path + start, length - start + 1);
  path[start] = '.';
}
