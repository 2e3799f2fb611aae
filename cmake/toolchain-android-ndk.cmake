# The toolchain of the android-ndk preset: the NDK's own android.toolchain.cmake, found through
# the environment variable ANDROID_NDK, or else ANDROID_NDK_HOME or ANDROID_NDK_ROOT (the names
# Android Studio, the SDK manager and CI images set). Without a usable one, configuring stops
# here with one message that names the variables.
set(_qen_ndk "")
set(_qen_ndk_variable "")
foreach(_qen_variable ANDROID_NDK ANDROID_NDK_HOME ANDROID_NDK_ROOT)
  if(_qen_ndk STREQUAL "" AND NOT "$ENV{${_qen_variable}}" STREQUAL "")
    set(_qen_ndk "$ENV{${_qen_variable}}")
    set(_qen_ndk_variable ${_qen_variable})
  endif()
endforeach()
set(_qen_ndk_problem "")
if(_qen_ndk STREQUAL "")
  set(_qen_ndk_problem
    "The android-ndk preset needs the environment variable ANDROID_NDK (or ANDROID_NDK_HOME or "
    "ANDROID_NDK_ROOT), set to the folder of an Android NDK (the one holding "
    "build/cmake/android.toolchain.cmake), e.g. "
    "ANDROID_NDK=$HOME/android-ndk-r27 cmake --preset android-ndk")
elseif(NOT EXISTS "${_qen_ndk}/build/cmake/android.toolchain.cmake")
  set(_qen_ndk_problem
    "The environment variable ${_qen_ndk_variable} is '${_qen_ndk}', which holds no "
    "build/cmake/android.toolchain.cmake: set ${_qen_ndk_variable} to the folder of an "
    "Android NDK")
endif()

if(_qen_ndk_problem STREQUAL "")
  include("${_qen_ndk}/build/cmake/android.toolchain.cmake")
else()
  # An error here ends project() before the build program and the compilers are looked for;
  # CMake would then add three errors about those. Naming placeholders (plain variables, not
  # cached: the next run starts afresh) keeps the one message that says what to do.
  if(CMAKE_GENERATOR MATCHES "Ninja")
    find_program(_qen_build_program NAMES ninja-build ninja samu NO_CACHE)
  else()
    find_program(_qen_build_program NAMES gmake make NO_CACHE)
  endif()
  if(_qen_build_program)
    set(CMAKE_MAKE_PROGRAM "${_qen_build_program}")
  endif()
  set(CMAKE_C_COMPILER "android-ndk-not-found")
  set(CMAKE_CXX_COMPILER "android-ndk-not-found")
  string(REPLACE ";" "" _qen_ndk_problem "${_qen_ndk_problem}")
  message(FATAL_ERROR "${_qen_ndk_problem}")
endif()
