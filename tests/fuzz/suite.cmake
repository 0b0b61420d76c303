# The fuzz targets: built once by clang in a folder of their own (scripts/fuzz --build), then each run
# for a few seconds on a fresh copy of its seed corpus. Label `fuzz`. Long runs: scripts/fuzz [seconds].
set(TOLVAREN_FUZZ_SECONDS 5 CACHE STRING "Seconds each fuzz target runs in the test suite")
set(_fuzz_script ${CMAKE_SOURCE_DIR}/scripts/fuzz)
add_test(NAME fuzz.build COMMAND bash ${_fuzz_script} --build)
set_tests_properties(fuzz.build PROPERTIES LABELS fuzz TIMEOUT 1200 FIXTURES_SETUP fuzz_build
                     ENVIRONMENT "TOLVAREN_BUILD_DIR=${CMAKE_BINARY_DIR}")
file(GLOB _fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
foreach(_source IN LISTS _fuzz_sources)
  get_filename_component(_target ${_source} NAME_WE)
  if(_target STREQUAL "fuzz_support")
    continue()
  endif()
  add_test(NAME fuzz.${_target} COMMAND bash ${_fuzz_script} --check ${_target} ${TOLVAREN_FUZZ_SECONDS})
  set_tests_properties(fuzz.${_target} PROPERTIES LABELS fuzz TIMEOUT 120 FIXTURES_REQUIRED fuzz_build
                       ENVIRONMENT "TOLVAREN_BUILD_DIR=${CMAKE_BINARY_DIR}")
endforeach()
