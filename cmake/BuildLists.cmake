# What this build compiles the library from and with, written out as the generator sees it (the
# targets' properties, usage requirements of linked targets included), beside the source lists
# of cmake/Sources.cmake: cmake/check_build_lists.py compares it with Android.bp.
# Bracket arguments keep every value as it is, quotes and backslashes included.
set(_qen_lists "# Written by cmake/BuildLists.cmake; read by cmake/check_build_lists.py.\n")
macro(_qen_lists_set name value)
  string(APPEND _qen_lists "set(${name} [==[${value}]==])\n")
endmacro()

_qen_lists_set(SOURCE_DIR "${PROJECT_SOURCE_DIR}")
_qen_lists_set(WERROR "$<BOOL:${QEN_WERROR}>")
_qen_lists_set(COMPILER_ID "${CMAKE_CXX_COMPILER_ID}")
_qen_lists_set(PROJECT_VERSION "${PROJECT_VERSION}")
foreach(_list QEN_SOURCES QEN_TOOL_SOURCES QEN_TEST_SUPPORT_SOURCES QEN_TEST_GROUPS
              QEN_HOST_ONLY_TEST_GROUPS QEN_BENCH_GROUPS QEN_FUZZ_GROUPS)
  _qen_lists_set(${_list} "${${_list}}")
endforeach()
foreach(_property SOURCES COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES
                  CXX_STANDARD CXX_EXTENSIONS CXX_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN)
  _qen_lists_set(OBJECTS_${_property} "$<TARGET_PROPERTY:qen_objects,${_property}>")
endforeach()
_qen_lists_set(LIBRARY_LINK_OPTIONS "$<TARGET_PROPERTY:Qen_utils,LINK_OPTIONS>")
_qen_lists_set(LIBRARY_EXPORTED_INCLUDE_DIRECTORIES
               "$<TARGET_PROPERTY:Qen_utils,INTERFACE_INCLUDE_DIRECTORIES>")

set(QEN_BUILD_LISTS ${PROJECT_BINARY_DIR}/build-lists.cmake)
file(GENERATE OUTPUT ${QEN_BUILD_LISTS} CONTENT "${_qen_lists}")

# Android.bp's file lists and TEST_MAPPING are written from cmake/Sources.cmake, the one list:
# `cmake --build BUILD --target update_android_bp` after a file or a test group came or went.
find_program(QEN_PYTHON3 python3)
if(QEN_PYTHON3)
  add_custom_target(update_android_bp
    COMMAND ${QEN_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/update_android_bp.py ${QEN_BUILD_LISTS}
            ${PROJECT_SOURCE_DIR}/Android.bp ${PROJECT_SOURCE_DIR}/TEST_MAPPING
    COMMAND ${CMAKE_COMMAND} -DLISTS=${QEN_BUILD_LISTS}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckBuildLists.cmake
    COMMENT "Android.bp's lists and TEST_MAPPING from cmake/Sources.cmake"
    VERBATIM)
endif()

if(QEN_BUILD_TESTS)
  add_test(NAME BuildLists.CMakeAndAndroidBpAgree
    COMMAND ${CMAKE_COMMAND} -DLISTS=${QEN_BUILD_LISTS}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckBuildLists.cmake)
endif()
