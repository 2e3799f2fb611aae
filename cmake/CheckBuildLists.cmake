# Checks that the library is built from the same files with the same flags by CMake and by
# Android.bp, that the tool and the test programs are built from the same files, and that every
# source file of the tree is built. It fails, naming each file or flag that only one side has,
# when the two builds differ in
#   the library's sources, its warning flags (-W...), its compile definitions (-D...), the other
#   flags (-fno-exceptions, -fno-rtti, visibility), the C++ standard, the version script or the
#   include folders (all of them, and the exported ones);
#   the tool's sources (QEN_TOOL_SOURCES) or its version, the test fixtures
#   (QEN_TEST_SUPPORT_SOURCES), or the test groups (a cc_test for each of QEN_TEST_GROUPS but
#   QEN_HOST_ONLY_TEST_GROUPS, each in TEST_MAPPING), saying what to add where;
# when a .cpp file under src/ is in neither build's list, or one under tests/, tests/support/,
# bench/, fuzz/ or tools/qen/ in no list of cmake/Sources.cmake (a file that is never built);
# when a listed file does not exist; and when a list is out of order or names a file twice.
#
#   cmake -DLISTS=<build>/build-lists.cmake [-DANDROID_BP=FILE] [-DTEST_MAPPING=FILE]
#         -P cmake/CheckBuildLists.cmake
#
# CMake's side is what the configured build compiles with (the targets' properties, written out
# by cmake/BuildLists.cmake); Android.bp is read as text, as Soong is not needed: its modules are
# lists of properties, and a property's value here is a string or a list of strings.
cmake_minimum_required(VERSION 3.18)
if(NOT LISTS OR NOT EXISTS "${LISTS}")
  message(FATAL_ERROR "build lists: run as cmake -DLISTS=<build>/build-lists.cmake "
                      "-P ${CMAKE_CURRENT_LIST_FILE} (configuring the build writes that file)")
endif()
include("${LISTS}")
get_filename_component(BINARY_DIR "${LISTS}" DIRECTORY)
# ANDROID_BP and TEST_MAPPING name other files to read instead of the tree's (the check's tests).
if(ANDROID_BP)
  set(BP "${ANDROID_BP}")
else()
  set(BP "${SOURCE_DIR}/Android.bp")
endif()
if(NOT TEST_MAPPING)
  set(TEST_MAPPING "${SOURCE_DIR}/TEST_MAPPING")
endif()
set(BP_MODULE libQen_utils)
set(BP_TOOL qen)
set(BP_TEST_DEFAULTS libQen_utils_test_defaults)
set(BP_TEST_SUPPORT libQen_utils_test_support)

# Flags that Android.bp may have while CMake's build does not, each under its condition. Keep
# this short: every other flag is on both sides.
#   -Werror          Android.bp always; CMake with QEN_WERROR=ON only (CI's builds), so that a
#                    developer's compiler that warns anew does not stop the build
#   -Wthread-safety  Android.bp always (Soong compiles with clang); CMake when the compiler is
#                    clang, as GCC has no such warning
function(android_only_is_fine flag out)
  set(fine FALSE)
  if(flag STREQUAL "-Werror" AND NOT WERROR)
    set(fine TRUE)
  elseif(flag STREQUAL "-Wthread-safety" AND NOT COMPILER_ID MATCHES "Clang")
    set(fine TRUE)
  endif()
  set(${out} ${fine} PARENT_SCOPE)
endfunction()
# Flags of CMake's build variants, not of the library: the sanitizer builds (QEN_SANITIZE) and
# the fuzz build's coverage counters (QEN_BUILD_FUZZERS). They are not compared.
set(CMAKE_VARIANT_FLAGS "^-fsanitize|^-fno-sanitize|^-fno-omit-frame-pointer$")

set(problems 0)
macro(problem)
  string(CONCAT _problem_text ${ARGN})
  message("build lists: ${_problem_text}")
  math(EXPR problems "${problems} + 1")
endmacro()

# --- Android.bp ------------------------------------------------------------
# Sets bp_<property> for each property of the module named BP_MODULE (bp_line_<property>
# holds its line), bp_found, and bp_nested (the blocks inside the module, which are not read).
# Every module is also kept by its number n (1, 2, ... in the file's order, module_count of
# them): module_<n>_type, module_<n>_line and module_<n>_<property>, module_<n>_line_<property>.
# Square brackets become < > first: CMake's lists treat them specially.
file(READ "${BP}" text)
string(REPLACE "[" "<" text "${text}")
string(REPLACE "]" ">" text "${text}")
string(REPLACE ";" "," text "${text}")
string(REPLACE "\n" ";" lines "${text}")
set(string_regex "\"([^\"\\\\]|\\\\.)*\"")
function(take_strings line property)
  set(values ${m_${property}})
  string(REGEX MATCHALL "${string_regex}" items "${line}")
  foreach(item IN LISTS items)
    string(REGEX REPLACE "^\"(.*)\"$" "\\1" item "${item}")
    string(REPLACE "\\\"" "\"" item "${item}")
    string(REPLACE "\\\\" "\\" item "${item}")
    list(APPEND values "${item}")
  endforeach()
  set(m_${property} "${values}" PARENT_SCOPE)
endfunction()
set(bp_found FALSE)
set(module_count 0)
set(depth 0)
set(in_list "")
set(line_number 0)
set(m_properties "")
foreach(line IN LISTS lines)
  math(EXPR line_number "${line_number} + 1")
  string(REGEX REPLACE "(^|[ \t])//.*$" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  if(in_list)
    take_strings("${line}" ${in_list})
    if(line MATCHES ">")
      set(in_list "")
    endif()
  elseif(depth EQUAL 0)
    if(line MATCHES "^([a-z_]+) *{$")
      set(module_type ${CMAKE_MATCH_1})
      set(module_line ${line_number})
      set(depth 1)
      foreach(p IN LISTS m_properties)
        unset(m_${p})
      endforeach()
      set(m_properties "")
      set(m_nested "")
    endif()
  elseif(depth EQUAL 1)
    if(line MATCHES "^},?$")
      set(depth 0)
      math(EXPR module_count "${module_count} + 1")
      set(module_${module_count}_type ${module_type})
      set(module_${module_count}_line ${module_line})
      set(module_${module_count}_name "")
      foreach(p IN LISTS m_properties)
        set(module_${module_count}_${p} "${m_${p}}")
        set(module_${module_count}_line_${p} "${m_line_${p}}")
      endforeach()
      if(m_name STREQUAL BP_MODULE)
        set(bp_found TRUE)
        foreach(p IN LISTS m_properties)
          set(bp_${p} "${m_${p}}")
          set(bp_line_${p} "${m_line_${p}}")
        endforeach()
        set(bp_nested "${m_nested}")
      endif()
    elseif(line MATCHES "^([a-z_]+): *(.*)$")
      set(property ${CMAKE_MATCH_1})
      set(value "${CMAKE_MATCH_2}")
      list(APPEND m_properties ${property} nonliteral_${property})
      set(m_line_${property} ${line_number})
      set(m_${property} "")
      if(value MATCHES "^<")
        take_strings("${value}" ${property})
        if(NOT value MATCHES ">")
          set(in_list ${property})
        endif()
      elseif(value MATCHES "^\"")
        take_strings("${value}" ${property})
      elseif(value MATCHES "^{")
        list(APPEND m_nested "${property} (line ${line_number})")
        set(depth 2)
        if(value MATCHES "}")
          set(depth 1)
        endif()
      else()
        set(m_nonliteral_${property} TRUE)
      endif()
    endif()
  else()
    string(REGEX MATCHALL "{" opened "${line}")
    string(REGEX MATCHALL "}" closed "${line}")
    list(LENGTH opened opened)
    list(LENGTH closed closed)
    math(EXPR depth "${depth} + ${opened} - ${closed}")
  endif()
endforeach()

# Android.bp's syntax as Soong's own formatter reads it (bpfmt, of Debian's blueprint-tools,
# which scripts/setup.sh installs), where it is installed: a file that it cannot parse (a comma
# left out) or would lay out otherwise fails. The reading below is lenient.
find_program(BPFMT bpfmt)
if(BPFMT)
  execute_process(COMMAND "${BPFMT}" -d "${BP}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
    message("${err}${out}")
    problem("Android.bp as bpfmt reads it (bpfmt -d Android.bp, above): make it parse and take "
            "its layout (bpfmt -w Android.bp)")
  endif()
endif()

if(NOT bp_found)
  message(FATAL_ERROR "build lists: Android.bp has no module named \"${BP_MODULE}\"")
endif()
foreach(nested IN LISTS bp_nested)
  problem("Android.bp: ${BP_MODULE} has a block ${nested}, whose sources and flags are not "
          "compared: keep them in the module's own lists (or teach "
          "cmake/CheckBuildLists.cmake to read it)")
endforeach()
foreach(p srcs cflags cppflags cpp_std local_include_dirs export_include_dirs version_script)
  if(bp_nonliteral_${p})
    problem("Android.bp line ${bp_line_${p}}: ${p} of ${BP_MODULE} is not a literal string or "
            "list of strings, which is all this check reads")
  endif()
endforeach()
if(DEFINED bp_exclude_srcs)
  problem("Android.bp line ${bp_line_exclude_srcs}: exclude_srcs: list srcs file by file instead")
endif()

# --- helpers ---------------------------------------------------------------
# Paths from the top of the tree; folders outside it (other packages') and inside the build tree
# (generated) are left out.
function(tree_relative out)
  set(result "")
  foreach(path IN LISTS ARGN)
    if(IS_ABSOLUTE "${path}")
      string(FIND "${path}/" "${BINARY_DIR}/" in_build)
      string(FIND "${path}/" "${SOURCE_DIR}/" in_tree)
      if(NOT in_tree EQUAL 0 OR (in_build EQUAL 0 AND NOT BINARY_DIR STREQUAL SOURCE_DIR))
        continue()
      endif()
      file(RELATIVE_PATH path "${SOURCE_DIR}" "${path}")
      if(path STREQUAL "")
        set(path .)
      endif()
    endif()
    list(APPEND result "${path}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Reports what is in one list only; the names say which side is which.
function(compare what left left_name right right_name)
  set(only_left ${${left}})
  set(only_right ${${right}})
  if(only_left AND ${right})
    list(REMOVE_ITEM only_left ${${right}})
  endif()
  if(only_right AND ${left})
    list(REMOVE_ITEM only_right ${${left}})
  endif()
  set(n ${problems})
  foreach(item IN LISTS only_left)
    problem("${what} ${item} is in ${left_name} but not in ${right_name}")
  endforeach()
  foreach(item IN LISTS only_right)
    problem("${what} ${item} is in ${right_name} but not in ${left_name}")
  endforeach()
  set(problems ${problems} PARENT_SCOPE)
endfunction()

# A list is sorted (as `LC_ALL=C sort` does) and names nothing twice.
function(check_order name)
  set(items ${ARGN})
  set(previous "")
  set(first TRUE)
  set(seen "")
  foreach(item IN LISTS items)
    if(item IN_LIST seen)
      problem("${name} lists ${item} twice")
    elseif(NOT first AND item STRLESS previous)
      problem("${name} is not sorted: ${item} comes after ${previous}")
    endif()
    list(APPEND seen "${item}")
    set(previous "${item}")
    set(first FALSE)
  endforeach()
  set(problems ${problems} PARENT_SCOPE)
endfunction()

function(check_exist name)
  foreach(path IN LISTS ARGN)
    if(NOT EXISTS "${SOURCE_DIR}/${path}")
      problem("${name} lists ${path}, which does not exist")
    endif()
  endforeach()
  set(problems ${problems} PARENT_SCOPE)
endfunction()

# --- the library's sources ---------------------------------------------------
set(cmake_sources_name "CMake (QEN_SOURCES in cmake/Sources.cmake)")
set(bp_sources_name "Android.bp (srcs of ${BP_MODULE})")
tree_relative(cmake_sources ${OBJECTS_SOURCES})
set(bp_sources "")
foreach(source IN LISTS bp_srcs)
  if(source MATCHES "[*?]")
    problem("Android.bp srcs has the glob ${source}: list the files, one a line")
  else()
    list(APPEND bp_sources "${source}")
  endif()
endforeach()
check_order("cmake/Sources.cmake QEN_SOURCES" ${QEN_SOURCES})
check_order("Android.bp srcs" ${bp_sources})
check_exist("${cmake_sources_name}" ${cmake_sources})
check_exist("${bp_sources_name}" ${bp_sources})
foreach(source IN LISTS cmake_sources)
  if(NOT source IN_LIST bp_sources)
    problem("file ${source} is in ${cmake_sources_name} but not in ${bp_sources_name}: add "
            "\"${source}\", to srcs of libQen_utils in Android.bp (line ${bp_line_srcs}), in its "
            "sorted place")
  endif()
endforeach()
foreach(source IN LISTS bp_sources)
  if(NOT source IN_LIST cmake_sources)
    problem("file ${source} is in ${bp_sources_name} but not in ${cmake_sources_name}: add it "
            "to QEN_SOURCES in cmake/Sources.cmake, or remove it from Android.bp")
  endif()
endforeach()

file(GLOB_RECURSE tree_sources RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.cc" "${SOURCE_DIR}/src/*.c")
list(SORT tree_sources)
foreach(source IN LISTS tree_sources)
  if(NOT source IN_LIST cmake_sources AND NOT source IN_LIST bp_sources)
    problem("${source} is in neither ${cmake_sources_name} nor ${bp_sources_name}: "
            "it is never built")
  endif()
endforeach()

# --- the other lists of cmake/Sources.cmake ------------------------------------
# name of the list, the files it stands for (a group g is <prefix>g<suffix>), the glob of the
# files it must cover.
function(check_list list prefix suffix glob)
  check_order("cmake/Sources.cmake ${list}" ${${list}})
  set(listed "")
  foreach(entry IN LISTS ${list})
    list(APPEND listed "${prefix}${entry}${suffix}")
  endforeach()
  check_exist("${list} (cmake/Sources.cmake)" ${listed})
  file(GLOB files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${glob}")
  list(SORT files)
  foreach(file IN LISTS files)
    if(NOT file IN_LIST listed)
      problem("${file} is in no list: it is never built (add it to ${list} in cmake/Sources.cmake)")
    endif()
  endforeach()
  set(problems ${problems} PARENT_SCOPE)
endfunction()
check_list(QEN_TOOL_SOURCES "" "" "tools/qen/*.cpp")
check_list(QEN_TEST_SUPPORT_SOURCES "" "" "tests/support/*.cpp")
check_list(QEN_TEST_GROUPS "tests/" "_test.cpp" "tests/*_test.cpp")
check_list(QEN_BENCH_GROUPS "bench/" "_bench.cpp" "bench/*_bench.cpp")
check_list(QEN_FUZZ_GROUPS "fuzz/" "_fuzzer.cpp" "fuzz/*_fuzzer.cpp")

# --- flags -------------------------------------------------------------------
# CMake's: the compile options of the library's objects (cmake/Warnings.cmake's QEN_WARNING_FLAGS
# among them), its definitions and its visibility properties, written as the compiler sees them.
set(cmake_flags "")
foreach(flag IN LISTS OBJECTS_COMPILE_OPTIONS)
  if(NOT flag MATCHES "${CMAKE_VARIANT_FLAGS}")
    list(APPEND cmake_flags "${flag}")
  endif()
endforeach()
foreach(definition IN LISTS OBJECTS_COMPILE_DEFINITIONS)
  list(APPEND cmake_flags "-D${definition}")
endforeach()
if(OBJECTS_CXX_VISIBILITY_PRESET)
  list(APPEND cmake_flags "-fvisibility=${OBJECTS_CXX_VISIBILITY_PRESET}")
endif()
if(OBJECTS_VISIBILITY_INLINES_HIDDEN)
  list(APPEND cmake_flags "-fvisibility-inlines-hidden")
endif()
list(REMOVE_DUPLICATES cmake_flags)

set(bp_flags ${bp_cflags} ${bp_cppflags})
set(seen "")
foreach(flag IN LISTS bp_flags)
  if(flag IN_LIST seen)
    problem("Android.bp lists the flag ${flag} twice (cflags and cppflags together)")
  endif()
  list(APPEND seen "${flag}")
endforeach()

# Where CMake's build sets a flag of each kind.
function(cmake_home flag out)
  if(flag MATCHES "^-W")
    set(home "QEN_WARNING_FLAGS in cmake/Warnings.cmake")
  elseif(flag MATCHES "^-D")
    set(home "qen_system_defines' definitions in CMakeLists.txt")
  elseif(flag MATCHES "^-fvisibility")
    set(home "qen_objects' visibility properties in CMakeLists.txt")
  else()
    set(home "qen_objects' compile options in CMakeLists.txt")
  endif()
  set(${out} "CMake (the library's objects: ${home})" PARENT_SCOPE)
endfunction()
set(bp_flags_name "Android.bp (cflags or cppflags of ${BP_MODULE})")
foreach(flag IN LISTS bp_flags)
  if(NOT flag IN_LIST cmake_flags)
    android_only_is_fine("${flag}" fine)
    if(NOT fine)
      cmake_home("${flag}" cmake_flags_name)
      problem("flag ${flag} is in ${bp_flags_name} but not in ${cmake_flags_name}")
    endif()
  endif()
endforeach()
foreach(flag IN LISTS cmake_flags)
  if(NOT flag IN_LIST bp_flags)
    cmake_home("${flag}" cmake_flags_name)
    problem("flag ${flag} is in ${cmake_flags_name} but not in ${bp_flags_name}")
  endif()
endforeach()

# --- the C++ standard, the version script, the include folders --------------------
if(OBJECTS_CXX_STANDARD STREQUAL "")
  set(cmake_std "(none: the compiler's default)")
elseif(OBJECTS_CXX_EXTENSIONS STREQUAL "" OR OBJECTS_CXX_EXTENSIONS)
  set(cmake_std "gnu++${OBJECTS_CXX_STANDARD}")
else()
  set(cmake_std "c++${OBJECTS_CXX_STANDARD}")
endif()
set(bp_std "${bp_cpp_std}")
if(bp_std STREQUAL "")
  set(bp_std "(none: Soong's default)")
endif()
if(NOT cmake_std STREQUAL bp_std)
  problem("C++ standard: ${cmake_std} in CMake (CMAKE_CXX_STANDARD, CMAKE_CXX_EXTENSIONS), "
          "${bp_std} in Android.bp (cpp_std)")
endif()

set(cmake_script "")
foreach(option IN LISTS LIBRARY_LINK_OPTIONS)
  if(option MATCHES "^(-Wl,|LINKER:)--version-script[=,](.*)$")
    tree_relative(cmake_script "${CMAKE_MATCH_2}")
  endif()
endforeach()
if(cmake_script STREQUAL "")
  set(cmake_script "(none)")
endif()
set(bp_script "${bp_version_script}")
if(bp_script STREQUAL "")
  set(bp_script "(none)")
endif()
if(NOT cmake_script STREQUAL bp_script)
  problem("version script: ${cmake_script} in CMake (QEN_VERSION_SCRIPT, CMakeLists.txt), "
          "${bp_script} in Android.bp (version_script)")
endif()
check_exist("Android.bp (version_script)" ${bp_version_script})

tree_relative(cmake_includes ${OBJECTS_INCLUDE_DIRECTORIES})
set(bp_includes ${bp_local_include_dirs} ${bp_export_include_dirs})
list(REMOVE_DUPLICATES cmake_includes)
list(REMOVE_DUPLICATES bp_includes)
compare("include folder" cmake_includes "CMake (qen_objects' include directories, CMakeLists.txt)"
        bp_includes "Android.bp (local_include_dirs or export_include_dirs)")
tree_relative(cmake_exported ${LIBRARY_EXPORTED_INCLUDE_DIRECTORIES})
set(bp_exported ${bp_export_include_dirs})
compare("exported include folder" cmake_exported
        "CMake (Qen_utils' public include directories, CMakeLists.txt)"
        bp_exported "Android.bp (export_include_dirs)")

# --- the tool, the test programs and TEST_MAPPING ---------------------------------
# Android.bp has a module for each of the others' lists of cmake/Sources.cmake: cc_binary qen
# (QEN_TOOL_SOURCES), cc_library_static libQen_utils_test_support (QEN_TEST_SUPPORT_SOURCES)
# and a cc_test libQen_utils_<group>_test for each group of QEN_TEST_GROUPS that is not in
# QEN_HOST_ONLY_TEST_GROUPS; TEST_MAPPING names every cc_test. Each problem says what to add
# where.

# Sets <out> to the number of the module named `name`, or "" when there is none.
function(find_module name out)
  set(found "")
  foreach(n RANGE 1 ${module_count})
    if(module_${n}_name STREQUAL name)
      set(found ${n})
      break()
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The srcs of module `n` against a list of cmake/Sources.cmake (`list`, its entries as files).
function(compare_srcs n list files)
  set(module "${module_${n}_type} \"${module_${n}_name}\"")
  set(bp_srcs ${module_${n}_srcs})
  set(where "line ${module_${n}_line_srcs}")
  if(NOT DEFINED module_${n}_line_srcs)
    set(where "which has none yet")
  endif()
  check_order("Android.bp srcs of ${module}" ${bp_srcs})
  check_exist("Android.bp (srcs of ${module})" ${bp_srcs})
  foreach(file IN LISTS files)
    if(NOT file IN_LIST bp_srcs)
      problem("${file} is in ${list} (cmake/Sources.cmake) but not in Android.bp: add "
              "\"${file}\", to srcs of ${module} (${where}), in its sorted place")
    endif()
  endforeach()
  foreach(file IN LISTS bp_srcs)
    if(NOT file IN_LIST files)
      problem("${file} is in srcs of ${module} in Android.bp (line ${module_${n}_line_srcs}) but "
              "not in ${list}: add it to ${list} in cmake/Sources.cmake, or remove it from "
              "Android.bp")
    endif()
  endforeach()
  set(problems ${problems} PARENT_SCOPE)
endfunction()

find_module(${BP_TOOL} tool)
if(tool STREQUAL "" OR NOT module_${tool}_type STREQUAL "cc_binary")
  problem("Android.bp has no cc_binary \"${BP_TOOL}\" (the tool: QEN_TOOL_SOURCES)")
else()
  compare_srcs(${tool} QEN_TOOL_SOURCES "${QEN_TOOL_SOURCES}")
  # qen --version: the -DQEN_VERSION that tools/qen/CMakeLists.txt gives CMake's build.
  set(bp_version "")
  foreach(flag IN LISTS module_${tool}_cflags)
    if(flag MATCHES "^-DQEN_VERSION=\"(.*)\"$")
      set(bp_version "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT bp_version STREQUAL PROJECT_VERSION)
    # problem() is a macro, which reads its arguments' escapes once more.
    set(flag "[\"-DQEN_VERSION=\\\"${PROJECT_VERSION}\\\"\"]")
    string(REPLACE "\\" "\\\\" flag "${flag}")
    problem("Android.bp line ${module_${tool}_line_cflags}: cc_binary \"${BP_TOOL}\" has "
            "QEN_VERSION \"${bp_version}\" where project(VERSION) in CMakeLists.txt is "
            "${PROJECT_VERSION}: make its cflags ${flag}")
  endif()
endif()

find_module(${BP_TEST_SUPPORT} support)
if(support STREQUAL "" OR NOT module_${support}_type STREQUAL "cc_library_static")
  problem("Android.bp has no cc_library_static \"${BP_TEST_SUPPORT}\" (the test fixtures: "
          "QEN_TEST_SUPPORT_SOURCES)")
else()
  compare_srcs(${support} QEN_TEST_SUPPORT_SOURCES "${QEN_TEST_SUPPORT_SOURCES}")
endif()

check_order("cmake/Sources.cmake QEN_HOST_ONLY_TEST_GROUPS" ${QEN_HOST_ONLY_TEST_GROUPS})
foreach(group IN LISTS QEN_HOST_ONLY_TEST_GROUPS)
  if(NOT group IN_LIST QEN_TEST_GROUPS)
    problem("QEN_HOST_ONLY_TEST_GROUPS (cmake/Sources.cmake) names ${group}, which is not in "
            "QEN_TEST_GROUPS: remove it there")
  endif()
endforeach()

# The cc_test modules, each a device group's; the groups in the file's order.
set(bp_tests "")
set(bp_test_groups "")
foreach(n RANGE 1 ${module_count})
  if(NOT module_${n}_type STREQUAL "cc_test")
    continue()
  endif()
  set(name "${module_${n}_name}")
  list(APPEND bp_tests "${name}")
  set(group "")
  if(name MATCHES "^libQen_utils_(.+)_test$")
    set(group "${CMAKE_MATCH_1}")
  endif()
  if(group STREQUAL "" OR NOT group IN_LIST QEN_TEST_GROUPS)
    problem("Android.bp line ${module_${n}_line}: cc_test \"${name}\" is no group's of "
            "QEN_TEST_GROUPS in cmake/Sources.cmake (a group g is libQen_utils_g_test): rename "
            "or remove it")
    continue()
  endif()
  list(APPEND bp_test_groups "${group}")
  if(group IN_LIST QEN_HOST_ONLY_TEST_GROUPS)
    problem("Android.bp line ${module_${n}_line}: cc_test \"${name}\" is for ${group}, which "
            "QEN_HOST_ONLY_TEST_GROUPS in cmake/Sources.cmake leaves out of the device's suite: "
            "remove one of the two")
  endif()
  if(NOT module_${n}_defaults STREQUAL BP_TEST_DEFAULTS)
    problem("Android.bp line ${module_${n}_line}: cc_test \"${name}\" needs "
            "defaults: [\"${BP_TEST_DEFAULTS}\"] (the fixtures, gtest, root)")
  endif()
  # Its group's file, and what else of the tree it tests (a unit of the tool).
  set(srcs ${module_${n}_srcs})
  if(NOT "tests/${group}_test.cpp" IN_LIST srcs)
    problem("Android.bp line ${module_${n}_line}: cc_test \"${name}\" does not build "
            "tests/${group}_test.cpp: make its srcs [\"tests/${group}_test.cpp\"]")
  endif()
  foreach(file IN LISTS srcs)
    if(NOT file STREQUAL "tests/${group}_test.cpp" AND NOT file IN_LIST QEN_TOOL_SOURCES)
      problem("Android.bp line ${module_${n}_line_srcs}: cc_test \"${name}\" builds ${file}, "
              "which is neither its group's file nor one of QEN_TOOL_SOURCES")
    endif()
  endforeach()
  check_exist("Android.bp (srcs of cc_test \"${name}\")" ${srcs})
endforeach()
check_order("Android.bp's cc_test modules (by group)" ${bp_test_groups})
foreach(group IN LISTS QEN_TEST_GROUPS)
  if(NOT group IN_LIST QEN_HOST_ONLY_TEST_GROUPS AND NOT group IN_LIST bp_test_groups)
    problem("test group ${group} (QEN_TEST_GROUPS in cmake/Sources.cmake) has no module in "
            "Android.bp: add, in its sorted place among the cc_test modules,\n"
            "cc_test {\n"
            "    name: \"libQen_utils_${group}_test\",\n"
            "    defaults: [\"${BP_TEST_DEFAULTS}\"],\n"
            "    srcs: [\"tests/${group}_test.cpp\"],\n"
            "}\n"
            "and {\"name\": \"libQen_utils_${group}_test\"} to \"presubmit\" in TEST_MAPPING (or, "
            "where it cannot run on a device, add ${group} to QEN_HOST_ONLY_TEST_GROUPS in "
            "cmake/Sources.cmake with the reason)")
  endif()
endforeach()

# TEST_MAPPING: every cc_test, under "presubmit", and nothing else.
set(mapped "")
if(EXISTS "${TEST_MAPPING}")
  file(READ "${TEST_MAPPING}" mapping)
  if(NOT CMAKE_VERSION VERSION_LESS 3.19)
    string(JSON ignored ERROR_VARIABLE json_error TYPE "${mapping}")
    if(json_error)
      string(REPLACE ";" "," json_error "${json_error}")
      problem("TEST_MAPPING is not valid JSON: ${json_error}")
    endif()
  endif()
  string(REGEX MATCHALL "\"name\"[ \t\n]*:[ \t\n]*\"[^\"]*\"" names "${mapping}")
  foreach(entry IN LISTS names)
    string(REGEX REPLACE ".*\"([^\"]*)\"$" "\\1" entry "${entry}")
    list(APPEND mapped "${entry}")
  endforeach()
  if(NOT mapping MATCHES "\"presubmit\"" AND bp_tests)
    problem("TEST_MAPPING has no \"presubmit\" list: the cc_test modules of Android.bp go there")
  endif()
elseif(bp_tests)
  problem("there is no TEST_MAPPING beside Android.bp: it lists the cc_test modules under "
          "\"presubmit\"")
endif()
foreach(name IN LISTS bp_tests)
  if(NOT name IN_LIST mapped)
    problem("cc_test \"${name}\" of Android.bp is not in TEST_MAPPING: add "
            "{\"name\": \"${name}\"} to \"presubmit\" there")
  endif()
endforeach()
foreach(name IN LISTS mapped)
  if(NOT name IN_LIST bp_tests)
    problem("TEST_MAPPING names \"${name}\", which is no cc_test of Android.bp: remove it there")
  endif()
endforeach()

# --- the verdict -------------------------------------------------------------
if(problems GREATER 0)
  message(FATAL_ERROR "build lists: ${problems} problem(s) (above); the lists are "
                      "cmake/Sources.cmake, Android.bp and TEST_MAPPING, the flags "
                      "cmake/Warnings.cmake, CMakeLists.txt and Android.bp")
endif()
list(LENGTH cmake_sources source_count)
list(LENGTH bp_flags flag_count)
string(REPLACE ";" " " includes "${bp_includes}")
list(LENGTH bp_tests test_count)
list(LENGTH QEN_HOST_ONLY_TEST_GROUPS host_only_count)
message("build lists: CMake and Android.bp agree: ${source_count} sources, ${flag_count} flags, "
        "${bp_std}, version script ${bp_script}, include folders ${includes}; the tool's "
        "sources, the test fixtures and ${test_count} test groups (${host_only_count} host-only), "
        "all in TEST_MAPPING; every source file of src/, tests/, bench/, fuzz/ and tools/qen/ is "
        "listed")
