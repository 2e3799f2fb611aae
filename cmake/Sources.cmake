# Every list of source files in the CMake build, each sorted, one entry a line. Nothing is
# globbed: a file is built once it is named here. File paths are from the top of the tree; a
# group is the part of its file's name before _test.cpp, _bench.cpp or _fuzzer.cpp.
#
# The library's files are listed a second time, for the platform's build, in Android.bp's srcs.
# The test BuildLists.CMakeAndAndroidBpAgree (cmake/CheckBuildLists.cmake; CI's "lists" stage)
# fails when the two differ, when a .cpp file under src/, tests/, bench/, fuzz/ or tools/qen/
# is in no list, and when a listed file does not exist.

# The library (libQen_utils.so; the tests link the same objects statically).
set(QEN_SOURCES
  src/clock/clock.cpp
  src/commandq/command_queue.cpp
  src/files/batch_finisher.cpp
  src/files/copy.cpp
  src/files/copy_stat.cpp
  src/files/dir_list.cpp
  src/files/dir_walk.cpp
  src/files/file_identity.cpp
  src/files/file_size.cpp
  src/files/fs_kind.cpp
  src/files/hand_over.cpp
  src/files/hidden_name.cpp
  src/files/make_dir.cpp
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

# The qen command-line tool.
set(QEN_TOOL_SOURCES
  tools/qen/demo.cpp
  tools/qen/demo_narration.cpp
  tools/qen/dry_run.cpp
  tools/qen/file_commands.cpp
  tools/qen/file_probes.cpp
  tools/qen/main.cpp
  tools/qen/merge_choice.cpp
  tools/qen/messages.cpp
  tools/qen/move_count.cpp
  tools/qen/signals.cpp
  tools/qen/terminal.cpp
  tools/qen/text_commands.cpp
  tools/qen/transfer_commands.cpp
  tools/qen/tree_walk.cpp
)

# The test fixtures, one static library that every test program links.
set(QEN_TEST_SUPPORT_SOURCES
  tests/support/child.cpp
  tests/support/flush_hook.cpp
  tests/support/kernel_copy_hook.cpp
  tests/support/kill_tree.cpp
  tests/support/log_capture.cpp
  tests/support/log_search.cpp
  tests/support/power_cut_fs.cpp
  tests/support/power_cut_replay.cpp
  tests/support/qen_run.cpp
  tests/support/recording_mv.cpp
  tests/support/small_stack.cpp
  tests/support/temp_dir.cpp
  tests/support/tree_snapshot.cpp
  tests/support/volumes.cpp
  tests/support/yield_hook.cpp
)

# One test program per behaviour group: tests/<group>_test.cpp.
set(QEN_TEST_GROUPS
  batch_finisher
  clock
  command_queue
  copy
  copy_stat
  deep_tree
  delete_dir
  delete_file
  destination_race
  device_build
  dir_read
  dir_within
  fd_registry
  file_size
  frame
  fs_kind
  hash
  hidden_name
  make_dir
  memtrace
  mirror
  move_choice
  move_destination
  move_flush
  move_hand_off
  move_kill
  move_merge
  move_over_time
  null_path
  power_cut
  qen_cp
  qen_mv
  qen_tool
  qen_tool_units
  views
)

# One benchmark program per group: bench/<group>_bench.cpp.
set(QEN_BENCH_GROUPS
  chain_removal
  command_queue
  fd_registry
  hash
  move_mirror
  remove_copy
)

# One libFuzzer target per group: fuzz/<group>_fuzzer.cpp, seeds in fuzz/corpus/<group>/.
set(QEN_FUZZ_GROUPS
  fd_registry
  hash
  make_dir
  path
)
