# The compiler warnings of every build, and whether a warning fails it. A CI run (CI=true in its
# environment when the build folder is first configured) fails on any warning, so that none slips in
# unread behind a green build; elsewhere TOLVAREN_WARNINGS_AS_ERRORS=ON asks for the same.
#
# Where g++ 12 reports a fault in library code that is not there, the report is silenced for the
# code it names alone, with the reason beside it (util/compiler.h).
if(DEFINED ENV{CI} AND "$ENV{CI}" STREQUAL "true")
  set(_tolvaren_warnings_fail ON)
else()
  set(_tolvaren_warnings_fail OFF)
endif()
option(TOLVAREN_WARNINGS_AS_ERRORS "Fail the build on any compiler warning" ${_tolvaren_warnings_fail})
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(TOLVAREN_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()
