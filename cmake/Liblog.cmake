# The Android log library: the platform's liblog on a device (NDK: "log"), Debian's
# android-liblog-dev on a host (headers under /usr/include/android, library under
# /usr/lib/<multiarch>/android).
add_library(Qen::liblog INTERFACE IMPORTED)
if(ANDROID)
  target_link_libraries(Qen::liblog INTERFACE log)
else()
  find_path(QEN_LIBLOG_INCLUDE_DIR android/log.h PATHS /usr/include/android NO_DEFAULT_PATH)
  if(CMAKE_LIBRARY_ARCHITECTURE)
    set(_qen_liblog_hint /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)
  endif()
  find_library(QEN_LIBLOG_LIBRARY NAMES log
    PATHS ${_qen_liblog_hint} /usr/lib/android NO_DEFAULT_PATH)
  if(NOT QEN_LIBLOG_INCLUDE_DIR OR NOT QEN_LIBLOG_LIBRARY)
    message(FATAL_ERROR "liblog not found: install Debian's android-liblog-dev "
                        "(scripts/setup.sh does this)")
  endif()
  get_filename_component(QEN_LIBLOG_DIR ${QEN_LIBLOG_LIBRARY} DIRECTORY)
  target_include_directories(Qen::liblog INTERFACE ${QEN_LIBLOG_INCLUDE_DIR})
  target_link_libraries(Qen::liblog INTERFACE ${QEN_LIBLOG_LIBRARY})
  # Debian keeps liblog outside the loader's default path.
  target_link_options(Qen::liblog INTERFACE -Wl,-rpath,${QEN_LIBLOG_DIR})
endif()
