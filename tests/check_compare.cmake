# bench/compare without a baseline, in a scratch copy of the scripts it runs: it must finish, print
# its table, write bench.md and bench.png to the build folder by default and to BENCH_OUT when
# that is given, and never write into the copy's docs/ unasked. Tiny data (BENCH_SMOKE=1), this
# build's tool as it is (BENCH_BUILD=0).
#
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DSTAGE=... -P check_compare.cmake

cmake_minimum_required(VERSION 3.18)

foreach(tool hyperfine jq gnuplot rsync)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    message(STATUS "compare: skipped: ${tool} is not installed (scripts/setup.sh installs it)")
    return()
  endif()
endforeach()

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/copy ${STAGE}/disk ${STAGE}/out)
file(COPY ${SOURCE_DIR}/bench ${SOURCE_DIR}/scripts ${SOURCE_DIR}/docs DESTINATION ${STAGE}/copy)
# Every file of the copy's docs/ with its hash, into `out`.
function(docs_hashes out)
  file(GLOB_RECURSE files RELATIVE ${STAGE}/copy/docs ${STAGE}/copy/docs/*)
  set(hashes "")
  foreach(f ${files})
    file(SHA256 ${STAGE}/copy/docs/${f} h)
    list(APPEND hashes "${f}=${h}")
  endforeach()
  set(${out} "${hashes}" PARENT_SCOPE)
endfunction()
docs_hashes(docs_hashes_before)

function(run_compare out_dir label)
  set(env BENCH_SMOKE=1 BENCH_BUILD=0 BENCH_PROGRAMS=0 BENCH_DISK_DIR=${STAGE}/disk)
  if(out_dir)
    list(APPEND env BENCH_OUT=${out_dir})
  else()
    list(APPEND env --unset=BENCH_OUT)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=BENCH_BASELINE ${env}
                          ${STAGE}/copy/bench/compare ${BUILD_DIR}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "bench/compare without a baseline (${label}) failed (${rc}):\n${out}\n${err}")
  endif()
  if(NOT out MATCHES "\\| Work \\| On \\| Runs \\| qen \\| Other tool \\| Other \\| Ratio \\|")
    message(FATAL_ERROR "bench/compare (${label}) printed no table:\n${out}")
  endif()
endfunction()

# By default: the build folder.
file(REMOVE_RECURSE ${BUILD_DIR}/compare)
run_compare("" "default output")
foreach(f bench.md bench.png)
  file(SIZE ${BUILD_DIR}/compare/${f} size)
  if(size EQUAL 0)
    message(FATAL_ERROR "bench/compare wrote an empty ${BUILD_DIR}/compare/${f}")
  endif()
endforeach()
file(REMOVE_RECURSE ${BUILD_DIR}/compare)

# When asked: BENCH_OUT.
run_compare(${STAGE}/out "BENCH_OUT")
foreach(f bench.md bench.png)
  if(NOT EXISTS ${STAGE}/out/${f})
    message(FATAL_ERROR "bench/compare did not write ${f} to BENCH_OUT")
  endif()
  file(SIZE ${STAGE}/out/${f} size)
  if(size EQUAL 0)
    message(FATAL_ERROR "bench/compare wrote an empty ${f} to BENCH_OUT")
  endif()
endforeach()

# The copy's docs/ as it was.
docs_hashes(docs_hashes_after)
if(NOT docs_hashes_before STREQUAL docs_hashes_after)
  message(FATAL_ERROR "bench/compare changed docs/ unasked:\n  before: ${docs_hashes_before}\n"
                      "  after: ${docs_hashes_after}")
endif()
# The scratch data is gone.
file(GLOB left ${STAGE}/disk/*)
if(left)
  message(FATAL_ERROR "bench/compare left its data behind: ${left}")
endif()
file(REMOVE_RECURSE ${STAGE})
message(STATUS "bench/compare works without a baseline and writes into the tree only when asked")
