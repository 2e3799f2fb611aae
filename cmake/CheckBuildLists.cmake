# Checks that CMake and Android.bp build the same things, and that every source file of the tree
# is built: cmake/check_build_lists.py does it (and says what it compares); this runs it with
# Python 3 (scripts/setup.sh installs python3), from the test BuildLists.CMakeAndAndroidBpAgree
# and from CI's lists stage.
#
#   cmake -DLISTS=<build>/build-lists.cmake [-DANDROID_BP=FILE] [-DTEST_MAPPING=FILE]
#         -P cmake/CheckBuildLists.cmake
#
# LISTS is what the configured build compiles with (written by cmake/BuildLists.cmake);
# ANDROID_BP and TEST_MAPPING name other files to read instead of the tree's (the check's tests).
cmake_minimum_required(VERSION 3.18)
if(NOT LISTS OR NOT EXISTS "${LISTS}")
  message(FATAL_ERROR "build lists: run as cmake -DLISTS=<build>/build-lists.cmake "
                      "-P ${CMAKE_CURRENT_LIST_FILE} (configuring the build writes that file)")
endif()
get_filename_component(source_dir "${CMAKE_CURRENT_LIST_DIR}" DIRECTORY)
if(NOT ANDROID_BP)
  set(ANDROID_BP "${source_dir}/Android.bp")
endif()
if(NOT TEST_MAPPING)
  set(TEST_MAPPING "${source_dir}/TEST_MAPPING")
endif()
find_program(PYTHON3 python3)
if(NOT PYTHON3)
  message(FATAL_ERROR "build lists: the check needs python3 (scripts/setup.sh installs it)")
endif()
execute_process(COMMAND "${PYTHON3}" "${CMAKE_CURRENT_LIST_DIR}/check_build_lists.py" "${LISTS}"
                        "${ANDROID_BP}" "${TEST_MAPPING}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "build lists: the lists differ (above); `cmake --build BUILD --target "
                      "update_android_bp` writes Android.bp's file lists and TEST_MAPPING from "
                      "cmake/Sources.cmake")
endif()
