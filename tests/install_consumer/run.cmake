# Installs the build tree into STAGE, then builds and runs the consumer against the installed
# tree twice: with find_package(QenUtils), and with pkg-config and the compiler alone.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${shown}")
  endif()
endfunction()

file(REMOVE_RECURSE ${STAGE})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGE})
foreach(f ${INCLUDEDIR}/Qen_utils.h ${LIBDIR}/libQen_utils.so
          ${LIBDIR}/cmake/QenUtils/QenUtilsConfig.cmake ${LIBDIR}/pkgconfig/qen_utils.pc)
  if(NOT EXISTS ${STAGE}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# A cross build configures the consumer with its toolchain file and runs programs under its
# emulator (EMULATOR); a sanitized library needs the sanitizer's run time in the program.
set(consumer_options "")
set(sanitize_flags "")
if(TOOLCHAIN)
  list(APPEND consumer_options -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
if(SANITIZE)
  # The library has no run-time type information for UBSan's vptr check.
  set(sanitize_flags -fsanitize=${SANITIZE} -fno-sanitize=vptr)
  list(APPEND consumer_options -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE})
endif()

# With CMake's package.
run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${STAGE}/consumer-build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${STAGE} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    ${consumer_options})
run(${CMAKE_COMMAND} --build ${STAGE}/consumer-build)
run(${EMULATOR} ${STAGE}/consumer-build/qen_consumer ${STAGE})

# With pkg-config.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${STAGE}/${LIBDIR}/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs qen_utils
                OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know qen_utils")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++17 ${CONSUMER_SOURCE}/main.cpp ${flags} ${sanitize_flags}
    -Wl,-rpath,${STAGE}/${LIBDIR} -o ${STAGE}/qen_consumer_pc)
run(${EMULATOR} ${STAGE}/qen_consumer_pc ${STAGE})

# The installed tool finds the installed library by its own run path, and has its man page.
if(EXISTS ${STAGE}/bin/qen)
  file(GLOB man_pages ${STAGE}/share/man/man1/qen.1)
  if(NOT man_pages)
    message(FATAL_ERROR "the qen tool is installed without its man page share/man/man1/qen.1")
  endif()
  file(STRINGS ${STAGE}/share/man/man1/qen.1 title REGEX "^\\.TH QEN 1 ")
  if(NOT title)
    message(FATAL_ERROR "share/man/man1/qen.1 is no qen(1) man page")
  endif()
  execute_process(COMMAND ${EMULATOR} ${STAGE}/bin/qen hash abc OUTPUT_VARIABLE out
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "0x612748AB  abc\n")
    message(FATAL_ERROR "the installed qen does not run: ${rc} ${out}")
  endif()

  # Its shell completion, where bash-completion and zsh look below the prefix, also when the
  # install is staged with DESTDIR, as a package build does it.
  set(destdir ${STAGE}/destdir)
  run(${CMAKE_COMMAND} -E env DESTDIR=${destdir} ${CMAKE_COMMAND} --install ${BUILD_DIR}
      --prefix /usr)
  foreach(root ${STAGE} ${destdir}/usr)
    foreach(f share/bash-completion/completions/qen share/zsh/site-functions/_qen)
      if(NOT EXISTS ${root}/${f})
        message(FATAL_ERROR "the qen tool is installed without its completion ${root}/${f}")
      endif()
    endforeach()
  endforeach()
  # The installed bash completion completes the installed tool's commands (a cross build's tool
  # runs under its emulator, which the completion cannot know).
  find_program(BASH bash)
  if(BASH AND NOT EMULATOR)
    execute_process(COMMAND ${BASH} -c
      "source ${STAGE}/share/bash-completion/completions/qen && COMP_WORDS=(${STAGE}/bin/qen r)\
 && COMP_CWORD=1 && _qen && echo \"\${COMPREPLY[*]}\""
      OUTPUT_VARIABLE out RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT out STREQUAL "rm\n")
      message(FATAL_ERROR "the installed bash completion does not complete 'qen r': ${rc} ${out}")
    endif()
  endif()
endif()
message(STATUS "the installed tree builds and runs a consumer, with find_package and pkg-config")
