# QEN_SANITIZE=address,undefined or QEN_SANITIZE=thread instruments everything that is built.
set(QEN_SANITIZE "" CACHE STRING "Comma-separated sanitizers (address,undefined | thread)")
if(QEN_SANITIZE)
  add_compile_options(-fsanitize=${QEN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QEN_SANITIZE})
  # The library has no RTTI (QenCommandQ has no type-information record), so UBSan's vptr check,
  # which needs one for every polymorphic class, cannot link against it.
  if(QEN_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize=vptr)
  endif()
endif()
# clang links a sanitizer's run time into programs only, so a shared library keeps its symbols
# undefined: the library then cannot be linked with --no-undefined.
set(QEN_SHARED_NO_UNDEFINED -Wl,--no-undefined)
if(QEN_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(QEN_SHARED_NO_UNDEFINED "")
endif()
