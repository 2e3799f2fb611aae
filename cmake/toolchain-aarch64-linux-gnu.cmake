# Cross build for 64-bit ARM Linux with Debian's cross compiler (g++-aarch64-linux-gnu), against
# Debian's arm64 multiarch packages (dpkg --add-architecture arm64; android-liblog-dev:arm64,
# libgtest-dev:arm64, libfuse3-dev:arm64). Test programs run under qemu-user, CTest and
# gtest_discover_tests alike.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QEN_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${QEN_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QEN_CROSS_TRIPLE}-g++)
# Multiarch: the target's libraries live in the host's /usr/lib/aarch64-linux-gnu, its C library
# in /usr/aarch64-linux-gnu. No CMAKE_FIND_ROOT_PATH: find_* look in the host tree, and
# CMAKE_LIBRARY_ARCHITECTURE picks the arm64 directories (liblog, GTest's CMake package).
set(CMAKE_LIBRARY_ARCHITECTURE ${QEN_CROSS_TRIPLE})
# pkg-config looks only at the target's multiarch packages, never at the host's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QEN_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
find_program(CMAKE_NM ${QEN_CROSS_TRIPLE}-nm REQUIRED)
find_program(CMAKE_READELF ${QEN_CROSS_TRIPLE}-readelf REQUIRED)
find_program(CMAKE_OBJDUMP ${QEN_CROSS_TRIPLE}-objdump)
find_program(CMAKE_AR ${QEN_CROSS_TRIPLE}-ar REQUIRED)
find_program(CMAKE_RANLIB ${QEN_CROSS_TRIPLE}-ranlib REQUIRED)
find_program(CMAKE_STRIP ${QEN_CROSS_TRIPLE}-strip)

# Test programs run under qemu-user against the host's arm64 multiarch run time: its loader
# (/lib/ld-linux-aarch64.so.1), C library and libstdc++ come from the same packages as liblog, so
# they always match. No "-L /usr/aarch64-linux-gnu": with a prefix qemu pairs the cross
# package's loader with the multiarch libc (a different build; thread start-up then hangs), and
# it redirects absolute paths that exist below the prefix for open and stat but not for mkdir,
# so opendir("/") would list /usr/aarch64-linux-gnu.
find_program(QEN_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEN_QEMU_AARCH64})
