# Every list of source files in the CMake build, each sorted, one entry a line. Nothing is
# globbed: a file is built once it is named here. File paths are from the top of the tree; a
# group is the part of its file's name before _test.cpp, _bench.cpp or _fuzzer.cpp.
#
# The library's, the tool's, the test support's and the device test groups' files are listed a
# second time, for the platform's build, in Android.bp (and the test modules in TEST_MAPPING).
# The test BuildLists.CMakeAndAndroidBpAgree (cmake/check_build_lists.py; CI's "lists" stage)
# fails when the two differ, saying what to add where, when a .cpp file under src/, tests/,
# bench/, fuzz/ or tools/qen/ is in no list, and when a listed file does not exist.

# The library (libQen_utils.so; the tests link the same objects statically).
set(QEN_SOURCES
  src/clock/clock.cpp
  src/commandq/command_queue.cpp
  src/files/batch_finisher.cpp
  src/files/copy.cpp
  src/files/copy_helper.cpp
  src/files/copy_stat.cpp
  src/files/dir_list.cpp
  src/files/dir_walk.cpp
  src/files/file_identity.cpp
  src/files/file_size.cpp
  src/files/fs_kind.cpp
  src/files/hand_off.cpp
  src/files/hidden_name.cpp
  src/files/make_dir.cpp
  src/files/mirror.cpp
  src/files/move.cpp
  src/files/own_unlinks.cpp
  src/files/remove.cpp
  src/files/remove_aside.cpp
  src/files/same_file.cpp
  src/files/source_lease.cpp
  src/files/source_watch.cpp
  src/memtrace/memtrace.cpp
  src/platform/log.cpp
  src/platform/properties.cpp
  src/platform/worker_thread.cpp
  src/registry/fd_registry.cpp
  src/registry/hash.cpp
)

# The qen command-line tool.
set(QEN_TOOL_SOURCES
  tools/qen/copy_failure.cpp
  tools/qen/cp_command.cpp
  tools/qen/demo.cpp
  tools/qen/demo_narration.cpp
  tools/qen/dry_run.cpp
  tools/qen/file_commands.cpp
  tools/qen/file_probes.cpp
  tools/qen/library_lines.cpp
  tools/qen/long_listing.cpp
  tools/qen/main.cpp
  tools/qen/merge_choice.cpp
  tools/qen/messages.cpp
  tools/qen/mirror_command.cpp
  tools/qen/move_count.cpp
  tools/qen/move_outcome.cpp
  tools/qen/move_watch.cpp
  tools/qen/mv_command.cpp
  tools/qen/removal_report.cpp
  tools/qen/signals.cpp
  tools/qen/terminal.cpp
  tools/qen/text_commands.cpp
  tools/qen/tree_walk.cpp
  tools/qen/usage.cpp
)

# The test fixtures, one static library that every test program links.
set(QEN_TEST_SUPPORT_SOURCES
  tests/support/child.cpp
  tests/support/flush_hook.cpp
  tests/support/kernel_copy_hook.cpp
  tests/support/kill_tree.cpp
  tests/support/log_capture.cpp
  tests/support/log_search.cpp
  tests/support/name_hooks.cpp
  tests/support/power_cut_fs.cpp
  tests/support/power_cut_replay.cpp
  tests/support/qen_run.cpp
  tests/support/scratch_volume.cpp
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
  copy_helper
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
  long_path
  make_dir
  memtrace
  mirror
  move_cancel
  move_choice
  move_cycle
  move_destination
  move_flush
  move_hand_off
  move_hand_off_cycle
  move_kill
  move_merge
  move_over_time
  move_source_check
  move_window
  null_path
  power_cut
  qen_cp
  qen_docs
  qen_ls
  qen_messages
  qen_mv
  qen_quiet
  qen_tool_commands
  qen_tool_demo
  qen_tool_errors
  qen_tool_interrupt
  qen_tool_terminal
  qen_tool_transfer
  qen_tool_units
  qen_tool_usage
  remove_aside
  source_watch
  views
)

# The groups that Android.bp leaves out of the device's suite, each for its reason; every other
# group is a cc_test there (libQen_utils_<group>_test) and in TEST_MAPPING.
set(QEN_HOST_ONLY_TEST_GROUPS
  copy                 # an exFAT volume made and mounted by exfatprogs and exfat-fuse
  copy_stat            # exFAT volumes laid out in /mnt/media_rw and /storage
  device_build         # reads the source tree and configures CMake's presets
  dir_read             # an ext4 image made by mkfs.ext4
  file_size            # an ext4 image made by mkfs.ext4
  frame                # the host's property stand-in ($QEN_PROPERTIES); a device has the real service
  fs_kind              # ext4 and exFAT images, bindfs and overlay views
  move_cycle           # ext4 images made by mkfs.ext4
  move_flush           # ext4 images made by mkfs.ext4
  move_hand_off_cycle  # ext4 images and exFAT volumes through exfat-fuse
  move_merge           # exFAT volumes laid out in /mnt/media_rw and /storage
  move_over_time       # ext4 images and bindfs views
  move_source_check    # ext4 and exFAT images and an overlay view
  move_window          # ext4 images made by mkfs.ext4
  power_cut            # its recording file system needs libfuse3, which Android.bp does not link
  qen_cp               # starts the build tree's qen
  qen_docs             # reads the source tree's README and qen(1), and starts the build tree's qen
  qen_ls               # starts the build tree's qen
  qen_messages         # starts the build tree's qen
  qen_mv               # starts the build tree's qen
  qen_quiet            # starts the build tree's qen
  qen_tool_commands    # starts the build tree's qen
  qen_tool_demo        # starts the build tree's qen
  qen_tool_errors      # starts the build tree's qen
  qen_tool_interrupt   # starts the build tree's qen
  qen_tool_terminal    # starts the build tree's qen
  qen_tool_transfer    # starts the build tree's qen
  qen_tool_usage       # starts the build tree's qen, its version read from CMakeCache.txt
  remove_aside         # exFAT volumes made by exfatprogs and mounted by exfat-fuse
  views                # ext4 and exFAT images, bindfs and overlay views
)

# One benchmark program per group: bench/<group>_bench.cpp.
set(QEN_BENCH_GROUPS
  chain_removal
  command_queue
  durable_limit
  fd_registry
  hash
  move_mirror
  remove_copy
  source_removal
)

# One libFuzzer target per group: fuzz/<group>_fuzzer.cpp, seeds in fuzz/corpus/<group>/.
set(QEN_FUZZ_GROUPS
  fd_registry
  hash
  make_dir
  path
)
