# Warning flags shared by the library, its tools and its tests.
set(QEN_WARNING_FLAGS -Wall -Wextra -Wformat=2 -Wshadow -Wno-unused-parameter)
# Clang checks the locking of members marked GUARDED_BY (src/platform/thread_annotations.h),
# and that no object (a BorrowedFd, say) is passed where a variadic call such as syscall() or
# fcntl() takes a plain int.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND QEN_WARNING_FLAGS -Wthread-safety -Wclass-varargs)
endif()
if(QEN_WERROR)
  list(APPEND QEN_WARNING_FLAGS -Werror)
endif()
