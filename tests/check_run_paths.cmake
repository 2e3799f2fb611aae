# No binary of the project may load libraries from the folder it is started in: every RUNPATH and
# RPATH entry of every executable and shared library of the build tree, and of a fresh install
# into STAGE, is an absolute path or starts with $ORIGIN. An empty entry (a trailing ':'), "." or
# a relative path would be looked up from the working folder, which for this tool may be a
# removable volume's.
#
#   cmake -DBUILD_DIR=... -DSTAGE=... -DREADELF=... -DSKIP="dir;dir" -DEXPECT="name;name"
#         -P check_run_paths.cmake
# SKIP: top-level folders of BUILD_DIR that hold no project binaries (scratch space of tests).
# EXPECT: names of binaries the scan must meet in the build tree and in the install alike.

cmake_minimum_required(VERSION 3.18)

# The ELF executables and shared libraries below `dir`, by their header (type 2 or 3). Objects and
# archives are left out by name; they have no run path.
function(elf_binaries dir out)
  file(GLOB_RECURSE candidates LIST_DIRECTORIES false ${dir}/*)
  set(found "")
  foreach(f ${candidates})
    get_filename_component(name ${f} NAME)
    if(name MATCHES "\\.(o|a|obj|c|cc|cpp|h|txt|cmake|make|log|json|bin|marks|ts|internal)$")
      continue()
    endif()
    if(IS_SYMLINK ${f} OR NOT EXISTS ${f})
      continue()
    endif()
    file(READ ${f} header LIMIT 18 HEX)
    if(header MATCHES "^7f454c46" AND header MATCHES "(0200|0300|0002|0003)$")
      list(APPEND found ${f})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

set(bad "")
set(checked 0)
function(check_binary f)
  execute_process(COMMAND ${READELF} -d ${f} OUTPUT_VARIABLE dyn ERROR_VARIABLE err
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} -d ${f} failed: ${err}")
  endif()
  string(REGEX MATCHALL "\\((RUNPATH|RPATH)\\)[^\n]*\\[[^]\n]*\\]" entries "${dyn}")
  foreach(entry ${entries})
    string(REGEX REPLACE "^\\((RUNPATH|RPATH)\\).*\\[(.*)\\]$" "\\1" kind "${entry}")
    string(REGEX REPLACE "^\\((RUNPATH|RPATH)\\).*\\[(.*)\\]$" "\\2" value "${entry}")
    # Split at ':' by hand: CMake's list conversion would drop the empty entries looked for.
    string(REPLACE ":" ";<sep>;" parts "<begin>;${value};<end>")
    set(previous "<begin>")
    foreach(part ${parts})
      if((part STREQUAL "<sep>" OR part STREQUAL "<end>") AND
         (previous STREQUAL "<sep>" OR previous STREQUAL "<begin>"))
        list(APPEND bad "${f}: ${kind} [${value}] has an empty entry")
      elseif(NOT part MATCHES "^<(sep|end|begin)>$" AND NOT part MATCHES "^/" AND
             NOT part MATCHES "^\\$(ORIGIN|{ORIGIN})(/|$)")
        list(APPEND bad "${f}: ${kind} [${value}] has the relative entry '${part}'")
      endif()
      set(previous "${part}")
    endforeach()
  endforeach()
  math(EXPR n "${checked} + 1")
  set(checked ${n} PARENT_SCOPE)
  set(bad ${bad} PARENT_SCOPE)
endfunction()

# The build tree, scratch folders aside.
file(GLOB tops LIST_DIRECTORIES true ${BUILD_DIR}/*)
set(build_binaries "")
foreach(top ${tops})
  get_filename_component(name ${top} NAME)
  if(name IN_LIST SKIP OR top STREQUAL STAGE)
    continue()
  endif()
  if(IS_DIRECTORY ${top})
    elf_binaries(${top} found)
    list(APPEND build_binaries ${found})
  endif()
endforeach()
file(GLOB top_files LIST_DIRECTORIES false ${BUILD_DIR}/*)
foreach(f ${top_files})
  file(READ ${f} header LIMIT 18 HEX)
  if(header MATCHES "^7f454c46" AND header MATCHES "(0200|0300|0002|0003)$")
    list(APPEND build_binaries ${f})
  endif()
endforeach()

# A fresh install.
file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGE}
                OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} --prefix ${STAGE} failed")
endif()
elf_binaries(${STAGE} installed_binaries)

# Checks each binary given after `out`; their file names go to `out`.
function(check_binaries out)
  set(names "")
  foreach(f ${ARGN})
    check_binary(${f})
    get_filename_component(name ${f} NAME)
    list(APPEND names ${name})
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()
check_binaries(build_names ${build_binaries})
check_binaries(installed_names ${installed_binaries})
file(REMOVE_RECURSE ${STAGE})

# The scan must have met the library and the tool on both sides, or it proves nothing.
foreach(expected ${EXPECT})
  if(NOT expected IN_LIST build_names)
    message(FATAL_ERROR "no ${expected} found below ${BUILD_DIR}")
  endif()
  if(NOT expected IN_LIST installed_names)
    message(FATAL_ERROR "no ${expected} found in the install below ${STAGE}")
  endif()
endforeach()
if(bad)
  string(REPLACE ";" "\n  " shown "${bad}")
  message(FATAL_ERROR "run paths that reach the working folder:\n  ${shown}")
endif()
list(LENGTH build_binaries nb)
list(LENGTH installed_binaries ni)
message(STATUS "${checked} binaries (${nb} in the build tree, ${ni} installed): every run path "
               "entry is absolute or $ORIGIN-relative")
