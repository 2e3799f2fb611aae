# cmake --install: the library, its header, a CMake package (find_package(QenUtils) gives
# QenUtils::Qen_utils) and a pkg-config file; the qen tool, its man page and its bash and zsh
# completion when it is built.
# (The test that a consumer builds against the installed tree is registered in tests/.)
include(CMakePackageConfigHelpers)

set(QEN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/QenUtils)

# The library needs no run path of CMake's own: liblog's folder reaches it through liblog's link
# options, in the build tree and installed alike, so installing has nothing to rewrite.
set_target_properties(Qen_utils PROPERTIES SKIP_BUILD_RPATH ON)

install(TARGETS Qen_utils EXPORT QenUtilsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/include/Qen_utils.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT QenUtilsTargets
  NAMESPACE QenUtils::
  FILE QenUtilsTargets.cmake
  DESTINATION ${QEN_INSTALL_CMAKEDIR})

configure_package_config_file(
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/QenUtilsConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/QenUtilsConfig.cmake
  INSTALL_DESTINATION ${QEN_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/QenUtilsConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/QenUtilsConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/QenUtilsConfigVersion.cmake
  DESTINATION ${QEN_INSTALL_CMAKEDIR})

# pkg-config: the prefix is found from where the .pc file lies (${pcfiledir}), so the file stays
# right for cmake --install --prefix and DESTDIR staging alike.
set(QEN_PC_PREFIX "\${pcfiledir}")
string(REPLACE "/" ";" _qen_pc_parts "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
foreach(_part ${_qen_pc_parts})
  string(APPEND QEN_PC_PREFIX "/..")
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QEN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QEN_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(QEN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QEN_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(QEN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/qen_utils.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/qen_utils.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qen_utils.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The tool's link made for the installed tree (tools/qen/CMakeLists.txt says why it is a second
# link).
if(TARGET qen_installed)
  install(TARGETS qen_installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/tools/qen/qen.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # Shell completion where bash-completion and zsh look below a prefix (both read the commands
  # and options from the installed tool's own help).
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/tools/qen/completion/qen.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME qen)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/tools/qen/completion/_qen
    DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
endif()
