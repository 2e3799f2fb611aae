# Qen_utils.h compiled as C under each standard: C11 and later compile, an older one stops at the
# header's own #error, which names C11 (not at some later line about alignas or static_assert).
#
#   cmake -DCC=<C compiler> -DINCLUDE=<include folder> -DSTAGE=<scratch folder> -P check_c_standard.cmake

cmake_minimum_required(VERSION 3.18)

file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}")
file(WRITE "${STAGE}/caller.c" "#include <Qen_utils.h>\nint main(void) { return hash(\"\") != 0; }\n")
set(expected "Qen_utils.h needs C11 or later")

set(problems "")
foreach(standard c89 gnu89 c99 gnu99 c11 gnu11 c17)
  execute_process(
    COMMAND "${CC}" -std=${standard} -fsyntax-only -I "${INCLUDE}" "${STAGE}/caller.c"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${out}${err}" "${expected}" at)
  if(standard MATCHES "^(c|gnu)(89|99)$")
    if(rc EQUAL 0)
      string(APPEND problems "-std=${standard}: compiled, where the header must refuse it\n")
    elseif(at EQUAL -1)
      string(APPEND problems "-std=${standard}: failed without the header's message "
                             "\"${expected}\":\n${out}${err}\n")
    endif()
  elseif(NOT rc EQUAL 0 OR NOT at EQUAL -1)
    string(APPEND problems "-std=${standard}: did not compile cleanly:\n${out}${err}\n")
  endif()
endforeach()
file(REMOVE_RECURSE "${STAGE}")

if(problems)
  message(FATAL_ERROR "Qen_utils.h as C:\n${problems}")
endif()
message("Qen_utils.h as C: C89 and C99 stop at its #error naming C11; C11 and C17 compile")
