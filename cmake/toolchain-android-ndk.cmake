# The toolchain of the android-ndk preset: the NDK's own android.toolchain.cmake, found through
# the environment variable ANDROID_NDK. Without a usable ANDROID_NDK, configuring stops here
# with one message that names the variable.
set(_qen_ndk "$ENV{ANDROID_NDK}")
set(_qen_ndk_problem "")
if(_qen_ndk STREQUAL "")
  set(_qen_ndk_problem
    "The android-ndk preset needs the environment variable ANDROID_NDK, set to the folder of "
    "an Android NDK (the one holding build/cmake/android.toolchain.cmake), e.g. "
    "ANDROID_NDK=$HOME/android-ndk-r27 cmake --preset android-ndk")
elseif(NOT EXISTS "${_qen_ndk}/build/cmake/android.toolchain.cmake")
  set(_qen_ndk_problem
    "The environment variable ANDROID_NDK is '${_qen_ndk}', which holds no "
    "build/cmake/android.toolchain.cmake: set ANDROID_NDK to the folder of an Android NDK")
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
