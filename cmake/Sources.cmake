# The library's source files, sorted, one a line, paths from the top of the tree. Nothing is
# globbed: a file is built once it is named here. Android.bp's srcs lists the same files for the
# platform's build.

# The library (libQen_utils.so; the tests link the same objects statically).
set(QEN_SOURCES
  src/clock/clock.cpp
  src/commandq/command_queue.cpp
  src/files/copy.cpp
  src/files/dir_walk.cpp
  src/files/directories.cpp
  src/files/file_identity.cpp
  src/files/fs_kind.cpp
  src/files/hidden_name.cpp
  src/files/mirror.cpp
  src/files/move.cpp
  src/files/remove.cpp
  src/files/same_file.cpp
  src/memtrace/memtrace.cpp
  src/platform/log.cpp
  src/platform/properties.cpp
  src/registry/fd_registry.cpp
  src/registry/hash.cpp
)
