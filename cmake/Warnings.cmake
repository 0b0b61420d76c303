# The compiler warnings of every build, and whether a warning fails it. A CI run (CI=true in its
# environment when the build folder is first configured) fails on any warning, so that none slips in
# unread behind a green build; elsewhere TOLVAREN_WARNINGS_AS_ERRORS=ON asks for the same.
#
# Where g++ 12 reports a fault in library code that is not there, the report is silenced for the
# code it names alone, with the reason beside it (util/compiler.h); in sanitized builds one warning
# that the instrumentation makes unreliable is off (below).
if(DEFINED ENV{CI} AND "$ENV{CI}" STREQUAL "true")
  set(_tolvaren_warnings_fail ON)
else()
  set(_tolvaren_warnings_fail OFF)
endif()
option(TOLVAREN_WARNINGS_AS_ERRORS "Fail the build on any compiler warning" ${_tolvaren_warnings_fail})
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# The sanitizers' instrumentation changes what g++'s flow analysis sees, and with it
# -Wmaybe-uninitialized reports values that are always set before use (the std::function copies inside
# libstdc++'s std::regex); GCC's manual warns of this. The main build keeps the warning.
if(TOLVAREN_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized)
endif()
if(TOLVAREN_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()
