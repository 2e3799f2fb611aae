# Warning flags shared by the library, its tools and its tests.
set(QEN_WARNING_FLAGS -Wall -Wextra -Wformat=2 -Wshadow -Wno-unused-parameter)
if(QEN_WERROR)
  list(APPEND QEN_WARNING_FLAGS -Werror)
endif()
